#include "parts/held.h"

#include <algorithm>
#include <iterator>
#include <map>

namespace dbtrawl {

namespace {

// A held piece: the bytes of its segment that are its own, and where that
// segment began, which decides who keeps bytes that segments share.
struct Piece {
    uint64_t began = 0;
    HeldSegment seg;
    bool operator==(const Piece&) const = default;
};

using Pieces = std::map<uint64_t, Piece>;

// Positions start here, so that one a little behind the stream's next number
// is still a position.
constexpr uint64_t kFirstPosition = uint64_t{1} << 32;

uint64_t end_of(Pieces::const_iterator it) {
    return it->first + it->second.seg.bytes.size();
}

// What an allocation of n bytes takes from the heap: glibc's malloc adds a
// word of its own and rounds up to 16 bytes, 32 at least. A flood of small
// segments costs more in these than in bytes.
size_t allocation_cost(size_t n) {
    return n == 0 ? 0 : std::max<size_t>(32, (n + sizeof(size_t) + 15) / 16 * 16);
}

// A node of the tree: its colour and three links, then the key and the piece.
constexpr size_t kNodeSize = 4 * sizeof(void*) + sizeof(Pieces::value_type);

size_t piece_cost(const Piece& p) {
    return allocation_cost(kNodeSize) + allocation_cost(p.seg.bytes.capacity());
}

} // namespace

struct HeldSegments::Tree {
    Pieces pieces;
    // The stream's next number, the last time it was named, and its position.
    uint32_t next_seq = 0;
    uint64_t next_pos = kFirstPosition;
    size_t bytes = 0;
    // Its own allocation included.
    size_t cost = allocation_cost(sizeof(Tree));

    explicit Tree(uint32_t next) : next_seq(next) {}

    // As with every distance of sequence numbers, a step back is one of less
    // than half the space.
    void advance(uint32_t next) {
        next_pos +=
            static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(next - next_seq)));
        next_seq = next;
    }
    uint64_t position(uint32_t seq) const {
        return next_pos +
               static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(seq - next_seq)));
    }

    void book(const Piece& p, size_t& budget) {
        bytes += p.seg.bytes.size();
        cost += piece_cost(p);
        budget += piece_cost(p);
    }
    void unbook(const Piece& p, size_t& budget) {
        bytes -= p.seg.bytes.size();
        cost -= piece_cost(p);
        budget -= piece_cost(p);
    }

    // Where the bytes of a segment over [from, to) that are new begin: the
    // pieces of segments that began no later than it keep theirs.
    uint64_t first_new(uint64_t from, uint64_t to) const {
        uint64_t at = from;
        auto it = pieces.upper_bound(from);
        if (it != pieces.begin()) at = std::max(at, end_of(std::prev(it)));
        // Pieces that lost their first bytes to another lie right behind it;
        // those whose segments began no later than this one keep theirs too.
        // Past a hole, every piece's segment began later.
        while (it != pieces.end() && it->first == at && it->second.began <= from && at < to) {
            at = end_of(it);
            ++it;
        }
        return at;
    }

    // A segment that began earlier takes [at, to) from the pieces there.
    void take_over(uint64_t at, uint64_t to, size_t& budget) {
        auto it = pieces.lower_bound(at);
        while (it != pieces.end() && it->first < to) {
            if (end_of(it) <= to) {
                unbook(it->second, budget);
                it = pieces.erase(it);
                continue;
            }
            const auto lost = static_cast<uint32_t>(to - it->first);
            unbook(it->second, budget);
            Piece p = std::move(it->second);
            it = pieces.erase(it);
            p.seg.bytes.erase(p.seg.bytes.begin(), p.seg.bytes.begin() + lost);
            p.seg.seq += lost;
            book(pieces.emplace_hint(it, to, std::move(p))->second, budget);
            return;
        }
    }

    // Joins the piece after lower to it, when they touch, no bytes are lost
    // between them and the joined piece stays small.
    void join_next(Pieces::iterator lower, size_t& budget) {
        auto upper = std::next(lower);
        if (upper == pieces.end() || end_of(lower) != upper->first) return;
        HeldSegment& a = lower->second.seg;
        const HeldSegment& b = upper->second.seg;
        if (a.cut != 0 || a.bytes.size() + b.bytes.size() > kJoinedMax) return;
        unbook(lower->second, budget);
        unbook(upper->second, budget);
        a.bytes.insert(a.bytes.end(), b.bytes.begin(), b.bytes.end());
        a.cut = b.cut;
        a.sent = static_cast<uint32_t>(a.bytes.size()) + a.cut;
        a.time = std::max(a.time, b.time);
        pieces.erase(upper);
        book(lower->second, budget);
    }

    void join_around(Pieces::iterator it, size_t& budget) {
        join_next(it, budget);
        if (it != pieces.begin()) join_next(std::prev(it), budget);
    }
};

