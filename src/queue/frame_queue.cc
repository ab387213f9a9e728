#include "queue/frame_queue.h"

#include <chrono>
#include <cstring>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace dbtrawl {

// Each item begins with a header and is padded to a multiple of eight bytes;
// a wrap holds only its first two fields and passes over the rest of the
// ring up to its end. A wrap is the ring's own: the reader passes over it
// and never hands it on.
struct FrameQueue::Header {
    uint32_t size;
    uint32_t kind; // a Kind, or kWrap
    uint32_t wire_len;
    uint32_t caplen;
    int64_t time_us;
};

namespace {

constexpr uint32_t kWrap = static_cast<uint32_t>(FrameQueue::Kind::passed) + 1;
// A frame by reference: its header, then the address of its bytes.
constexpr uint32_t kShared = kWrap + 1;
constexpr size_t kSharedBytes = 32;
constexpr size_t kWrapHeader = 8;
static_assert(kWrapHeader % 8 == 0);

constexpr size_t padded(size_t n) {
    return (n + 7) & ~size_t{7};
}

// Once the writer is this far into the ring and finds it empty, it goes
// back to the start: a queue that the decoding keeps up with then stays in
// the first part of its memory (warm in the caches, and the rest never
// taken from the system when its memory is not taken at once). The part
// before it is then all the room there is until the reader passes the wrap,
// which a reader that sleeps, or waits for a core on a crowded machine,
// may take milliseconds to do: at most half the queue, but far more than a
// burst of that long.
constexpr size_t kEarlyWrap = 16 << 20;
// How often (in frames) the writer looks whether the queue is empty.
constexpr unsigned kEmptyCheck = 16;
// How long the writer waits at most for the reader to pass an early wrap:
// never long, since frames meanwhile pile up in the kernel's ring.
constexpr auto kWrapWait = std::chrono::milliseconds(1);
// How often (in frames) the reader looks whether the writer waits for room.
constexpr unsigned kWriterCheck = 64;

// The system's own wait on a word and its wake-up, called directly: a
// sleeper sleeps only while the word still holds the count it read.
void sleep_while(std::atomic<uint32_t>& word, uint32_t value) {
    static_assert(sizeof word == sizeof(uint32_t));
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, value, nullptr,
            nullptr, 0);
}

void wake_one(std::atomic<uint32_t>& word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
            0);
}

// The processor's hint that this is a loop waiting on memory.
void pause_a_moment() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

} // namespace

FrameQueue::FrameQueue(size_t bytes)
    : capacity_(padded(std::max(bytes, kMinBytes))),
      early_wrap_(std::min(kEarlyWrap, capacity_ / 2)) {
    // Mapped rather than allocated: a size the system will not give is
    // refused with a null instead of an exception, and the pages are taken
    // as the queue fills, or all at once by take_memory.
    void* m = mmap(nullptr, capacity_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m != MAP_FAILED) ring_ = static_cast<uint8_t*>(m);
}

FrameQueue::~FrameQueue() {
    if (ring_ != nullptr) munmap(ring_, capacity_);
}

void FrameQueue::take_memory() {
    // An older kernel cannot: the pages then come as the queue fills.
    if (ring_ != nullptr) madvise(ring_, capacity_, MADV_POPULATE_WRITE);
}

bool FrameQueue::make_room(size_t need) {
    const size_t off = write_at_ % capacity_;
    const size_t wrap = capacity_ - off < need ? capacity_ - off : 0;
    if (capacity_ - (write_at_ - head_seen_) < wrap + need) {
        head_seen_ = head_.load(std::memory_order_acquire);
        if (capacity_ - (write_at_ - head_seen_) < wrap + need) return false;
    }
    if (wrap > 0) {
        const Header h{static_cast<uint32_t>(wrap), kWrap, 0, 0, 0};
        std::memcpy(ring_ + off, &h, kWrapHeader);
        write_at_ += wrap;
    }
    return true;
}

