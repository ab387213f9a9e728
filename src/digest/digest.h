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
// The header counts every statement and every line there is to print (the
// other statements are one line); it ends in ", top N" when fewer lines
// follow than there are. An empty fingerprint prints as `(empty)`. Both the
// fingerprint and the example are cut at kShown bytes, with ::TRUNC:: after
// them, and their control bytes are escaped.
#pragma once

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

class Digest {
  public:
    static constexpr size_t kDefaultEntries = 10000;
    static constexpr size_t kMaxStored = 1024;
    static constexpr size_t kShown = 200;

    explicit Digest(size_t max_entries = kDefaultEntries);
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;
    // A profile moved from may only be assigned to or destroyed.
    Digest(Digest&&) noexcept;
    Digest& operator=(Digest&&) noexcept;
    ~Digest();

    void add(std::string_view fingerprint, std::string_view example, uint64_t duration_us,
             uint64_t rows, bool error);
    // Adds the figures of another profile (one thread's, say) to these; the
    // bound on fingerprints holds as for add.
    void merge(const Digest& other);
    // Forgets everything (the bound stays).
    void clear();
    // Into o: the header and the first top_n lines (0: all).
    void print(Sink& o, size_t top_n) const;

  private:
    struct Profile;
    std::unique_ptr<Profile> p_;
};

} // namespace dbtrawl
