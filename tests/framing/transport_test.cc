// The transports after the login: TLS records, which are never framed, and
// compressed packets, whose contents are framed and decoded as if they had
// come uncompressed.
#include <arpa/inet.h>

#include <string>
#include <vector>

#include <zlib.h>
#include <zstd.h>

#include "conn/context.h"
#include "frame/frame.h"
#include "framing/framing.h"
#include "options/options.h"
#include "state/state.h"
#include "support/builders.h"
#include "support/protocol.h"

namespace dbtrawl::test {
namespace {

const std::string kClient = "10.0.0.7.40112 > server: ";
const std::string kServer = "server > 10.0.0.7.40112: ";

enum class Pack { Deflate, Store, Zstd };

ByteVec deflated(const ByteVec& plain) {
    uLongf n = compressBound(plain.size());
    ByteVec out(n);
    EXPECT_EQ(compress2(out.data(), &n, plain.data(), plain.size(), 6), Z_OK);
    out.resize(n);
    return out;
}

ByteVec zstd_frame(const ByteVec& plain) {
    ByteVec out(ZSTD_compressBound(plain.size()));
    size_t n = ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), 3);
    EXPECT_EQ(ZSTD_isError(n), 0u);
    out.resize(n);
    return out;
}

// A compressed packet with the given header lengths and payload.
ByteVec raw_compressed(uint8_t seq, uint32_t inflated_len, const ByteVec& payload) {
    return le(payload.size(), 3) + ByteVec{seq} + le(inflated_len, 3) + payload;
}

ByteVec compressed(uint8_t seq, const ByteVec& plain, Pack how = Pack::Deflate) {
    switch (how) {
    case Pack::Store:
        return raw_compressed(seq, 0, plain);
    case Pack::Zstd:
        return raw_compressed(seq, static_cast<uint32_t>(plain.size()), zstd_frame(plain));
    default:
        return raw_compressed(seq, static_cast<uint32_t>(plain.size()), deflated(plain));
    }
}

// The stream cut at the given offsets, each piece a compressed packet.
ByteVec packed(const ByteVec& stream, std::vector<size_t> cuts, Pack how) {
    cuts.push_back(stream.size());
    ByteVec out;
    size_t from = 0;
    uint8_t seq = 0;
    for (size_t to : cuts) {
        out = out + compressed(seq++,
                               ByteVec(stream.begin() + static_cast<long>(from),
                                       stream.begin() + static_cast<long>(to)),
                               how);
        from = to;
    }
    return out;
}

struct Turn {
    bool client;
    ByteVec stream; // MySQL packets, headers included
};

// A query with a result set whose second row is longer than most compressed
// packets, an update, and the quit.
std::vector<Turn> conversation() {
    return {
        {true, mysql_packet(0, command(COM_QUERY, "SELECT id, body FROM t"))},
        {false, mysql_packet(1, hex("02")) + mysql_packet(2, field_def("shop", "t", "id", 3, 11)) +
                    mysql_packet(3, field_def("shop", "t", "body", 253, 12000)) +
                    mysql_packet(4, end_packet()) +
                    mysql_packet(5, lenenc_str("1") + lenenc_str("short")) +
                    mysql_packet(6, lenenc_str("2") + lenenc_str(std::string(3000, 'x'))) +
                    mysql_packet(7, end_packet())},
        {true, mysql_packet(0, command(COM_QUERY, "UPDATE t SET body = 'y'"))},
        {false, mysql_packet(1, ok_packet(2))},
        {true, mysql_packet(0, command(COM_QUIT))},
    };
}

class TransportTest : public ProgramTest {
  protected:
    void client(const ByteVec& payload) { feed(ether_frame(from_client(), payload)); }
    void server(const ByteVec& payload) { feed(ether_frame(from_server(), payload)); }
    void send(bool from_client_side, const ByteVec& payload) {
        from_client_side ? client(payload) : server(payload);
    }
    std::string stats() {
        print_stats(ctx);
        return output();
    }
    // Greeting, login and its OK, with the given capabilities on both sides.
    void log_in(uint64_t caps) {
        server(mysql_packet(0, greeting("10.11.6-MariaDB", 5, 0xf7fe | caps)));
        client(mysql_packet(1, login_reply("app", "shop", 0x000fa68d | caps)));
        server(mysql_packet(2, ok_packet()));
    }
    // A connection in the middle of its life, its packets dumped.
    void logged_in(bool compressed) {
        op.dump = true;
        tag = get_tag(ctx, ip4(10, 0, 0, 7), htons(40112));
        tag->state = STATE_SLEEP;
        tag->last_origin = ORIGIN_SERVER;
        tag->transport.compressed = compressed;
    }
    // Both sides close: the connection's record is free.
    void close() {
        for (Segment fin : {from_client(), from_server()}) {
            fin.flags = FIN | ACK;
            feed(ether_frame(fin, {}));
        }
    }
};

