// The Prometheus metrics: what the commands of a conversation count,
// through the whole pipeline, the histogram's buckets, the labels, and how
// the set of digests with series of their own changes over scrapes without
// any series going back.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <prometheus/metric_family.h>

#include "command_line/command_line.h"
#include "conn/table.h"
#include "digest/digest.h"
#include "log/querylog.h"
#include "metrics/metrics.h"
#include "options/options.h"
#include "support/builders.h"
#include "support/protocol.h"

namespace dbtrawl::test {
namespace {

using Families = std::vector<prometheus::MetricFamily>;
using LabelMap = std::map<std::string, std::string>;

constexpr int64_t kT0 = 1'700'000'000'000'000;

LabelMap labels_of(const prometheus::ClientMetric& m) {
    LabelMap l;
    for (const auto& label : m.label)
        l[label.name] = label.value;
    return l;
}

const prometheus::MetricFamily* family(const Families& fs, std::string_view name) {
    for (const auto& f : fs)
        if (f.name == name) return &f;
    return nullptr;
}

// The series of the family whose labels include these; null when none.
const prometheus::ClientMetric* series(const Families& fs, std::string_view name,
                                       const LabelMap& want = {}) {
    const prometheus::MetricFamily* f = family(fs, name);
    if (f == nullptr) return nullptr;
    for (const auto& m : f->metric) {
        const LabelMap have = labels_of(m);
        if (std::all_of(want.begin(), want.end(), [&](const auto& kv) {
                auto it = have.find(kv.first);
                return it != have.end() && it->second == kv.second;
            }))
            return &m;
    }
    return nullptr;
}

double counter(const Families& fs, std::string_view name, const LabelMap& want = {}) {
    const prometheus::ClientMetric* m = series(fs, name, want);
    return m == nullptr ? -1 : m->counter.value;
}

// The duration histogram's count of each digest ("other" too).
std::map<std::string, uint64_t> counts_by_digest(const Families& fs) {
    std::map<std::string, uint64_t> counts;
    const prometheus::MetricFamily* f = family(fs, "dbtrawl_query_duration_seconds");
    if (f == nullptr) return counts;
    for (const auto& m : f->metric)
        counts[labels_of(m).at("digest")] += m.histogram.sample_count;
    return counts;
}

std::string id_of(std::string_view statement) {
    return digest_id(fingerprint(statement));
}

class MetricsTest : public ProgramTest {
  protected:
    void SetUp() override {
        ProgramTest::SetUp();
        op.metrics = true;
        op.log = true;
        clear_metrics();
    }
    void TearDown() override {
        clear_metrics();
        out.set_discarding(false);
        ProgramTest::TearDown();
    }
    void frame(bool from_client_side, int64_t at, const ByteVec& payload) {
        out.set_discarding(true);
        feed(ether_frame(from_client_side ? from_client() : from_server(), payload), 0, kT0 + at);
        out.set_discarding(false);
    }
    void client(int64_t at, const ByteVec& payload) { frame(true, at, payload); }
    void server(int64_t at, const ByteVec& payload) { frame(false, at, payload); }
    void log_in() {
        server(0, mysql_packet(0, greeting()));
        client(100, mysql_packet(1, login_reply("app", "shop")));
        server(300, mysql_packet(2, ok_packet()));
    }
    // A statement of schema shop that took us microseconds, as the log
    // hands it over.
    void command_took(std::string_view text, int64_t us, std::string_view db = "shop") {
        conn_tag t;
        t.client = ipv4_client(ip4(10, 0, 0, 7), htons(40112));
        Command c;
        c.kind = 3;
        c.text = text;
        c.db = db;
        c.user = "app";
        c.ok = true;
        count_command(ctx, t, c, us);
    }
};

// The digest label is the fingerprint's id, as --digest-format json has
// it: statements of one shape share it.
TEST_F(MetricsTest, StatementsOfOneShapeShareTheirDigest) {
    command_took("SELECT 42", 10);
    command_took("select   7", 10);
    command_took("SELECT 1, 2", 10);
    EXPECT_EQ(counts_by_digest(collect_metrics(op)),
              (std::map<std::string, uint64_t>{{digest_id("select ?"), 2},
                                               {digest_id("select ?, ?"), 1}}));
}

TEST_F(MetricsTest, ACommandsOutcomeBytesAndTimeCount) {
    log_in();
    client(1000, mysql_packet(0, command(3, "SELECT id FROM t")));
    server(1400, ids_one_and_two());
    client(2000, mysql_packet(0, command(3, "SELECT * FROM nope")));
    server(2100, no_such_table());
    client(3000, mysql_packet(0, command(3, "SELECT * FROM nope")));
    server(3050, no_such_table());
    client(4000, mysql_packet(0, command(14)));
    server(4020, mysql_packet(1, ok_packet()));
    const Families fs = collect_metrics(op);

    const std::string select = id_of("SELECT id FROM t");
    const prometheus::ClientMetric* m =
        series(fs, "dbtrawl_query_duration_seconds", {{"digest", select}, {"schema", "shop"}});
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->histogram.sample_count, 1u);
    EXPECT_DOUBLE_EQ(m->histogram.sample_sum, 0.0004);
    // 400 us: above 250 us, within 500 us, and every bucket after.
    ASSERT_EQ(m->histogram.bucket.size(), std::size(kDurationBuckets) + 1);
    EXPECT_EQ(m->histogram.bucket[2].cumulative_count, 0u);
    EXPECT_EQ(m->histogram.bucket[3].cumulative_count, 1u);
    EXPECT_EQ(m->histogram.bucket.back().cumulative_count, 1u);

