// The blocks a capture file is read into, shared by the thread that walks
// its records and the decoding threads that get frames of them: a frame is
// handed over where it lies in its block instead of copied, and the block
// is read again with later bytes of the file only once everyone who got
// frames of it has passed them.
//
// A place freed is the first to be taken again, so that only as many
// places are ever touched as were held at once: the pool's memory is taken
// from the system as far as the reading needed it, not up to its bound.
// The blocks read and not yet walked are found by their number in a short
// ring, each with a word that the walker waits on.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace dbtrawl {

class BlockPool {
  public:
    // Larger than the largest record with its header, so that a record lies
    // in one block or runs over into the next one only.
    static constexpr size_t kBlockBytes = 512 << 10;
    static constexpr size_t kNoPlace = SIZE_MAX;

    // Room for places blocks (at least two); the memory is taken from the
    // system as the blocks are first read. A block is found by its number
    // while fewer than kFound blocks past it are read.
    static constexpr size_t kFound = 64;
    explicit BlockPool(size_t places);
    BlockPool(const BlockPool&) = delete;
    BlockPool& operator=(const BlockPool&) = delete;
    ~BlockPool();

    // False when the system would not give the memory.
    bool ok() const { return memory_ != nullptr; }
    size_t places() const { return count_; }
    uint8_t* data(size_t place) { return memory_ + place * kBlockBytes; }
    // The place of the block that bytes lie in, or kNoPlace for bytes
    // elsewhere.
    size_t place_of(const uint8_t* bytes) const;

    // The reader's side: waits for a free place (kNoPlace once stopped),
    // then tells that it holds block, bytes of it (fewer than kBlockBytes at
    // the end of the file), error the errno of a read that failed there,
    // and that the walker holds it. The walker may read blocks itself: it
    // then tells the holder before it waits for a place (by_walker); a
    // thread that reads ahead must not, the holder being the walker's.
    size_t take_place(bool by_walker);
    void filled(uint64_t block, size_t place, size_t bytes, int error);
    // The walker's: waits until the block is read, and finds its place
    // (kNoPlace once stopped).
    size_t wait_filled(uint64_t block);
    size_t bytes(size_t place) const { return places_[place].bytes; }
    int error(size_t place) const { return places_[place].error; }

    // Holders of a block: one more, one fewer; the last to let go frees its
    // place.
    void retain(size_t place) { places_[place].holders.fetch_add(1, std::memory_order_relaxed); }
    void release(size_t place);
    // Who holds frames of the blocks besides the walker (the decoding): it
    // is told when the walker has handed out every frame of a block and
    // lets it go, and before the walker waits for a block, so that frames
    // it holds back do not keep blocks from being freed.
    struct Holder {
        void (*passed)(void* to, size_t place) = nullptr;
        void (*before_wait)(void* to) = nullptr;
        void* to = nullptr;
    };
    void hold(const Holder& holder) { holder_ = holder; }
    void passed(size_t place);
    // Every waiter gives up (the reading ends).
    void stop();

  private:
    struct alignas(64) Place {
        std::atomic<uint32_t> holders{0};
        size_t bytes = 0;
        int error = 0;
    };
    // A block read: 2 * its number + 1 once read into place; kStopped added
    // when the reading ends.
    struct alignas(64) Found {
        std::atomic<uint32_t> read{0};
        size_t place = 0;
    };
    static constexpr uint32_t kStopped = 1U << 31;

    Found found_[kFound];
    size_t count_;
    uint8_t* memory_ = nullptr;
    std::unique_ptr<Place[]> places_;
    std::vector<size_t> free_; // the last freed at the back
    Holder holder_;
    std::mutex free_lock_;
    std::condition_variable freed_;
    bool stopped_ = false; // under free_lock_
};

} // namespace dbtrawl
