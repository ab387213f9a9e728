// The queue of captured frames between the capture thread, which empties
// the kernel's ring into it, and one decoding thread: a ring of bytes in
// user memory, written by one thread and read by one other without a lock.
// A stall of the decoding or of its output then costs room in the queue
// instead of frames in the kernel; when the queue itself is full, a frame
// is dropped there and counted.
//
// A frame of a capture file is carried by reference instead, where it lies
// in the file's block (queue/block_pool.h), and the queue then also tells
// when the decoding thread has passed every frame of a block: the block is
// let go then.
//
// Besides frames it carries the marks that the decoding thread must take in
// their place between two frames: a hang-up, the end of a period of the
// profile (its capture time the mark's), a note for standard error, and the
// end of the capture.
// The output thread takes its blocks of text through one as well, wrapped
// in a queue of text (queue/text_queue.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

namespace dbtrawl {

// Each side's own fields are on a cache line of their own, padded apart.
class FrameQueue { // NOLINT(clang-analyzer-optin.performance.Padding)
  public:
    // note: a line for standard error from the capture thread, in its
    // place among the frames; passed: every frame of the block at place
    // has come before.
    enum class Kind : uint32_t { frame, hang_up, period, note, end, passed };
    struct Item {
        Kind kind = Kind::frame;
        uint32_t wire_len = 0;
        int64_t time_us = 0;
        std::span<const uint8_t> bytes;
        size_t place = 0;
    };

    // Room for about bytes of frames (at least kMinBytes); the memory is
    // taken from the system as the queue first fills that far, or at once
    // by take_memory.
    explicit FrameQueue(size_t bytes);
    FrameQueue(const FrameQueue&) = delete;
    FrameQueue& operator=(const FrameQueue&) = delete;
    ~FrameQueue();

    static constexpr size_t kMinBytes = 1 << 20;
    // False when the system would not give the memory: nothing may be
    // pushed then.
    bool ok() const { return ring_ != nullptr; }
    // Takes all of the queue's memory from the system now, so that a burst
    // never waits for pages (nothing is written into it).
    void take_memory();

    // The writer's side. push puts a frame in, or counts it dropped when the
    // queue has no room; push_waiting waits for room instead (a capture file
    // has no frame to lose), as a mark does. Nothing is seen by the reader
    // until publish, which wakes it when it sleeps.
    void push(std::span<const uint8_t> frame, uint32_t wire_len, int64_t time_us);
    void push_waiting(std::span<const uint8_t> frame, uint32_t wire_len, int64_t time_us);
    void push_mark(Kind kind, int64_t time_us = 0);
    // A frame that stays where it lies (in a block of the file) until the
    // reader has passed it, and the mark that says so of its block; both
    // wait for room.
    void push_shared(std::span<const uint8_t> frame, uint32_t wire_len, int64_t time_us);
    void push_passed(size_t place);
    // A note, unless the queue has no room for it now: false then.
    bool push_note(std::span<const uint8_t> text);
    void publish();
    // A sleeping reader is woken once frames pile up to this many (a capture
    // file read whole, where nobody waits for a frame's lines, wakes it in
    // larger batches than the kernel's frames, and both sides then call the
    // system less).
    void wake_every(unsigned frames) { publish_every_ = frames; }
    // The reader looks again this many times, a pause apart, before it
    // sleeps: the next item is a few microseconds away, and a sleep and its
    // wake-up cost both sides more than the looks.
    void look_before_sleeping(unsigned times) { looks_before_sleep_ = times; }
    // Frames dropped for want of room (read by the writer only).
    uint64_t dropped() const { return dropped_; }
    // Times the writer waited (a millisecond at most) for the reader to pass
    // an early wrap: kWrapWaits a wrap at most (read by the writer only).
    static constexpr unsigned kWrapWaits = 50;
    uint64_t wrap_waits() const { return wrap_waits_; }

    // The reader's side: the item at the front (false when none waits),
    // valid until pop; wait sleeps until the writer publishes more.
    bool front(Item& item);
    void pop();
    void wait();

  private:
    struct Header;
    // Room for need bytes at the writer's position, a wrap to the start
    // taken when the end is too near; false when the reader still holds it.
    bool make_room(size_t need);
    // Back to the start of the ring, when the reader has taken everything
    // and the writer is far enough into it.
    void wrap_early_when_empty(size_t need);
    void put(Kind kind, std::span<const uint8_t> bytes, uint32_t wire_len, int64_t time_us);
    // The item of need bytes written at the writer's position is the
    // reader's.
    void commit(size_t need);
    void wait_for_room(size_t need);
    bool reader_past_wrap();
    void wake_writer();

    size_t capacity_;
    size_t early_wrap_;
    uint8_t* ring_ = nullptr;
    // Positions counted from the start, never wrapped: the offset in the ring
    // is the remainder by the capacity.
    alignas(64) std::atomic<uint64_t> tail_{0}; // written up to (writer's)
    std::atomic<bool> reader_sleeps_{false};
    // A sleeper waits for its count to change (32 bits: the system's own
    // wait on a word).
    std::atomic<uint32_t> reader_wakes_{0};
    alignas(64) std::atomic<uint64_t> head_{0}; // read up to (reader's)
    std::atomic<bool> writer_sleeps_{false};
    std::atomic<uint32_t> writer_wakes_{0};
    // The writer's own.
    alignas(64) uint64_t write_at_ = 0;
    uint64_t head_seen_ = 0;
    uint64_t dropped_ = 0;
    // Where the writer last went back to the start early.
    uint64_t early_wrap_at_ = UINT64_MAX;
    // How often the writer has waited for the reader at that wrap.
    unsigned waits_at_wrap_ = 0;
    uint64_t wrap_waits_ = 0;
    unsigned pushes_ = 0;
    unsigned unpublished_ = 0;
    unsigned publish_every_ = 16;
    uint64_t published_at_ = 0;
    // The reader's own.
    alignas(64) uint64_t read_at_ = 0;
    unsigned looks_before_sleep_ = 0;
    uint64_t tail_seen_ = 0;
    unsigned pops_ = 0;
};

} // namespace dbtrawl