struct PackCase {
    const char* name;
    Pack how;
    // Where each turn's stream is cut into compressed packets.
    std::vector<size_t> (*cuts)(const ByteVec& stream);
};

std::vector<size_t> whole(const ByteVec&) {
    return {};
}
// Each MySQL packet in a compressed packet of its own.
std::vector<size_t> per_packet(const ByteVec& stream) {
    std::vector<size_t> cuts;
    for (size_t at = 0; at < stream.size();) {
        at += 4 + (stream[at] | size_t{stream[at + 1]} << 8 | size_t{stream[at + 2]} << 16);
        if (at < stream.size()) cuts.push_back(at);
    }
    return cuts;
}
// Cut inside a header and inside a body: MySQL packets span compressed packets.
std::vector<size_t> inside(const ByteVec& stream) {
    if (stream.size() < 40) return {2};
    return {2, stream.size() / 2, stream.size() - 3};
}
std::vector<size_t> every_three(const ByteVec& stream) {
    std::vector<size_t> cuts;
    for (size_t at = 3; at < stream.size(); at += 3)
        cuts.push_back(at);
    return cuts;
}

class CompressedConversation : public TransportTest,
                               public ::testing::WithParamInterface<PackCase> {};

TEST_P(CompressedConversation, PrintsWhatThePlainOnePrints) {
    const PackCase& c = GetParam();
    uint64_t agreed_caps = CLIENT_COMPRESS;
    if (c.how == Pack::Zstd) agreed_caps |= CLIENT_ZSTD_COMPRESSION_ALGORITHM;

    log_in(0);
    const std::string login = output();
    for (const Turn& turn : conversation())
        send(turn.client, turn.stream);
    const std::string plain = output();
    const std::string plain_stats = stats();
    ASSERT_EQ(plain.find("::"), std::string::npos) << plain;

    reset_capture_state(ctx);
    log_in(agreed_caps);
    EXPECT_EQ(output(), login);
    ASSERT_TRUE(tag->transport.compressed);
    for (const Turn& turn : conversation())
        send(turn.client, packed(turn.stream, c.cuts(turn.stream), c.how));
    EXPECT_EQ(output(), plain);
    EXPECT_EQ(stats(), plain_stats);
}

INSTANTIATE_TEST_SUITE_P(Transport, CompressedConversation,
                         ::testing::Values(PackCase{"Deflated", Pack::Deflate, whole},
                                           PackCase{"Stored", Pack::Store, whole},
                                           PackCase{"OnePerPacket", Pack::Deflate, per_packet},
                                           PackCase{"SpanningPackets", Pack::Deflate, inside},
                                           PackCase{"StoredSpanning", Pack::Store, inside},
                                           PackCase{"EveryThreeBytes", Pack::Deflate, every_three},
                                           PackCase{"Zstd", Pack::Zstd, inside}),
                         [](const auto& p) { return std::string(p.param.name); });

// The lines of a segment's output that are packets or messages, without the
// prefix, the tabs and the fragment marks.
std::vector<std::string> items(const std::string& o, const std::string& prefix) {
    std::vector<std::string> v;
    size_t at = 0;
    while (at < o.size()) {
        size_t end = o.find('\n', at);
        std::string line = o.substr(at, end - at);
        at = end + 1;
        if (line.starts_with(prefix)) line.erase(0, prefix.size());
        if (line.starts_with("\t")) line.erase(0, 1);
        if (!line.empty() && line != "::FRAGMENT START::" && line != "::FRAGMENT END::")
            v.push_back(line);
    }
    return v;
}

