// Ethernet II frames with IPv4 and TCP headers around a payload, classic pcap
// files of them, and bytes written as hex: what the tests, the fuzz targets
// and the benchmarks feed to frame decoding. Kept free of GoogleTest and of
// dbtrawl's own code, so that the fuzz build, which has no tests, and the
// benchmarks link it too.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dbtrawl::frames {

using ByteVec = std::vector<uint8_t>;

// "03 73 65 6c" or "0373656c": whitespace between bytes is optional.
ByteVec hex(std::string_view h);

// An IPv4 address as it stands in a frame (network byte order in memory).
uint32_t ip4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);

enum TcpFlag : uint8_t { FIN = 0x01, SYN = 0x02, RST = 0x04, PSH = 0x08, ACK = 0x10 };

struct Segment {
    uint32_t src_ip = 0;
    uint32_t dst_ip = 0;
    uint16_t sport = 0;
    uint16_t dport = 0;
    uint8_t flags = PSH | ACK;
    // None: the next number of its stream (the same addresses and ports),
    // so that segments built one after the other follow each other as a
    // TCP sender numbers them.
    std::optional<uint32_t> seq;
    uint32_t ack = 1;
    uint16_t ip_id = 0;
    ByteVec ip_options;  // a multiple of 4 bytes
    ByteVec tcp_options; // a multiple of 4 bytes
    // IPv6 instead of IPv4: the addresses, and extension headers to put in
    // front of TCP (each a whole header, its first byte the next header).
    bool v6 = false;
    std::array<uint8_t, 16> src6{};
    std::array<uint8_t, 16> dst6{};
    uint8_t ip6_next = 6;
    ByteVec ip6_extensions;
};

// The sequence number a stream's first segment gets, and forgetting every
// stream's next number (a fresh start for the next test).
constexpr uint32_t kFirstSeq = 1;
void reset_sequences();
// The number the next segment of s's stream would get.
uint32_t next_seq(const Segment& s);

constexpr uint16_t kServerPort = 3306;

// A client 10.0.0.7:40112 talking to a server at 10.0.0.1:3306.
Segment from_client(uint16_t client_port = 40112);
Segment from_server(uint16_t client_port = 40112);

// A MySQL protocol packet: the body's length in 3 bytes, the sequence id,
// the body.
ByteVec mysql_packet(uint8_t seq, const ByteVec& body);

// The largest payload one IPv4 datagram with plain headers can carry: the
// IP total length is 16 bits.
constexpr size_t kMaxPayload = 65535 - 40;

// An Ethernet II frame carrying the segment and payload; fill pads the frame
// after the IP datagram (as minimum-size Ethernet frames are padded). The
// headers and payload must fit the IP total length.
ByteVec ether_frame(const Segment& s, std::span<const uint8_t> payload, size_t fill = 0);

// Link types of capture files (libpcap's DLT_ numbers): Ethernet, and the
// Linux cooked captures of the "any" interface, v1 and v2.
constexpr uint32_t kLinkEthernet = 1;
constexpr uint32_t kLinkCooked = 113;
constexpr uint32_t kLinkCooked2 = 276;

// The segment's frame on a link type of those: ether_frame's, or its IP
// datagram behind a Linux cooked header naming the sender's MAC address.
ByteVec link_frame(uint32_t linktype, const Segment& s, std::span<const uint8_t> payload);

// The header of a classic pcap file (microsecond stamps, snapshot length
// 262144), and the record of the index-th frame in it, stamped one
// microsecond after the one before; together they are pcap_file, for a
// writer that does not hold every frame at once.
ByteVec pcap_header(uint32_t linktype = 1);
ByteVec pcap_record(std::span<const uint8_t> frame, uint32_t index);
ByteVec pcap_file(const std::vector<ByteVec>& frames, uint32_t linktype = 1);

// A classic pcap file in any of its forms, each record's fields as given
// (a damaged file's too): the byte order, nanosecond stamps, the version
// and the snapshot length of its header.
struct PcapForm {
    bool big_endian = false;
    bool nanoseconds = false;
    uint16_t minor_version = 4;
    uint32_t snaplen = 262144;
    uint32_t linktype = 1;
};
struct PcapRecord {
    uint32_t sec = 0;
    uint32_t frac = 0; // micro- or nanoseconds
    uint32_t caplen = 0;
    uint32_t len = 0;
    ByteVec bytes;
};
ByteVec pcap_file_in(const PcapForm& form, const std::vector<PcapRecord>& records);

// A pcapng file of one Ethernet interface (microsecond stamps), each frame
// stamped with the microseconds since 1970 given with it, behind a
// Decryption Secrets Block of the TLS key log text given with it (none when
// empty), as editcap --inject-secrets writes them.
struct StampedFrame {
    uint64_t time_us = 0;
    ByteVec frame;
    std::string secrets_before = {};
};
ByteVec pcapng_file(const std::vector<StampedFrame>& frames);

// A pcapng Decryption Secrets Block of the text, in either byte order; its
// secrets type a TLS key log unless given.
constexpr uint32_t kTlsKeyLogSecrets = 0x544c534b;
ByteVec secrets_block(std::string_view text, bool little_endian = true,
                      uint32_t secrets_type = kTlsKeyLogSecrets);

} // namespace dbtrawl::frames
