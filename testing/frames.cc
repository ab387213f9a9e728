#include "testing/frames.h"

#include <arpa/inet.h>

namespace dbtrawl::frames {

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

ByteVec ether_frame(const Segment& s, std::span<const uint8_t> payload, size_t fill) {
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
    put_be(f, s.sport, 2);
    put_be(f, s.dport, 2);
    put_be(f, s.seq, 4);
    put_be(f, s.ack, 4);
    f.push_back(static_cast<uint8_t>((tcp_hl / 4) << 4));
    f.push_back(s.flags);
    put_be(f, 65535, 2);
    put_be(f, 0, 2);
    put_be(f, 0, 2);
    put(f, s.tcp_options);
    put(f, payload);
    f.resize(f.size() + fill, 0);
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

} // namespace dbtrawl::frames
