// Prometheus metrics of the commands the query log sees and of the capture:
// served live (--metrics ADDR:PORT) by prometheus-cpp's HTTP server from
// threads of its own, or written once at the end of a capture file
// (--metrics-file F) in the text format.
//
// Decoding never waits for a scrape. Each decoding thread counts into a
// shard of its own: plain counters that only it writes (relaxed atomics, so
// that the scrape may read them while it does) and one series per digest,
// schema (and user and client when asked) whose histogram buckets are such
// counters too. The thread takes its shard's lock only to add a series,
// which the scrape holds only while it copies the list of series.
//
// The families (the program's base units: seconds and bytes):
//   dbtrawl_query_duration_seconds{digest,schema[,user][,client]} histogram,
//     buckets 50 us to 10 s; dbtrawl_digest_info{digest,text} 1;
//   dbtrawl_query_errors_total{code}, dbtrawl_rows_sent_total;
//   dbtrawl_logins_failed_total;
//   dbtrawl_bytes_total{direction="client|server"} (by their sender);
//   dbtrawl_connections (tracked now), dbtrawl_connections_refused_total;
//   dbtrawl_gap_bytes_total; dbtrawl_frames_dropped_total{where}.
//
// The digest is the fingerprint's digest_id (digest/digest.h), the id
// --digest-format json gives it: the same in every run and on every host. At most
// --metrics-digests digests have series of their own; the rest count under digest="other". Which
// ones is decided at each scrape, by the total time of each digest since the start: a digest takes
// a free place at once; when none is free, the one of the most time outside takes the place of the
// one of the least time inside once it has twice that time. A digest that enters takes along what
// it did since the last scrape; what that scrape counted in "other" stays there. One that leaves
// adds its series to "other". Every series thus only grows, and the sum over the digests is the sum
// of all commands (a capture file, read by one scrape at the end, has the top N whole).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "conn/context.h"
#include "conn/record.h"
#include "conn/table.h"
#include "options/options.h"

namespace prometheus {
struct MetricFamily;
}

namespace dbtrawl {

// The upper bounds of the duration histogram's buckets, in microseconds (as
// the commands are timed): 50 us to 10 s.
inline constexpr uint64_t kDurationBuckets[] = {50,     100,     250,     500,     1000,    2500,
                                                5000,   10000,   25000,   50000,   100000,  250000,
                                                500000, 1000000, 2500000, 5000000, 10000000};
// Digests counted apart in one decoding thread; a fingerprint past them
// counts under "other" at once.
inline constexpr size_t kMaxTrackedDigests = 10000;
// Hysteresis of the top set: a digest outside replaces one inside once it
// has this many times its total time.
inline constexpr uint64_t kReplaceFactor = 2;
// The fingerprint's text in dbtrawl_digest_info is cut at this many bytes.
inline constexpr size_t kInfoTextBytes = 120;

void count_command(Context& ctx, const conn_tag& t, const Command& c, int64_t took);
void count_stream_bytes(Context& ctx, uint8_t dir, size_t n);
void count_gap(Context& ctx, uint32_t n);
void count_refused(Context& ctx, const ClientAddr& client);
void set_connections(Context& ctx, size_t n);
void set_frames_dropped(uint64_t kernel, uint64_t queue);

// The hooks of the layers that see each thing, which cost nothing without
// --metrics. Each counts into the shard of the context's thread. A command
// answered and wanted by the log's filters, took microseconds after it was
// sent.
inline void metrics_command(Context& ctx, const conn_tag& t, const Command& c, int64_t took) {
    if (ctx.op.metrics) count_command(ctx, t, c, took);
}
// Bytes of a connection's TCP stream in order, of the direction.
inline void metrics_bytes(Context& ctx, uint8_t dir, size_t n) {
    if (ctx.op.metrics) count_stream_bytes(ctx, dir, n);
}
inline void metrics_gap(Context& ctx, uint32_t n) {
    if (ctx.op.metrics) count_gap(ctx, n);
}
// A segment of a new connection the full table turned away.
inline void metrics_refused(Context& ctx, const ClientAddr& client) {
    if (ctx.op.metrics) count_refused(ctx, client);
}
// The connections the context tracks now.
inline void metrics_connections(Context& ctx) {
    if (ctx.op.metrics) set_connections(ctx, tags_in_use(ctx));
}
// The capture's drops so far: the kernel's and the frame queue's.
inline void metrics_drops(const Options& op, uint64_t kernel, uint64_t queue) {
    if (op.metrics) set_frames_dropped(kernel, queue);
}

// Every family as a scrape sees it now (the top set updated first), of the
// options' digest count and labels.
std::vector<prometheus::MetricFamily> collect_metrics(const Options& op);
// The text exposition format of collect_metrics().
std::string metrics_text(const Options& op);
// Forgets every count and the top set; only while nothing decodes (tests).
void clear_metrics();

// Serves /metrics at the bind address ("127.0.0.1:9104", "[::1]:9104") from
// threads of the HTTP server's own; false when it cannot listen there (the
// library does not say why). The options are read at each scrape: they
// must outlast stop_serving_metrics().
bool serve_metrics(const Options& op, const std::string& bind);
void stop_serving_metrics();

// --metrics-file F: F.tmp is opened (created 0644, a regular file) at the
// start, while the program may still be root; at the end the metrics are
// written into it and it is renamed F, so that a reader (node_exporter's
// textfile collector) never sees half a file.
bool open_metrics_file(const Options& op, const std::string& path, std::string& why);
bool finish_metrics_file(const Options& op, std::string& why);

} // namespace dbtrawl
