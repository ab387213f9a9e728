// What the fuzz targets share: a fresh program state for every input, a
// reader of the fields an input is made of, and the checks that hold for
// everything dbtrawl prints. Frames around fuzzed payloads come from
// testing/frames.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "conn/context.h"
#include "frame/frame.h"
#include "framing/framing.h"
#include "options/options.h"
#include "testing/context.h"
#include "testing/frames.h"

namespace dbtrawl::fuzz {

using frames::ByteVec;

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
    OPT_REDACT = 0x80,
};

// The capture context every input is decoded in.
TestContext& fuzz_context();
// Its state at program start: default options, an empty connection table,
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

} // namespace dbtrawl::fuzz