void FrameQueue::put(Kind kind, std::span<const uint8_t> bytes, uint32_t wire_len,
                     int64_t time_us) {
    const size_t need = padded(sizeof(Header) + bytes.size());
    const Header h{static_cast<uint32_t>(need), static_cast<uint32_t>(kind), wire_len,
                   static_cast<uint32_t>(bytes.size()), time_us};
    uint8_t* at = ring_ + write_at_ % capacity_;
    std::memcpy(at, &h, sizeof h);
    if (!bytes.empty()) std::memcpy(at + sizeof h, bytes.data(), bytes.size());
    commit(need);
}

void FrameQueue::commit(size_t need) {
    write_at_ += need;
    tail_.store(write_at_, std::memory_order_release);
    // A reader asleep gets the frames in short batches, however long the
    // writer's own batch.
    if (++unpublished_ >= publish_every_) publish();
}

void FrameQueue::push_shared(std::span<const uint8_t> frame, uint32_t wire_len, int64_t time_us) {
    static_assert(kSharedBytes == padded(sizeof(Header) + sizeof(const uint8_t*)));
    wrap_early_when_empty(kSharedBytes);
    wait_for_room(kSharedBytes);
    const Header h{static_cast<uint32_t>(kSharedBytes), kShared, wire_len,
                   static_cast<uint32_t>(frame.size()), time_us};
    uint8_t* at = ring_ + write_at_ % capacity_;
    std::memcpy(at, &h, sizeof h);
    const uint8_t* bytes = frame.data();
    std::memcpy(at + sizeof h, &bytes, sizeof bytes);
    commit(kSharedBytes);
}

void FrameQueue::push_passed(size_t place) {
    wait_for_room(sizeof(Header));
    put(Kind::passed, {}, 0, static_cast<int64_t>(place));
}

void FrameQueue::wrap_early_when_empty(size_t need) {
    const size_t off = write_at_ % capacity_;
    // Looked at when a batch begins (the reader may have caught up while
    // the writer waited for frames) and then and again every few frames.
    if (off >= early_wrap_ && off >= need && (unpublished_ == 0 || ++pushes_ % kEmptyCheck == 0) &&
        head_.load(std::memory_order_acquire) == write_at_) {
        // The room left is counted from where the reader is.
        head_seen_ = write_at_;
        early_wrap_at_ = write_at_;
        waits_at_wrap_ = 0;
        const Header h{static_cast<uint32_t>(capacity_ - off), kWrap, 0, 0, 0};
        std::memcpy(ring_ + off, &h, kWrapHeader);
        write_at_ += capacity_ - off;
    }
}

void FrameQueue::push(std::span<const uint8_t> frame, uint32_t wire_len, int64_t time_us) {
    const size_t need = padded(sizeof(Header) + frame.size());
    wrap_early_when_empty(need);
    if (!make_room(need) && !(head_seen_ == early_wrap_at_ && waits_at_wrap_ < kWrapWaits &&
                              reader_past_wrap() && make_room(need))) {
        ++dropped_;
        return;
    }
    put(Kind::frame, frame, wire_len, time_us);
}

