// The one output sink: everything the program prints goes through here.
// It buffers in a fixed block and writes whole blocks to a file descriptor,
// or, for tests, collects the text in memory. A write that fails for good
// (the reader of a pipe gone, a full disk) stops all further output and is
// remembered, so that the program can end instead of decoding for nobody.
//
// The calls made for every field (characters, texts, numbers, hex digits)
// are inline and write straight into the block; only a call that finds the
// block full goes out of line to write it out first.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dbtrawl {

using Bytes = std::span<const uint8_t>;

// Keeps a long output into a regular file from filling the page cache:
// every few MiB written the system is asked to start writing them to the
// disk, without waiting, and the pages of what was written some MiB before,
// on the disk by then, are handed back. A new page for every block of text
// otherwise costs more than the block itself (on a virtual machine whose
// host takes back the memory it does not see used), and the text of a busy
// server would push the database's own files out of the cache. Pages that
// still wait for a slow disk stay, so the cache still takes a burst.
class WriteBehind {
  public:
    // Writes all n bytes to fd, waiting while a non-blocking descriptor is
    // full, and then, every few MiB, behind them; 0, or the errno of the
    // write that failed for good.
    int write(int fd, const char* p, size_t n);

  private:
    static constexpr uint64_t kChunk = 8 << 20;
    static constexpr uint64_t kBehind = 32 << 20;
    void catch_up(int fd);
    int fd_ = -1;
    bool on_ = false;
    uint64_t since_ = 0;
    // Up to where pages were handed back.
    uint64_t dropped_to_ = 0;
};

class Sink {
  public:
    Sink() = default;
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;
    ~Sink() = default;

    // Buffered output to a descriptor (standard output by default).
    void to_fd(int fd);
    // Collect everything in memory; take() hands it over.
    void to_memory();
    // Format everything and throw it away (for measuring).
    void to_nowhere();
    std::string take();
    // Prints everything held here (not discarding) into another sink.
    void move_to(Sink& to);
    // Write out what is buffered (descriptor mode only).
    void flush();
    // In descriptor mode, hands every block to hand instead of writing it
    // (to an output thread's queue, which writes them in the order given);
    // hand returns 0, or the errno of a write that failed for good. A null
    // hand writes here again.
    using Hand = int (*)(void* to, int fd, std::span<const char> block);
    void hand_blocks(Hand hand, void* to) {
        hand_ = hand;
        hand_to_ = to;
    }
    // The size of a block the sink prints into.
    static constexpr size_t kBlockBytes = 1 << 18;
    // In descriptor mode, prints into blocks of kBlockBytes that next gives
    // and hands each one on to give, from its start up to the last end_unit,
    // instead of writing it: one block is formatted into while the one
    // before is written out, and a unit is never cut (one longer than a
    // block waits, copied apart, until it ends). The messages for standard
    // error go with the block, in their place. give returns 0, or the errno
    // of a write that failed for good. What was printed before is written
    // out first.
    // give takes the pieces of text handed on, in their order: parts of the
    // block, and text to be copied (a long unit, a message for standard
    // error between units), each with its descriptor; the block (null when
    // no piece is of it) is the owner's again once they are written.
    struct Piece {
        int fd;
        std::span<const char> text;
    };
    using NextBlock = char* (*)(void* to);
    using GiveBlock = int (*)(void* to, char* block, std::span<const Piece> pieces);
    void print_into_blocks(NextBlock next, GiveBlock give, void* to);
    // What was printed so far is whole (a frame's lines, which belong
    // together): with blocks of another's, text is handed on only up to
    // such a point.
    void end_unit() {
        whole_ = discarding_ ? kept_ : pos_;
        mem_whole_ = true;
    }
    // Hands on everything printed, a line not ended too, and prints into
    // the sink's own block again (the block it printed into last is left to
    // its owner).
    void stop_blocks();
    int fd() const { return fd_; }
    bool in_memory() const { return memory_; }
    bool failed() const { return error_ != 0; }
    // While discarding, what is printed is formatted as ever and then
    // dropped; what was printed before stays. The query log shows one line
    // per command this way instead of the lines of its packets.
    void set_discarding(bool on) {
        if (on == discarding_) return;
        if (on)
            kept_ = pos_;
        else
            pos_ = kept_;
        discarding_ = on;
    }
    bool discarding() const { return discarding_; }
    // Writes to standard error for as long as it lives (when the sink
    // writes to a descriptor): with --json, standard output holds JSON alone.
    class Aside {
      public:
        explicit Aside(Sink& s, bool on) : s_(s), on_(on && !s.memory_ && s.fd_ == 1) {
            if (on_) s_.to_fd(2);
        }
        ~Aside() {
            if (on_) s_.to_fd(1);
        }
        Aside(const Aside&) = delete;
        Aside& operator=(const Aside&) = delete;

