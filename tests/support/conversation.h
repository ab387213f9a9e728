// Whole conversations as fixtures: segments of packets, each packet with the
// text it must show after its "ID n len L " header, fed through frame
// decoding, framing, the dispatcher and the decoders.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "support/builders.h"

namespace dbtrawl::test {

struct Pkt {
    uint8_t seq;
    ByteVec body;
    std::string shows;
};

struct Seg {
    bool from_client;
    std::vector<Pkt> pkts;
};

struct Conversation {
    std::string name;
    std::string flags; // s: --state, d: --dump, 4: --v40
    std::vector<Seg> segs;
    friend void PrintTo(const Conversation& c, std::ostream* os) { *os << c.name; }
};

Seg client(std::vector<Pkt> p);
Seg server(std::vector<Pkt> p);
std::vector<Seg> operator+(std::vector<Seg> a, const std::vector<Seg>& b);

std::string conversation_name(const ::testing::TestParamInfo<Conversation>& p);

class ConversationTest : public ProgramTest, public ::testing::WithParamInterface<Conversation> {
  protected:
    // Feeds the conversation a segment a frame and checks every line, and
    // the statistics line after them.
    void check_conversation();
};

} // namespace dbtrawl::test
