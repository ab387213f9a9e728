// Readers of the MySQL wire encodings, all bounded by the packet in hand:
// the lowest layer, which framing, the dispatcher and every decoder share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "output/sink.h"

namespace dbtrawl {

// A read position over one packet. Every read checks the bytes that remain
// (lengths are compared, never pointers) and can never go past the end; a
// read that finds too few bytes takes what is there and marks the cursor
// short, so a decoder can tell a cut-short packet from a whole one.
class Cursor {
  public:
    explicit Cursor(Bytes b) : b_(b) {}

    size_t pos() const { return pos_; }
    size_t remaining() const { return b_.size() - pos_; }
    bool at_end() const { return pos_ == b_.size(); }
    bool is_short() const { return short_; }
    Bytes rest() const { return b_.subspan(pos_); }

    // Moves on by n bytes, or to the end (short) when fewer remain.
    bool skip(size_t n);
    // Little-endian integers; a short read leaves v at 0.
    bool u8(uint8_t& v) { return uint_le(v, 1); }
    bool u16(uint16_t& v) { return uint_le(v, 2); }
    bool u24(uint32_t& v) { return uint_le(v, 3); }
    bool u32(uint32_t& v) { return uint_le(v, 4); }
    bool u64(uint64_t& v) { return uint_le(v, 8); }
    // Big-endian integers, as TLS writes them; a short read leaves v at 0.
    bool u16be(uint16_t& v) { return uint_be(v, 2); }
    bool u24be(uint32_t& v) { return uint_be(v, 3); }
    bool u32be(uint32_t& v) { return uint_be(v, 4); }
    // Up to n bytes (fewer, and short, when the packet ends first).
    Bytes bytes(size_t n);
    // A NUL-terminated text, the NUL consumed; a missing NUL takes the rest.
    Bytes cstr();
    // A counted string: one length byte, then that many bytes.
    Bytes counted();
    // A length-encoded integer; the prefix 0xff encodes none and gives false.
    bool lenenc(uint64_t& v);
    // For fields shown whatever the packet holds of them: the bytes present
    // make the low part of the value and the missing ones count as zero.
    uint64_t uint_partial(size_t n);
    // A length-encoded integer read the same way; the one-byte forms,
    // 0xfb and 0xff included, are the byte itself.
    uint64_t lenenc_partial();
    // A length-encoded string; as much of it as the packet holds.
    Bytes lenenc_str();

  private:
    template <typename T>
    bool uint_be(T& v, size_t n) {
        v = 0;
        if (n > remaining()) {
            short_ = true;
            pos_ = b_.size();
            return false;
        }
        for (size_t i = 0; i < n; ++i)
            v = static_cast<T>((static_cast<uint32_t>(v) << 8) | b_[pos_ + i]);
        pos_ += n;
        return true;
    }
    template <typename T>
    bool uint_le(T& v, size_t n) {
        v = 0;
        if (n > remaining()) {
            short_ = true;
            pos_ = b_.size();
            return false;
        }
        for (size_t i = 0; i < n; ++i)
            v = static_cast<T>(v | (static_cast<T>(b_[pos_ + i]) << (8 * i)));
        pos_ += n;
        return true;
    }

    Bytes b_;
    size_t pos_ = 0;
    bool short_ = false;
};

// Reads the length-encoded integer whose prefix byte starts p into value and
// returns its size code: 1 for a one-byte value (0x00-0xfb), 2, 3 or 8 for
// the 0xfc, 0xfd and 0xfe forms, 0 for 0xff (and for an empty p), which
// leaves value as it was. Value bytes beyond the end of p count as zero.
int decode_len(Bytes p, uint64_t& value);
// Bytes a length-encoded integer of the given size code occupies.
constexpr size_t lenenc_width(int size_code) {
    return size_code < 2 ? 1 : static_cast<size_t>(size_code) + 1;
}
// The 3-byte little-endian integer at the start of p (missing bytes count as zero).
uint32_t G3(Bytes p);
// "::DUMP:: " then each byte ("%02x ", or "%c " for a printable byte when
// hex_only is false), then "::DUMP::".
void dump_pkt(Sink& o, Bytes pkt, bool hex_only);
// Bytes of a packet that a dump must not show (authentication data): from
// offset from up to to.
struct Secret {
    size_t from = 0;
    size_t to = 0;
};
// The same in hex, each byte of the secret ranges as "** ".
void dump_pkt_masked(Sink& o, Bytes pkt, std::span<const Secret> secrets);

} // namespace dbtrawl
