// The one output sink: everything the program prints goes through here.
// It buffers in a fixed block and writes whole blocks to a file descriptor,
// or, for tests, collects the text in memory. A write that fails for good
// (the reader of a pipe gone, a full disk) stops all further output and is
// remembered, so that the program can end instead of decoding for nobody.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace dbtrawl {

using Bytes = std::span<const uint8_t>;

class Sink {
  public:
    Sink() = default;
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    // Buffered output to a descriptor (standard output by default).
    void to_fd(int fd);
    // Collect everything in memory; take() hands it over.
    void to_memory();
    // Format everything and throw it away (for measuring).
    void to_nowhere();
    std::string take();
    // Write out what is buffered (descriptor mode only).
    void flush();
    bool failed() const { return error_ != 0; }
    // The errno of the write that failed, or 0.
    int error() const { return error_; }

    void put(char c) {
        if (pos_ == kCapacity) spill();
        buf_[pos_++] = c;
    }
    void put(std::string_view s);
    void num(uint64_t v);
    void snum(int64_t v);
    // Decimal, zero-padded to at least width digits ("%02u", "%04u").
    void num_pad(uint64_t v, int width);
    // Two lowercase hexadecimal digits.
    void hex2(uint8_t b);
    // Text taken from the wire, printed up to its first NUL: control bytes
    // 0x01-0x1f and 0x7f come out as escapes so that nothing a peer sends can
    // move the cursor or forge lines on the user's terminal.
    void escaped(Bytes text);
    void escaped(std::string_view text);

  private:
    static constexpr size_t kCapacity = 1 << 16;
    void spill();

    char buf_[kCapacity];
    size_t pos_ = 0;
    int fd_ = 1;
    bool memory_ = false;
    int error_ = 0;
    std::string mem_;
};

Sink& out();

} // namespace dbtrawl