HeldSegments::HeldSegments() = default;
HeldSegments::~HeldSegments() = default;
HeldSegments::HeldSegments(HeldSegments&&) noexcept = default;
HeldSegments& HeldSegments::operator=(HeldSegments&&) noexcept = default;

HeldSegments::HeldSegments(const HeldSegments& o)
    : tree_(o.tree_ ? std::make_unique<Tree>(*o.tree_) : nullptr) {}

HeldSegments& HeldSegments::operator=(const HeldSegments& o) {
    if (this != &o) tree_ = o.tree_ ? std::make_unique<Tree>(*o.tree_) : nullptr;
    return *this;
}

bool HeldSegments::operator==(const HeldSegments& o) const {
    if (!tree_ || !o.tree_) return !tree_ && !o.tree_;
    return tree_->pieces == o.tree_->pieces;
}

bool HeldSegments::empty() const {
    return !tree_;
}

size_t HeldSegments::pieces() const {
    return tree_ ? tree_->pieces.size() : 0;
}

size_t HeldSegments::bytes() const {
    return tree_ ? tree_->bytes : 0;
}

size_t HeldSegments::cost() const {
    return tree_ ? tree_->cost : 0;
}

int64_t HeldSegments::first_ahead(uint32_t next) {
    tree_->advance(next);
    return static_cast<int64_t>(tree_->pieces.begin()->first - tree_->next_pos);
}

bool HeldSegments::holds(uint32_t next, uint32_t seq, size_t size) {
    if (!tree_) return false;
    tree_->advance(next);
    const uint64_t from = tree_->position(seq);
    return tree_->first_new(from, from + size) >= from + size;
}

void HeldSegments::hold(uint32_t next, HeldSegment s, size_t& budget) {
    if (!tree_) {
        tree_ = std::make_unique<Tree>(next);
        budget += tree_->cost;
    }
    Tree& t = *tree_;
    t.advance(next);
    const uint64_t from = t.position(s.seq);
    const uint64_t to = from + s.bytes.size();
    const uint64_t at = t.first_new(from, to);
    if (at >= to) {
        if (t.pieces.empty()) clear(budget);
        return;
    }
    t.take_over(at, to, budget);
    const auto old = static_cast<uint32_t>(at - from);
    s.bytes.erase(s.bytes.begin(), s.bytes.begin() + old);
    s.seq += old;
    const bool join = t.pieces.size() >= kSeparatePieces;
    auto it = t.pieces.emplace_hint(t.pieces.lower_bound(at), at, Piece{from, std::move(s)});
    t.book(it->second, budget);
    if (join) t.join_around(it, budget);
}

HeldSegment HeldSegments::take_first(size_t& budget) {
    Tree& t = *tree_;
    auto first = t.pieces.begin();
    t.unbook(first->second, budget);
    HeldSegment s = std::move(first->second.seg);
    t.pieces.erase(first);
    if (t.pieces.empty()) clear(budget);
    return s;
}

void HeldSegments::clear(size_t& budget) {
    if (!tree_) return;
    budget -= tree_->cost;
    tree_.reset();
}

} // namespace dbtrawl
