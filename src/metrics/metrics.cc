#include "metrics/metrics.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <tuple>
#include <unordered_map>

#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include "decode/decode.h"
#include "digest/digest.h"
#include "output/sink.h"

namespace dbtrawl {

namespace {

constexpr size_t kBuckets = std::size(kDurationBuckets);
constexpr std::string_view kOther = "other";
// Clients a full table turned away lately: a segment of one of them is the
// same connection again, not another one refused.
constexpr size_t kRecentRefused = 64;

using Count = std::atomic<uint64_t>;

// Only the owning thread writes a count: a load and a store, no locked
// instruction; the scrape's relaxed load sees it whole.
void bump(Count& c, uint64_t n = 1) {
    c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

uint64_t read(const Count& c) {
    return c.load(std::memory_order_relaxed);
}

// The labels of a series besides its digest: schema, user, client.
using Labels = std::array<std::string, 3>;

// What tells a digest's series apart as the command has it: found without
// making the labels, which are made once, for a new series.
struct SeriesKey {
    std::string_view db;
    std::string_view user;
    ClientAddr client;
};

struct Series {
    std::string digest; // its id, or "other"
    std::string text;   // dbtrawl_digest_info's
    Labels labels;
    std::string db;
    std::string user;
    ClientAddr client;
    std::array<Count, kBuckets + 1> buckets{}; // the last: over 10 s
    Count count{0};
    Count sum_us{0};
};

struct ErrorCount {
    uint16_t code = 0;
    Count n{0};
};

// A fingerprint the thread counts apart, and its series.
struct Tracked {
    std::string id;
    std::string text;
    std::vector<Series*> series;
};

} // namespace

// One decoding thread's counts (its context's). The lists are what the scrape reads (under
// the lock); the indexes into them are the owning thread's alone.
struct MetricsShard {
    std::array<Count, 2> bytes{}; // by the client, by the server
    Count gap_bytes{0};
    Count refused{0};
    Count connections{0};
    Count rows{0};
    Count logins_failed{0};
    std::mutex lock;
    std::vector<std::unique_ptr<Series>> series;
    std::vector<std::unique_ptr<ErrorCount>> errors;

