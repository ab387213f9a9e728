// Cutting payloads into protocol packets, joining packets split over
// segments, and the counters.
#include <arpa/inet.h>

#include "conn/context.h"
#include "frame/frame.h"
#include "framing/framing.h"
#include "options/options.h"
#include "support/builders.h"

namespace dbtrawl::test {
namespace {

class FramingTest : public ProgramTest {
  protected:
    void SetUp() override {
        ProgramTest::SetUp();
        op.dump = true;
    }
    void client(const ByteVec& payload) { feed(ether_frame(from_client(), payload)); }
    std::string stats() {
        print_stats(ctx);
        return output();
    }
};

const std::string kPrefix = "10.0.0.7.40112 > server: ";

TEST_F(FramingTest, SeveralPacketsInOneSegment) {
    client(mysql_packet(1, hex("01")) + mysql_packet(2, hex("02 03")) + mysql_packet(3, hex("04")));
    EXPECT_EQ(output(), kPrefix + "ID 1 len 1 ::DUMP:: 01 ::DUMP::\n"
                                  "\tID 2 len 2 ::DUMP:: 02 03 ::DUMP::\n"
                                  "\tID 3 len 1 ::DUMP:: 04 ::DUMP::\n");
    EXPECT_EQ(stats(), "3 MySQL packets captured (16 bytes)\n");
}

TEST_F(FramingTest, PacketSplitOverThreeSegments) {
    ByteVec body(3000, 0x41);
    ByteVec pkt = mysql_packet(2, body);
    client(mysql_packet(1, hex("05")) + ByteVec(pkt.begin(), pkt.begin() + 1000));
    EXPECT_EQ(output(), kPrefix + "ID 1 len 1 ::DUMP:: 05 ::DUMP::\n\t::FRAGMENT END::\n");
    client(ByteVec(pkt.begin() + 1000, pkt.begin() + 2000));
    EXPECT_EQ(output(), kPrefix + "\n\t::FRAGMENT START::\n\t::FRAGMENT END::\n");
    client(ByteVec(pkt.begin() + 2000, pkt.end()) + mysql_packet(3, hex("06")));
    std::string o = output();
    EXPECT_EQ(o.substr(0, kPrefix.size() + 36),
              kPrefix + "\n\t::FRAGMENT START::\n\tID 2 len 3000 ");
    EXPECT_NE(o.find("\n\tID 3 len 1 ::DUMP:: 06 ::DUMP::\n"), std::string::npos);
    EXPECT_EQ(stats(), "3 MySQL packets captured (3014 bytes)\n");
}

TEST_F(FramingTest, PartialHeaderIsJoined) {
    for (size_t cut = 1; cut <= 3; ++cut) {
        ByteVec second = mysql_packet(2, hex("07 08"));
        client(mysql_packet(1, hex("05")) +
               ByteVec(second.begin(), second.begin() + static_cast<long>(cut)));
        EXPECT_EQ(output(), kPrefix + "ID 1 len 1 ::DUMP:: 05 ::DUMP::\n\t::FRAGMENT END::\n");
        client(ByteVec(second.begin() + static_cast<long>(cut), second.end()) +
               mysql_packet(3, hex("09")));
        EXPECT_EQ(output(), kPrefix +
                                "\n\t::FRAGMENT START::\n\tID 2 len 2 ::DUMP:: 07 08 ::DUMP::\n"
                                "\tID 3 len 1 ::DUMP:: 09 ::DUMP::\n");
    }
}

TEST_F(FramingTest, SegmentHoldingOnlyTheStartOfAPacket) {
    client(hex("10 00 00 00 41 42"));
    EXPECT_EQ(output(), kPrefix + "::FRAGMENT END::\n");
    EXPECT_EQ(tag->dir(ORIGIN_CLIENT).framing.frag.size(), 6u);
}

// A short segment in the middle of a packet is part of it: the framing of
// what follows stays in step.
TEST_F(FramingTest, ShortSegmentJoinsThePartialPacket) {
    client(hex("04 00 00 00 41"));
    output();
    client(hex("42 43"));
    EXPECT_EQ(output(), kPrefix + "\n\t::FRAGMENT START::\n\t::FRAGMENT END::\n");
    client(hex("44 00 00 00"));
    EXPECT_EQ(output(), kPrefix +
                            "\n\t::FRAGMENT START::\n\tID 0 len 4 ::DUMP:: 41 42 43 44 ::DUMP::\n"
                            "\t::FRAGMENT END::\n");
}

// The packet lines of the output, without prefixes and fragment marks:
// what a stream shows however its segments cut it.
std::vector<std::string> packet_lines(const std::string& out) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < out.size()) {
        const size_t end = out.find('\n', at);
        std::string line = out.substr(at, end - at);
        at = end + 1;
        if (line.starts_with(kPrefix)) line.erase(0, kPrefix.size());
        if (line.starts_with('\t')) line.erase(0, 1);
        if (line.empty() || line == "::FRAGMENT START::" || line == "::FRAGMENT END::") continue;
        lines.push_back(line);
    }
    return lines;
}

