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

// A segment of packets; with fin, its side closes after them (a segment of
// no packets is a bare FIN, which shows no line).
struct Seg {
    bool from_client;
    std::vector<Pkt> pkts;
    bool fin = false;
};

struct Conversation {
    std::string name;
    std::string flags; // s: --state, d: --dump, 4: --v40
    std::vector<Seg> segs;
    friend void PrintTo(const Conversation& c, std::ostream* os) { *os << c.name; }
};

Seg client(std::vector<Pkt> p);
Seg server(std::vector<Pkt> p);
// The side closes (TCP FIN), with the packets as the FIN segment's payload.
Seg client_fin(std::vector<Pkt> p = {});
Seg server_fin(std::vector<Pkt> p = {});
std::vector<Seg> operator+(std::vector<Seg> a, const std::vector<Seg>& b);

std::string conversation_name(const ::testing::TestParamInfo<Conversation>& p);

class ConversationTest : public ProgramTest, public ::testing::WithParamInterface<Conversation> {
  protected:
    // Feeds the conversation a segment a frame and checks every line, and
    // the statistics line after them.
    void check_conversation();
};

} // namespace dbtrawl::test
