// What the fuzz targets share: a fresh program state for every input, a
// reader of the fields an input is made of, TCP/IPv4 frames built around
// fuzzed payloads, and the checks that hold for everything dbtrawl prints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "capture/frame.h"
#include "conn/context.h"
#include "framing/framing.h"
#include "options/options.h"

namespace dbtrawl::fuzz {

using ByteVec = std::vector<uint8_t>;

// Reads an input front to back. Reads past the end give zero bytes, so every
// input, however short, means something.
class Input {
  public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    size_t left() const { return size_ - pos_; }
    uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint16_t u16() {
        uint16_t lo = u8();
        return static_cast<uint16_t>(lo | u8() << 8);
    }
    // Up to n bytes, fewer when the input ends first.
    Bytes take(size_t n);
    Bytes rest() { return take(left()); }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// The option bits every target reads from its input.
enum OptionBit : uint8_t {
    OPT_VERBOSE = 0x01,
    OPT_TCP_CTRL = 0x02,
    OPT_NET_HDRS = 0x04,
    OPT_NO_MYSQL_HDRS = 0x08,
    OPT_STATE = 0x10,
    OPT_DUMP = 0x20,
    OPT_V40 = 0x40,
};

// The state at program start: default options, an empty connection table,
// counters at zero, Ethernet frames; output collected in memory.
void fresh_state();
void set_options(uint8_t bits);
// Takes what was printed since the last call.
std::string take_output();

// Aborts when text holds a byte that a terminal acts on: every control byte
// but the newline and the tab that end and continue lines, and DEL.
void check_terminal_safe(std::string_view text);
// Aborts when text is not made of whole lines.
void check_ends_line(std::string_view text);

// One TCP segment between a client and the server on port 3306.
struct SegmentSpec {
    uint32_t client_ip = 0x0700000a; // 10.0.0.7 as it stands in a frame
    uint16_t client_port = 40112;
    bool from_server = false;
    uint8_t tcp_flags = 0x18; // PSH ACK
    uint32_t seq = 1;
};
constexpr uint32_t kServerIp = 0x0100000a; // 10.0.0.1
constexpr uint16_t kServerPort = 3306;
// The largest payload one IPv4 datagram with plain headers can carry.
constexpr size_t kMaxPayload = 65535 - 40;

// An Ethernet II frame with plain IPv4 and TCP headers; the payload is cut to
// kMaxPayload.
ByteVec tcp_frame(const SegmentSpec& s, Bytes payload);

} // namespace dbtrawl::fuzz