// Until the reader passes the writer's early wrap, the queue's room is only
// the part before it, though the queue is as good as empty: a burst that
// fills that part while the reader sleeps waits a moment for the reader to
// wake and pass it, rather than be dropped. It is waited for kWrapWaits
// times a wrap at most, a reader kept from its core a while by a crowded
// machine passes it meanwhile: one that is stuck (its output not read) would
// otherwise cost every frame after it the wait, the kernel's ring would fill
// behind a capture thread that never ends its batch, and the drops would be
// neither the kernel's nor counted in time.
bool FrameQueue::reader_past_wrap() {
    publish();
    ++waits_at_wrap_;
    ++wrap_waits_;
    const auto deadline = std::chrono::steady_clock::now() + kWrapWait;
    do {
        head_seen_ = head_.load(std::memory_order_acquire);
        if (head_seen_ != early_wrap_at_) return true;
        std::this_thread::yield();
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

void FrameQueue::wait_for_room(size_t need) {
    while (!make_room(need)) {
        publish();
        const uint32_t woken = writer_wakes_.load(std::memory_order_seq_cst);
        writer_sleeps_.store(true, std::memory_order_seq_cst);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (!make_room(need)) sleep_while(writer_wakes_, woken);
        writer_sleeps_.store(false, std::memory_order_relaxed);
    }
}

void FrameQueue::push_waiting(std::span<const uint8_t> frame, uint32_t wire_len, int64_t time_us) {
    const size_t need = padded(sizeof(Header) + frame.size());
    wrap_early_when_empty(need);
    wait_for_room(need);
    put(Kind::frame, frame, wire_len, time_us);
}

void FrameQueue::push_mark(Kind kind, int64_t time_us) {
    wait_for_room(sizeof(Header));
    put(kind, {}, 0, time_us);
}

bool FrameQueue::push_note(std::span<const uint8_t> text) {
    if (!make_room(padded(sizeof(Header) + text.size()))) return false;
    put(Kind::note, text, 0, 0);
    return true;
}

void FrameQueue::publish() {
    unpublished_ = 0;
    // A reader that went to sleep since the last time saw everything before
    // it: only new items are worth a wake-up.
    if (write_at_ == published_at_) return;
    published_at_ = write_at_;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (reader_sleeps_.load(std::memory_order_seq_cst)) {
        reader_wakes_.fetch_add(1, std::memory_order_seq_cst);
        wake_one(reader_wakes_);
    }
}

bool FrameQueue::front(Item& item) {
    for (;;) {
        if (read_at_ == tail_seen_) {
            tail_seen_ = tail_.load(std::memory_order_acquire);
            if (read_at_ == tail_seen_) return false;
        }
        const uint8_t* at = ring_ + read_at_ % capacity_;
        Header h{};
        std::memcpy(&h, at, kWrapHeader);
        if (h.kind == kWrap) {
            read_at_ += h.size;
            head_.store(read_at_, std::memory_order_release);
            continue;
        }
        std::memcpy(&h, at, sizeof h);
        item.wire_len = h.wire_len;
        item.time_us = h.time_us;
        if (h.kind == kShared) {
            const uint8_t* bytes = nullptr;
            std::memcpy(&bytes, at + sizeof h, sizeof bytes);
            item.kind = Kind::frame;
            item.bytes = std::span<const uint8_t>(bytes, h.caplen);
            return true;
        }
        item.kind = static_cast<Kind>(h.kind);
        item.bytes = std::span<const uint8_t>(at + sizeof h, h.caplen);
        item.place = static_cast<size_t>(h.time_us);
        return true;
    }
}

void FrameQueue::pop() {
    uint32_t size = 0;
    std::memcpy(&size, ring_ + read_at_ % capacity_, sizeof size);
    read_at_ += size;
    head_.store(read_at_, std::memory_order_release);
    if (++pops_ % kWriterCheck == 0) wake_writer();
}

void FrameQueue::wake_writer() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (writer_sleeps_.load(std::memory_order_seq_cst)) {
        writer_wakes_.fetch_add(1, std::memory_order_seq_cst);
        wake_one(writer_wakes_);
    }
}

void FrameQueue::wait() {
    wake_writer();
    for (unsigned i = 0; i < looks_before_sleep_; ++i) {
        if (tail_.load(std::memory_order_acquire) != read_at_) return;
        pause_a_moment();
    }
    const uint32_t woken = reader_wakes_.load(std::memory_order_seq_cst);
    reader_sleeps_.store(true, std::memory_order_seq_cst);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (tail_.load(std::memory_order_seq_cst) == read_at_) sleep_while(reader_wakes_, woken);
    reader_sleeps_.store(false, std::memory_order_relaxed);
}

} // namespace dbtrawl
