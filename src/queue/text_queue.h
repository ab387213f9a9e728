// The queue of text between the decoding threads and the output thread:
// blocks of text, each with the descriptor it goes to, and the end of the
// output. A block is written by whichever thread holds the output and read
// by the output thread alone; a writer waits for room, since text has no
// frame to lose.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "queue/frame_queue.h"

namespace dbtrawl {

class TextQueue {
  public:
    struct Block {
        bool end = false; // the output is over; no text
        int fd = -1;
        std::span<const char> text;
    };

    // Room for about bytes of text; its memory as the frame queue's.
    explicit TextQueue(size_t bytes) : ring_(bytes) {}

    bool ok() const { return ring_.ok(); }
    void take_memory() { ring_.take_memory(); }

    // The writers' side (one at a time). Nothing is seen by the reader until
    // publish.
    void push(int fd, std::span<const char> text) {
        ring_.push_waiting(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                           static_cast<uint32_t>(fd), 0);
    }
    void push_end() { ring_.push_mark(FrameQueue::Kind::end); }
    void publish() { ring_.publish(); }

    // The reader's side: the block at the front (false when none waits),
    // valid until pop; wait sleeps until a writer publishes more.
    bool front(Block& block) {
        FrameQueue::Item item;
        if (!ring_.front(item)) return false;
        // A block travels in the ring as a frame whose wire length is its
        // descriptor.
        block.end = item.kind == FrameQueue::Kind::end;
        block.fd = static_cast<int>(item.wire_len);
        block.text = std::span(reinterpret_cast<const char*>(item.bytes.data()), item.bytes.size());
        return true;
    }
    void pop() { ring_.pop(); }
    void wait() { ring_.wait(); }

  private:
    FrameQueue ring_;
};

} // namespace dbtrawl