// Segments of 1 to 4 bytes are bytes of the stream: cut anywhere into
// them, the stream shows the same packets as in one segment, an empty
// packet and a header alone included.
TEST_F(FramingTest, SegmentsOfOneToFourBytesAtEveryOffset) {
    const ByteVec stream = mysql_packet(1, hex("01 02 03 04 05 06")) + mysql_packet(2, {}) +
                           mysql_packet(3, hex("07")) + mysql_packet(4, hex("08 09 0a"));
    client(stream);
    const std::vector<std::string> whole = packet_lines(output());
    ASSERT_EQ(whole.size(), 4u);
    const std::string whole_stats = stats();
    for (size_t piece = 1; piece <= 4; ++piece) {
        for (size_t first = 0; first < stream.size(); ++first) {
            SCOPED_TRACE("pieces of " + std::to_string(piece) + " from offset " +
                         std::to_string(first));
            reset_capture_state(ctx);
            frames::reset_sequences();
            if (first > 0)
                client(ByteVec(stream.begin(), stream.begin() + static_cast<long>(first)));
            for (size_t at = first; at < stream.size(); at += piece)
                client(ByteVec(stream.begin() + static_cast<long>(at),
                               stream.begin() +
                                   static_cast<long>(std::min(stream.size(), at + piece))));
            EXPECT_EQ(packet_lines(output()), whole);
            EXPECT_EQ(stats(), whole_stats);
        }
    }
}

TEST_F(FramingTest, ZeroLengthPacket) {
    client(mysql_packet(3, {}) + mysql_packet(4, hex("01")));
    EXPECT_EQ(output(), kPrefix + "ID 3 len 0 ID 3 Zero-length MySQL packet \n"
                                  "\tID 4 len 1 ::DUMP:: 01 ::DUMP::\n");
    op.no_mysql_hdrs = true;
    client(mysql_packet(3, {}) + mysql_packet(4, hex("01")));
    EXPECT_EQ(output(), kPrefix + "ID 3 Zero-length MySQL packet \n\t::DUMP:: 01 ::DUMP::\n");
    EXPECT_EQ(stats(), "4 MySQL packets captured (18 bytes)\n");
}

TEST_F(FramingTest, PacketsLargerThanOneFrameReachTheDispatcherWhole) {
    op.dump = false;
    op.no_mysql_hdrs = true;
    // A text row of one 100000-byte value arrives in pieces.
    ByteVec body = lenenc_str(std::string(100000, 'x'));
    ByteVec pkt = mysql_packet(5, body);
    tag = get_tag(ctx, ip4(10, 0, 0, 7), htons(40112));
    tag->state = 10; // rows of a text result set
    tag->last_origin = ORIGIN_SERVER;
    for (size_t at = 0; at < pkt.size(); at += 16000) {
        size_t n = std::min<size_t>(16000, pkt.size() - at);
        feed(ether_frame(from_server(), ByteVec(pkt.begin() + static_cast<long>(at),
                                                pkt.begin() + static_cast<long>(at + n))));
    }
    std::string o = output();
    EXPECT_NE(o.find("::FRAGMENT START::\n\t|| " + std::string(4095, 'x') + "::TRUNC:: ||\n"),
              std::string::npos);
    EXPECT_EQ(stats(), "1 MySQL packets captured (100008 bytes)\n");
}

