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
    // The log modes take the same facts without printing any: the same
    // case on a fresh record, accepted or refused as in the packet view,
    // prints nothing at all (before the sink could drop it).
    TearDown();
    SetUp();
    op.log = true;
    op.queries = true;
    op.verbose = (c.opts & kVerbose) != 0;
    op.v40 = (c.opts & kV40) != 0;
    tag->state = c.state;
    EXPECT_EQ(run(c.handler, c.body, c.row), c.expected ? 1 : 0) << "with the query log";
    EXPECT_EQ(output(), "") << "with the query log";
}

} // namespace dbtrawl::test
