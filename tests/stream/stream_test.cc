// The TCP stream layer through frame decoding: segments put in sequence
// order per direction, retransmissions, held segments, gaps and what
// follows them, IPv6 clients, frames cut short, packets of 16 MiB.
#include <arpa/inet.h>

#include "conn/context.h"
#include "conn/table.h"
#include "connection/connection.h"
#include "frame/frame.h"
#include "framing/framing.h"
#include "options/options.h"
#include "state/state.h"
#include "stream/stream.h"
#include "support/builders.h"
#include "support/protocol.h"

namespace dbtrawl::test {
namespace {

const std::string kC = "10.0.0.7.40112 > server: ";
const std::string kS = "server > 10.0.0.7.40112: ";

// Sequence numbers of the client's and the server's streams start here.
constexpr uint32_t kClientIsn = 1000;
constexpr uint32_t kServerIsn = 5000;

class StreamTest : public ProgramTest {
  public:
    void SetUp() override {
        ProgramTest::SetUp();
        op.dump = true; // packets print as dumps: what matters is which bytes arrive
    }
    // A segment at an offset into its direction's stream.
    void client_at(uint32_t offset, const ByteVec& payload, uint8_t flags = PSH | ACK,
                   uint32_t ack = kServerIsn) {
        Segment s = from_client();
        s.seq = kClientIsn + offset;
        s.flags = flags;
        s.ack = ack;
        feed(ether_frame(s, payload));
    }
    void server_at(uint32_t offset, const ByteVec& payload, uint8_t flags = PSH | ACK,
                   uint32_t ack = kClientIsn) {
        Segment s = from_server();
        s.seq = kServerIsn + offset;
        s.flags = flags;
        s.ack = ack;
        feed(ether_frame(s, payload));
    }
};

// "ID n len L ::DUMP:: .. ::DUMP::" of one packet in dump mode.
std::string dump_line(uint8_t id, const ByteVec& body) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s =
        "ID " + std::to_string(id) + " len " + std::to_string(body.size()) + " ::DUMP:: ";
    for (uint8_t b : body) {
        s += kDigits[b >> 4];
        s += kDigits[b & 15];
        s += ' ';
    }
    return s + "::DUMP::";
}

const ByteVec kA = mysql_packet(0, hex("03 41 41 41 41"));
const ByteVec kB = mysql_packet(1, hex("03 42 42 42 42"));
const ByteVec kC3 = mysql_packet(2, hex("03 43 43 43 43"));
const std::string kLineA = dump_line(0, hex("03 41 41 41 41"));
const std::string kLineB = dump_line(1, hex("03 42 42 42 42"));
const std::string kLineC = dump_line(2, hex("03 43 43 43 43"));

TEST_F(StreamTest, RetransmissionIsDroppedAndShownOnlyWithTcpCtrl) {
    client_at(0, kA);
    client_at(0, kA);
    EXPECT_EQ(output(), kC + kLineA + "\n");
    op.tcp_ctrl = true;
    client_at(0, kA);
    EXPECT_EQ(output(), kC + "TCP retransmission, 9 bytes\n");
    // A segment that repeats only part of what came is trimmed silently.
    client_at(5, ByteVec(kA.begin() + 5, kA.end()) + kB);
    EXPECT_EQ(output(), kC + kLineB + "\n");
}

TEST_F(StreamTest, SegmentsOutOfOrderAreHeldAndDeliveredInOrder) {
    client_at(0, kA);
    client_at(18, kC3);
    EXPECT_EQ(output(), kC + kLineA + "\n") << "held until the bytes in front of it come";
    client_at(9, kB);
    EXPECT_EQ(output(), kC + kLineB + "\n" + kC + kLineC + "\n");
}

// Without its SYN a stream starts at the first segment seen: what comes
// before it was sent before the capture began.
TEST_F(StreamTest, StreamPickedUpWithoutItsSyn) {
    client_at(9, kB);
    client_at(0, kA);
    EXPECT_EQ(output(), kC + kLineB + "\n");
}

TEST_F(StreamTest, RunOfSegmentsInReverseWithADuplicate) {
    client_at(0, kA); // the stream's start is known
    output();
    const ByteVec run = kB + kC3 + kA + kB;
    const size_t n = run.size() / 4;
    for (size_t i = 4; i-- > 1;)
        client_at(9 + static_cast<uint32_t>(i * n),
                  ByteVec(run.begin() + static_cast<long>(i * n),
                          run.begin() + static_cast<long>((i + 1) * n)));
    client_at(9 + 2 * static_cast<uint32_t>(n), ByteVec(run.begin() + static_cast<long>(2 * n),
                                                        run.begin() + static_cast<long>(3 * n)));
    EXPECT_EQ(output(), "");
    client_at(9, ByteVec(run.begin(), run.begin() + static_cast<long>(n)));
    const std::string o = output();
    EXPECT_EQ(o.find("::GAP"), std::string::npos) << o;
    EXPECT_NE(o.find(kLineB), std::string::npos);
    EXPECT_NE(o.find(kLineC), std::string::npos);
    EXPECT_NE(o.find(kLineA), std::string::npos);
    EXPECT_EQ(
        ctx.partial_held,
        find_tag(ctx, ip4(10, 0, 0, 7), htons(40112))->dir(ORIGIN_CLIENT).framing.frag.capacity())
        << "held bytes are given back";
}

// The quit command releases the connection; the quit sent again (its ACK
// was lost) is still a retransmission, not a new connection's command. So
// is a late segment after the FIN. A new connection on the port is new.
TEST_F(StreamTest, SegmentsAfterTheQuitOrTheFinAreLate) {
    op.dump = false;
    op.tcp_ctrl = true;
    client_at(0, kA, PSH | ACK);
    client_at(9, mysql_packet(0, hex("01")));
    output();
    client_at(9, mysql_packet(0, hex("01")));
    EXPECT_EQ(output(), kC + "TCP retransmission, 5 bytes\n");
    EXPECT_EQ(tags_in_use(ctx), 0u);
    client_at(14, kB, FIN | PSH | ACK);
    output();
    client_at(14, kB);
    EXPECT_EQ(output(), kC + "TCP retransmission, 9 bytes\n");
    client_at(5000, {}, SYN);
    client_at(5001, kA);
    EXPECT_EQ(output(), kC + "SYN \n" + kC + "ID 0 len 5 COM_QUERY: AAAA\n");
}

TEST_F(StreamTest, SequenceNumbersWrapAround) {
    Segment s = from_client();
    s.seq = 0xfffffffbu;
    feed(ether_frame(s, kA)); // 0xfffffffb .. 0x00000003
    s.seq = 4 + 9;
    feed(ether_frame(s, kC3)); // early: after the wrap
    s.seq = 4;
    feed(ether_frame(s, kB));
    EXPECT_EQ(output(), kC + kLineA + "\n" + kC + kLineB + "\n" + kC + kLineC + "\n");
}

TEST_F(StreamTest, SynGivesTheStartSoAnEarlyFirstSegmentIsHeld) {
    client_at(0, {}, SYN);
    client_at(1 + 9, kB);
    EXPECT_EQ(output(), "");
    client_at(1, kA);
    EXPECT_EQ(output(), kC + kLineA + "\n" + kC + kLineB + "\n");
}

TEST_F(StreamTest, BothSidesSendingAtOnceAreFramedApart) {
    const ByteVec two = kA + kC3;
    client_at(0, ByteVec(two.begin(), two.begin() + 6));
    server_at(0, kB);
    client_at(6, ByteVec(two.begin() + 6, two.end()));
    EXPECT_EQ(output(), kC + "::FRAGMENT END::\n" + kS + kLineB + "\n" + kC +
                            "\n\t::FRAGMENT START::\n\t" + kLineA + "\n\t" + kLineC + "\n");
}

// The peer acknowledged bytes the capture never saw: a gap, taken before the
// acknowledging segment's own payload. The client's bytes after it are
// passed over until the server has sent something.
TEST_F(StreamTest, GapShownByThePeersAcknowledgement) {
    client_at(0, kA);
    client_at(9 + 20, kB); // 20 bytes never seen
    server_at(0, kC3, PSH | ACK, kClientIsn + 9 + 20 + 9);
    client_at(9 + 20 + 9, kA);
    EXPECT_EQ(output(), kC + kLineA + "\n" + kC + "::GAP 20 bytes::\n" + kS + kLineC + "\n" + kC +
                            "::SKIPPED 9 bytes::\n" + kC + kLineA + "\n");
}

TEST_F(StreamTest, GapWithNothingHeld) {
    server_at(0, kA);
    client_at(0, kB, PSH | ACK, kServerIsn + 9 + 100);
    EXPECT_EQ(output(), kS + kLineA + "\n" + kS + "::GAP 100 bytes::\n" + kC + kLineB + "\n");
}

TEST_F(StreamTest, GapWhenHeldBytesReachTheirBound) {
    client_at(0, kA);
    // 64 KiB segments from 1000 bytes past the expected number on: the
    // bound is reached long before the missing 1000 bytes could come.
    const ByteVec chunk(65536 - 100, 0x41);
    const uint32_t first = 9 + 1000;
    uint32_t at = first;
    while (at - first <= kHeldLimit) {
        client_at(at, chunk);
        at += static_cast<uint32_t>(chunk.size());
    }
    const std::string o = output();
    EXPECT_EQ(o.rfind(kC + kLineA + "\n" + kC + "::GAP 1000 bytes::\n", 0), 0u) << o.substr(0, 200);
    EXPECT_LE(ctx.partial_held, kHeldLimit + 2 * chunk.size());
}

// A FIN behind a hole is a place in the stream: the side ends once the
// bytes in front of it have come, or were shown lost (the server
// acknowledged the FIN, an RST, the end of the capture). Only then the
// gap, and what was held behind it.
TEST_F(StreamTest, FinBehindAHoleWaitsForTheHole) {
    const ByteVec seven = mysql_packet(1, hex("07 07 07"));
    const uint32_t fin = 9 + 7 + 9; // the FIN's sequence number, from the stream's start
    const std::string lost = kC + "::GAP 7 bytes::\n" + kC + "::SKIPPED 9 bytes::\n";
    struct Case {
        const char* name;
        void (*then)(StreamTest&, const ByteVec& seven, uint32_t fin);
        std::string shows;
        size_t tracked; // connections tracked after it
    };
    const std::vector<Case> cases = {
        {"the hole is filled",
         [](StreamTest& t, const ByteVec& hole, uint32_t) { t.client_at(9, hole); },
         kC + dump_line(1, hex("07 07 07")) + "\n" + kC + kLineB + "\n", 1},
        {"the server acknowledges the FIN",
         [](StreamTest& t, const ByteVec&, uint32_t at) {
             t.server_at(0, {}, FIN | ACK, kClientIsn + at + 1);
         },
         lost, 0},
        {"an RST", [](StreamTest& t, const ByteVec&, uint32_t) { t.server_at(0, {}, RST); }, lost,
         0},
        {"the capture ends",
         [](StreamTest& t, const ByteVec&, uint32_t) { end_connections(t.ctx, 0); }, lost, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_capture_state(ctx);
        client_at(0, kA);
        client_at(9 + 7, kB, FIN | PSH | ACK);
        EXPECT_EQ(output(), kC + kLineA + "\n") << "held, the FIN with it";
        EXPECT_EQ(tags_in_use(ctx), 1u);
        c.then(*this, seven, fin);
        EXPECT_EQ(output(), c.shows);
        EXPECT_EQ(tags_in_use(ctx), c.tracked);
    }
    // A bare FIN behind a hole that never fills, at the end of the capture.
    reset_capture_state(ctx);
    client_at(0, kA);
    client_at(9 + 7, {}, FIN | ACK);
    end_connections(ctx, 0);
    EXPECT_EQ(output(), kC + kLineA + "\n" + kC + "::GAP 7 bytes::\n");
}

// Nothing held is dropped without a line: at the end of the capture the
// bytes missing in front of held segments are a gap, and the segments are
// delivered after it, on either side.
TEST_F(StreamTest, HeldSegmentsAtTheEndOfTheCapture) {
    client_at(0, kA);
    client_at(18, kC3);
    server_at(0, kA);
    server_at(9 + 4, kB);
    EXPECT_EQ(output(), kC + kLineA + "\n" + kS + kLineA + "\n");
    end_connections(ctx, 0);
    EXPECT_EQ(output(), kS + "::GAP 4 bytes::\n" + kS + "::SKIPPED 9 bytes::\n" + kC +
                            "::GAP 9 bytes::\n" + kC + "::SKIPPED 9 bytes::\n");
}

// The FIN takes one sequence number: its acknowledgement shows no hole, and
// a segment sent again after it is a retransmission.
TEST_F(StreamTest, AcknowledgedFinIsNoGap) {
    op.tcp_ctrl = true;
    client_at(0, kA, FIN | PSH | ACK);
    server_at(0, kB, PSH | ACK, kClientIsn + 9 + 1);
    client_at(0, kA, FIN | PSH | ACK);
    EXPECT_EQ(output(),
              kC + kLineA + "\n" + kS + kLineB + "\n" + kC + "TCP retransmission, 9 bytes\n");
    server_at(9, {}, FIN | ACK, kClientIsn + 9 + 1);
    client_at(10, {}, ACK, kServerIsn + 9 + 1);
    EXPECT_EQ(output(), kS + "FIN ACK \n" + kC + "ACK \n");
    EXPECT_EQ(tags_in_use(ctx), 0u);
}

// Where a stream ends with fewer than four bytes of a header waiting, that
// header can never be completed; before the end it waits for the rest.
TEST_F(StreamTest, HeaderPendingWhereTheStreamEnds) {
    struct Case {
        const char* name;
        void (*end)(StreamTest&);
    };
    const std::vector<Case> cases = {
        {"FIN", [](StreamTest& t) { t.client_at(9 + 3, {}, FIN | ACK); }},
        {"RST", [](StreamTest& t) { t.client_at(9 + 3, {}, RST); }},
        {"capture end", [](StreamTest& t) { end_connections(t.ctx, 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_capture_state(ctx);
        client_at(0, kA);
        client_at(9, hex("05 00 00"));
        EXPECT_EQ(output(), kC + kLineA + "\n" + kC + "::FRAGMENT END::\n");
        c.end(*this);
        EXPECT_EQ(output(), kC + "MySQL packet is too small: 3 bytes\n");
    }
}

TEST_F(StreamTest, FrameCutShortByTheSnapshotLength) {
    const ByteVec frame = ether_frame(from_client(), kA + kB);
    const ByteVec cut(frame.begin(), frame.end() - 5);
    feed(cut, static_cast<uint32_t>(frame.size()));
    EXPECT_EQ(output(), kC + kLineA + "\n\t::FRAGMENT END::\n" + kC + "::GAP 5 bytes::\n");
    // A frame whose length on the wire is shorter than its headers say is
    // malformed and skipped.
    feed(cut, static_cast<uint32_t>(cut.size()));
    EXPECT_EQ(output(), "");
}

TEST_F(StreamTest, PacketOfSixteenMebibytesIsJoined) {
    const size_t total = 0xffffff + 10;
    ByteVec body(total, 0x61);
    ByteVec stream = ByteVec{0xff, 0xff, 0xff, 1} + ByteVec(body.begin(), body.begin() + 0xffffff) +
                     ByteVec{10, 0, 0, 2} + ByteVec(body.begin() + 0xffffff, body.end()) +
                     mysql_packet(3, hex("0e"));
    op.dump = false;
    tag = get_tag(ctx, ip4(10, 0, 0, 7), htons(40112));
    tag->state = STATE_TXT_ROW;
    tag->last_origin = ORIGIN_SERVER;
    tag->result.n_fields = 1;
    for (size_t at = 0; at < stream.size(); at += 60000)
        server_at(static_cast<uint32_t>(at),
                  ByteVec(stream.begin() + static_cast<long>(at),
                          stream.begin() + static_cast<long>(std::min(stream.size(), at + 60000))));
    const std::string o = output();
    EXPECT_NE(o.find("ID 1 len 16777225 || aaaa"), std::string::npos) << o.substr(0, 300);
    EXPECT_NE(o.find("::TRUNC:: ||"), std::string::npos);
    EXPECT_EQ(o.find("len 16777215"), std::string::npos) << "no piece is decoded alone";
    print_stats(ctx);
    EXPECT_NE(output().find("3 MySQL packets captured"), std::string::npos);
}

// A binlog event over 16 MiB (a row that large) comes as a run of pieces
// like any packet, and is one event.
TEST_F(StreamTest, BinlogEventOverSixteenMebibytesIsOneLine) {
    const size_t total = 0xffffff + 30;
    const ByteVec event =
        binlog_event(23, static_cast<uint32_t>(total - 1), ByteVec(total - 1 - 19, 0x61));
    const ByteVec body = hex("00") + event;
    ByteVec stream = ByteVec{0xff, 0xff, 0xff, 1} + ByteVec(body.begin(), body.begin() + 0xffffff) +
                     ByteVec{30, 0, 0, 2} + ByteVec(body.begin() + 0xffffff, body.end()) +
                     mysql_packet(3, hex("00") + binlog_event(16, 16777300, le(7, 8)));
    op.dump = false;
    tag = get_tag(ctx, ip4(10, 0, 0, 7), htons(40112));
    tag->state = STATE_BINLOG;
    tag->last_origin = ORIGIN_SERVER;
    tag->binlog.checksum = BinlogChecksum::none;
    for (size_t at = 0; at < stream.size(); at += 60000)
        server_at(static_cast<uint32_t>(at),
                  ByteVec(stream.begin() + static_cast<long>(at),
                          stream.begin() + static_cast<long>(std::min(stream.size(), at + 60000))));
    const std::string o = output();
    EXPECT_NE(o.find("ID 1 len 16777245 Binlog WRITE_ROWS_V1 <server 1, pos 16777244, 16777244 "
                     "bytes>\n"),
              std::string::npos)
        << o.substr(0, 300);
    EXPECT_NE(o.find("ID 3 len 28 Binlog XID <server 1, pos 16777300, 27 bytes> xid 7\n"),
              std::string::npos)
        << o.substr(0, 300);
    EXPECT_EQ(tag->state, STATE_BINLOG);
}

// After a gap in the server's reply, the server's bytes are passed over
// until the client's next command; that command and its reply decode as
// usual.
TEST_F(StreamTest, ConnectionDecodesOnAfterAGapInAReply) {
    op.dump = false;
    feed(ether_frame(from_server(), mysql_packet(0, greeting())));
    feed(ether_frame(from_client(), mysql_packet(1, login_reply())));
    feed(ether_frame(from_server(), mysql_packet(2, ok_packet())));
    feed(ether_frame(from_client(), mysql_packet(0, command(3, "SELECT 1"))));
    Segment reply = from_server();
    const ByteVec head = mysql_packet(1, hex("01"));
    feed(ether_frame(reply, head));
    reply.seq = frames::next_seq(reply) + 50; // 50 bytes of the reply lost
    feed(ether_frame(reply, mysql_packet(5, end_packet())));
    Segment ping = from_client();
    ping.ack = reply.seq.value() + 9 + 100;
    output();
    feed(ether_frame(ping, mysql_packet(0, command(14))));
    reply.seq = ping.ack;
    feed(ether_frame(reply, mysql_packet(1, ok_packet())));
    EXPECT_EQ(output(), kS + "::GAP 50 bytes::\n" + kS + "::GAP 100 bytes::\n" + kC +
                            "ID 0 len 1 COM_PING\n" + kS + "::SKIPPED 9 bytes::\n" + kS +
                            "ID 1 len 7 OK <fields 0 affected rows 0 insert id 0 warnings 0> \n");
}

Segment ipv6_client_segment(const ByteVec& extensions = {}, uint8_t first_next = 6) {
    Segment s;
    s.v6 = true;
    s.src6 = {0x20, 0x01, 0x0d, 0xb8};
    s.src6[15] = 7;
    s.dst6 = {0x20, 0x01, 0x0d, 0xb8};
    s.dst6[15] = 1;
    s.sport = 40112;
    s.dport = 3306;
    s.ip6_extensions = extensions;
    s.ip6_next = first_next;
    return s;
}

TEST_F(StreamTest, Ipv6ClientsWithExtensionHeaders) {
    const ByteVec kPing = mysql_packet(0, hex("0e"));
    // Hop-by-hop options (8 bytes, next: destination options), destination
    // options (16 bytes, next: TCP).
    const ByteVec hop = hex("3c 00 01 04 00 00 00 00");
    const ByteVec dest = hex("06 01 01 0c 00 00 00 00 00 00 00 00 00 00 00 00");
    feed(ether_frame(ipv6_client_segment(hop + dest, 0), kPing));
    EXPECT_EQ(output(), "2001:db8::7.40112 > server: ID 0 len 1 ::DUMP:: 0e ::DUMP::\n");
    // The server's direction, and a client on the loopback address.
    Segment s = ipv6_client_segment();
    std::swap(s.src6, s.dst6);
    std::swap(s.sport, s.dport);
    feed(ether_frame(s, kPing));
    EXPECT_EQ(output(), "server > 2001:db8::7.40112: ID 0 len 1 ::DUMP:: 0e ::DUMP::\n");
    Segment lo = ipv6_client_segment();
    lo.src6 = {};
    lo.src6[15] = 1;
    feed(ether_frame(lo, kPing));
    EXPECT_EQ(output(), "::1.40112 > server: ID 0 len 1 ::DUMP:: 0e ::DUMP::\n");
    // A fragment is skipped, and so is another port behind options.
    feed(ether_frame(ipv6_client_segment(hex("06 00 00 01 00 00 00 01"), 44), kPing));
    Segment other = ipv6_client_segment(hop, 0);
    other.dport = 3307;
    feed(ether_frame(other, kPing));
    EXPECT_EQ(output(), "");
}

TEST_F(StreamTest, Ipv6OverVlanAndCookedCaptures) {
    const ByteVec kPing = mysql_packet(0, hex("0e"));
    const ByteVec plain = ether_frame(ipv6_client_segment(), kPing);
    const ByteVec ip(plain.begin() + 14, plain.end());
    const std::string expected = "2001:db8::7.40112 > server: ID 0 len 1 ::DUMP:: 0e ::DUMP::\n";
    feed(ByteVec(plain.begin(), plain.begin() + 12) + hex("81 00 00 07 86 dd") + ip);
    EXPECT_EQ(output(), expected);
    reset_capture_state(ctx);
    set_link_type(ctx, 113);
    feed(hex("00 00 00 01 00 06 02 00 00 00 00 01 00 00 86 dd") + ip);
    EXPECT_EQ(output(), expected);
    reset_capture_state(ctx);
    set_link_type(ctx, 276);
    feed(hex("86 dd 00 00 00 00 00 01 00 01 00 06 02 00 00 00 00 01 00 00") + ip);
    EXPECT_EQ(output(), expected);
}

TEST_F(StreamTest, SamePortOverIpv4AndIpv6AreTwoConnections) {
    feed(ether_frame(from_client(), ByteVec(kA.begin(), kA.begin() + 6)));
    feed(ether_frame(ipv6_client_segment(), kB));
    EXPECT_EQ(output(), kC + "::FRAGMENT END::\n2001:db8::7.40112 > server: " + kLineB + "\n");
    EXPECT_EQ(tags_in_use(ctx), 2u);
}

// A full table makes room for a new connection by releasing one that no
// segment has been seen of for a minute of capture time.
TEST_F(StreamTest, FullTableReleasesAnIdleConnection) {
    op.max_connections = 2;
    const ByteVec kPing = mysql_packet(0, hex("0e"));
    const int64_t t0 = 1'700'000'000'000'000;
    feed(ether_frame(from_client(1), kPing), 0, t0);
    feed(ether_frame(from_client(2), kPing), 0, t0 + 1);
    output();
    feed(ether_frame(from_client(3), kPing), 0, t0 + 59'000'000);
    EXPECT_EQ(output(),
              "10.0.0.7.3 > server: Out of tracking tags; can't track any more connections.\n");
    feed(ether_frame(from_client(3), kPing), 0, t0 + 60'000'000);
    EXPECT_EQ(output(), "10.0.0.7.3 > server: ID 0 len 1 ::DUMP:: 0e ::DUMP::\n");
    EXPECT_EQ(find_tag(ctx, ip4(10, 0, 0, 7), htons(1)), nullptr);
    EXPECT_NE(find_tag(ctx, ip4(10, 0, 0, 7), htons(2)), nullptr);
}

} // namespace
} // namespace dbtrawl::test
