// The frame queue between the capture thread and a decoding thread: every
// frame that finds room comes out once, whole and in order, whatever the
// sizes and however the reader lags; the rest are counted as dropped.
#include <atomic>
#include <cstring>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "queue/frame_queue.h"

namespace dbtrawl {
namespace {

// A frame that carries its number, in a size drawn from the number.
std::vector<uint8_t> numbered_frame(uint32_t n, size_t size) {
    std::vector<uint8_t> f(std::max<size_t>(size, sizeof n), static_cast<uint8_t>(n));
    std::memcpy(f.data(), &n, sizeof n);
    return f;
}

struct QueueRun {
    bool drop_when_full;
    size_t max_size;
    int reader_pause_every; // frames; 0: never
    uint32_t frames;
};

class FrameQueueTest : public ::testing::TestWithParam<QueueRun> {};

TEST_P(FrameQueueTest, FramesComeOutWholeInOrderOrAreCounted) {
    const QueueRun run = GetParam();
    const uint32_t kFrames = run.frames;
    FrameQueue q(FrameQueue::kMinBytes);
    std::vector<uint32_t> got;
    bool whole = true;
    std::thread reader([&] {
        FrameQueue::Item item;
        for (int n = 0;; ++n) {
            if (!q.front(item)) {
                q.wait();
                continue;
            }
            if (item.kind == FrameQueue::Kind::end) return;
            uint32_t number = 0;
            std::memcpy(&number, item.bytes.data(), sizeof number);
            const auto want = numbered_frame(number, item.bytes.size());
            whole = whole && item.wire_len == item.bytes.size() &&
                    item.time_us == int64_t{number} * 3 &&
                    std::equal(want.begin(), want.end(), item.bytes.begin());
            got.push_back(number);
            q.pop();
            if (run.reader_pause_every > 0 && n % run.reader_pause_every == 0)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::mt19937 random(7);
    for (uint32_t n = 0; n < kFrames; ++n) {
        const auto f = numbered_frame(n, random() % run.max_size);
        if (run.drop_when_full) {
            q.push(f, static_cast<uint32_t>(f.size()), int64_t{n} * 3);
        } else {
            q.push_waiting(f, static_cast<uint32_t>(f.size()), int64_t{n} * 3);
        }
        if (n % 100 == 0) q.publish();
    }
    q.push_mark(FrameQueue::Kind::end);
    q.publish();
    reader.join();
    EXPECT_TRUE(whole);
    EXPECT_EQ(got.size() + q.dropped(), kFrames);
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());
    if (!run.drop_when_full) {
        EXPECT_EQ(q.dropped(), 0u);
    } else if (run.reader_pause_every > 0) {
        EXPECT_GT(q.dropped(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, FrameQueueTest,
    ::testing::Values(QueueRun{true, 1600, 0, 200000}, QueueRun{true, 70000, 0, 20000},
                      QueueRun{true, 1600, 50, 50000}, QueueRun{true, 262144, 20, 4000},
                      QueueRun{false, 1600, 50, 20000}, QueueRun{false, 262144, 0, 4000}));

// Bursts far smaller than the queue, each sent once the reader has taken
// the last and gone to sleep: nothing may be dropped, also when the writer
// has just gone back to the start of the ring.
TEST(FrameQueueTest, BurstsAfterIdleAreNeverDropped) {
    FrameQueue q(size_t{16} << 20);
    std::atomic<uint32_t> taken{0};
    std::thread reader([&] {
        FrameQueue::Item item;
        for (;;) {
            if (!q.front(item)) {
                q.wait();
                continue;
            }
            if (item.kind == FrameQueue::Kind::end) return;
            q.pop();
            taken.fetch_add(1);
        }
    });
    uint32_t sent = 0;
    for (int burst = 0; burst < 100; ++burst) {
        for (int i = 0; i < 400; ++i, ++sent) {
            const auto f = numbered_frame(sent, 1400);
            q.push(f, static_cast<uint32_t>(f.size()), 0);
        }
        q.publish();
        while (taken.load() + q.dropped() < sent)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    q.push_mark(FrameQueue::Kind::end);
    q.publish();
    reader.join();
    EXPECT_EQ(q.dropped(), 0u);
    EXPECT_EQ(taken.load(), sent);
}

// Frames by reference, mixed with copied ones and the marks of blocks
// passed, through a queue that wraps many times while the reader lags: each
// comes out in its place, a shared one pointing at the writer's own bytes.
TEST(FrameQueueTest, SharedFramesComeOutWhereTheyLieInOrder) {
    constexpr uint32_t kItems = 200000;
    std::vector<std::vector<uint8_t>> frames;
    for (uint32_t n = 0; n < 64; ++n)
        frames.push_back(numbered_frame(n, 60 + n * 20));
    FrameQueue q(FrameQueue::kMinBytes);
    // What each item is, by its number: a shared frame, a copy, a block passed.
    auto kind_of = [](uint32_t n) { return n % 7 == 0 ? 2 : n % 3 == 0 ? 1 : 0; };
    uint32_t wrong = 0;
    std::thread reader([&] {
        FrameQueue::Item item;
        for (uint32_t n = 0;; ++n) {
            if (!q.front(item)) {
                q.wait();
                --n;
                continue;
            }
            if (item.kind == FrameQueue::Kind::end) return;
            const std::vector<uint8_t>& f = frames[n % frames.size()];
            switch (kind_of(n)) {
            case 0:
                wrong += item.kind != FrameQueue::Kind::frame || item.bytes.data() != f.data() ||
                         item.bytes.size() != f.size() || item.time_us != n;
                break;
            case 1:
                wrong += item.kind != FrameQueue::Kind::frame || item.bytes.data() == f.data() ||
                         !std::equal(f.begin(), f.end(), item.bytes.begin(), item.bytes.end());
                break;
            default:
                wrong += item.kind != FrameQueue::Kind::passed || item.place != n;
            }
            q.pop();
            if (n % 5000 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    for (uint32_t n = 0; n < kItems; ++n) {
        const std::vector<uint8_t>& f = frames[n % frames.size()];
        switch (kind_of(n)) {
        case 0:
            q.push_shared(f, static_cast<uint32_t>(f.size()), n);
            break;
        case 1:
            q.push_waiting(f, static_cast<uint32_t>(f.size()), n);
            break;
        default:
            q.push_passed(n);
        }
    }
    q.push_mark(FrameQueue::Kind::end);
    q.publish();
    reader.join();
    EXPECT_EQ(wrong, 0u);
}

// Takes everything published so far, on the writer's own thread.
uint32_t take_all(FrameQueue& q) {
    q.publish();
    FrameQueue::Item item;
    uint32_t n = 0;
    for (; q.front(item); ++n)
        q.pop();
    return n;
}

// A reader that has caught up and then stops before the writer's early wrap
// (its output not read) is waited for a few times, not once a frame: the frames
// after it are dropped at once, so the capture keeps emptying the kernel's
// ring and ends its batch. Once the reader passes the wrap, frames fit
// again, and the next wrap is waited for again.
TEST(FrameQueueTest, ReaderStuckBeforeAWrapIsWaitedForAFewTimes) {
    FrameQueue q(FrameQueue::kMinBytes);
    const auto f = numbered_frame(1, 1400);
    uint32_t sent = 0;
    uint32_t taken = 0;
    for (uint64_t round = 1; round <= 2; ++round) {
        // Past the middle of the ring, the reader keeping up: the writer
        // then goes back to the start.
        for (int i = 0; i < 400; ++i, ++sent)
            q.push(f, static_cast<uint32_t>(f.size()), 0);
        taken += take_all(q);
        const uint64_t dropped_before = q.dropped();
        for (int i = 0; i < 1000; ++i, ++sent)
            q.push(f, static_cast<uint32_t>(f.size()), 0);
        EXPECT_GT(q.dropped(), dropped_before + 500) << "round " << round;
        EXPECT_EQ(q.wrap_waits(), round * FrameQueue::kWrapWaits);
        taken += take_all(q);
        const uint64_t dropped_after = q.dropped();
        q.push(f, static_cast<uint32_t>(f.size()), 0);
        ++sent;
        EXPECT_EQ(q.dropped(), dropped_after) << "round " << round;
        taken += take_all(q);
    }
    EXPECT_EQ(taken + q.dropped(), sent);
}

} // namespace
} // namespace dbtrawl
