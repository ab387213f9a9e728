// A profile of statements by their shape, as pt-query-digest makes one: the
// fingerprint of a statement, and the figures of every fingerprint seen.
// It sits below the decoders and knows nothing of the protocol: the caller
// hands it the text of each statement, its time and its rows.
//
// The fingerprint is the statement with its values taken out, in one pass
// over the bytes (never past them; any byte, UTF-8 or not, is taken):
//   - string literals ('...' and "...", with backslash escapes and doubled
//     quotes; a charset introducer or X, B, N before one is dropped) and
//     numbers (integers, decimals, exponents, 0x.. and 0b.., a sign in
//     front where it cannot be a minus between two values) become `?`;
//     digits inside a name (t1, `col2`, 1col) stay; `?` placeholders stay;
//   - a list of values in parentheses after IN, and the rows of VALUES (or
//     VALUE), one row or many, become `(?+)` with one blank before it:
//     `in (?+)`, `values (?+)`; a value of such a list is a literal, null,
//     true, false or default, and a row of IN may be a parenthesised list
//     of those; a list holding anything else (a name, a call, a subquery)
//     is left as it is;
//   - comments (`-- ` and `#` to the end of the line, `/* ... */`) are taken
//     out; optimizer hints `/*+ ... */` are kept, shaped like the rest, since
//     they change the plan; the text of an executable comment (`/*! ... */`,
//     `/*!50100 ... */`, MariaDB's `/*M! ... */`) is the statement's own and
//     stays without its marks; a comment left open runs to the end;
//   - runs of white space and control bytes become one blank, none at either
//     end, and semicolons that end the statement go;
//   - keywords and names outside quotes are lower-cased (ASCII letters only);
//     backquoted names stay as written; NULL stays, as null.
// Strings and comments left open end at the end of the text. Backslashes
// are read as escapes, as in the servers' default SQL mode, and "..." is a
// string, as it is without ANSI_QUOTES. Nothing is cut.
//
// Digest keeps, per fingerprint: the count, the total, the largest and a
// histogram of the times (microseconds), the rows returned, the errors, and
// the first statement seen as an example. Up to max_entries fingerprints are
// kept; the statements of any fingerprint past them are counted together in
// one entry shown as `(other statements)`. Each fingerprint and each example
// is stored once, at most kMaxStored bytes of it (fingerprints that agree on
// their first kMaxStored bytes count as one). The histogram has 32 buckets
// per power of two above 64 us (the times below are exact) up to one hour:
// a percentile read from it is within 1.6% of the true time (one of an hour
// or more is shown as the largest time). A fingerprint holds the buckets
// from its shortest time to its longest (8 bytes each, at most 7 KiB).
//
// print(top_n) writes one header line and then one line per fingerprint, by
// total time (the most first; then by count, then by text), the first top_n
// of them (0: all). Times are milliseconds with three decimals:
//
// clang-format off
//   Digest: 250 statements, 3 fingerprints, total 60.500 ms, top 2
//   1 count 120 total 45.120 ms mean 0.376 p95 0.910 max 2.003 rows 120 errors 0 select c from t where id = ? <example SELECT c FROM t WHERE id=7>
//   2 count 100 total 15.000 ms mean 0.150 p95 0.151 max 0.300 rows 0 errors 2 update t set k=k+? where id = ? <example UPDATE t SET k=k+1 WHERE id = 5>
// clang-format on
//
// Under each line, the fingerprint's times on a log10 scale, one line per
// decade from 1 us to 10 s and more, each with a bar of `#` as long as its
// count is against the largest count's kChartWidth (a count above 0 has at
// least one); the first holds the times below 10 us, the last those of
// 10 s and more:
//
//     1us
//    10us
//   100us  ################################################################
//     1ms  #######
//    10ms  #
//   100ms
//      1s
//     10s+
//
// A profile of a period (--digest-every) has a line before its header:
//
//   Digest period ending 2023-11-14T22:13:30.000000Z
//
// The header counts every statement and every line there is to print (the
// other statements are one line); it ends in ", top N" when fewer lines
// follow than there are. An empty fingerprint prints as `(empty)`. Both the
// fingerprint and the example are cut at kShown bytes, with ::TRUNC:: after
// them, and their control bytes are escaped.
//
// print_json(top_n) writes the same profile as one JSON document on one
// line: the header's figures, and per fingerprint its id (digest_id), text
// and example (whole, as stored), count, times in microseconds (total,
// mean, p50, p95, p99, max), the counts of the chart's decades, rows,
// errors, the capture times of its first and last statement and the users
// and schemas seen running it (the first kMaxNames of each):
//
// clang-format off
//   {"statements":250,"fingerprints":3,"total_us":60500,"shown":2,"entries":[{"id":"3f0c5d8e1a2b4c6d",
//    "text":"select c from t where id = ?","example":"SELECT c FROM t WHERE id=7","count":120,
//    "total_us":45120,"mean_us":376,"p50_us":301,"p95_us":910,"p99_us":1507,"max_us":2003,
//    "histogram":[{"from_us":0,"to_us":10,"count":0},...,{"from_us":10000000,"count":0}],
//    "rows":120,"errors":0,"first_seen":"2023-11-14T22:13:20.000100Z","last_seen":"...",
//    "users":["app"],"schemas":["shop"]},...]}
// clang-format on
//
// The other statements' entry has the id "other" and no text. The profile
// of a period has "period_end" (ISO 8601, as first_seen) before "statements".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "output/sink.h"

