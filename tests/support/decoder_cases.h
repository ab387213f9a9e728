// Tables of decoder cases: a packet body, the handler and the situation it is
// tried in, and the exact text it must print, or nothing when it must refuse.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "state/state.h"
#include "support/builders.h"

namespace dbtrawl::test {

enum : uint8_t { kVerbose = 1, kV40 = 2 };
constexpr std::nullopt_t kRejected = std::nullopt;

struct DecoderCase {
    const char* name;
    handler_fn handler;
    ByteVec body;
    std::optional<std::string> expected; // kRejected: refused, nothing printed
    uint8_t opts = 0;                    // kVerbose, kV40
    RowKey row = {};
    uint16_t state = STATE_SLEEP;
    friend void PrintTo(const DecoderCase& c, std::ostream* os) { *os << c.name; }
};

std::string decoder_case_name(const ::testing::TestParamInfo<DecoderCase>& p);

class DecoderCaseTest : public DecoderTest, public ::testing::WithParamInterface<DecoderCase> {
  protected:
    // Runs the case's handler in its situation and checks result and text.
    void check_case();
};

} // namespace dbtrawl::test