// A compressed segment cut anywhere, in a header or a payload, prints the
// same packets once its second part has come, and marks the cut.
TEST_F(TransportTest, CompressedSegmentCutAnywhere) {
    const Turn query = conversation()[0];
    const Turn reply = conversation()[1];
    const ByteVec seg = packed(reply.stream, inside(reply.stream), Pack::Deflate);
    log_in(CLIENT_COMPRESS);
    client(compressed(0, query.stream));
    output();
    server(seg);
    const std::vector<std::string> whole_items = items(output(), kServer);
    const std::string whole_stats = stats();
    ASSERT_EQ(whole_items.size(), 7u);

    for (size_t cut = 1; cut < seg.size(); ++cut) {
        SCOPED_TRACE(cut);
        reset_capture_state(ctx);
        log_in(CLIENT_COMPRESS);
        client(compressed(0, query.stream));
        output();
        server(ByteVec(seg.begin(), seg.begin() + static_cast<long>(cut)));
        const std::string first = output();
        EXPECT_TRUE(first.ends_with("::FRAGMENT END::\n")) << first;
        server(ByteVec(seg.begin() + static_cast<long>(cut), seg.end()));
        const std::string second = output();
        EXPECT_TRUE(second.starts_with(kServer + "\n\t::FRAGMENT START::\n\t")) << second;
        EXPECT_EQ(items(first + second, kServer), whole_items);
        EXPECT_EQ(stats(), whole_stats);
    }
}

// The transport changes after a packet within the same segment: what
// follows it is never framed as plain packets.
TEST_F(TransportTest, TransportChangesWithinASegment) {
    const ByteVec hello = mysql_packet(0, greeting("10.11.6-MariaDB", 5, 0xfffe));
    server(hello);
    output();
    client(mysql_packet(1, ssl_request()) + hex("16 03 01 00 05 01 02 03 04 05"));
    EXPECT_EQ(output(), kClient + "ID 1 len 32 SSL request \n\tTLS data, 10 bytes\n");
    EXPECT_EQ(stats(),
              "2 MySQL packets captured (" + std::to_string(hello.size() + 36) + " bytes)\n");

    close();
    log_in(CLIENT_COMPRESS);
    const std::string login = output();
    ASSERT_TRUE(tag->transport.compressed);
    reset_capture_state(ctx);
    server(mysql_packet(0, greeting("10.11.6-MariaDB", 5, 0xf7fe)));
    client(mysql_packet(1, login_reply("app", "shop", 0x000fa68d | CLIENT_COMPRESS)));
    server(mysql_packet(2, ok_packet()) + compressed(0, mysql_packet(3, hex("0e"))) +
           hex("05 00 00"));
    const std::string o = output();
    EXPECT_TRUE(o.starts_with(login.substr(0, login.size() - 1) + "\n\tID 3 len 1 ")) << o;
    EXPECT_TRUE(o.ends_with("\n\t::FRAGMENT END::\n")) << o;
    EXPECT_TRUE(tag->dir(ORIGIN_SERVER).framing.zfrag.pending());
}

TEST_F(TransportTest, TlsSegmentsAreNotFramed) {
    logged_in(false);
    tag->transport.tls = true;
    for (size_t n : {1u, 4u, 517u}) {
        client(ByteVec(n, 0x17));
        EXPECT_EQ(output(), kClient + "TLS data, " + std::to_string(n) + " bytes\n");
    }
    EXPECT_EQ(stats(), "0 MySQL packets captured (0 bytes)\n");
    // The connection's end ends TLS: the next one in the slot is plain.
    close();
    client(mysql_packet(0, hex("0e")));
    EXPECT_EQ(output(), kClient + "ID 0 len 1 ::DUMP:: 0e ::DUMP::\n");
}