namespace dbtrawl {

// Writes the fingerprint of query into out (its earlier contents replaced;
// its memory reused).
void fingerprint(std::string_view query, std::string& out);

inline std::string fingerprint(std::string_view query) {
    std::string out;
    fingerprint(query, out);
    return out;
}

// A short id of a fingerprint that stays the same from run to run and host
// to host: the FNV-1a 64-bit hash of its first Digest::kMaxStored bytes (the
// part the profile keeps), as 16 lower-case hex digits.
std::string digest_id(std::string_view fingerprint);

// Where a statement was seen: its capture time (microseconds since the
// epoch), the user and the schema that ran it (empty: not known).
struct Seen {
    int64_t at_us = 0;
    std::string_view user;
    std::string_view schema;
};

// The fingerprints of the statement texts seen last, each as fingerprint()
// makes it: those of the last kSize texts of at most Digest::kMaxStored
// bytes are kept, since every execute of a prepared statement has its text
// and a busy server's connections send the same few. Found by the text and
// its hash, which passes over the others at once (texts with literals in
// them differ in a few bytes only, often near their end); the oldest makes
// room.
class RecentShapes {
  public:
    static constexpr size_t kSize = 32;
    // Valid until the next call.
    std::string_view shape_of(std::string_view query);

  private:
    struct Recent {
        std::string text;
        std::string shape;
    };
    std::array<Recent, kSize> recent_;
    // Side by side, 0 for a place not taken yet.
    std::array<size_t, kSize> hashes_{};
    size_t next_ = 0;
    // A longer text's.
    std::string shape_;
};

class Digest {
  public:
    static constexpr size_t kDefaultEntries = 10000;
    static constexpr size_t kMaxStored = 1024;
    static constexpr size_t kShown = 200;
    // The chart's decades: 1 us, 10 us, ... 1 s, 10 s and more.
    static constexpr size_t kDecades = 8;
    static constexpr size_t kChartWidth = 64;
    // Users and schemas kept per fingerprint.
    static constexpr size_t kMaxNames = 16;
    // The decade a time falls in.
    static size_t decade_of(uint64_t us);

    explicit Digest(size_t max_entries = kDefaultEntries);
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;
    // A profile moved from may only be assigned to or destroyed.
    Digest(Digest&&) noexcept;
    Digest& operator=(Digest&&) noexcept;
    ~Digest();

    void add(std::string_view fingerprint, std::string_view example, uint64_t duration_us,
             uint64_t rows, bool error, const Seen& seen = {});
    // The fingerprint of a statement, as fingerprint() makes it, valid
    // until the next call (see RecentShapes).
    std::string_view shape_of(std::string_view query);
    // Adds the figures of another profile (one thread's, say) to these; the
    // bound on fingerprints holds as for add.
    void merge(const Digest& other);
    // Forgets everything (the bound stays).
    void clear();
    // Into o: the header and the first top_n lines (0: all); the
    // profile of a period that ended at capture time period_end_us (0: none)
    // says so first.
    void print(Sink& o, size_t top_n, int64_t period_end_us = 0) const;
    // The same as one JSON document on one line.
    void print_json(Sink& o, size_t top_n, int64_t period_end_us = 0) const;

  private:
    struct Profile;
    std::unique_ptr<Profile> p_;
};

} // namespace dbtrawl