    EXPECT_EQ(counts_by_digest(fs),
              (std::map<std::string, uint64_t>{
                  {select, 1}, {id_of("SELECT * FROM nope"), 2}, {id_of("COM_PING"), 1}}));
    const prometheus::ClientMetric* info = series(fs, "dbtrawl_digest_info", {{"digest", select}});
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(labels_of(*info).at("text"), "select id from t");
    EXPECT_EQ(counter(fs, "dbtrawl_query_errors_total", {{"code", "1146"}}), 2);
    EXPECT_EQ(counter(fs, "dbtrawl_rows_sent_total"), 2);
    EXPECT_EQ(counter(fs, "dbtrawl_logins_failed_total"), 0);
    // Every byte of the streams, headers of the packets included.
    const size_t client_bytes = 4 + login_reply("app", "shop").size() + 3 * 4 +
                                std::string("SELECT id FROM t").size() + 1 +
                                2 * (std::string("SELECT * FROM nope").size() + 1) + 4 + 1;
    EXPECT_EQ(counter(fs, "dbtrawl_bytes_total", {{"direction", "client"}}),
              static_cast<double>(client_bytes));
    EXPECT_GT(counter(fs, "dbtrawl_bytes_total", {{"direction", "server"}}), 0);
    EXPECT_EQ(series(fs, "dbtrawl_connections")->gauge.value, 1);
    // A quit ends the connection at once.
    client(5000, mysql_packet(0, command(1)));
    EXPECT_EQ(series(collect_metrics(op), "dbtrawl_connections")->gauge.value, 0);
}

TEST_F(MetricsTest, AFailedLoginIsNoQuery) {
    server(0, mysql_packet(0, greeting()));
    client(100, mysql_packet(1, login_reply("app", "shop")));
    server(300, mysql_packet(2, error_packet(1045, "28000", "Access denied for user 'app'")));
    const Families fs = collect_metrics(op);
    EXPECT_EQ(counter(fs, "dbtrawl_logins_failed_total"), 1);
    EXPECT_TRUE(counts_by_digest(fs).empty());
    EXPECT_EQ(series(fs, "dbtrawl_query_errors_total"), nullptr);
}

// The log's filters decide what the metrics count.
TEST_F(MetricsTest, TheLogsFiltersApply) {
    std::string why;
    ASSERT_TRUE(set_match(op, "orders", why)) << why;
    log_in();
    client(1000, mysql_packet(0, command(3, "SELECT 1 FROM orders")));
    server(1100, mysql_packet(1, ok_packet()));
    client(2000, mysql_packet(0, command(3, "SELECT 1 FROM items")));
    server(2100, mysql_packet(1, ok_packet()));
    EXPECT_EQ(counts_by_digest(collect_metrics(op)),
              (std::map<std::string, uint64_t>{{id_of("SELECT 1 FROM orders"), 1}}));
}

TEST_F(MetricsTest, GapsAndConnectionsTheFullTableRefused) {
    op.max_connections = 1;
    log_in();
    // The client acknowledges 100 bytes of the server that the capture
    // never saw.
    Segment s = from_server();
    server(400, mysql_packet(3, ok_packet()));
    Segment ack = from_client();
    ack.ack = frames::next_seq(s) + 100;
    out.set_discarding(true);
    feed(ether_frame(ack, mysql_packet(0, command(14))), 0, kT0 + 500);
    // A second connection, twice, and a third: the table holds one.
    for (int port : {40113, 40113, 40114})
        feed(ether_frame(from_client(static_cast<uint16_t>(port)), mysql_packet(0, command(14))), 0,
             kT0 + 600);
    out.set_discarding(false);
    const Families fs = collect_metrics(op);
    EXPECT_EQ(counter(fs, "dbtrawl_gap_bytes_total"), 100);
    EXPECT_EQ(counter(fs, "dbtrawl_connections_refused_total"), 2);
    EXPECT_EQ(series(fs, "dbtrawl_connections")->gauge.value, 1);
}

// A time falls in the first bucket whose bound it does not pass (Prometheus's
// le: less than or equal).
TEST_F(MetricsTest, BucketsTakeTimesUpToTheirBound) {
    struct Case {
        int64_t us;
        size_t first_bucket; // the first that counts it (the last: +Inf)
    };
    const Case cases[] = {{0, 0},       {50, 0},        {51, 1},        {1000, 4}, {1001, 5},
                          {250000, 11}, {10000000, 16}, {10000001, 17}, {-5, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.us);
        clear_metrics();
        command_took("SELECT 1", c.us);
        const Families fs = collect_metrics(op);
        const prometheus::ClientMetric* m = series(fs, "dbtrawl_query_duration_seconds");
        ASSERT_NE(m, nullptr);
        for (size_t i = 0; i < m->histogram.bucket.size(); ++i)
            EXPECT_EQ(m->histogram.bucket[i].cumulative_count, i >= c.first_bucket ? 1u : 0u) << i;
    }
}

TEST_F(MetricsTest, UserAndClientAreLabelsWhenAsked) {
    struct Case {
        bool user, client;
        LabelMap labels;
    };
    const Case cases[] = {
        {false, false, {{"schema", "shop"}}},
        {true, false, {{"schema", "shop"}, {"user", "app"}}},
        {false, true, {{"schema", "shop"}, {"client", "10.0.0.7"}}},
        {true, true, {{"schema", "shop"}, {"user", "app"}, {"client", "10.0.0.7"}}},
    };
    for (const Case& c : cases) {
        clear_metrics();
        op.metrics_user = c.user;
        op.metrics_client = c.client;
        command_took("SELECT 1", 10);
        const Families fs = collect_metrics(op);
        const prometheus::ClientMetric* m = series(fs, "dbtrawl_query_duration_seconds");
        ASSERT_NE(m, nullptr);
        LabelMap want = c.labels;
        want["digest"] = id_of("SELECT 1");
        EXPECT_EQ(labels_of(*m), want);
    }
}

// Label values are UTF-8: what is not becomes '?'; the fingerprint's text
// is cut at 120 bytes, never inside a character.
TEST_F(MetricsTest, LabelValuesAreUtf8AndTheTextIsCut) {
    command_took("SELECT 'x' FROM t", 10, "caf\xe9");
    const std::string wide = "SELECT " + std::string(111, 'a') + "\xc3\xa9\xc3\xa9";
    command_took(wide, 10);
    const Families fs = collect_metrics(op);
    EXPECT_NE(series(fs, "dbtrawl_query_duration_seconds", {{"schema", "caf?"}}), nullptr);
    const prometheus::ClientMetric* info =
        series(fs, "dbtrawl_digest_info", {{"digest", id_of(wide)}});
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(labels_of(*info).at("text"), "select " + std::string(111, 'a') + "\xc3\xa9");
}

// At most N digests have series of their own, by total time; the others
// count under "other". Over the scrapes no series goes back, and the
// digests add up to every command.
TEST_F(MetricsTest, TheTopDigestsChangeWithoutASeriesGoingBack) {
    op.metrics_digests = 2;
    const std::string a = id_of("SELECT a");
    const std::string b = id_of("SELECT b");
    const std::string c = id_of("SELECT c");
    const std::string d = id_of("SELECT d");
    struct Step {
        std::vector<std::pair<const char*, int64_t>> commands; // statement, time
        std::map<std::string, uint64_t> counts;                // after the scrape
    };
    const Step steps[] = {
        // The two of the most time enter the free places.
        {{{"SELECT a", 100}, {"SELECT b", 50}, {"SELECT c", 10}}, {{a, 1}, {b, 1}, {"other", 1}}},
        // c, 310 us in all, has more than twice b's 50: it takes b's place
        // with what it did since the last scrape; b's series joins "other".
        {{{"SELECT c", 300}}, {{a, 1}, {c, 1}, {"other", 2}}},
        // d has 150 us, not twice the weakest's (a, 100): it stays outside.
        {{{"SELECT d", 150}, {"SELECT a", 1}}, {{a, 2}, {c, 1}, {"other", 3}}},
        // With 250 us it has more than twice a's 101.
        {{{"SELECT d", 100}}, {{d, 1}, {c, 1}, {"other", 5}}},
    };
    std::map<std::string, uint64_t> before;
    uint64_t commands = 0;
    for (const Step& step : steps) {
        for (const auto& [text, us] : step.commands) {
            command_took(text, us);
            ++commands;
        }
        const Families fs = collect_metrics(op);
        const std::map<std::string, uint64_t> counts = counts_by_digest(fs);
        EXPECT_EQ(counts, step.counts);
        uint64_t sum = 0;
        for (const auto& [digest, n] : counts)
            sum += n;
        EXPECT_EQ(sum, commands);
        EXPECT_GE(counts.at("other"), before.count("other") ? before.at("other") : 0);
        for (const auto& [digest, n] : counts)
            if (before.count(digest)) {
                EXPECT_GE(n, before.at(digest)) << digest;
            }
        EXPECT_EQ(family(fs, "dbtrawl_digest_info")->metric.size(), 2u);
        before = counts;
    }
}

// Scrapes while another thread counts, as the HTTP server's thread does
// while decoding goes on: every scrape sees no fewer commands than the one
// before, and the last sees them all.
TEST_F(MetricsTest, ScrapesWhileAThreadCountsNeverGoBack) {
    constexpr uint64_t kCommands = 20000;
    std::atomic<bool> done{false};
    std::thread decoding([&] {
        for (uint64_t i = 0; i < kCommands; ++i)
            command_took("SELECT " + std::string(1, static_cast<char>('a' + i % 26)) + " FROM t",
                         static_cast<int64_t>(i % 1000), i % 3 == 0 ? "shop" : "stock");
        done = true;
    });
    uint64_t before = 0;
    size_t scrapes = 0;
    do {
        uint64_t total = 0;
        for (const auto& [digest, n] : counts_by_digest(collect_metrics(op)))
            total += n;
        EXPECT_GE(total, before);
        before = total;
        ++scrapes;
    } while (!done);
    decoding.join();
    uint64_t total = 0;
    for (const auto& [digest, n] : counts_by_digest(collect_metrics(op)))
        total += n;
    EXPECT_EQ(total, kCommands);
    EXPECT_GE(scrapes, 1u);
}

// The exposition that a scrape or the file gets.
TEST_F(MetricsTest, TextFormatNamesEveryFamily) {
    command_took("SELECT 1", 10);
    const std::string text = metrics_text(op);
    for (const char* name :
         {"# TYPE dbtrawl_query_duration_seconds histogram", "# TYPE dbtrawl_digest_info gauge",
          "# TYPE dbtrawl_query_errors_total counter", "# TYPE dbtrawl_rows_sent_total counter",
          "# TYPE dbtrawl_logins_failed_total counter", "# TYPE dbtrawl_bytes_total counter",
          "# TYPE dbtrawl_connections gauge", "# TYPE dbtrawl_connections_refused_total counter",
          "# TYPE dbtrawl_gap_bytes_total counter", "# TYPE dbtrawl_frames_dropped_total counter",
          "dbtrawl_query_duration_seconds_bucket{digest=\"", "le=\"5e-05\"} 1", "le=\"+Inf\"} 1",
          "dbtrawl_frames_dropped_total{where=\"queue\"} 0"})
        EXPECT_NE(text.find(name), std::string::npos) << name << "\n" << text;
}

TEST(MetricsAddressTest, PortAloneIsLoopback) {
    struct Case {
        const char* text;
        const char* bind; // null: refused
    };
    const Case cases[] = {
        {"9104", "127.0.0.1:9104"},
        {"0.0.0.0:9104", "0.0.0.0:9104"},
        {"10.1.2.3:1", "10.1.2.3:1"},
        {"[::1]:9104", "[::1]:9104"},
        {"[::]:65535", "[::]:65535"},
        {"", nullptr},
        {"0", nullptr},
        {"65536", nullptr},
        {"localhost:9104", nullptr},
        {"::1:9104", nullptr},
        {"[::1]", nullptr},
        {"1.2.3:9104", nullptr},
        {"127.0.0.1:", nullptr},
        {"127.0.0.1:x", nullptr},
        {"[zz]:9104", nullptr},
    };
    for (const Case& c : cases) {
        std::string bind;
        const bool ok = parse_metrics_address(c.text, bind);
        EXPECT_EQ(ok, c.bind != nullptr) << c.text;
        if (ok && c.bind != nullptr) {
            EXPECT_EQ(bind, c.bind) << c.text;
        }
    }
}

} // namespace
} // namespace dbtrawl::test
