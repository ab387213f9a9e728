// The profile of fingerprints (digest/digest.h says what it keeps and
// prints): a hash table of entries, each with its figures and a histogram of
// its times, and one entry for the statements past the bound.
#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <unordered_map>
#include <vector>

#include "digest/digest.h"
#include "output/sink.h"

namespace dbtrawl {

namespace {

// The times below kExact microseconds have a bucket each; above, each power
// of two has kPerOctave buckets, each at most 1/32 of its lower bound wide,
// so that the middle of a bucket is within 1/64 of any time in it.
constexpr unsigned kSubBits = 5;
constexpr uint64_t kPerOctave = uint64_t{1} << kSubBits;
constexpr uint64_t kExact = 2 * kPerOctave;
constexpr unsigned kExactBits = kSubBits + 1;
// One hour; longer times go to its bucket (the largest time is kept apart).
constexpr uint64_t kLongest = 3600ULL * 1000 * 1000;
constexpr size_t kBuckets = kExact + (std::bit_width(kLongest) - kExactBits) * kPerOctave;

constexpr size_t bucket_of(uint64_t us) {
    us = std::min(us, kLongest);
    if (us < kExact) return us;
    const unsigned top = static_cast<unsigned>(std::bit_width(us)) - 1;
    const unsigned shift = top - kSubBits;
    return kExact + (top - kExactBits) * kPerOctave + ((us >> shift) & (kPerOctave - 1));
}

// The middle of a bucket: the time it stands for.
constexpr uint64_t middle_of(size_t bucket) {
    if (bucket < kExact) return bucket;
    const size_t octave = (bucket - kExact) / kPerOctave;
    const unsigned shift = static_cast<unsigned>(octave) + kExactBits - kSubBits;
    const uint64_t low = (kPerOctave + (bucket - kExact) % kPerOctave) << shift;
    return low + ((uint64_t{1} << shift) >> 1);
}

// At most this many buckets, 8 bytes each, for one fingerprint.
static_assert(bucket_of(kLongest) < kBuckets && kBuckets * sizeof(uint64_t) <= size_t{7} * 1024);
static_assert(middle_of(bucket_of(1000)) == 1000 && middle_of(bucket_of(63)) == 63);

// The counts of the buckets from the entry's shortest time to its longest.
class Histogram {
  public:
    void add(uint64_t us) {
        const size_t b = bucket_of(us);
        cover(b, b);
        ++counts_[b - first_];
    }

    void merge(const Histogram& o) {
        if (o.counts_.empty()) return;
        cover(o.first_, o.first_ + o.counts_.size() - 1);
        // Indexed, for a histogram merged into itself.
        const size_t n = o.counts_.size();
        const size_t at = o.first_ - first_;
        for (size_t k = 0; k < n; ++k)
            counts_[at + k] += o.counts_[k];
    }

    // The time within which pct percent of the count of times fall, never
    // above the largest time, which is also what the bucket of an hour and
    // longer stands for.
    uint64_t percentile(uint64_t count, uint64_t pct, uint64_t max_us) const {
        const uint64_t rank = std::max<uint64_t>(1, (count * pct + 99) / 100);
        uint64_t seen = 0;
        size_t k = 0;
        while (k + 1 < counts_.size() && seen + counts_[k] < rank)
            seen += counts_[k++];
        const size_t b = first_ + k;
        return b >= bucket_of(kLongest) ? max_us : std::min(middle_of(b), max_us);
    }

  private:
    void cover(size_t lo, size_t hi) {
        if (counts_.empty()) {
            first_ = lo;
            counts_.assign(hi - lo + 1, 0);
            return;
        }
        if (lo < first_) {
            counts_.insert(counts_.begin(), first_ - lo, 0);
            first_ = lo;
        }
        if (hi - first_ >= counts_.size()) counts_.resize(hi - first_ + 1, 0);
    }

    std::vector<uint64_t> counts_;
    size_t first_ = 0;
};

struct Entry {
    uint64_t count = 0;
    uint64_t total_us = 0;
    uint64_t max_us = 0;
    uint64_t rows = 0;
    uint64_t errors = 0;
    std::string example;
    Histogram times;

    void add(std::string_view ex, uint64_t us, uint64_t n_rows, bool error) {
        if (count == 0) example.assign(ex.substr(0, Digest::kMaxStored));
        ++count;
        total_us += us;
        max_us = std::max(max_us, us);
        rows += n_rows;
        errors += error ? 1 : 0;
        times.add(us);
    }

