// The profile of fingerprints (digest/digest.h says what it keeps and
// prints): a hash table of entries, each with its figures and a histogram of
// its times, and one entry for the statements past the bound.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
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

// The distinct names seen, the first kMaxNames of them.
struct Names {
    std::vector<std::string> seen;

    void add(std::string_view name) {
        if (name.empty() || seen.size() >= Digest::kMaxNames) return;
        if (std::find(seen.begin(), seen.end(), name) == seen.end()) seen.emplace_back(name);
    }
    void merge(const Names& o) {
        for (const std::string& n : o.seen)
            add(n);
    }
};

struct Entry {
    uint64_t count = 0;
    uint64_t total_us = 0;
    uint64_t max_us = 0;
    uint64_t rows = 0;
    uint64_t errors = 0;
    std::string example;
    Histogram times;
    std::array<uint64_t, Digest::kDecades> decades{};
    int64_t first_us = 0;
    int64_t last_us = 0;
    Names users;
    Names schemas;

    void add(std::string_view ex, uint64_t us, uint64_t n_rows, bool error, const Seen& seen) {
        if (count == 0) {
            example.assign(ex.substr(0, Digest::kMaxStored));
            first_us = seen.at_us;
            last_us = seen.at_us;
        }
        ++count;
        total_us += us;
        max_us = std::max(max_us, us);
        rows += n_rows;
        errors += error ? 1 : 0;
        times.add(us);
        ++decades[Digest::decade_of(us)];
        first_us = std::min(first_us, seen.at_us);
        last_us = std::max(last_us, seen.at_us);
        users.add(seen.user);
        schemas.add(seen.schema);
    }

    void merge(const Entry& o) {
        if (o.count == 0) return;
        if (count == 0) {
            example = o.example;
            first_us = o.first_us;
            last_us = o.last_us;
        }
        count += o.count;
        total_us += o.total_us;
        max_us = std::max(max_us, o.max_us);
        rows += o.rows;
        errors += o.errors;
        times.merge(o.times);
        for (size_t k = 0; k < decades.size(); ++k)
            decades[k] += o.decades[k];
        first_us = std::min(first_us, o.first_us);
        last_us = std::max(last_us, o.last_us);
        users.merge(o.users);
        schemas.merge(o.schemas);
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

// The decades' labels, as pt-query-digest's chart has them.
constexpr std::array<std::string_view, Digest::kDecades> kDecadeLabels{
    "  1us", " 10us", "100us", "  1ms", " 10ms", "100ms", "   1s", "  10s+",
};

// A bar's length: its share of the longest, at least 1 for a count above 0.
uint64_t bar_length(uint64_t count, uint64_t largest) {
    if (count == 0) return 0;
    return std::max<uint64_t>(1, count * Digest::kChartWidth / largest);
}

void put_chart(Sink& o, const Entry& e) {
    const uint64_t largest = *std::max_element(e.decades.begin(), e.decades.end());
    for (size_t k = 0; k < e.decades.size(); ++k) {
        o.put(kDecadeLabels[k]);
        if (const uint64_t n = bar_length(e.decades[k], largest)) {
            o.put(k + 1 == e.decades.size() ? " " : "  ");
            for (uint64_t i = 0; i < n; ++i)
                o.put('#');
        }
        o.put('\n');
    }
}

void json_name(Sink& o, std::string_view name) {
    o.put(",\"");
    o.put(name);
    o.put("\":");
}

void json_number(Sink& o, std::string_view name, uint64_t value) {
    json_name(o, name);
    o.num(value);
}

void json_names(Sink& o, std::string_view name, const Names& names) {
    json_name(o, name);
    o.put('[');
    for (size_t k = 0; k < names.seen.size(); ++k) {
        if (k) o.put(',');
        put_json_string(o, names.seen[k]);
    }
    o.put(']');
}

// The decades' counts, each with its bounds: [from_us, to_us).
void json_histogram(Sink& o, const Entry& e) {
    json_name(o, "histogram");
    o.put('[');
    uint64_t from = 0;
    uint64_t to = 10;
    for (size_t k = 0; k < e.decades.size(); ++k, from = to, to *= 10) {
        if (k) o.put(',');
        o.put("{\"from_us\":");
        o.num(from);
        if (k + 1 < e.decades.size()) {
            o.put(",\"to_us\":");
            o.num(to);
        }
        o.put(",\"count\":");
        o.num(e.decades[k]);
        o.put('}');
    }
    o.put(']');
}

void json_time(Sink& o, std::string_view name, int64_t us) {
    json_name(o, name);
    o.put('"');
    put_iso_time(o, std::max<int64_t>(0, us));
    o.put('"');
}

// FNV-1a, 64 bits.
constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

} // namespace

size_t Digest::decade_of(uint64_t us) {
    size_t k = 0;
    for (uint64_t bound = 10; k + 1 < kDecades && us >= bound; bound *= 10)
        ++k;
    return k;
}

std::string digest_id(std::string_view fingerprint) {
    static constexpr char kHex[] = "0123456789abcdef";
    uint64_t h = kFnvOffset;
    for (char c : fingerprint.substr(0, Digest::kMaxStored)) {
        h ^= static_cast<uint8_t>(c);
        h *= kFnvPrime;
    }
    std::string id(16, '0');
    for (size_t k = 16; k-- > 0; h >>= 4)
        id[k] = kHex[h & 15];
    return id;
}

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

    // One line of a printed profile.
    struct Line {
        std::string_view text;
        const Entry* e;
        bool other;
    };
    // Every line there is, the first `shown` of them by total time (the
    // most first; then by count, then by text); the totals of all.
    struct Ranking {
        std::vector<Line> lines;
        size_t shown = 0;
        uint64_t statements = 0;
        uint64_t total_us = 0;
    };
    Ranking rank(size_t top_n) const;

