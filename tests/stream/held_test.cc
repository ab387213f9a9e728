// Held segments on their own: sequence order whatever the arrival order,
// who keeps bytes that segments share, sequence numbers that wrap, floods
// of small segments joined, and the memory booked in the budget.
#include "parts/held.h"

#include "support/builders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace dbtrawl::test {
namespace {

constexpr uint32_t kNext = 1000;

// A segment at seq carrying text, with an IP id to tell it by.
HeldSegment segment(uint32_t seq, const std::string& text, uint16_t ip_id = 0, int64_t time = 0) {
    HeldSegment s;
    s.seq = seq;
    s.bytes.assign(text.begin(), text.end());
    s.sent = static_cast<uint32_t>(text.size());
    s.ip_id = ip_id;
    s.time = time;
    return s;
}

std::string text_of(const HeldSegment& s) {
    return {s.bytes.begin(), s.bytes.end()};
}

// What is held, piece by piece: "seq:text" (ip id in brackets when given).
std::string shown(const HeldSegments& held) {
    HeldSegments copy = held;
    size_t budget = copy.cost();
    std::string s;
    while (!copy.empty()) {
        const HeldSegment p = copy.take_first(budget);
        if (!s.empty()) s += ' ';
        s += std::to_string(p.seq) + ":" + text_of(p);
        if (p.ip_id != 0) s += "[" + std::to_string(p.ip_id) + "]";
    }
    return s;
}

TEST(HeldSegmentsTest, TakenInSequenceOrderWhateverTheOrderTheyCame) {
    const std::vector<std::vector<int>> orders = {{0, 1, 2, 3}, {3, 2, 1, 0}, {2, 0, 3, 1}};
    for (const auto& order : orders) {
        HeldSegments held;
        size_t budget = 0;
        for (int i : order)
            held.hold(kNext,
                      segment(kNext + 10 + 3 * static_cast<uint32_t>(i),
                              std::string(3, static_cast<char>('a' + i))),
                      budget);
        EXPECT_EQ(shown(held), "1010:aaa 1013:bbb 1016:ccc 1019:ddd");
        EXPECT_EQ(held.first_ahead(kNext), 10);
        EXPECT_EQ(held.first_ahead(kNext + 12), -2) << "the stream's next number moved past it";
        EXPECT_EQ(held.bytes(), 12u);
    }
}

// The stream delivers held segments in the order they begin (the one that
// came first among those that begin alike) and takes from each only what
// the ones before did not bring: each piece is that part.
struct OverlapCase {
    const char* name;
    std::vector<HeldSegment> segments; // in the order they come
    const char* pieces;
};

std::vector<OverlapCase> overlap_cases() {
    return {
        {"apart",
         {segment(1010, "aaaa", 1), segment(1020, "bbbb", 2)},
         "1010:aaaa[1] 1020:bbbb[2]"},
        {"inside_an_earlier",
         {segment(1010, "aaaaaa", 1), segment(1012, "bb", 2)},
         "1010:aaaaaa[1]"},
        {"same_start_longer",
         {segment(1010, "aaaa", 1), segment(1010, "bbbbbb", 2)},
         "1010:aaaa[1] 1014:bb[2]"},
        {"same_start_shorter", {segment(1010, "aaaa", 1), segment(1010, "bb", 2)}, "1010:aaaa[1]"},
        {"into_a_later_one",
         {segment(1014, "bbbb", 2), segment(1010, "aaaaaa", 1)},
         "1010:aaaaaa[1] 1016:bb[2]"},
        {"over_a_later_one",
         {segment(1012, "bb", 2), segment(1010, "aaaaaa", 1)},
         "1010:aaaaaa[1]"},
        {"over_two_later_ones",
         {segment(1012, "bb", 2), segment(1015, "cccc", 3), segment(1010, "aaaaaa", 1)},
         "1010:aaaaaa[1] 1016:ccc[3]"},
        {"from_inside_an_earlier_past_its_end",
         {segment(1010, "aaaa", 1), segment(1012, "bbbbbb", 2)},
         "1010:aaaa[1] 1014:bbbb[2]"},
        // The third begins inside the first segment, which lost its end to
        // nothing but its start to the second: the first's bytes stay its own.
        {"inside_one_that_lost_its_front",
         {segment(1014, "bbbbbb", 2), segment(1010, "aaaaaa", 1), segment(1015, "cc", 3)},
         "1010:aaaaaa[1] 1016:bbbb[2]"},
        {"begins_before_the_one_that_lost_its_front",
         {segment(1014, "bbbbbb", 2), segment(1010, "aaaaaa", 1), segment(1013, "cccccc", 3)},
         "1010:aaaaaa[1] 1016:ccc[3] 1019:b[2]"},
        {"after_one_that_lost_its_front_reaching_past_it",
         {segment(1012, "bbbb", 2), segment(1010, "aaaa", 1), segment(1013, "cccccc", 3)},
         "1010:aaaa[1] 1014:bb[2] 1016:ccc[3]"},
        {"fills_a_hole_between_two",
         {segment(1010, "aa", 1), segment(1016, "cc", 3), segment(1011, "bbbbbb", 2)},
         "1010:aa[1] 1012:bbbbb[2] 1017:c[3]"},
    };
}

class OverlapTest : public testing::TestWithParam<OverlapCase> {};

TEST_P(OverlapTest, BytesGoToTheSegmentThatBeganFirst) {
    HeldSegments held;
    size_t budget = 0;
    for (const HeldSegment& s : GetParam().segments)
        held.hold(kNext, s, budget);
    EXPECT_EQ(shown(held), GetParam().pieces);
    EXPECT_EQ(budget, held.cost());
}

std::string overlap_case_name(const testing::TestParamInfo<OverlapCase>& c) {
    return c.param.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, OverlapTest, testing::ValuesIn(overlap_cases()), overlap_case_name);

// The same against the plainest model of it: every segment kept whole in
// sequence order (in arrival order where they begin alike), each delivered
// without the bytes the ones before it brought. Random segments over a
// short range, so that they overlap every way; few enough that none join.
std::string model_pieces(const std::vector<HeldSegment>& kept) {
    std::string s;
    uint32_t delivered = 0;
    for (const HeldSegment& h : kept) {
        const uint32_t end = h.seq + static_cast<uint32_t>(h.bytes.size());
        const uint32_t from = std::max(h.seq, delivered);
        if (from >= end) continue;
        if (!s.empty()) s += ' ';
        s += std::to_string(from) + ":" +
             std::string(h.bytes.begin() + (from - h.seq), h.bytes.end()) + "[" +
             std::to_string(h.ip_id) + "]";
        delivered = end;
    }
    return s;
}

bool model_holds(const std::vector<HeldSegment>& kept, uint32_t seq, size_t size) {
    return std::any_of(kept.begin(), kept.end(), [&](const HeldSegment& h) {
        return h.seq <= seq && seq + size <= h.seq + h.bytes.size();
    });
}

TEST(HeldSegmentsTest, AgreesWithSegmentsKeptWholeInOrder) {
    uint32_t random = 12345;
    auto next_random = [&](uint32_t n) {
        random = random * 1103515245u + 12345u;
        return (random >> 8) % n;
    };
    for (int round = 0; round < 2000; ++round) {
        HeldSegments held;
        size_t budget = 0;
        std::vector<HeldSegment> kept;
        const uint32_t n = 1 + next_random(static_cast<uint32_t>(kSeparatePieces) - 1);
        for (uint16_t i = 1; i <= n; ++i) {
            const uint32_t seq = kNext + 1 + next_random(60);
            const std::string text(1 + next_random(12), static_cast<char>('a' + i % 26));
            const HeldSegment s = segment(seq, text, i);
            const bool already = model_holds(kept, seq, text.size());
            ASSERT_EQ(held.holds(kNext, seq, text.size()), already) << "round " << round;
            if (already) continue;
            held.hold(kNext, s, budget);
            kept.insert(std::upper_bound(kept.begin(), kept.end(), s,
                                         [](const HeldSegment& a, const HeldSegment& b) {
                                             return a.seq < b.seq;
                                         }),
                        s);
        }
        ASSERT_EQ(shown(held), model_pieces(kept)) << "round " << round;
        ASSERT_EQ(budget, held.cost());
    }
}

TEST(HeldSegmentsTest, HoldsTellsWhetherAnythingWouldBeNew) {
    HeldSegments held;
    size_t budget = 0;
    EXPECT_FALSE(held.holds(kNext, 1010, 2));
    held.hold(kNext, segment(1014, "bbbbbb"), budget);
    held.hold(kNext, segment(1010, "aaaaaa"), budget);
    struct Case {
        uint32_t seq;
        size_t size;
        bool held;
    };
    for (const Case& c : {Case{1010, 6, true}, Case{1011, 3, true}, Case{1014, 6, true},
                          Case{1010, 10, false}, Case{1015, 2, true}, Case{1012, 9, false},
                          Case{1008, 4, false}, Case{1019, 2, false}, Case{1020, 1, false}})
        EXPECT_EQ(held.holds(kNext, c.seq, c.size), c.held) << c.seq << "+" << c.size;
}

TEST(HeldSegmentsTest, SequenceNumbersWrap) {
    const uint32_t next = 0xfffffff0u;
    HeldSegments held;
    size_t budget = 0;
    held.hold(next, segment(0x00000004u, "cccc"), budget);
    held.hold(next, segment(0xfffffffcu, "aaaa"), budget);
    held.hold(next, segment(0x00000000u, "bbbb"), budget);
    EXPECT_EQ(shown(held), "4294967292:aaaa 0:bbbb 4:cccc");
    EXPECT_EQ(held.first_ahead(next), 12);
    EXPECT_TRUE(held.holds(next, 0xfffffffeu, 2));
    EXPECT_TRUE(held.holds(next, 0x00000001u, 3));
    EXPECT_FALSE(held.holds(next, 0xfffffffeu, 4)) << "it would take the first bytes of 0:bbbb";
    // The stream moves on over the wrap, several times 2^31 while something
    // stays held: positions follow it.
    HeldSegments far;
    uint32_t at = 0x7ffffff0u;
    for (int step = 0; step < 8; ++step) {
        far.hold(at, segment(at + 100, "x"), budget);
        EXPECT_EQ(far.first_ahead(at), 100 - int64_t{step} * 0x40000000);
        at += 0x40000000u;
    }
    EXPECT_EQ(far.pieces(), 8u);
}

TEST(HeldSegmentsTest, BudgetIsBookedAndGivenBack) {
    HeldSegments held;
    size_t budget = 7;
    for (uint32_t i = 0; i < 20; ++i)
        held.hold(kNext, segment(1010 + 5 * i, "abc"), budget);
    EXPECT_EQ(budget, 7 + held.cost());
    EXPECT_GE(held.cost(), held.bytes());
    size_t taken = 0;
    while (held.pieces() > 10) {
        taken += held.take_first(budget).bytes.size();
    }
    EXPECT_EQ(taken, 30u);
    EXPECT_EQ(budget, 7 + held.cost());
    held.clear(budget);
    EXPECT_TRUE(held.empty());
    EXPECT_EQ(budget, 7u);
}

// The memory booked is what the heap gave, by malloc's own count, for
// pieces that cannot be joined (a byte missing between each two) and for
// joined ones.
TEST(HeldSegmentsTest, CostIsWhatTheHeapTook) {
    struct Case {
        uint32_t step;
        size_t size;
    };
    for (const Case c : {Case{2, 1}, Case{40, 30}, Case{1, 1}, Case{3000, 2000}}) {
        const size_t before = heap_in_use();
        HeldSegments held;
        size_t budget = 0;
        for (uint32_t i = 0; i < 20000; ++i)
            held.hold(kNext, segment(kNext + 1 + c.step * i, std::string(c.size, 'x')), budget);
        const size_t took = heap_in_use() - before;
        if (took == 0) GTEST_SKIP() << "this heap keeps no counts of its own (a sanitizer's)";
        EXPECT_GE(budget, took * 98 / 100) << c.step << " " << c.size;
        EXPECT_LE(budget, took * 102 / 100) << c.step << " " << c.size;
    }
}

// A flood of one-byte segments, in order or in reverse: past
// kSeparatePieces pieces the new ones join their neighbours, and the bytes
// come out as they went in.
TEST(HeldSegmentsTest, FloodOfSmallSegmentsIsJoined) {
    constexpr uint32_t kSegments = 20000;
    for (const bool reverse : {false, true}) {
        HeldSegments held;
        size_t budget = 0;
        std::string sent(kSegments, ' ');
        for (uint32_t k = 0; k < kSegments; ++k) {
            const uint32_t i = reverse ? kSegments - 1 - k : k;
            sent[i] = static_cast<char>('a' + i % 26);
            held.hold(
                kNext,
                segment(kNext + 1 + i, std::string(1, sent[i]), static_cast<uint16_t>(k + 1), k),
                budget);
        }
        EXPECT_LE(held.pieces(), kSeparatePieces + kSegments / (kJoinedMax / 2) + 2) << reverse;
        EXPECT_EQ(held.bytes(), kSegments);
        std::string got;
        uint32_t next = kNext + 1;
        bool joined_seen = false;
        while (!held.empty()) {
            ASSERT_EQ(held.first_ahead(next), 0);
            const HeldSegment p = held.take_first(budget);
            EXPECT_EQ(p.seq, next);
            EXPECT_LE(p.bytes.size(), kJoinedMax);
            if (p.bytes.size() > 1) {
                joined_seen = true;
                // The headers of its first part, the time of its latest.
                const uint32_t first = next - kNext - 1;
                const uint32_t last = first + static_cast<uint32_t>(p.bytes.size()) - 1;
                EXPECT_EQ(p.ip_id,
                          static_cast<uint16_t>((reverse ? kSegments - 1 - first : first) + 1));
                EXPECT_EQ(p.time, reverse ? kSegments - 1 - first : last);
                EXPECT_EQ(p.sent, p.bytes.size());
            }
            got += text_of(p);
            next += static_cast<uint32_t>(p.bytes.size());
        }
        EXPECT_TRUE(joined_seen);
        EXPECT_EQ(got, sent);
        EXPECT_EQ(budget, 0u);
    }
}

// Bytes the capture cut off a segment lie right behind it: nothing is
// joined after it.
TEST(HeldSegmentsTest, NothingJoinedBehindCutBytes) {
    HeldSegments held;
    size_t budget = 0;
    uint32_t seq = 2000;
    for (size_t i = 0; i < kSeparatePieces; ++i, seq += 2)
        held.hold(kNext, segment(seq, "x"), budget);
    HeldSegment cut = segment(seq, "cc");
    cut.cut = 10;
    held.hold(kNext, cut, budget);
    held.hold(kNext, segment(seq + 2, "dd"), budget);
    held.hold(kNext, segment(seq - 1, "b"), budget);
    EXPECT_EQ(held.pieces(), kSeparatePieces + 1) << "b joins the last x and cc; dd stays apart";
    while (held.pieces() > 2)
        held.take_first(budget);
    const HeldSegment joined = held.take_first(budget);
    EXPECT_EQ(text_of(joined), "xbcc");
    EXPECT_EQ(joined.cut, 10u);
    EXPECT_EQ(text_of(held.take_first(budget)), "dd");
}

} // namespace
} // namespace dbtrawl::test