    void merge(const Entry& o) {
        if (o.count == 0) return;
        if (count == 0) example = o.example;
        count += o.count;
        total_us += o.total_us;
        max_us = std::max(max_us, o.max_us);
        rows += o.rows;
        errors += o.errors;
        times.merge(o.times);
    }
};

// Looks up a fingerprint by its view, without a string made for it.
struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Milliseconds with three decimals.
void put_ms(Sink& o, uint64_t us) {
    o.num(us / 1000);
    o.put('.');
    o.num_pad(us % 1000, 3);
}

// A text from the wire, escaped, cut at kShown bytes with the mark; as for
// every wire text, a NUL ends it (and no mark follows).
void put_cut(Sink& o, std::string_view text) {
    const std::string_view shown = text.substr(0, Digest::kShown);
    o.escaped(shown);
    if (text.size() > shown.size() && shown.find('\0') == std::string_view::npos)
        o.put("::TRUNC::");
}

} // namespace

struct Digest::Profile {
    explicit Profile(size_t max) : max_entries(max) {}

    // The entry of a fingerprint: its own, a new one while there is room,
    // else the one of the other statements.
    Entry& slot(std::string_view fp) {
        fp = fp.substr(0, kMaxStored);
        if (auto it = entries.find(fp); it != entries.end()) return it->second;
        if (entries.size() >= max_entries) return other;
        return entries.emplace(std::string(fp), Entry{}).first->second;
    }

    size_t max_entries;
    std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> entries;
    Entry other;
};

Digest::Digest(size_t max_entries) : p_(std::make_unique<Profile>(max_entries)) {}
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;
Digest::~Digest() = default;

void Digest::add(std::string_view fingerprint, std::string_view example, uint64_t duration_us,
                 uint64_t rows, bool error) {
    p_->slot(fingerprint).add(example, duration_us, rows, error);
}

void Digest::merge(const Digest& other) {
    for (const auto& [fp, e] : other.p_->entries)
        p_->slot(fp).merge(e);
    p_->other.merge(other.p_->other);
}

void Digest::clear() {
    p_->entries.clear();
    p_->other = Entry{};
}

void Digest::print(Sink& o, size_t top_n) const {
    struct Line {
        std::string_view text;
        const Entry* e;
        bool other;
    };
    std::vector<Line> lines;
    lines.reserve(p_->entries.size() + 1);
    uint64_t statements = 0;
    uint64_t total_us = 0;
    for (const auto& [fp, e] : p_->entries)
        lines.push_back({fp, &e, false});
    if (p_->other.count > 0) lines.push_back({{}, &p_->other, true});
    for (const Line& l : lines) {
        statements += l.e->count;
        total_us += l.e->total_us;
    }
    const size_t shown = top_n == 0 ? lines.size() : std::min(top_n, lines.size());
    std::partial_sort(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(shown),
                      lines.end(), [](const Line& a, const Line& b) {
                          if (a.e->total_us != b.e->total_us) return a.e->total_us > b.e->total_us;
                          if (a.e->count != b.e->count) return a.e->count > b.e->count;
                          if (a.text != b.text) return a.text < b.text;
                          return !a.other && b.other;
                      });

    o.put("Digest: ");
    o.num(statements);
    o.put(" statements, ");
    o.num(lines.size());
    o.put(" fingerprints, total ");
    put_ms(o, total_us);
    o.put(" ms");
    if (shown < lines.size()) {
        o.put(", top ");
        o.num(shown);
    }
    o.put('\n');
    for (size_t k = 0; k < shown; ++k) {
        const Entry& e = *lines[k].e;
        o.num(k + 1);
        o.put(" count ");
        o.num(e.count);
        o.put(" total ");
        put_ms(o, e.total_us);
        o.put(" ms mean ");
        put_ms(o, (e.total_us + e.count / 2) / e.count);
        o.put(" p95 ");
        put_ms(o, e.times.percentile(e.count, 95, e.max_us));
        o.put(" max ");
        put_ms(o, e.max_us);
        o.put(" rows ");
        o.num(e.rows);
        o.put(" errors ");
        o.num(e.errors);
        o.put(' ');
        if (lines[k].other)
            o.put("(other statements)");
        else if (lines[k].text.empty())
            o.put("(empty)");
        else
            put_cut(o, lines[k].text);
        o.put(" <example ");
        put_cut(o, e.example);
        o.put(">\n");
    }
}

} // namespace dbtrawl
