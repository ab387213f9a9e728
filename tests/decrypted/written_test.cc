// --write-decrypted: a conversation through TLS (OpenSSL's own client and
// server in memory), decrypted with its key log, is written as the same
// conversation in the clear: its bytes, frames whose checksums hold and
// whose sequence and acknowledgement numbers agree after the records'
// lengths changed, a lost segment kept as a hole of its length; read back,
// it shows as the plain conversation does.
#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <algorithm>
#include <array>

#include "capture/save.h"
#include "connection/connection.h"
#include "connection/tls_follow.h"
#include "support/tls_conversation.h"

namespace dbtrawl::test {
namespace {

// A frame of the written file, read back.
struct Written {
    bool from_client = false;
    uint8_t flags = 0;
    uint32_t seq = 0;
    uint32_t ack = 0;
    ByteVec payload;
    int64_t time = 0;
    bool sums_hold = false;
    ByteVec frame;
};

uint32_t be(const uint8_t* p, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i)
        v = v << 8 | p[i];
    return v;
}

// The Internet checksum of the bytes, with sum already added: 0 when the
// checksum they carry is right.
uint16_t checksum(const uint8_t* p, size_t n, uint32_t sum) {
    for (size_t i = 0; i < n; i += 2)
        sum += i + 1 < n ? be(p + i, 2) : static_cast<uint32_t>(p[i] << 8);
    while (sum >> 16 != 0)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// The sum of the addresses of the pseudo-header (both of them, n bytes).
uint32_t sum_addresses(const uint8_t* p, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i < n; i += 2)
        sum += be(p + i, 2);
    return sum;
}

// An Ethernet frame of IPv4 or IPv6 and TCP, as the writer makes them.
Written read_frame(const pcap_pkthdr* h, const u_char* bytes) {
    Written w;
    w.frame.assign(bytes, bytes + h->caplen);
    const uint8_t* ip = bytes + 14;
    const bool v6 = be(bytes + 12, 2) == 0x86dd;
    const size_t ip_len = v6 ? 40 : 20;
    const size_t tcp_len = v6 ? be(ip + 4, 2) : be(ip + 2, 2) - ip_len;
    const uint8_t* tcp = ip + ip_len;
    const uint32_t pseudo = (v6 ? sum_addresses(ip + 8, 32) : sum_addresses(ip + 12, 8)) + 6 +
                            static_cast<uint32_t>(tcp_len);
    w.sums_hold = (v6 || checksum(ip, 20, 0) == 0) && checksum(tcp, tcp_len, pseudo) == 0;
    w.from_client = be(tcp + 2, 2) == frames::kServerPort;
    w.seq = be(tcp + 4, 4);
    w.ack = be(tcp + 8, 4);
    w.flags = tcp[13];
    w.payload.assign(tcp + 20, tcp + tcp_len);
    w.time = int64_t{h->ts.tv_sec} * 1000000 + h->ts.tv_usec;
    return w;
}

pcap_pkthdr header_of(const Written& w) {
    pcap_pkthdr h{};
    h.ts.tv_sec = static_cast<time_t>(w.time / 1000000);
    h.ts.tv_usec = static_cast<suseconds_t>(w.time % 1000000);
    h.caplen = h.len = static_cast<uint32_t>(w.frame.size());
    return h;
}

std::vector<Written> read_written(const std::string& path) {
    char errbuf[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_open_offline(path.c_str(), errbuf);
    EXPECT_NE(p, nullptr) << errbuf;
    std::vector<Written> got;
    if (p == nullptr) return got;
    EXPECT_EQ(pcap_datalink(p), DLT_EN10MB);
    pcap_pkthdr* h = nullptr;
    const u_char* bytes = nullptr;
    while (pcap_next_ex(p, &h, &bytes) == 1)
        got.push_back(read_frame(h, bytes));
    pcap_close(p);
    return got;
}

// What the frames of each side carry, and the holes in their numbers.
struct Streams {
    std::array<ByteVec, 2> bytes; // the server's, then the client's
    std::array<std::vector<uint32_t>, 2> holes;
};

// Each side's numbers run on from frame to frame (a hole where bytes were
// lost), and every acknowledgement is all the other side has sent so far.
Streams follow_numbers(const std::vector<Written>& frames) {
    Streams s;
    std::array<bool, 2> started{};
    std::array<uint32_t, 2> next{};
    for (const Written& w : frames) {
        const size_t side = w.from_client ? 1 : 0;
        const size_t peer = 1 - side;
        EXPECT_TRUE(w.sums_hold);
        if (started[side] && w.seq != next[side]) s.holes[side].push_back(w.seq - next[side]);
        if ((w.flags & ACK) != 0) {
            EXPECT_EQ(w.ack, next[peer]) << "an acknowledgement of all sent";
        }
        started[side] = true;
        next[side] = w.seq + static_cast<uint32_t>(w.payload.size()) +
                     ((w.flags & (SYN | FIN)) != 0 ? 1 : 0);
        s.bytes[side].insert(s.bytes[side].end(), w.payload.begin(), w.payload.end());
    }
    return s;
}

Streams plain_streams(const std::vector<Sent>& c) {
    Streams s;
    for (const Sent& p : c) {
        ByteVec& b = s.bytes[p.from_client ? 1 : 0];
        b.insert(b.end(), p.bytes.begin(), p.bytes.end());
    }
    return s;
}

class WriteDecryptedTest : public ProgramTest {
  protected:
    void TearDown() override {
        close_decrypted_file();
        close_key_logs(ctx);
        std::system(("rm -rf '" + dir_ + "'").c_str());
        ProgramTest::TearDown();
    }
    // The conversation's frames, but the lost one, and then a FIN of each
    // side; written to the file and read back.
    std::vector<Written> write(const std::vector<Sent>& c, size_t lost = SIZE_MAX) {
        const std::string path = dir_ + "/plain.pcap";
        EXPECT_TRUE(open_decrypted_file(ctx, path));
        reset_capture_state(ctx);
        for (size_t i = 0; i < c.size(); ++i) {
            const frames::Segment seg =
                c[i].from_client ? frames::from_client() : frames::from_server();
            // The lost one is built all the same: it takes its numbers.
            const ByteVec frame = frames::ether_frame(seg, c[i].bytes);
            if (i != lost) feed(frame, 0, c[i].time);
        }
        for (frames::Segment seg : {frames::from_client(), frames::from_server()}) {
            seg.flags = FIN | ACK;
            feed(frames::ether_frame(seg, {}), 0, 8000);
        }
        end_connections(ctx, 9000);
        close_decrypted_file();
        return read_written(path);
    }
    // What the frames show, read as a capture without a key log.
    std::string show(const std::vector<Written>& frames) {
        reset_capture_state(ctx);
        output();
        for (const Written& w : frames)
            feed(w.frame, 0, w.time);
        end_connections(ctx, 9000);
        return output();
    }
    void use_key_log(const std::string& text) {
        const std::string path = dir_ + "/keys.txt";
        write_file(path, ByteVec(text.begin(), text.end()));
        std::string why;
        ASSERT_TRUE(open_key_logs({path}, why)) << why;
    }
    std::string dir_ = temp_dir();
};

// A conversation's frames as they would be captured.
std::vector<Written> as_frames(const std::vector<Sent>& c) {
    frames::reset_sequences();
    std::vector<Written> w;
    for (const Sent& p : c) {
        const frames::Segment seg = p.from_client ? frames::from_client() : frames::from_server();
        Written f;
        f.time = p.time;
        f.frame = frames::ether_frame(seg, p.bytes);
        w.push_back(std::move(f));
    }
    return w;
}

// A plain connection of a client at 10.0.0.7 or 2001:db8::7, from its SYN
// to its FINs, as captured.
std::vector<Written> plain_connection(bool v6) {
    frames::reset_sequences();
    const auto segment = [v6](bool client, uint8_t flags) {
        frames::Segment seg = client ? frames::from_client() : frames::from_server();
        seg.flags = flags;
        if (!v6) return seg;
        seg.v6 = true;
        std::array<uint8_t, 16> host{0x20, 0x01, 0x0d, 0xb8};
        host[15] = 7;
        (client ? seg.src6 : seg.dst6) = host;
        host[15] = 1;
        (client ? seg.dst6 : seg.src6) = host;
        return seg;
    };
    const auto frame = [](const frames::Segment& seg, const ByteVec& payload, int64_t time) {
        Written w;
        w.time = time;
        w.frame = frames::ether_frame(seg, payload);
        return w;
    };
    std::vector<Written> c;
    c.push_back(frame(segment(true, SYN), {}, 500));
    frames::Segment syn_ack = segment(false, SYN | ACK);
    syn_ack.ack = frames::next_seq(segment(true, ACK));
    c.push_back(frame(syn_ack, {}, 600));
    c.push_back(frame(segment(true, ACK), {}, 700));
    for (const Sent& p : plain_conversation())
        c.push_back(frame(segment(p.from_client, PSH | ACK), p.bytes, p.time));
    c.push_back(frame(segment(true, FIN | ACK), {}, 8000));
    c.push_back(frame(segment(false, FIN | ACK), {}, 8100));
    return c;
}

// The index of the server's segment that carries the reply sent at time.
size_t segment_at(const std::vector<Sent>& c, int64_t time) {
    for (size_t i = 0; i < c.size(); ++i)
        if (!c[i].from_client && c[i].time == time) return i;
    return SIZE_MAX;
}

TEST_F(WriteDecryptedTest, DecryptedConversationIsWrittenAsThePlainOne) {
    ASSERT_TRUE(certificates().ok);
    const std::vector<Sent> plain = plain_conversation();
    const Streams expected = plain_streams(plain);
    const std::string plain_lines = show(as_frames(plain));
    for (const auto& [name, setup] : {std::pair{"TLS 1.3", tls13()}, std::pair{"TLS 1.2", tls12()}})
        for (const bool together : {false, true}) {
            SCOPED_TRACE(std::string(name) +
                         (together ? ", the ClientHello behind the SSL request" : ""));
            frames::reset_sequences();
            std::string keylog;
            std::vector<Sent> c = tls_conversation(setup, keylog);
            if (together) {
                // The client's SSL request and ClientHello in one segment.
                ASSERT_TRUE(c[1].from_client && c[2].from_client);
                c[1].bytes.insert(c[1].bytes.end(), c[2].bytes.begin(), c[2].bytes.end());
                c.erase(c.begin() + 2);
            }
            use_key_log(keylog);
            const std::vector<Written> frames = write(c);
            const Streams got = follow_numbers(frames);
            // The SSL request, the handshake and the records' overhead are gone;
            // the login inside is numbered as a plain login.
            EXPECT_EQ(got.bytes, expected.bytes);
            EXPECT_TRUE(got.holes[0].empty() && got.holes[1].empty());
            EXPECT_EQ(frames.back().flags & FIN, FIN);
            close_key_logs(ctx);
            frames::reset_sequences();
            EXPECT_EQ(show(frames), plain_lines);
        }
}

// A plain connection keeps its handshake and its numbers, over IPv4 and
// IPv6, and shows as it did.
TEST_F(WriteDecryptedTest, PlainConnectionIsWrittenAsItCame) {
    for (const bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
        const std::vector<Written> captured = plain_connection(v6);
        const std::string path = dir_ + "/plain.pcap";
        ASSERT_TRUE(open_decrypted_file(ctx, path));
        const std::string shown = show(captured);
        close_decrypted_file();
        const std::vector<Written> frames = read_written(path);
        ASSERT_GE(frames.size(), captured.size() - 1);
        EXPECT_EQ(frames[0].flags, SYN);
        EXPECT_EQ(frames[0].seq, frames::kFirstSeq);
        EXPECT_EQ(frames[1].flags, SYN | ACK);
        EXPECT_EQ(frames[1].ack, frames::kFirstSeq + 1);
        const Streams got = follow_numbers(frames);
        EXPECT_EQ(got.bytes, plain_streams(plain_conversation()).bytes);
        EXPECT_TRUE(got.holes[0].empty() && got.holes[1].empty());
        // The data keeps the numbers it had.
        for (size_t i = 0; i < captured.size(); ++i) {
            const pcap_pkthdr h = header_of(captured[i]);
            const Written original = read_frame(&h, captured[i].frame.data());
            if (original.payload.empty()) continue;
            const auto same = std::find_if(frames.begin(), frames.end(), [&](const Written& w) {
                return w.payload == original.payload && w.from_client == original.from_client;
            });
            ASSERT_NE(same, frames.end());
            EXPECT_EQ(same->seq, original.seq);
            EXPECT_EQ(same->time, original.time);
        }
        EXPECT_EQ(frames.back().flags & FIN, FIN);
        EXPECT_EQ(show(frames), shown);
    }
}

TEST_F(WriteDecryptedTest, LostSegmentIsAHoleOfItsLength) {
    ASSERT_TRUE(certificates().ok);
    std::string keylog;
    const std::vector<Sent> c = tls_conversation(tls12(), keylog);
    // The server's reply to the INSERT: the session passes the rest of the
    // server's side over.
    const size_t lost = segment_at(c, 5000);
    ASSERT_NE(lost, SIZE_MAX);
    use_key_log(keylog);
    const std::vector<Written> frames = write(c, lost);
    const Streams got = follow_numbers(frames);
    const std::vector<Sent> plain = plain_conversation();
    const Streams expected = plain_streams(plain);
    // The greeting and the login's OK, then the hole, then the FIN.
    const ByteVec before = plain[0].bytes + plain[2].bytes;
    EXPECT_EQ(got.bytes[0], before);
    EXPECT_EQ(got.bytes[1], expected.bytes[1]);
    EXPECT_EQ(got.holes[0], std::vector<uint32_t>{static_cast<uint32_t>(c[lost].bytes.size())});
    EXPECT_TRUE(got.holes[1].empty());
    close_key_logs(ctx);
    const std::string shown = show(frames);
    EXPECT_NE(shown.find("server > 10.0.0.7.40112: ::GAP " + std::to_string(c[lost].bytes.size()) +
                         " bytes::"),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find("COM_QUERY: SELECT 2"), std::string::npos) << shown;
}

} // namespace
} // namespace dbtrawl::test
