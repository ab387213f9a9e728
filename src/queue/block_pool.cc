#include "queue/block_pool.h"

#include <algorithm>
#include <sys/mman.h>

namespace dbtrawl {

namespace {

constexpr uint32_t read_mark(uint64_t block) {
    return static_cast<uint32_t>(2 * block + 1) & ~(1U << 31);
}

} // namespace

BlockPool::BlockPool(size_t places)
    : count_(std::max<size_t>(places, 2)), places_(std::make_unique<Place[]>(count_)) {
    // Mapped rather than allocated: a size the system will not give is
    // refused with a null, and the pages are taken as blocks are read.
    void* m = mmap(nullptr, count_ * kBlockBytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m != MAP_FAILED) memory_ = static_cast<uint8_t*>(m);
    free_.reserve(count_);
    for (size_t i = count_; i-- > 0;)
        free_.push_back(i);
}

BlockPool::~BlockPool() {
    if (memory_ != nullptr) munmap(memory_, count_ * kBlockBytes);
}

size_t BlockPool::place_of(const uint8_t* bytes) const {
    // Compared as addresses: bytes of another object are no place here.
    const auto at = reinterpret_cast<uintptr_t>(bytes);
    const auto start = reinterpret_cast<uintptr_t>(memory_);
    if (memory_ == nullptr || at < start || at - start >= count_ * kBlockBytes) return kNoPlace;
    return (at - start) / kBlockBytes;
}

size_t BlockPool::take_place(bool by_walker) {
    std::unique_lock lock(free_lock_);
    if (by_walker && free_.empty() && !stopped_ && holder_.before_wait != nullptr) {
        lock.unlock();
        holder_.before_wait(holder_.to);
        lock.lock();
    }
    freed_.wait(lock, [this] { return stopped_ || !free_.empty(); });
    if (stopped_) return kNoPlace;
    const size_t place = free_.back();
    free_.pop_back();
    return place;
}

void BlockPool::filled(uint64_t block, size_t place, size_t bytes, int error) {
    Place& p = places_[place];
    p.bytes = bytes;
    p.error = error;
    p.holders.store(1, std::memory_order_relaxed);
    Found& f = found_[block % kFound];
    f.place = place;
    f.read.store(read_mark(block), std::memory_order_release);
    f.read.notify_all();
}

size_t BlockPool::wait_filled(uint64_t block) {
    Found& f = found_[block % kFound];
    bool told = false;
    for (;;) {
        const uint32_t now = f.read.load(std::memory_order_acquire);
        if (now == read_mark(block)) return f.place;
        if ((now & kStopped) != 0) return kNoPlace;
        if (!told && holder_.before_wait != nullptr) holder_.before_wait(holder_.to);
        told = true;
        f.read.wait(now, std::memory_order_acquire);
    }
}

void BlockPool::release(size_t place) {
    if (places_[place].holders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    {
        std::lock_guard lock(free_lock_);
        free_.push_back(place);
    }
    freed_.notify_all();
}

void BlockPool::passed(size_t place) {
    if (holder_.passed != nullptr) holder_.passed(holder_.to, place);
    release(place);
}

void BlockPool::stop() {
    {
        std::lock_guard lock(free_lock_);
        stopped_ = true;
    }
    freed_.notify_all();
    for (Found& f : found_) {
        f.read.fetch_or(kStopped, std::memory_order_acq_rel);
        f.read.notify_all();
    }
}

} // namespace dbtrawl