      private:
        Sink& s_;
        bool on_;
    };
    // Prints through a discarding sink for as long as it lives.
    class Kept {
      public:
        explicit Kept(Sink& s) : s_(s), was_(s.discarding()) { s_.set_discarding(false); }
        ~Kept() { s_.set_discarding(was_); }
        Kept(const Kept&) = delete;
        Kept& operator=(const Kept&) = delete;

      private:
        Sink& s_;
        bool was_;
    };
    // A message for standard error, one line with its newline, in order
    // with the output: it is written once every line printed before it is
    // out, and never inside a line (a line begun stays after it). In memory
    // it waits with the text for move_to, which passes it on in its place,
    // or take, which writes it out.
    void aside(std::string_view line);
    // Messages still waiting for the output's line to end, written now
    // (the end of the program).
    void end_asides();
    // The errno of the write that failed, or 0.
    int error() const { return error_; }
    // Bytes printed and not yet written out or taken.
    size_t held() const { return pos_ + (mem_ ? mem_->size() : 0); }

    void put(char c) {
        if (pos_ == kCapacity) spill();
        buf_[pos_++] = c;
    }
    void put(std::string_view s) {
        if (s.size() > kCapacity - pos_) return put_spilling(s);
        std::memcpy(buf_ + pos_, s.data(), s.size());
        pos_ += s.size();
    }
    void num(uint64_t v) {
        if (kCapacity - pos_ < kMaxDigits) return num_spilling(v);
        pos_ += static_cast<size_t>(std::to_chars(buf_ + pos_, buf_ + kCapacity, v).ptr -
                                    (buf_ + pos_));
    }
    void snum(int64_t v) {
        if (kCapacity - pos_ < kMaxDigits) return snum_spilling(v);
        pos_ += static_cast<size_t>(std::to_chars(buf_ + pos_, buf_ + kCapacity, v).ptr -
                                    (buf_ + pos_));
    }
    // Decimal, zero-padded to at least width digits ("%02u", "%04u").
    void num_pad(uint64_t v, int width);
    // Two lowercase hexadecimal digits.
    void hex2(uint8_t b) {
        if (kCapacity - pos_ < 2) {
            put(kHexDigits[b >> 4]);
            put(kHexDigits[b & 0x0f]);
            return;
        }
        buf_[pos_] = kHexDigits[b >> 4];
        buf_[pos_ + 1] = kHexDigits[b & 0x0f];
        pos_ += 2;
    }
    // Text taken from the wire, every byte of it: control bytes 0x00-0x1f
    // and 0x7f come out as escapes (\n, \r, \t, \xHH) so that nothing a
    // peer sends can move the cursor or forge lines on the user's terminal,
    // a backslash as \\ so that no text reads as an escape, and each byte
    // that is not part of valid UTF-8 as \xHH, so that every line is valid
    // UTF-8. A text the protocol ends with a NUL is cut there by its reader.
    void escaped(Bytes text);
    void escaped(std::string_view text) {
        escaped(Bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    }

  private:
    static constexpr size_t kCapacity = kBlockBytes;
    // The longest decimal of a 64-bit integer, sign included.
    static constexpr size_t kMaxDigits = 20;
    static constexpr char kHexDigits[] = "0123456789abcdef";

    void spill();
    // The same calls for a block too full to take their text.
    void put_spilling(std::string_view s);
    void num_spilling(uint64_t v);
    void snum_spilling(int64_t v);
    void put_escape(uint8_t b);
    // The text printed and not discarded, in memory and in the block.
    size_t text_held() const { return (mem_ ? mem_->size() : 0) + (discarding_ ? kept_ : pos_); }
    // Writes n bytes to the descriptor (or hands them on); the output's own
    // failure is remembered.
    void write_block(int fd, const char* p, size_t n);
    // Writes out the block up to its last line's end and the messages that
    // waited for it.
    void release_asides();
    // With blocks of another's: the block handed on up to its whole units'
    // end, and the first n bytes of the block (whole units) handed on, the
    // rest carried into the next block.
    void give_lines();
    void give_front(size_t n);
    // The pieces of the text held apart and the block's first n bytes, the
    // messages placed among them.
    void place_pieces(size_t n);
    void add_piece(int fd, std::span<const char> text);
    void write_asides();
    bool asides_wait() const { return asides_ && !asides_->empty(); }

    char own_[kCapacity]{};
    // The sink's own block, or one of the blocks that next_ gives.
    char* buf_ = own_;
    size_t pos_ = 0;
    // With blocks of another's: the end of the whole units in the block,
    // and whether the text held apart in mem_ is one.
    size_t whole_ = 0;
    bool mem_whole_ = true;
    bool discarding_ = false;
    size_t kept_ = 0;
    int fd_ = 1;
    bool memory_ = false;
    int error_ = 0;
    Hand hand_ = nullptr;
    void* hand_to_ = nullptr;
    NextBlock next_ = nullptr;
    GiveBlock give_ = nullptr;
    void* blocks_to_ = nullptr;
    std::vector<Piece> pieces_;
    WriteBehind behind_;
    // Held apart, so that the sink itself is built as a constant at load
    // time and no static constructor can find it unbuilt. With blocks of
    // another's, the start of a line longer than a block.
    std::unique_ptr<std::string> mem_;
    // Messages for standard error, each with the length of the text before
    // it (in memory) or waiting for the line to end (to a descriptor).
    std::unique_ptr<std::vector<std::pair<size_t, std::string>>> asides_;
    // What was written to the descriptor ends inside a line.
    bool open_line_ = false;
};

// The length of the valid UTF-8 sequence (2 to 4 bytes, no overlong form,
// no surrogate, nothing past U+10FFFF) that starts at p, of the n bytes
// there; 0 when none starts there.
inline size_t utf8_sequence(const uint8_t* p, size_t n) {
    const uint8_t c = p[0];
    size_t len = 0;
    uint8_t lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
        len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        len = 3;
        if (c == 0xe0) lo = 0xa0;
        if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4;
        if (c == 0xf0) lo = 0x90;
        if (c == 0xf4) hi = 0x8f;
    } else {
        return 0;
    }
    if (len > n || p[1] < lo || p[1] > hi) return 0;
    for (size_t k = 2; k < len; ++k)
        if (p[k] < 0x80 || p[k] > 0xbf) return 0;
    return len;
}
// A string as JSON wants it, in quotes; a byte that is not part of valid
// UTF-8 is written as \udcXX (XX its value), as Python's "surrogateescape"
// does, so that nothing is lost and the document still parses.
void put_json_string(Sink& o, std::string_view s);
// A capture time in ISO 8601, UTC, with microseconds:
// 2023-11-14T22:13:20.000123Z; the text of the second is made once per
// second.
void put_iso_time(Sink& o, int64_t us);

// The signal state of the output stays process-wide, not in a capture
// context: a signal handler has no context to reach, and a stop request
// holds for every thread that writes.
//
// A stop request (SIGINT, SIGTERM) must end the program even when nobody
// reads its output: from then on a pipe, socket or terminal that does not
// take the output within the grace time fails it (ETIMEDOUT), and the rest
// is dropped. A regular file cannot stall, so it is still written whole.
constexpr int kStopGraceMs = 500;
// Starts the grace time; async-signal-safe, for the signal handler.
void stop_output_soon();
// The grace time has begun.
bool output_stop_requested();
// Held by a thread that writes the output, for as long as it may: a stop
// request wakes the thread, every few milliseconds, out of a write that
// waits for the reader, so that the grace time holds for it too (the
// signal itself reaches one thread only, and maybe not the one writing).
class StopWakes {
  public:
    StopWakes();
    ~StopWakes();
    StopWakes(const StopWakes&) = delete;
    StopWakes& operator=(const StopWakes&) = delete;

  private:
    int slot_ = -1;
};

} // namespace dbtrawl
