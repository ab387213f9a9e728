// The segments of one direction that came before the bytes in front of
// them, held until those bytes come. They are kept by position in a tree,
// so that holding one, finding whether its bytes are held already and
// taking the first one cost the logarithm of how many are held, whatever
// order the peer sends them in.
//
// Positions are 64-bit, counted from the stream's next expected number as
// it stood when the first of them was held: sequence numbers wrap at 2^32,
// positions do not. Each held byte belongs to one piece. Where segments
// overlap, the bytes go to the one that begins first (to the one that came
// first when they begin at the same number): what each piece brings is the
// part of its segment that the stream, delivering segments in sequence
// order, would take from it.
//
// A peer that sends a flood of small segments would cost a tree node per
// byte: once a direction holds kSeparatePieces pieces, a new piece is
// joined to the ones it touches while the joined piece stays within
// kJoinedMax bytes. A joined piece is delivered as one segment, with the
// headers of its first part and the capture time of its latest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace dbtrawl {

// A held segment, or what is new of it, with what --net-hdrs shows of it.
struct HeldSegment {
    uint32_t seq = 0;
    std::vector<uint8_t> bytes;
    uint16_t ip_len = 0;
    uint16_t ip_id = 0;
    uint32_t ack = 0;
    // Its payload on arrival, before any overlap was trimmed, and the part of
    // it the capture cut off (lost bytes after it).
    uint32_t sent = 0;
    uint32_t cut = 0;
    int64_t time = 0;
    bool operator==(const HeldSegment&) const = default;
};

// Below this many held pieces each segment stays a piece of its own.
constexpr size_t kSeparatePieces = 64;
// A joined piece grows to this size at most: joining in front of a piece
// moves its bytes, so the size bounds the cost of one segment.
constexpr size_t kJoinedMax = 4096;

class HeldSegments {
  public:
    HeldSegments();
    ~HeldSegments();
    HeldSegments(const HeldSegments& o);
    HeldSegments& operator=(const HeldSegments& o);
    HeldSegments(HeldSegments&&) noexcept;
    HeldSegments& operator=(HeldSegments&&) noexcept;

    bool empty() const;
    size_t pieces() const;
    // The bytes held, and what holding them costs in memory: the bytes, the
    // tree's nodes and the allocations' own overhead.
    size_t bytes() const;
    size_t cost() const;

    // Every call names the stream's next expected number, next, which only
    // moves forward (by less than 2^31 between two calls while something is
    // held).

    // How far the first held byte lies ahead of next; 0 or less once next
    // has reached it. Only when something is held.
    int64_t first_ahead(uint32_t next);
    // Every byte of the segment at seq is held already (nothing of it would
    // be new).
    bool holds(uint32_t next, uint32_t seq, size_t size);
    // Holds what is new of a segment that begins ahead of next. Each change
    // of the memory held is booked in budget.
    void hold(uint32_t next, HeldSegment s, size_t& budget);
    // Takes the first piece off.
    HeldSegment take_first(size_t& budget);
    // Gives back everything held.
    void clear(size_t& budget);

    bool operator==(const HeldSegments& o) const;

  private:
    struct Tree;
    std::unique_ptr<Tree> tree_;
};

} // namespace dbtrawl
