// The decoding threads of a capture: the capture thread hands each frame to
// one of them through its frame queue, chosen by the frame's connection
// (decoding/spread.h), so that a connection is always decoded by the same
// thread, in the order its frames came. Each thread decodes with a capture context of its own over
// the program's options; the capture thread keeps the program's.
//
// With one thread it prints into the program's output itself. With several,
// each prints into blocks of the text queue's and hands each one, whole
// lines only, to the output thread, which writes it from there: the lines
// of different connections interleave there, block by block, and each
// connection's lines stay in order. (When the output is kept in memory,
// each prints into a buffer of its own and moves it, whole lines only, into
// the output at frame boundaries.)
//
// The output's blocks are written out by a thread of their own, through a
// queue of text: a write that waits (the page cache writing out to the
// disk, a slow reader of a pipe) then costs room in that queue instead of
// decoding time, and only a queue full of text makes decoding wait, and
// frames pile up in theirs.
//
// The frames of a capture file read whole stay in the blocks the file is
// read into (queue/block_pool.h): a queue carries where each lies, and each
// thread that got frames of a block lets it go once it has passed them.
//
// A hang-up reaches every thread as a mark in its queue, between two frames;
// when all have reached it, the statistics of all of them (the counters
// summed, the profiles merged) are printed once and each thread resets its
// own context before it takes its next frame. The end of a period of the
// profile is such a mark too: the profiles merged are printed, and each
// thread forgets its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "conn/context.h"
#include "decoding/spread.h"
#include "output/sink.h"
#include "queue/block_pool.h"
#include "queue/frame_queue.h"
#include "queue/text_queue.h"

namespace dbtrawl {

// Its queue of text is aligned to the cache line: the padding after the
// fields is the queue's own.
class Decoding { // NOLINT(clang-analyzer-optin.performance.Padding)
  public:
    struct Setup {
        unsigned threads = 1;
        // Of all the queues together: three quarters for the frames, a
        // quarter for the text that waits to be written.
        size_t queue_bytes = size_t{256} << 20;
        // Live capture drops a frame that finds its queue full; a capture
        // file waits for room.
        bool drop_when_full = true;
        // Frames a sleeping decoding thread may be left waiting for (in the
        // queue, until the capture thread's batch ends).
        unsigned wake_every = 16;
        // A decoding thread that has nothing to do writes the output out,
        // so that sparse traffic shows at once; a file read whole needs not.
        bool write_out_when_idle = true;
        // Looks at its empty queue before the output thread sleeps (see
        // FrameQueue::look_before_sleeping); 0: it sleeps at once.
        unsigned writer_looks = 0;
        // The blocks of the capture file that the frames lie in, which the
        // threads then take where they are: the frame queues carry only
        // where, and the blocks take the queues' room (shared_bytes).
        BlockPool* blocks = nullptr;
    };
    // The memory of the file's blocks, of the frames' part of the queues.
    static size_t shared_bytes(const Setup& setup);
    // The queues, their memory taken for a live capture; main is the
    // capture thread's context (its link type set, its sink the program's
    // output), whose notes go the frames' way while the threads run.
    Decoding(const Setup& setup, Context& main);
    Decoding(const Decoding&) = delete;
    Decoding& operator=(const Decoding&) = delete;
    ~Decoding();

    // False when the system would not give the queues' memory: the
    // decoding cannot start.
    bool ok() const;
    // Starts the threads, which from then on own the program's output. The
    // signals are held back from them.
    void start();

    // The capture thread's side.
    void frame(std::span<const uint8_t> bytes, uint32_t wire_len, int64_t time_us);
    // A frame whose thread is already chosen: that of the kernel ring it
    // came from, which holds all of its connection's frames.
    void frame_to(size_t thread, std::span<const uint8_t> bytes, uint32_t wire_len,
                  int64_t time_us);
    size_t threads() const { return workers_.size(); }
    // The frames handed over are there for the threads (after a batch).
    void publish();
    void hang_up();
    // A period of the profile ended at capture time end_us (--digest-every):
    // its profile is printed as a hang-up's is, and each thread starts a
    // fresh one, its connections kept.
    void end_period(int64_t end_us);
    // Every thread decodes what waits in its queue, shows what still waits
    // for a reply and releases its records; then they end. The statistics
    // are left to the caller (print_totals(contexts())).
    void finish();
    // Frames dropped because their queue was full.
    uint64_t dropped() const;
    // The output failed for good (the reader went away, the disk is full):
    // nobody reads what would be decoded next.
    bool output_failed() const { return failed_.load(std::memory_order_relaxed); }
    // The errno of the failed write, or 0.
    int output_error() const { return error_.load(std::memory_order_relaxed); }
    // Readable once the output failed, for a capture thread that sleeps.
    int failure_fd() const { return failure_fd_; }
    std::span<Context* const> contexts() const { return contexts_; }

  private:
    struct Worker {
        explicit Worker(size_t queue_bytes) : queue(queue_bytes) {}
        FrameQueue queue;
        std::unique_ptr<Context> own_context;
        Context* context = nullptr;
        std::unique_ptr<Sink> sink; // with several threads
        std::thread thread;
        // Capture time of the last frame it decoded, at which the
        // connections still open end.
        int64_t last_time = 0;
        // The block whose frames it was last handed (the capture thread's).
        size_t place = BlockPool::kNoPlace;
    };
    // The worker gets frames of the block at place.
    void share(Worker& w, size_t place);
    // The capture thread has handed out every frame of the block at place;
    // it is about to wait for a block.
    static void block_passed(void* to, size_t place);
    static void before_block_wait(void* to);
    void run(Worker& w);
    void take(Worker& w, const FrameQueue::Item& item);
    // Its lines to the output; flush writes the output's block out too.
    void hand_output(Worker& w, bool flush);
    // A hang-up or a period's end: the last thread to reach the mark prints
    // for all, while the others wait.
    void at_mark(Worker& w, FrameQueue::Kind kind, int64_t time_us);
    void note_failure(int error);
    // The output thread: writes each block of text to its descriptor.
    void write_out();
    static int hand_block(void* to, int fd, std::span<const char> block);
    // A decoding thread's text: copied (a line longer than a block, a
    // message for standard error), or one of the queue's blocks handed on,
    // and a fresh block for it.
    static int hand_copied(void* to, int fd, std::span<const char> text);
    static int give_block(void* to, char* block, std::span<const Sink::Piece> pieces);
    static char* next_block(void* to);
    // A note of the capture thread: after the frames handed over before it.
    static void route_note(void* to, std::string_view line);

    // The text on its way to the output thread (first: aligned to the
    // cache line, and its blocks outlive the threads' sinks printing into
    // them).
    TextQueue text_;
    Context& main_;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::vector<Context*> contexts_;
    BlockPool* blocks_;
    bool drop_when_full_;
    bool write_out_when_idle_;
    // The capture thread's: which thread took each connection.
    Spread spread_;
    bool started_ = false;
    // The threads print into the text queue's blocks.
    bool own_blocks_ = false;
    bool finished_ = false;
    // The one output of several threads.
    std::mutex output_;
    std::atomic<bool> failed_{false};
    std::atomic<int> error_{0};
    int failure_fd_ = -1;
    std::thread writer_;
    // Threads at the hang-up mark; the last to come prints.
    std::mutex hang_up_;
    std::condition_variable hang_up_done_;
    unsigned at_mark_ = 0;
    uint64_t hang_ups_ = 0;
};

} // namespace dbtrawl
