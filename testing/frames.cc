#include "testing/frames.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstring>
#include <map>
#include <stdexcept>
#include <tuple>

namespace dbtrawl::frames {

ByteVec hex(std::string_view h) {
    ByteVec v;
    int hi = -1;
    for (char c : h) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        int d =
            std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
        if (d < 0 || d > 15) throw std::invalid_argument("bad hex digit");
        if (hi < 0) {
            hi = d;
        } else {
            v.push_back(static_cast<uint8_t>(hi * 16 + d));
            hi = -1;
        }
    }
    if (hi >= 0) throw std::invalid_argument("odd number of hex digits");
    return v;
}

namespace {

void put_be(ByteVec& v, uint64_t x, int bytes) {
    for (int i = bytes - 1; i >= 0; --i)
        v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

void put_le(ByteVec& v, uint64_t x, int bytes) {
    for (int i = 0; i < bytes; ++i)
        v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

void put_raw32(ByteVec& v, uint32_t network_order) {
    const auto* p = reinterpret_cast<const uint8_t*>(&network_order);
    v.insert(v.end(), p, p + 4);
}

void put(ByteVec& v, std::span<const uint8_t> bytes) {
    v.insert(v.end(), bytes.begin(), bytes.end());
}

} // namespace

uint32_t ip4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return htonl(static_cast<uint32_t>(a) << 24 | static_cast<uint32_t>(b) << 16 |
                 static_cast<uint32_t>(c) << 8 | d);
}

ByteVec mysql_packet(uint8_t seq, const ByteVec& body) {
    ByteVec p;
    put_le(p, body.size(), 3);
    p.push_back(seq);
    put(p, body);
    return p;
}

Segment from_client(uint16_t client_port) {
    Segment s;
    s.src_ip = ip4(10, 0, 0, 7);
    s.dst_ip = ip4(10, 0, 0, 1);
    s.sport = client_port;
    s.dport = kServerPort;
    return s;
}

Segment from_server(uint16_t client_port) {
    Segment s;
    s.src_ip = ip4(10, 0, 0, 1);
    s.dst_ip = ip4(10, 0, 0, 7);
    s.sport = kServerPort;
    s.dport = client_port;
    return s;
}

namespace {

using StreamKey =
    std::tuple<bool, std::array<uint8_t, 16>, std::array<uint8_t, 16>, uint16_t, uint16_t>;

std::map<StreamKey, uint32_t>& sequences() {
    static std::map<StreamKey, uint32_t> next;
    return next;
}

StreamKey key_of(const Segment& s) {
    std::array<uint8_t, 16> src = s.src6;
    std::array<uint8_t, 16> dst = s.dst6;
    if (!s.v6) {
        std::memcpy(src.data(), &s.src_ip, 4);
        std::memcpy(dst.data(), &s.dst_ip, 4);
    }
    return {s.v6, src, dst, s.sport, s.dport};
}

// The sequence number of the segment, and its stream's next one after it:
// the payload, and one more for a SYN or FIN.
uint32_t number(const Segment& s, size_t payload) {
    uint32_t& next = sequences().try_emplace(key_of(s), kFirstSeq).first->second;
    const uint32_t seq = s.seq.value_or(next);
    next = seq + static_cast<uint32_t>(payload) + ((s.flags & (SYN | FIN)) ? 1 : 0);
    return seq;
}

void put_tcp(ByteVec& f, const Segment& s, std::span<const uint8_t> payload) {
    const size_t tcp_hl = 20 + s.tcp_options.size();
    put_be(f, s.sport, 2);
    put_be(f, s.dport, 2);
    put_be(f, number(s, payload.size()), 4);
    put_be(f, s.ack, 4);
    f.push_back(static_cast<uint8_t>((tcp_hl / 4) << 4));
    f.push_back(s.flags);
    put_be(f, 65535, 2);
    put_be(f, 0, 2);
    put_be(f, 0, 2);
    put(f, s.tcp_options);
    put(f, payload);
}

ByteVec ether6_frame(const Segment& s, std::span<const uint8_t> payload, size_t fill) {
    ByteVec f = {0x02, 0, 0, 0, 0, 0x01, 0x02, 0, 0, 0, 0, 0x02, 0x86, 0xdd};
    const size_t tcp_hl = 20 + s.tcp_options.size();
    put_be(f, 0x60000000, 4); // version 6, no traffic class or flow label
    put_be(f, s.ip6_extensions.size() + tcp_hl + payload.size(), 2);
    f.push_back(s.ip6_extensions.empty() ? 6 : s.ip6_next);
    f.push_back(64);
    put(f, s.src6);
    put(f, s.dst6);
    put(f, s.ip6_extensions);
    put_tcp(f, s, payload);
    f.resize(f.size() + fill, 0);
    return f;
}

} // namespace

void reset_sequences() {
    sequences().clear();
}

uint32_t next_seq(const Segment& s) {
    auto it = sequences().find(key_of(s));
    return it == sequences().end() ? kFirstSeq : it->second;
}

ByteVec ether_frame(const Segment& s, std::span<const uint8_t> payload, size_t fill) {
    if (s.v6) return ether6_frame(s, payload, fill);
    // Locally administered MAC addresses, destination then source, and the
    // IPv4 ethertype.
    ByteVec f = {0x02, 0, 0, 0, 0, 0x01, 0x02, 0, 0, 0, 0, 0x02, 0x08, 0x00};
    size_t ip_hl = 20 + s.ip_options.size();
    size_t tcp_hl = 20 + s.tcp_options.size();
    size_t total = ip_hl + tcp_hl + payload.size();
    f.reserve(f.size() + total + fill);
    f.push_back(static_cast<uint8_t>(0x40 | (ip_hl / 4)));
    f.push_back(0);
    put_be(f, total, 2);
    put_be(f, s.ip_id, 2);
    put_be(f, 0x4000, 2); // don't fragment, as Linux sends TCP
    f.push_back(64);
    f.push_back(6);
    put_be(f, 0, 2);
    put_raw32(f, s.src_ip);
    put_raw32(f, s.dst_ip);
    put(f, s.ip_options);
    put_tcp(f, s, payload);
    f.resize(f.size() + fill, 0);
    return f;
}

ByteVec link_frame(uint32_t linktype, const Segment& s, std::span<const uint8_t> payload) {
    ByteVec ether = ether_frame(s, payload);
    if (linktype == kLinkEthernet) return ether;
    const std::span<const uint8_t> source(ether.data() + 6, 6);
    const uint16_t protocol = s.v6 ? 0x86dd : 0x0800;
    ByteVec f;
    if (linktype == kLinkCooked) {
        put_be(f, 0, 2); // sent to this host
        put_be(f, 1, 2); // ARPHRD_ETHER
        put_be(f, 6, 2);
        put(f, source);
        put_be(f, 0, 2);
        put_be(f, protocol, 2);
    } else {
        put_be(f, protocol, 2);
        put_be(f, 0, 2);
        put_be(f, 1, 4); // interface index
        put_be(f, 1, 2); // ARPHRD_ETHER
        f.push_back(0);  // sent to this host
        f.push_back(6);
        put(f, source);
        put_be(f, 0, 2);
    }
    f.insert(f.end(), ether.begin() + 14, ether.end());
    return f;
}

ByteVec pcap_header(uint32_t linktype) {
    ByteVec v;
    put_le(v, 0xa1b2c3d4, 4);
    put_le(v, 2, 2);
    put_le(v, 4, 2);
    put_le(v, 0, 4);
    put_le(v, 0, 4);
    put_le(v, 262144, 4);
    put_le(v, linktype, 4);
    return v;
}

ByteVec pcap_record(std::span<const uint8_t> frame, uint32_t index) {
    ByteVec v;
    v.reserve(16 + frame.size());
    put_le(v, 1700000000 + index / 1000000, 4);
    put_le(v, index % 1000000, 4);
    put_le(v, frame.size(), 4);
    put_le(v, frame.size(), 4);
    put(v, frame);
    return v;
}

ByteVec pcap_file(const std::vector<ByteVec>& frames, uint32_t linktype) {
    ByteVec v = pcap_header(linktype);
    uint32_t index = 0;
    for (const ByteVec& f : frames)
        put(v, pcap_record(f, index++));
    return v;
}

ByteVec pcap_file_in(const PcapForm& form, const std::vector<PcapRecord>& records) {
    ByteVec v;
    auto put_n = [&](uint64_t x, int bytes) {
        if (form.big_endian)
            put_be(v, x, bytes);
        else
            put_le(v, x, bytes);
    };
    put_n(form.nanoseconds ? 0xa1b23c4d : 0xa1b2c3d4, 4);
    put_n(2, 2);
    put_n(form.minor_version, 2);
    put_n(0, 4);
    put_n(0, 4);
    put_n(form.snaplen, 4);
    put_n(form.linktype, 4);
    for (const PcapRecord& r : records) {
        put_n(r.sec, 4);
        put_n(r.frac, 4);
        put_n(r.caplen, 4);
        put_n(r.len, 4);
        put(v, r.bytes);
    }
    return v;
}

namespace {

// A pcapng block: type, total length, body padded to 4 bytes, length again.
void put_block(ByteVec& v, uint32_t type, const ByteVec& body) {
    const size_t padded = (body.size() + 3) / 4 * 4;
    const size_t total = 12 + padded;
    put_le(v, type, 4);
    put_le(v, total, 4);
    put(v, body);
    v.resize(v.size() + padded - body.size(), 0);
    put_le(v, total, 4);
}

} // namespace

ByteVec secrets_block(std::string_view text, bool little_endian, uint32_t secrets_type) {
    auto u32 = [&](ByteVec& v, uint32_t x) {
        for (int i = 0; i < 4; ++i)
            v.push_back(static_cast<uint8_t>(little_endian ? x >> (8 * i) : x >> (8 * (3 - i))));
    };
    const size_t padded = (text.size() + 3) / 4 * 4;
    const auto total = static_cast<uint32_t>(20 + padded);
    ByteVec b;
    u32(b, 0x0000000A);
    u32(b, total);
    u32(b, secrets_type);
    u32(b, static_cast<uint32_t>(text.size()));
    b.insert(b.end(), text.begin(), text.end());
    b.resize(16 + padded, 0);
    u32(b, total);
    return b;
}

ByteVec pcapng_file(const std::vector<StampedFrame>& frames) {
    ByteVec v;
    ByteVec section;
    put_le(section, 0x1a2b3c4d, 4); // byte-order magic
    put_le(section, 1, 2);
    put_le(section, 0, 2);
    put_le(section, UINT64_MAX, 8); // section length not given
    put_block(v, 0x0a0d0d0a, section);
    ByteVec interface;
    put_le(interface, 1, 2); // Ethernet
    put_le(interface, 0, 2);
    put_le(interface, 262144, 4);
    put_block(v, 1, interface); // no options: microsecond stamps
    for (const StampedFrame& f : frames) {
        if (!f.secrets_before.empty()) put(v, secrets_block(f.secrets_before));
        ByteVec packet;
        put_le(packet, 0, 4); // interface 0
        put_le(packet, f.time_us >> 32, 4);
        put_le(packet, f.time_us & 0xffffffff, 4);
        put_le(packet, f.frame.size(), 4);
        put_le(packet, f.frame.size(), 4);
        put(packet, f.frame);
        put_block(v, 6, packet);
    }
    return v;
}

} // namespace dbtrawl::frames
