// The capture context: all the state of one capture that lives longer than a
// packet, in one place, so that tests, fuzz targets and the hang-up put it
// back as it was at program start with one call. The calling thread's
// context is the current one; a capture decoded on several threads would
// give each thread its own (use_context), each with its own records.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "conn/table.h"
#include "digest/digest.h"

namespace dbtrawl {

// The decompressors of the compressed protocol and the buffer they inflate
// into (framing's own).
struct Inflater;
struct InflaterFree {
    void operator()(Inflater* z) const;
};

struct Context {
    ConnTable table;
    // Complete protocol packets and their bytes, headers included. 64 bits:
    // a busy server sends 4 GiB in well under a minute.
    uint64_t total_mysql_pkts = 0;
    uint64_t total_mysql_bytes = 0;
    // Memory held by the buffers of packets in progress and by segments held
    // early, of all records.
    size_t partial_held = 0;
    // The capture's link type (a libpcap DLT_ number); it belongs to the
    // capture source, so a reset keeps it.
    int link_type = 1;
    std::unique_ptr<Inflater, InflaterFree> inflater;
    // The statements' profile (--digest), made when first needed.
    std::unique_ptr<Digest> digest;
    // The schema of the slow log's last entry (--slowlog).
    std::string slowlog_db;
    // Standard error was told once that the table is full.
    bool full_table_noted = false;
    // ... and that a connection switched to TLS.
    bool tls_noted = false;
};

extern thread_local constinit Context* current_context;
inline Context& ctx() {
    return *current_context;
}
// Makes c the calling thread's context.
void use_context(Context& c);

// The statistics line: packets and bytes counted since the last reset.
void print_stats();
// The context as at program start: every record, buffer and counter, the
// profile of statements; the link type (the capture source's) stays. The
// one reset of the hang-up, of each test, fuzz input and benchmark run.
void reset_capture_state();
// The profile of statements (--digest), when asked for.
void print_digest();
// What ends a capture or a period of it: the profile, then the statistics.
void print_totals();
// The hang-up: the profile and the statistics, then the reset, and a line
// that says so.
void hang_up();

// The same for a capture decoded on several threads, each with its own
// context: the profiles merged and the counters summed. The hang-up prints
// with every thread held between frames; each then resets its own context.
void print_totals(std::span<Context* const> contexts);
void print_hang_up(std::span<Context* const> contexts);

// --digest-every: the end of a period of the profile at capture time end_us.
// end_period prints the calling thread's profile and forgets it; with
// several threads print_period prints theirs merged, with every thread held,
// and each then forgets its own (forget_profile). The connections stay.
void end_period(int64_t end_us);
void print_period(std::span<Context* const> contexts, int64_t end_us);
void forget_profile();

} // namespace dbtrawl