TEST_F(FramingTest, ReleaseDropsThePartialPacket) {
    client(hex("10 00 00 00 41 42"));
    Segment fin = from_client();
    fin.flags = FIN | ACK;
    feed(ether_frame(fin, {}));
    output();
    // The next client to take the slot starts clean.
    feed(ether_frame(from_client(40113), mysql_packet(0, hex("0e"))));
    EXPECT_EQ(output(), "10.0.0.7.40113 > server: ID 0 len 1 ::DUMP:: 0e ::DUMP::\n");
}

TEST_F(FramingTest, ResetDropsPartialPacketsAndCounts) {
    client(mysql_packet(0, hex("0e")) + hex("10 00 00 00 41 42"));
    free_tags(ctx);
    ctx.total_mysql_pkts = 0;
    ctx.total_mysql_bytes = 0;
    output();
    client(mysql_packet(0, hex("0e")));
    EXPECT_EQ(output(), kPrefix + "ID 0 len 1 ::DUMP:: 0e ::DUMP::\n");
    EXPECT_EQ(stats(), "1 MySQL packets captured (5 bytes)\n");
}

TEST_F(FramingTest, CountersGoPastFourGigabytes) {
    ctx.total_mysql_pkts = 0xffffffff;
    ctx.total_mysql_bytes = 0xfffffffe;
    client(mysql_packet(0, hex("0e")));
    output();
    EXPECT_EQ(stats(), "4294967296 MySQL packets captured (4294967299 bytes)\n");
}

// Packets in progress are held whole, within one budget for all
// connections; the packet that would pass it is dropped and skipped, and its
// connection goes on with the next packet.
TEST_F(FramingTest, PartialPacketsStayWithinTheirBudget) {
    constexpr size_t kChunk = 65000;
    auto send = [&](uint16_t port, const ByteVec& payload) {
        feed(ether_frame(from_client(port), payload));
    };
    auto fill = [&](uint16_t port, size_t bytes) {
        for (size_t sent = 0; sent < bytes; sent += kChunk)
            send(port, ByteVec(std::min(kChunk, bytes - sent), 0x41));
    };
    const ByteVec huge_header = hex("ff ff ff 00");
    const size_t per_connection = kPartialBudget / 8;
    for (uint16_t port = 1; port <= 4; ++port) {
        send(port, huge_header + ByteVec(kChunk, 0x41));
        fill(port, per_connection - kChunk);
    }
    output();
    send(5, huge_header + ByteVec(kChunk, 0x41));
    fill(5, kPartialBudget * 5 / 8);
    std::string o = output();
    EXPECT_NE(o.find("::FRAGMENT DROPPED::\n"), std::string::npos);
    EXPECT_NE(o.find("10.0.0.7.5 > server: ::FRAGMENT SKIPPED::\n"), std::string::npos);
    size_t held = 0;
    for (const conn_tag& t : ctx.table.records)
        for (const Direction& d : t.dirs)
            held += d.framing.frag.capacity() + d.framing.zfrag.capacity();
    EXPECT_LE(held, kPartialBudget);
    EXPECT_EQ(ctx.partial_held, held) << "the running total is what the buffers hold";

    // The rest of the dropped packet is skipped; what follows it is framed.
    size_t left = find_tag(ctx, ip4(10, 0, 0, 7), htons(5))->dir(ORIGIN_CLIENT).framing.skip_bytes;
    ASSERT_GT(left, 0u);
    fill(5, left - 10);
    output();
    send(5, ByteVec(10, 0x41) + mysql_packet(0, hex("0e")));
    EXPECT_EQ(output(),
              "10.0.0.7.5 > server: ::FRAGMENT SKIPPED::\n\tID 0 len 1 ::DUMP:: 0e ::DUMP::\n");

    // A packet that completes gives its large buffer back.
    fill(1, 0xffffff - per_connection - 10);
    send(1, ByteVec(10, 0x41));
    output();
    const Framing& first = find_tag(ctx, ip4(10, 0, 0, 7), htons(1))->dir(ORIGIN_CLIENT).framing;
    EXPECT_LE(first.frag.capacity(), kPartialKeep);
    EXPECT_FALSE(first.frag.pending());
}

} // namespace
} // namespace dbtrawl::test