    size_t max_entries;
    std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> entries;
    Entry other;
    RecentShapes recent;
};

Digest::Profile::Ranking Digest::Profile::rank(size_t top_n) const {
    Ranking r;
    r.lines.reserve(entries.size() + 1);
    for (const auto& [fp, e] : entries)
        r.lines.push_back({fp, &e, false});
    if (other.count > 0) r.lines.push_back({{}, &other, true});
    for (const Line& l : r.lines) {
        r.statements += l.e->count;
        r.total_us += l.e->total_us;
    }
    r.shown = top_n == 0 ? r.lines.size() : std::min(top_n, r.lines.size());
    std::partial_sort(r.lines.begin(), r.lines.begin() + static_cast<std::ptrdiff_t>(r.shown),
                      r.lines.end(), [](const Line& a, const Line& b) {
                          if (a.e->total_us != b.e->total_us) return a.e->total_us > b.e->total_us;
                          if (a.e->count != b.e->count) return a.e->count > b.e->count;
                          if (a.text != b.text) return a.text < b.text;
                          return !a.other && b.other;
                      });
    return r;
}

Digest::Digest(size_t max_entries) : p_(std::make_unique<Profile>(max_entries)) {}
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;
Digest::~Digest() = default;

void Digest::add(std::string_view fingerprint, std::string_view example, uint64_t duration_us,
                 uint64_t rows, bool error, const Seen& seen) {
    p_->slot(fingerprint).add(example, duration_us, rows, error, seen);
}

void Digest::merge(const Digest& other) {
    for (const auto& [fp, e] : other.p_->entries)
        p_->slot(fp).merge(e);
    p_->other.merge(other.p_->other);
}

std::string_view RecentShapes::shape_of(std::string_view query) {
    if (query.size() > Digest::kMaxStored) {
        fingerprint(query, shape_);
        return shape_;
    }
    const size_t hash = std::max<size_t>(1, std::hash<std::string_view>{}(query));
    for (size_t i = 0; i < kSize; ++i)
        if (hashes_[i] == hash && recent_[i].text == query) return recent_[i].shape;
    const size_t at = next_;
    next_ = (at + 1) % kSize;
    hashes_[at] = hash;
    Recent& r = recent_[at];
    r.text.assign(query);
    fingerprint(query, r.shape);
    return r.shape;
}

std::string_view Digest::shape_of(std::string_view query) {
    return p_->recent.shape_of(query);
}

void Digest::clear() {
    p_->entries.clear();
    p_->other = Entry{};
}

void Digest::print(Sink& o, size_t top_n, int64_t period_end_us) const {
    const Profile::Ranking r = p_->rank(top_n);
    if (period_end_us != 0) {
        o.put("Digest period ending ");
        put_iso_time(o, period_end_us);
        o.put('\n');
    }
    o.put("Digest: ");
    o.num(r.statements);
    o.put(" statements, ");
    o.num(r.lines.size());
    o.put(" fingerprints, total ");
    put_ms(o, r.total_us);
    o.put(" ms");
    if (r.shown < r.lines.size()) {
        o.put(", top ");
        o.num(r.shown);
    }
    o.put('\n');
    for (size_t k = 0; k < r.shown; ++k) {
        const Profile::Line& line = r.lines[k];
        const Entry& e = *line.e;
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
        if (line.other)
            o.put("(other statements)");
        else if (line.text.empty())
            o.put("(empty)");
        else
            put_cut(o, line.text);
        o.put(" <example ");
        put_cut(o, e.example);
        o.put(">\n");
        put_chart(o, e);
    }
}

void Digest::print_json(Sink& o, size_t top_n, int64_t period_end_us) const {
    const Profile::Ranking r = p_->rank(top_n);
    o.put('{');
    if (period_end_us != 0) {
        o.put("\"period_end\":\"");
        put_iso_time(o, period_end_us);
        o.put("\",");
    }
    o.put("\"statements\":");
    o.num(r.statements);
    json_number(o, "fingerprints", r.lines.size());
    json_number(o, "total_us", r.total_us);
    json_number(o, "shown", r.shown);
    o.put(",\"entries\":[");
    for (size_t k = 0; k < r.shown; ++k) {
        const Profile::Line& line = r.lines[k];
        const Entry& e = *line.e;
        o.put(k == 0 ? "{\"id\":" : ",{\"id\":");
        put_json_string(o, line.other ? std::string("other") : digest_id(line.text));
        if (!line.other) {
            json_name(o, "text");
            put_json_string(o, line.text);
        }
        json_name(o, "example");
        put_json_string(o, e.example);
        json_number(o, "count", e.count);
        json_number(o, "total_us", e.total_us);
        json_number(o, "mean_us", (e.total_us + e.count / 2) / e.count);
        // Names laid out whole: GCC 12 at -O3 takes the concatenation of a
        // short literal and a number for an overlapping copy.
        constexpr std::pair<uint64_t, std::string_view> kPercentiles[] = {
            {50, "p50_us"}, {95, "p95_us"}, {99, "p99_us"}};
        for (const auto& [pct, name] : kPercentiles)
            json_number(o, name, e.times.percentile(e.count, pct, e.max_us));
        json_number(o, "max_us", e.max_us);
        json_histogram(o, e);
        json_number(o, "rows", e.rows);
        json_number(o, "errors", e.errors);
        json_time(o, "first_seen", e.first_us);
        json_time(o, "last_seen", e.last_us);
        json_names(o, "users", e.users);
        json_names(o, "schemas", e.schemas);
        o.put('}');
    }
    o.put("]}\n");
}

} // namespace dbtrawl
