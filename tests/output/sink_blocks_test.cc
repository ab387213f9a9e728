// A sink that prints into blocks of another's: each block handed on ends
// where a unit (a frame's lines) ends, nothing is lost or doubled, a unit
// longer than a block comes whole, copied, in its place, and the messages
// for standard error come after the units printed before them.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "output/sink.h"

namespace dbtrawl {
namespace {

struct Handed {
    int fd;
    std::string text;
    bool block; // one of the blocks given, not copied
    bool ends_give = true;
};

// The other side: blocks for the sink, and what it handed on, in order.
struct Owner {
    std::vector<std::unique_ptr<char[]>> blocks;
    std::vector<Handed> handed;
    std::set<const char*> given;

    static char* next(void* to) {
        auto& o = *static_cast<Owner*>(to);
        o.blocks.push_back(std::make_unique<char[]>(Sink::kBlockBytes));
        return o.blocks.back().get();
    }
    static int give(void* to, char* block, std::span<const Sink::Piece> pieces) {
        auto& o = *static_cast<Owner*>(to);
        if (block != nullptr) {
            EXPECT_TRUE(o.given.insert(block).second) << "a block given twice";
        }
        for (const Sink::Piece& p : pieces) {
            const bool in = block != nullptr && p.text.data() >= block &&
                            p.text.data() < block + Sink::kBlockBytes;
            o.handed.push_back({p.fd, std::string(p.text.data(), p.text.size()), in, false});
        }
        if (!pieces.empty()) o.handed.back().ends_give = true;
        return 0;
    }
    static int hand(void* to, int fd, std::span<const char> text) {
        static_cast<Owner*>(to)->handed.push_back(
            {fd, std::string(text.data(), text.size()), false});
        return 0;
    }
    std::string text_to(int fd) const {
        std::string all;
        for (const Handed& h : handed)
            if (h.fd == fd) all += h.text;
        return all;
    }
    // Both descriptors as one file that takes them both would hold them.
    std::string merged() const {
        std::string all;
        for (const Handed& h : handed)
            all += h.text;
        return all;
    }
};

struct Unit {
    size_t bytes;     // of its text, a line or more
    bool discarded;   // printed while discarding
    bool aside_after; // a message for standard error behind it
};

struct BlocksCase {
    const char* name;
    std::vector<Unit> units;
    std::string open_at_end; // printed after the last unit, never ended
};

// Text of n bytes in lines, a tab in front of each but the first, so that
// a unit's lines read as one record's.
std::string unit_text(size_t index, size_t n) {
    std::string s = "unit " + std::to_string(index) + " ";
    while (s.size() + 1 < n)
        s += (s.size() % 61 == 60) ? "\n\t" : "x";
    s += '\n';
    return s;
}

class SinkBlocksTest : public ::testing::TestWithParam<BlocksCase> {};

TEST_P(SinkBlocksTest, BlocksEndWhereUnitsEnd) {
    const BlocksCase& c = GetParam();
    Owner owner;
    Sink sink;
    sink.hand_blocks(Owner::hand, &owner);
    sink.print_into_blocks(Owner::next, Owner::give, &owner);
    std::string want;
    std::string want_err;
    std::string want_merged;
    std::set<size_t> unit_ends{0};
    for (size_t i = 0; i < c.units.size(); ++i) {
        const Unit& u = c.units[i];
        const std::string text = unit_text(i, u.bytes);
        sink.set_discarding(u.discarded);
        sink.put(text);
        sink.set_discarding(false);
        sink.end_unit();
        if (!u.discarded) {
            want += text;
            want_merged += text;
        }
        unit_ends.insert(want.size());
        if (u.aside_after) {
            const std::string line = "note " + std::to_string(i) + "\n";
            sink.aside(line);
            want_err += line;
            want_merged += line;
        }
    }
    sink.put(c.open_at_end);
    want += c.open_at_end;
    want_merged += c.open_at_end;
    sink.stop_blocks();
    EXPECT_EQ(owner.text_to(1), want);
    EXPECT_EQ(owner.text_to(2), want_err);
    // Each message right behind the unit printed before it.
    EXPECT_EQ(owner.merged(), want_merged);
    // What each give hands on ends where a unit does (but at the very end),
    // and is a block's unless it is a unit longer than a block.
    size_t at = 0;
    for (size_t i = 0; i < owner.handed.size(); ++i) {
        const Handed& h = owner.handed[i];
        if (h.fd != 1) continue;
        at += h.text.size();
        if (h.ends_give && at != want.size()) {
            EXPECT_TRUE(unit_ends.count(at)) << "a piece ends inside a unit, at " << at;
        }
        EXPECT_LE(h.text.size(), h.block ? Sink::kBlockBytes : want.size());
        if (!h.block && at != want.size()) {
            EXPECT_GT(h.text.size(), Sink::kBlockBytes / 2) << "a short unit copied";
        }
    }
}

const size_t kBlock = Sink::kBlockBytes;

INSTANTIATE_TEST_SUITE_P(
    Cases, SinkBlocksTest,
    ::testing::Values(
        BlocksCase{"small_units", std::vector<Unit>(3000, Unit{97, false, false}), ""},
        BlocksCase{"a_unit_filling_a_block_exactly",
                   {{100, false, false}, {kBlock - 100, false, false}, {50, false, false}},
                   ""},
        BlocksCase{"a_unit_longer_than_blocks",
                   {{1000, false, false},
                    {3 * kBlock + 17, false, false},
                    {200, false, false},
                    {kBlock + 1, false, false}},
                   ""},
        BlocksCase{"discarded_units_between",
                   {{kBlock / 3, false, false},
                    {kBlock, true, false},
                    {kBlock / 3, false, false},
                    {2 * kBlock, true, false},
                    {kBlock / 2, false, false}},
                   ""},
        BlocksCase{"messages_between_units",
                   {{300, false, true},
                    {kBlock - 10, false, false},
                    {80, false, true},
                    {2 * kBlock, false, true},
                    {10, false, false}},
                   ""},
        BlocksCase{"a_line_never_ended", std::vector<Unit>(700, Unit{300, false, false}),
                   "cut off"}),
    [](const ::testing::TestParamInfo<BlocksCase>& p) { return std::string(p.param.name); });

TEST(SinkBlocks, NothingHandedToNowhere) {
    Owner owner;
    Sink sink;
    sink.to_nowhere();
    sink.hand_blocks(Owner::hand, &owner);
    sink.print_into_blocks(Owner::next, Owner::give, &owner);
    for (int i = 0; i < 3000; ++i) {
        sink.put(unit_text(0, 100));
        sink.end_unit();
    }
    sink.stop_blocks();
    EXPECT_TRUE(owner.handed.empty());
}

} // namespace
} // namespace dbtrawl
