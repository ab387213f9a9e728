#include "support/decoder_cases.h"

namespace dbtrawl::test {

std::string decoder_case_name(const ::testing::TestParamInfo<DecoderCase>& p) {
    return p.param.name;
}

void DecoderCaseTest::check_case() {
    const DecoderCase& c = GetParam();
    op.verbose = (c.opts & kVerbose) != 0;
    op.v40 = (c.opts & kV40) != 0;
    tag->state = c.state;
    EXPECT_EQ(run(c.handler, c.body, c.row), c.expected ? 1 : 0);
    EXPECT_EQ(output(), c.expected.value_or(""));
}

} // namespace dbtrawl::test
