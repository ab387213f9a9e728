// The queue of text between the decoding threads and the output thread:
// blocks of text, each with the descriptor it goes to, and the end of the
// output. A block is pushed by whichever thread holds the output and read
// by the output thread alone; a writer waits for room, since text has no
// frame to lose.
//
// A block comes either copied into the queue's ring, or as one of the
// queue's own blocks, which a decoding thread printed into and hands over
// whole: the output thread writes it from there and gives it back, so the
// text of the decoding threads is never copied. Those blocks are taken as
// they are first needed, up to a number the queue's memory allows; a thread
// that finds none free waits for the output thread to give one back.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "queue/frame_queue.h"

namespace dbtrawl {

class TextQueue {
  public:
    struct Block {
        bool end = false; // the output is over; no text
        int fd = -1;
        std::span<const char> text;
    };

    // The size of a block a decoding thread prints into.
    static constexpr size_t kBlockBytes = 256 << 10;

    // Room for about bytes of text: half in the ring, half in blocks
    // (though at least two for each of the threads that print into them),
    // or all in the ring when no thread prints into blocks (threads 0);
    // their memory as the frame queue's.
    TextQueue(size_t bytes, size_t threads);

    bool ok() const { return ring_.ok(); }
    void take_memory() { ring_.take_memory(); }

    // The writers' side (one at a time). Nothing is seen by the reader until
    // publish.
    void push(int fd, std::span<const char> text) {
        ring_.push_waiting(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                           static_cast<uint32_t>(fd), kCopied);
    }
    // Text in a block of the queue's own (from take_block), to be written
    // from there; the queue has the block back once the text is written
    // when it is given as its owner (and no later text of it waits).
    void push_in_block(int fd, std::span<const char> text, char* owner);
    void push_end() { ring_.push_mark(FrameQueue::Kind::end); }
    void publish() { ring_.publish(); }
    // A free block of the queue's own, waiting for one when all are in use
    // (any thread).
    char* take_block();
    // A block taken and not pushed (any thread).
    void give_back(char* block);

    // The reader's side: the block at the front (false when none waits),
    // valid until pop; wait sleeps until a writer publishes more.
    bool front(Block& block);
    void pop();
    void wait() { ring_.wait(); }
    // See FrameQueue::look_before_sleeping.
    void look_before_sleeping(unsigned times) { ring_.look_before_sleeping(times); }

  private:
    // A block travels in the ring as a frame whose wire length is its
    // descriptor, its time saying whether its text is in the ring or in a
    // block of the queue's own.
    static constexpr int64_t kCopied = 0;
    static constexpr int64_t kOwnBlock = 1;
    struct Handed {
        const char* text;
        size_t n;
        char* owner;
    };

    FrameQueue ring_;
    // The block at the front, given back at pop.
    char* front_block_ = nullptr;
    std::mutex blocks_lock_;
    std::condition_variable block_free_;
    std::vector<std::unique_ptr<char[]>> blocks_;
    std::vector<char*> free_;
    size_t max_blocks_;
};

} // namespace dbtrawl
