// The capture context: all the state of one capture that lives longer than a
// packet, in one value that every stage of the road takes as an argument
// (frame decoding, the connection and its streams, framing, the dispatcher,
// the handlers through their packet, the consumers, the printers and the
// query log), so that tests, fuzz targets, benchmarks and the hang-up put it
// back as it was at program start with one call. It reads the options the
// program's start owns and prints into one sink; a capture decoded on
// several threads gives each thread a context of its own, with its own
// records and its own sink, over the one options record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "conn/summary.h"
#include "conn/table.h"
#include "digest/digest.h"
#include "options/options.h"
#include "output/sink.h"

namespace dbtrawl {

// The decompressors of the compressed protocol and the buffer they inflate
// into (framing's own).
struct Inflater;
struct InflaterFree {
    void operator()(Inflater* z) const;
};

// The counts of --metrics that one decoding thread makes (metrics' own);
// the metrics keep them, the context only finds its own.
struct MetricsShard;

// Where a capture thread that hands its frames to decoding threads sends
// its messages, so that they go the way the frames go (null: its sink).
using NoteRoute = void (*)(void* to, std::string_view line);

struct Context {
    Context(const Options& options, Sink& sink) : op(options), out(sink) {}
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    ~Context() = default;

    const Options& op;
    Sink& out;
    ConnTable table;
    // Complete protocol packets and their bytes, headers included. 64 bits:
    // a busy server sends 4 GiB in well under a minute.
    uint64_t total_mysql_pkts = 0;
    uint64_t total_mysql_bytes = 0;
    // What the log modes sum up after the statistics line.
    Summary summary;
    // Memory held by the buffers of packets in progress and by segments held
    // early, of all records.
    size_t partial_held = 0;
    // The capture's link type (a libpcap DLT_ number); it belongs to the
    // capture source, so a reset keeps it.
    int link_type = 1;
    // Capture time of the last frame decoded in it, at which the
    // connections still open end; a reset keeps it too.
    int64_t last_frame_time = 0;
    // --digest-every: the end of the period its frames are in (0 before the
    // first); a reset keeps it.
    int64_t period_end = 0;
    std::unique_ptr<Inflater, InflaterFree> inflater;
    // The statements' profile (--digest), made when first needed.
    std::unique_ptr<Digest> digest;
    // The schema of the slow log's last entry (--slowlog).
    std::string slowlog_db;
    // Standard error was told once that the table is full.
    bool full_table_noted = false;
    // ... and that a connection switched to TLS.
    bool tls_noted = false;
    // The metrics' shard the context counts into, and the generation of the
    // metrics it was taken in (a clear makes a new one); a reset keeps it,
    // as a hang-up keeps the metrics.
    MetricsShard* metrics_shard = nullptr;
    uint64_t metrics_generation = 0;
    NoteRoute note_route = nullptr;
    void* note_route_to = nullptr;
};

// A message on standard error (one line, its newline included), written in
// order with the context's output: after the lines printed before it, never
// inside one (Sink::aside), or the way of the route the context was given.
void note_line(Context& ctx, std::string_view line);
// The same for "PROGRAM: text".
void note(Context& ctx, std::string_view text);
// The context's notes go to route from now on (null: its sink).
void route_notes(Context& ctx, NoteRoute route, void* to);

// The statistics line: packets and bytes counted since the last reset.
void print_stats(Context& c);
// The context as at program start: every record, buffer and counter, the
// profile of statements; the link type (the capture source's) stays. The
// one reset of the hang-up, of each test, fuzz input and benchmark run.
void reset_capture_state(Context& c);
// The profile of statements (--digest), when asked for.
void print_digest(Context& c);
// What ends a capture or a period of it: the profile, then the statistics,
// then in the log modes the summary.
void print_totals(Context& c);
// The hang-up: the profile and the statistics, then the reset, and a line
// that says so.
void hang_up(Context& c);

// The same for a capture decoded on several threads, each with its own
// context: the profiles merged and the counters summed. The hang-up prints
// with every thread held between frames; each then resets its own context.
// They print into the sink given (the program's own).
void print_totals(const Options& op, Sink& o, std::span<Context* const> contexts);
void print_hang_up(const Options& op, Sink& o, std::span<Context* const> contexts);

// --digest-every: the end of a period of the profile at capture time end_us.
// end_period prints the context's profile and forgets it; with several
// threads print_period prints theirs merged into the sink given, with every
// thread held, and each then forgets its own (forget_profile). The
// connections stay.
void end_period(Context& c, int64_t end_us);
void print_period(const Options& op, Sink& o, std::span<Context* const> contexts, int64_t end_us);
void forget_profile(Context& c);

} // namespace dbtrawl
