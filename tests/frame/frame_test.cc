// Frame decoding: link and network layers, direction, prefixes, control
// segments and the connection-table side effects of each segment.
#include <arpa/inet.h>

#include "conn/context.h"
#include "frame/frame.h"
#include "framing/framing.h"
#include "options/options.h"
#include "support/builders.h"

namespace dbtrawl::test {
namespace {

class FrameTest : public ProgramTest {
  protected:
    void SetUp() override {
        ProgramTest::SetUp();
        op.dump = true; // packets print as dumps, whatever the state machine would do
    }
    int occupied() { return static_cast<int>(tags_in_use(ctx)); }
};

const ByteVec kPing = mysql_packet(0, hex("0e"));
// The table size of the tests that fill it (--max-connections 100).
constexpr uint16_t kTableSize = 100;

TEST_F(FrameTest, PrefixShowsClientAndDirection) {
    feed(ether_frame(from_client(), kPing));
    feed(ether_frame(from_server(), mysql_packet(1, hex("00 00 00 02 00 00 00"))));
    EXPECT_EQ(output(),
              "10.0.0.7.40112 > server: ID 0 len 1 ::DUMP:: 0e ::DUMP::\n"
              "server > 10.0.0.7.40112: ID 1 len 7 ::DUMP:: 00 00 00 02 00 00 00 ::DUMP::\n");
    EXPECT_EQ(occupied(), 1);
}

TEST_F(FrameTest, TooLargeFrameIsReportedAndNotDecoded) {
    ByteVec f = ether_frame(from_client(), kPing);
    feed(f, kSnapLen + 1);
    EXPECT_EQ(output(), "Captured packet too large: 262145 bytes\n"
                        "Max capture packet size: 262144 bytes\n");
    EXPECT_EQ(occupied(), 0);
    feed(f, kSnapLen);
    EXPECT_EQ(output(), "10.0.0.7.40112 > server: ID 0 len 1 ::DUMP:: 0e ::DUMP::\n");
}

TEST_F(FrameTest, ControlSegments) {
    struct Case {
        uint8_t flags;
        const char* text;
    };
    const Case cases[] = {
        {SYN | ACK, "SYN ACK "},
        {FIN | PSH | ACK, "FIN ACK "},
        {RST, "RST "},
        {PSH, ""},
    };
    for (const Case& c : cases) {
        Segment s = from_server();
        s.flags = c.flags;
        feed(ether_frame(s, {}));
        EXPECT_EQ(output(), "") << "control segments are silent without --tcp-ctrl";
        op.tcp_ctrl = true;
        feed(ether_frame(s, {}));
        op.tcp_ctrl = false;
        EXPECT_EQ(output(), std::string("server > 10.0.0.7.40112: ") + c.text + "\n");
    }
    EXPECT_EQ(occupied(), 0) << "a segment without payload never claims a slot";
}

TEST_F(FrameTest, NetworkHeaderValues) {
    op.net_hdrs = true;
    op.tcp_ctrl = true;
    Segment s = from_server();
    s.flags = ACK;
    s.seq = 1;
    s.ack = 2;
    s.ip_id = 9;
    feed(ether_frame(s, {}));
    EXPECT_EQ(output(), "server > 10.0.0.7.40112: (IP len 40 id 9 TCP seq 1 ack 2) ACK \n");
    feed(ether_frame(from_client(), kPing));
    EXPECT_EQ(output(), "10.0.0.7.40112 > server: (IP len 45 id 0 TCP seq 1 ack 1) ID 0 len 1 "
                        "::DUMP:: 0e ::DUMP::\n");
}

// A payload of four bytes or fewer is bytes of the stream like any other: a
// whole empty packet, or a header whose body comes next.
TEST_F(FrameTest, PayloadsBelowFiveBytesAreFramed) {
    feed(ether_frame(from_client(), hex("00 00 00 03")));
    EXPECT_EQ(output(), "10.0.0.7.40112 > server: ID 3 len 0 ID 3 Zero-length MySQL packet \n");
    feed(ether_frame(from_client(), hex("01 00 00 00")));
    EXPECT_EQ(output(), "10.0.0.7.40112 > server: ::FRAGMENT END::\n");
    feed(ether_frame(from_client(), hex("0e")));
    EXPECT_EQ(
        output(),
        "10.0.0.7.40112 > server: \n\t::FRAGMENT START::\n\tID 0 len 1 ::DUMP:: 0e ::DUMP::\n");
}

TEST_F(FrameTest, OptionsAndEthernetFillAreSkipped) {
    Segment s = from_client();
    s.ip_options = hex("01 01 01 00");
    s.tcp_options = hex("01 01 08 0a 00 00 00 01 00 00 00 02");
    feed(ether_frame(s, kPing, 20));
    EXPECT_EQ(output(), "10.0.0.7.40112 > server: ID 0 len 1 ::DUMP:: 0e ::DUMP::\n");
}

TEST_F(FrameTest, BothPortsOnTheServerPortIsAServerSegment) {
    Segment s = from_server(3306);
    feed(ether_frame(s, kPing));
    EXPECT_EQ(output(), "server > 10.0.0.7.3306: ID 0 len 1 ::DUMP:: 0e ::DUMP::\n");
}

TEST_F(FrameTest, OtherPortNumber) {
    op.port_num = 3307;
    Segment s = from_client();
    s.dport = 3307;
    feed(ether_frame(s, kPing));
    Segment r = from_server();
    r.sport = 3307;
    feed(ether_frame(r, kPing));
    EXPECT_EQ(output(), "10.0.0.7.40112 > server: ID 0 len 1 ::DUMP:: 0e ::DUMP::\n"
                        "server > 10.0.0.7.40112: ID 0 len 1 ::DUMP:: 0e ::DUMP::\n");
}

// Frames that are not a whole IPv4 datagram carrying TCP are skipped
// silently: nothing printed, no slot claimed, nothing read past the capture.
TEST_F(FrameTest, FramesThatAreNotTcpOverIpv4AreSkipped) {
    ByteVec good = ether_frame(from_client(), kPing);
    struct Case {
        const char* name;
        ByteVec frame;
    };
    auto with = [&](size_t at, uint8_t v) {
        ByteVec f = good;
        f[at] = v;
        return f;
    };
    const Case cases[] = {
        {"ipv6 ethertype", with(12, 0x86)},
        {"udp", with(14 + 9, 17)},
        {"ip version 6", with(14, 0x65)},
        {"ip header length below 20", with(14, 0x44)},
        {"ip header length past the total", with(14, 0x4f)},
        {"tcp data offset below 20", with(14 + 20 + 12, 0x40)},
        {"tcp header past the total", with(14 + 20 + 12, 0xf0)},
        {"total length past the capture", with(14 + 3, 0xff)},
        {"later fragment", with(14 + 7, 0x10)},
        {"link header only", ByteVec(good.begin(), good.begin() + 14)},
        {"cut inside the tcp header", ByteVec(good.begin(), good.begin() + 40)},
        {"empty", {}},
    };
    for (const Case& c : cases) {
        feed(c.frame, static_cast<uint32_t>(good.size()));
        EXPECT_EQ(output(), "") << c.name;
    }
    EXPECT_EQ(occupied(), 0);
    // Every prefix of a frame cut short before the end of its TCP header is
    // skipped, without a read past it.
    for (size_t n = 0; n < 14 + 20 + 20; ++n) {
        ByteVec cut(good.begin(), good.begin() + static_cast<long>(n));
        feed(cut, static_cast<uint32_t>(good.size()));
    }
    EXPECT_EQ(output(), "");
}

TEST_F(FrameTest, VlanTagsAndCookedCaptures) {
    ByteVec plain = ether_frame(from_client(), kPing);
    ByteVec ip(plain.begin() + 14, plain.end());
    const std::string expected = "10.0.0.7.40112 > server: ID 0 len 1 ::DUMP:: 0e ::DUMP::\n";

    ByteVec vlan =
        ByteVec(plain.begin(), plain.begin() + 12) + hex("88 a8 00 05 81 00 00 07 08 00") + ip;
    feed(vlan);
    EXPECT_EQ(output(), expected);

    reset_capture_state(ctx); // each capture below starts afresh
    set_link_type(ctx, 113);  // Linux cooked capture v1
    feed(hex("00 00 00 01 00 06 02 00 00 00 00 01 00 00 08 00") + ip);
    EXPECT_EQ(output(), expected);

    reset_capture_state(ctx);
    set_link_type(ctx, 276); // Linux cooked capture v2
    feed(hex("08 00 00 00 00 00 00 01 00 01 00 06 02 00 00 00 00 01 00 00") + ip);
    EXPECT_EQ(output(), expected);

    EXPECT_FALSE(link_type_supported(0));   // BSD loopback
    EXPECT_FALSE(link_type_supported(101)); // raw IP
}

TEST_F(FrameTest, FullTableRefusesNewClientsOnly) {
    op.max_connections = kTableSize;
    for (uint16_t p = 1; p <= kTableSize; ++p)
        feed(ether_frame(from_client(p), kPing));
    output();
    feed(ether_frame(from_client(5000), kPing));
    EXPECT_EQ(output(),
              "10.0.0.7.5000 > server: Out of tracking tags; can't track any more connections.\n");
    feed(ether_frame(from_server(50), kPing));
    EXPECT_EQ(output(), "server > 10.0.0.7.50: ID 0 len 1 ::DUMP:: 0e ::DUMP::\n");
    op.tcp_ctrl = true;
    Segment s = from_client(5001);
    s.flags = SYN;
    feed(ether_frame(s, {}));
    EXPECT_EQ(output(), "10.0.0.7.5001 > server: SYN \n") << "control segments still print";
}

// A segment without payload, with these flags.
ByteVec control(Segment s, uint8_t flags) {
    s.flags = flags;
    return ether_frame(s, {});
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// A SYN claims a record, but one that holds nothing but the handshake is
// the first a full table gives up: a scan or a flood of SYNs that go
// nowhere never locks a real connection out.
TEST_F(FrameTest, HandshakeOnlyRecordsGiveWayToRealConnections) {
    const uint16_t n = kTableSize;
    op.max_connections = n;
    for (uint16_t p = 1; p <= n; ++p) {
        feed(control(from_client(p), SYN));
        // The server's SYN ACK and the client's ACK are still the handshake.
        if (p % 2 == 0) {
            feed(control(from_server(p), SYN | ACK));
            feed(control(from_client(p), ACK));
        }
    }
    EXPECT_EQ(occupied(), n);
    for (uint16_t p = 1001; p < 1001 + n; ++p) {
        feed(control(from_client(p), SYN));
        feed(ether_frame(from_client(p), kPing));
    }
    std::string shown = output();
    EXPECT_EQ(count(shown, "Out of tracking tags"), 0u);
    EXPECT_EQ(count(shown, "ID 0 len 1 ::DUMP:: 0e ::DUMP::\n"), size_t{n});
    EXPECT_EQ(occupied(), n);
    EXPECT_EQ(find_tag(ctx, ip4(10, 0, 0, 7), htons(1)), nullptr);
    // Now every record is a real connection's: the next one is refused, a
    // new SYN claims nothing, and the old ones go on.
    feed(control(from_client(3000), SYN));
    feed(ether_frame(from_client(2000), kPing));
    feed(ether_frame(from_client(3000), kPing));
    EXPECT_EQ(count(output(), "Out of tracking tags"), 2u);
    feed(ether_frame(from_server(1001), kPing));
    EXPECT_EQ(output(), "server > 10.0.0.7.1001: ID 0 len 1 ::DUMP:: 0e ::DUMP::\n");
}

// A record claimed by a SYN whose connection then carried data, either
// way, is a real connection's: kept when the table is full.
TEST_F(FrameTest, AHandshakeFollowedByDataIsARealConnection) {
    const uint16_t n = kTableSize;
    op.max_connections = n;
    for (uint16_t p = 1; p <= n; ++p) {
        feed(control(from_client(p), SYN));
    }
    for (uint16_t p = 1; p <= n / 2; ++p)
        feed(ether_frame(p % 2 ? from_client(p) : from_server(p), kPing));
    output();
    for (uint16_t p = 1001; p < 1001 + n; ++p)
        feed(ether_frame(from_client(p), kPing));
    EXPECT_EQ(count(output(), "Out of tracking tags"), size_t{n / 2})
        << "only the records that held nothing but a SYN made room";
    for (uint16_t p = 1; p <= n / 2; ++p)
        feed(ether_frame(from_client(p), kPing));
    EXPECT_EQ(count(output(), "Out of tracking tags"), 0u);
    // A handshake-only record that ends is no longer offered for reuse.
    free_tags(ctx);
    feed(control(from_client(7), SYN));
    feed(control(from_client(7), RST));
    EXPECT_EQ(occupied(), 0);
    EXPECT_EQ(ctx.table.first_handshake, nullptr);
    EXPECT_EQ(ctx.table.last_handshake, nullptr);
}

// One side's FIN leaves the connection open for the other's bytes; the
// second FIN, or an RST from either side, releases the slot.
TEST_F(FrameTest, BothFinsOrAnRstReleaseTheSlot) {
    for (const bool server_first : {true, false}) {
        feed(ether_frame(from_client(), kPing));
        Segment first = server_first ? from_server() : from_client();
        first.flags = FIN | ACK;
        feed(ether_frame(first, {}));
        EXPECT_EQ(occupied(), 1) << "half-closed";
        Segment second = server_first ? from_client() : from_server();
        second.flags = FIN | ACK;
        feed(ether_frame(second, {}));
        EXPECT_EQ(occupied(), 0);
    }
    for (Segment s : {from_client(40113), from_server(40113)}) {
        feed(ether_frame(from_client(40113), kPing));
        s.flags = RST;
        feed(ether_frame(s, {}));
        EXPECT_EQ(occupied(), 0);
    }
    // A closing segment with payload is framed first, then ends its side.
    Segment s = from_client(40114);
    s.flags = FIN | PSH | ACK;
    feed(ether_frame(s, kPing));
    Segment fin = from_server(40114);
    fin.flags = FIN | ACK;
    fin.ack = frames::next_seq(s) + 1;
    feed(ether_frame(fin, {}));
    EXPECT_EQ(occupied(), 0);
    EXPECT_EQ(output().find("::GAP"), std::string::npos) << "the FIN's acknowledgement is no gap";
}

TEST_F(FrameTest, ManyShortLivedConnectionsNeverFillTheTable) {
    op.max_connections = kTableSize;
    for (uint16_t p = 1; p <= 3 * kTableSize; ++p) {
        feed(ether_frame(from_client(p), kPing));
        for (Segment s : {from_client(p), from_server(p)}) {
            s.flags = FIN | ACK;
            feed(ether_frame(s, {}));
        }
    }
    EXPECT_EQ(output().find("Out of tracking tags"), std::string::npos);
}

} // namespace
} // namespace dbtrawl::test