    std::unordered_map<std::string, Tracked> tracked;
    std::vector<Series*> other;
    std::unordered_map<uint16_t, ErrorCount*> error_index;
    std::array<ClientAddr, kRecentRefused> recent_refused{};
    size_t next_refused = 0;
    RecentShapes recent_shapes;
};

namespace {

struct Registry {
    std::mutex lock;
    std::vector<std::unique_ptr<MetricsShard>> shards;
    Count dropped_kernel{0};
    Count dropped_queue{0};
};

Registry& registry() {
    static Registry r;
    return r;
}

// A clear makes every context take a new shard.
constinit std::atomic<uint64_t> shard_generation{1};

[[gnu::noinline]] MetricsShard& new_shard(Context& ctx, uint64_t generation) {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    ctx.metrics_shard = r.shards.emplace_back(std::make_unique<MetricsShard>()).get();
    ctx.metrics_generation = generation;
    return *ctx.metrics_shard;
}

// The context's shard: taken for every segment, so the common case is a
// load and a compare.
MetricsShard& shard(Context& ctx) {
    const uint64_t now = shard_generation.load(std::memory_order_acquire);
    if (ctx.metrics_shard != nullptr && ctx.metrics_generation == now) [[likely]]
        return *ctx.metrics_shard;
    return new_shard(ctx, now);
}

// A label value is UTF-8 text: a byte that is not part of valid UTF-8 (a
// statement in latin1, say) becomes '?'; so do control bytes.
std::string label_text(std::string_view s, size_t limit = std::string_view::npos) {
    std::string text;
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    for (size_t i = 0; i < s.size() && text.size() < limit;) {
        if (p[i] >= 0x80) {
            const size_t n = utf8_sequence(p + i, s.size() - i);
            if (n > 0 && text.size() + n <= limit) {
                text.append(s.substr(i, n));
                i += n;
                continue;
            }
            if (n > 0) break;
        }
        text += p[i] < 0x20 || p[i] == 0x7f || p[i] >= 0x80 ? '?' : static_cast<char>(p[i]);
        ++i;
    }
    return text;
}

// "10.0.0.7", "2001:db8::7": the client's host, without its port.
std::string client_host(const ClientAddr& a) {
    char text[INET6_ADDRSTRLEN] = "";
    inet_ntop(a.v6 ? AF_INET6 : AF_INET, a.addr.data(), text, sizeof text);
    return text;
}

// The parts of the key that are labels: the rest stays empty.
SeriesKey key_of(const Options& op, const conn_tag& t, const Command& c) {
    SeriesKey k{c.db, {}, {}};
    if (op.metrics_user) k.user = c.user;
    if (op.metrics_client) {
        k.client = t.client;
        k.client.port = 0;
    }
    return k;
}

Labels labels_of(const Options& op, const SeriesKey& k) {
    Labels l;
    l[0] = k.db.empty() ? "?" : label_text(k.db);
    if (op.metrics_user) l[1] = k.user.empty() ? "?" : label_text(k.user);
    if (op.metrics_client) l[2] = client_host(k.client);
    return l;
}

Series* find_series(const std::vector<Series*>& list, const SeriesKey& k) {
    for (Series* s : list)
        if (s->db == k.db && s->user == k.user && s->client == k.client) return s;
    return nullptr;
}

Series* add_series(const Options& op, MetricsShard& sh, std::string_view digest,
                   std::string_view text, const SeriesKey& k) {
    auto s = std::make_unique<Series>();
    s->digest = digest;
    s->text = text;
    s->labels = labels_of(op, k);
    s->db = k.db;
    s->user = k.user;
    s->client = k.client;
    Series* p = s.get();
    std::lock_guard<std::mutex> hold(sh.lock);
    sh.series.push_back(std::move(s));
    return p;
}

// The series a statement of the fingerprint (cut as the profile keeps it)
// counts in: its own, or "other" past the tracked fingerprints.
Series& series_for(const Options& op, MetricsShard& sh, const std::string& shape,
                   const SeriesKey& key) {
    auto it = sh.tracked.find(shape);
    if (it == sh.tracked.end() && sh.tracked.size() < kMaxTrackedDigests) {
        Tracked fresh;
        fresh.id = digest_id(shape);
        fresh.text = label_text(shape, kInfoTextBytes);
        it = sh.tracked.emplace(shape, std::move(fresh)).first;
    }
    std::vector<Series*>& list = it != sh.tracked.end() ? it->second.series : sh.other;
    if (Series* s = find_series(list, key)) return *s;
    Series* s = it != sh.tracked.end() ? add_series(op, sh, it->second.id, it->second.text, key)
                                       : add_series(op, sh, kOther, "", key);
    list.push_back(s);
    return *s;
}

size_t bucket_of(uint64_t us) {
    const auto* at = std::lower_bound(std::begin(kDurationBuckets), std::end(kDurationBuckets), us);
    return static_cast<size_t>(at - std::begin(kDurationBuckets));
}

void count_error(MetricsShard& sh, uint16_t code) {
    auto it = sh.error_index.find(code);
    if (it == sh.error_index.end()) {
        auto e = std::make_unique<ErrorCount>();
        e->code = code;
        ErrorCount* p = e.get();
        {
            std::lock_guard<std::mutex> hold(sh.lock);
            sh.errors.push_back(std::move(e));
        }
        it = sh.error_index.emplace(code, p).first;
    }
    bump(it->second->n);
}

// A statement's fingerprint; commands without a text by their name, as the
// profile has them.
void shape_of(MetricsShard& sh, const Command& c, std::string& shape) {
    if (c.text.empty()) {
        thread_local std::string name;
        name = "COM_";
        name += command_text(c.kind);
        fingerprint(name, shape);
        return;
    }
    const std::string_view made = sh.recent_shapes.shape_of(c.text);
    shape.assign(made.substr(0, Digest::kMaxStored));
}

} // namespace

void count_command(Context& ctx, const conn_tag& t, const Command& c, int64_t took) {
    if (c.kind == kTlsCommand) return;
    MetricsShard& sh = shard(ctx);
    // A login is no query: only its failure counts.
    if (c.kind == kLoginCommand) {
        if (c.error) bump(sh.logins_failed);
        return;
    }
    thread_local std::string shape;
    shape_of(sh, c, shape);
    Series& s = series_for(ctx.op, sh, shape, key_of(ctx.op, t, c));
    const auto us = static_cast<uint64_t>(std::max<int64_t>(0, took));
    bump(s.buckets[bucket_of(us)]);
    bump(s.count);
    bump(s.sum_us, us);
    if (c.has_rows) bump(sh.rows, c.rows);
    if (c.error) count_error(sh, c.error_code);
}

void count_stream_bytes(Context& ctx, uint8_t dir, size_t n) {
    bump(shard(ctx).bytes[dir == ORIGIN_CLIENT ? 0 : 1], n);
}

void count_gap(Context& ctx, uint32_t n) {
    bump(shard(ctx).gap_bytes, n);
}

void count_refused(Context& ctx, const ClientAddr& client) {
    MetricsShard& sh = shard(ctx);
    for (const ClientAddr& a : sh.recent_refused)
        if (a == client) return;
    sh.recent_refused[sh.next_refused] = client;
    sh.next_refused = (sh.next_refused + 1) % kRecentRefused;
    bump(sh.refused);
}

void set_connections(Context& ctx, size_t n) {
    // Taken after every frame, and mostly the same.
    MetricsShard& sh = shard(ctx);
    if (read(sh.connections) != n) sh.connections.store(n, std::memory_order_relaxed);
}

void set_frames_dropped(uint64_t kernel, uint64_t queue) {
    Registry& r = registry();
    r.dropped_kernel.store(kernel, std::memory_order_relaxed);
    r.dropped_queue.store(queue, std::memory_order_relaxed);
}

namespace {

// A histogram's figures as read at a scrape.
struct Figures {
    std::array<uint64_t, kBuckets + 1> buckets{};
    uint64_t count = 0;
    uint64_t sum_us = 0;
    void add(const Figures& o, bool minus = false) {
        for (size_t i = 0; i < buckets.size(); ++i)
            buckets[i] = minus ? buckets[i] - o.buckets[i] : buckets[i] + o.buckets[i];
        count = minus ? count - o.count : count + o.count;
        sum_us = minus ? sum_us - o.sum_us : sum_us + o.sum_us;
    }
};

using ByLabels = std::map<Labels, Figures>;

struct Seen {
    std::string text;
    ByLabels by_labels;
    uint64_t total_us = 0;
};

// Everything counted, summed over the threads.
struct Snapshot {
    std::map<std::string, Seen> digests;
    ByLabels untracked;
    std::map<uint16_t, uint64_t> errors;
    std::array<uint64_t, 2> bytes{};
    uint64_t gap_bytes = 0;
    uint64_t refused = 0;
    uint64_t connections = 0;
    uint64_t rows = 0;
    uint64_t logins_failed = 0;
};

Figures figures_of(const Series& s) {
    Figures f;
    for (size_t i = 0; i < f.buckets.size(); ++i)
        f.buckets[i] = read(s.buckets[i]);
    f.count = read(s.count);
    f.sum_us = read(s.sum_us);
    return f;
}

void read_shard(MetricsShard& sh, Snapshot& snap) {
    std::vector<const Series*> series;
    std::vector<const ErrorCount*> errors;
    {
        std::lock_guard<std::mutex> hold(sh.lock);
        for (const auto& s : sh.series)
            series.push_back(s.get());
        for (const auto& e : sh.errors)
            errors.push_back(e.get());
    }
    for (const Series* s : series) {
        const Figures f = figures_of(*s);
        if (s->digest == kOther) {
            snap.untracked[s->labels].add(f);
            continue;
        }
        Seen& seen = snap.digests[s->digest];
        seen.text = s->text;
        seen.by_labels[s->labels].add(f);
        seen.total_us += f.sum_us;
    }
    for (const ErrorCount* e : errors)
        snap.errors[e->code] += read(e->n);
    for (size_t i = 0; i < 2; ++i)
        snap.bytes[i] += read(sh.bytes[i]);
    snap.gap_bytes += read(sh.gap_bytes);
    snap.refused += read(sh.refused);
    snap.connections += read(sh.connections);
    snap.rows += read(sh.rows);
    snap.logins_failed += read(sh.logins_failed);
}

Snapshot take_snapshot() {
    Registry& r = registry();
    Snapshot snap;
    std::lock_guard<std::mutex> hold(r.lock);
    for (const auto& sh : r.shards)
        read_shard(*sh, snap);
    return snap;
}

// The digests with series of their own, and what each had counted when it
// entered (which stays in "other").
struct TopSet {
    std::mutex lock;
    std::map<std::string, ByLabels> members;
    // What the last scrape read of the digests outside, which it counted
    // in "other".
    std::map<std::string, ByLabels> outside;
};

TopSet& top_set() {
    static TopSet t;
    return t;
}

// The member of the least total time.
std::string weakest(const TopSet& top, const Snapshot& snap) {
    std::string id;
    uint64_t least = std::numeric_limits<uint64_t>::max();
    for (const auto& [member, baseline] : top.members) {
        const uint64_t total = snap.digests.at(member).total_us;
        if (total < least || (total == least && member > id)) {
            least = total;
            id = member;
        }
    }
    return id;
}

void update_top(const Options& op, TopSet& top, const Snapshot& snap) {
    std::vector<std::pair<uint64_t, const std::string*>> outside;
    for (const auto& [id, seen] : snap.digests)
        if (top.members.count(id) == 0) outside.emplace_back(seen.total_us, &id);
    std::sort(outside.begin(), outside.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : *a.second < *b.second;
    });
    for (const auto& [total, id] : outside) {
        if (top.members.size() >= op.metrics_digests) {
            if (top.members.empty()) break;
            const std::string out = weakest(top, snap);
            if (total <= kReplaceFactor * snap.digests.at(out).total_us) break;
            top.members.erase(out);
        }
        // What the last scrape counted in "other" stays there.
        auto before = top.outside.find(*id);
        top.members[*id] = before != top.outside.end() ? before->second : ByLabels{};
    }
    top.outside.clear();
    for (const auto& [id, seen] : snap.digests)
        if (top.members.count(id) == 0) top.outside.emplace(id, seen.by_labels);
}

prometheus::ClientMetric::Label label(std::string name, std::string value) {
    return {std::move(name), std::move(value)};
}

std::vector<prometheus::ClientMetric::Label>
series_labels(const Options& op, std::string_view digest, const Labels& l) {
    std::vector<prometheus::ClientMetric::Label> labels{label("digest", std::string(digest)),
                                                        label("schema", l[0])};
    if (op.metrics_user) labels.push_back(label("user", l[1]));
    if (op.metrics_client) labels.push_back(label("client", l[2]));
    return labels;
}

prometheus::ClientMetric histogram(const Options& op, std::string_view digest, const Labels& l,
                                   const Figures& f) {
    prometheus::ClientMetric m;
    m.label = series_labels(op, digest, l);
    uint64_t cumulative = 0;
    for (size_t i = 0; i < f.buckets.size(); ++i) {
        cumulative += f.buckets[i];
        const double bound = i < kBuckets ? static_cast<double>(kDurationBuckets[i]) / 1e6
                                          : std::numeric_limits<double>::infinity();
        m.histogram.bucket.push_back({cumulative, bound});
    }
    m.histogram.sample_count = f.count;
    m.histogram.sample_sum = static_cast<double>(f.sum_us) / 1e6;
    return m;
}

prometheus::MetricFamily family(const char* name, const char* help, prometheus::MetricType type) {
    prometheus::MetricFamily f;
    f.name = name;
    f.help = help;
    f.type = type;
    return f;
}

// The members' series count what came after they entered; "other" counts
// the rest: the digests outside, and what the members had before.
void add_durations(const Options& op, const TopSet& top, const Snapshot& snap,
                   std::vector<prometheus::MetricFamily>& out) {
    auto hist = family("dbtrawl_query_duration_seconds",
                       "Response time of the commands, by digest and schema",
                       prometheus::MetricType::Histogram);
    auto info = family("dbtrawl_digest_info", "The fingerprint of each digest with series",
                       prometheus::MetricType::Gauge);
    ByLabels other = snap.untracked;
    for (const auto& [id, seen] : snap.digests) {
        auto member = top.members.find(id);
        if (member == top.members.end()) {
            for (const auto& [labels, f] : seen.by_labels)
                other[labels].add(f);
            continue;
        }
        const ByLabels& baseline = member->second;
        for (const auto& [labels, f] : seen.by_labels) {
            Figures since = f;
            if (auto b = baseline.find(labels); b != baseline.end()) {
                since.add(b->second, true);
                other[labels].add(b->second);
            }
            hist.metric.push_back(histogram(op, id, labels, since));
        }
        prometheus::ClientMetric m;
        m.label = {label("digest", id), label("text", seen.text)};
        m.gauge.value = 1;
        info.metric.push_back(std::move(m));
    }
    for (const auto& [labels, f] : other)
        if (f.count > 0) hist.metric.push_back(histogram(op, kOther, labels, f));
    out.push_back(std::move(hist));
    out.push_back(std::move(info));
}

prometheus::ClientMetric value(double v, std::vector<prometheus::ClientMetric::Label> labels = {}) {
    prometheus::ClientMetric m;
    m.label = std::move(labels);
    m.counter.value = v;
    m.gauge.value = v;
    return m;
}

void add_counter(std::vector<prometheus::MetricFamily>& out, const char* name, const char* help,
                 uint64_t v) {
    auto f = family(name, help, prometheus::MetricType::Counter);
    f.metric.push_back(value(static_cast<double>(v)));
    out.push_back(std::move(f));
}

void add_counts(const Snapshot& snap, std::vector<prometheus::MetricFamily>& out) {
    using prometheus::MetricType;
    auto errors = family("dbtrawl_query_errors_total", "Commands answered with an error, by code",
                         MetricType::Counter);
    for (const auto& [code, n] : snap.errors)
        errors.metric.push_back(
            value(static_cast<double>(n), {label("code", std::to_string(code))}));
    out.push_back(std::move(errors));
    add_counter(out, "dbtrawl_rows_sent_total", "Rows of the result sets the server sent",
                snap.rows);
    add_counter(out, "dbtrawl_logins_failed_total", "Logins the server refused",
                snap.logins_failed);
    auto bytes = family("dbtrawl_bytes_total", "Bytes of the connections' TCP streams, by sender",
                        MetricType::Counter);
    bytes.metric.push_back(
        value(static_cast<double>(snap.bytes[0]), {label("direction", "client")}));
    bytes.metric.push_back(
        value(static_cast<double>(snap.bytes[1]), {label("direction", "server")}));
    out.push_back(std::move(bytes));
    auto conns = family("dbtrawl_connections", "Connections tracked now", MetricType::Gauge);
    conns.metric.push_back(value(static_cast<double>(snap.connections)));
    out.push_back(std::move(conns));
    add_counter(out, "dbtrawl_connections_refused_total",
                "Connections not decoded because the connection table was full", snap.refused);
    add_counter(out, "dbtrawl_gap_bytes_total", "Bytes the capture lost in the streams",
                snap.gap_bytes);
    Registry& r = registry();
    auto drops = family("dbtrawl_frames_dropped_total",
                        "Frames dropped before decoding: by the kernel, or by the frame queue",
                        MetricType::Counter);
    drops.metric.push_back(
        value(static_cast<double>(read(r.dropped_kernel)), {label("where", "kernel")}));
    drops.metric.push_back(
        value(static_cast<double>(read(r.dropped_queue)), {label("where", "queue")}));
    out.push_back(std::move(drops));
}

} // namespace

std::vector<prometheus::MetricFamily> collect_metrics(const Options& op) {
    TopSet& top = top_set();
    std::lock_guard<std::mutex> hold(top.lock);
    const Snapshot snap = take_snapshot();
    update_top(op, top, snap);
    std::vector<prometheus::MetricFamily> families;
    add_durations(op, top, snap, families);
    add_counts(snap, families);
    return families;
}

std::string metrics_text(const Options& op) {
    std::ostringstream text;
    prometheus::TextSerializer().Serialize(text, collect_metrics(op));
    return text.str();
}

void clear_metrics() {
    Registry& r = registry();
    {
        std::lock_guard<std::mutex> hold(r.lock);
        r.shards.clear();
        shard_generation.fetch_add(1, std::memory_order_release);
        r.dropped_kernel.store(0, std::memory_order_relaxed);
        r.dropped_queue.store(0, std::memory_order_relaxed);
    }
    TopSet& top = top_set();
    std::lock_guard<std::mutex> hold(top.lock);
    top.members.clear();
    top.outside.clear();
}

} // namespace dbtrawl