// A connection first seen after its switch to TLS.
TEST_F(TransportTest, FirstSegmentThatLooksLikeTls) {
    struct Case {
        const char* name;
        ByteVec payload;
        bool tls;
    };
    const ByteVec hello = hex("16 03 01 00 08") + ByteVec(8, 0x01);
    const Case cases[] = {
        {"one record", hello, true},
        {"two records", hello + hex("17 03 03 00 02 aa bb"), true},
        {"record going on later", hex("17 03 03 40 00") + ByteVec(100, 0x02), true},
        {"next header started", hello + hex("14 03"), true},
        {"bad next header", hello + hex("17 02 03 00 02 aa bb"), false},
        {"empty record", hex("17 03 03 00 00 17 03 03 00 00"), false},
        {"record too long", hex("17 03 03 48 01") + ByteVec(100, 0x02), false},
        {"no TLS version", hex("16 04 01 00 08") + ByteVec(8, 0x01), false},
        {"plain command", mysql_packet(0, command(COM_QUERY, "SELECT 1")), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_capture_state(ctx);
        op.dump = true;
        client(c.payload);
        const std::string o = output();
        EXPECT_EQ(o.starts_with(kClient + "TLS data, "), c.tls) << o;
        EXPECT_EQ(tag->transport.tls, c.tls);
    }
    // Once the connection has been decoded, its bytes are framed whatever
    // they look like.
    reset_capture_state(ctx);
    logged_in(false);
    client(hello);
    EXPECT_FALSE(tag->transport.tls);
    EXPECT_EQ(output().find("TLS"), std::string::npos);
}

TEST_F(TransportTest, BrokenCompressedStream) {
    struct Case {
        const char* name;
        ByteVec packet;
        std::string message;
    };
    const ByteVec body = text("0123456789");
    const ByteVec good = deflated(body);
    const Case cases[] = {
        {"not zlib", raw_compressed(1, 10, hex("01 02 03 04")),
         "a payload of 4 bytes does not inflate"},
        {"cut short", raw_compressed(1, 10, ByteVec(good.begin(), good.end() - 4)),
         "a payload of " + std::to_string(good.size() - 4) + " bytes does not inflate"},
        {"shorter than its header", raw_compressed(1, 12, good),
         "a payload inflates to 10 bytes, its header says 12"},
        {"longer than its header", raw_compressed(1, 8, good),
         "a payload inflates to more than 8 bytes, its header says 8"},
        {"zstd not agreed", compressed(1, body, Pack::Zstd),
         "a payload of " + std::to_string(zstd_frame(body).size()) + " bytes does not inflate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_capture_state(ctx);
        logged_in(true);
        client(compressed(0, mysql_packet(0, hex("01"))) + c.packet +
               compressed(2, mysql_packet(1, hex("02"))));
        EXPECT_EQ(output(), kClient +
                                "ID 0 len 1 ::DUMP:: 01 ::DUMP::\n"
                                "\tCompressed stream broken: " +
                                c.message + "\n");
        server(compressed(0, mysql_packet(1, hex("03")), Pack::Store));
        EXPECT_EQ(output(), kServer + "Compressed data, 12 bytes (not decoded)\n");
        EXPECT_EQ(stats(), "1 MySQL packets captured (5 bytes)\n");
    }
    close();
    client(mysql_packet(0, hex("0e")));
    EXPECT_EQ(output(), kClient + "ID 0 len 1 ::DUMP:: 0e ::DUMP::\n");
}

// A compressed packet with nothing inside holds no MySQL packet, yet every
// segment still ends its line.
TEST_F(TransportTest, EmptyCompressedPacketsEndTheirLine) {
    logged_in(true);
    client(raw_compressed(0, 0, {}) + raw_compressed(1, 0, {}));
    EXPECT_EQ(output(), kClient + "Empty compressed packet\n\tEmpty compressed packet\n");
    client(raw_compressed(2, 0, {}) + compressed(3, mysql_packet(0, hex("0e"))));
    EXPECT_EQ(output(), kClient + "Empty compressed packet\n\tID 0 len 1 ::DUMP:: 0e ::DUMP::\n");
}

// A compressed packet cut short while partial packets fill the budget: the
// stream cannot be followed without it.
TEST_F(TransportTest, CompressedPacketBeyondTheBudget) {
    logged_in(true);
    // Another connection holds the whole budget.
    const ByteVec held(kPartialBudget, 0);
    conn_tag* other = get_tag(ctx, ip4(10, 0, 0, 8), htons(40112));
    other->dir(ORIGIN_CLIENT)
        .framing.frag.keep(Bytes(held.data(), held.size()), 0, ctx.partial_held);
    client(compressed(0, mysql_packet(0, hex("01"))) + hex("20 00 00 01 00 00 00 aa"));
    EXPECT_EQ(output(), kClient + "ID 0 len 1 ::DUMP:: 01 ::DUMP::\n"
                                  "\tCompressed stream broken: no room to hold a compressed "
                                  "packet of 39 bytes\n");
    EXPECT_EQ(tag->dir(ORIGIN_CLIENT).framing.zfrag.capacity(), 0u);
}

} // namespace
} // namespace dbtrawl::test
