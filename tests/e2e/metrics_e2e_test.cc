// End to end, the Prometheus metrics: Debian's Prometheus scrapes a live
// dbtrawl on the loopback interface that watches a known workload on the
// test server; its HTTP API must give per-digest counts equal to the
// statements the client ran and to the server's own statement digests
// (performance_schema), and response times within those the client
// measured; promtool accepts the exposition of the endpoint and of
// dbtrawl-read --metrics-file; and the endpoint keeps answering while
// decoding is stuck behind an output nobody reads. Needs root (live
// capture); skipped otherwise, and when Prometheus is not installed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "e2e/checks.h"
#include "e2e/conversations.h"
#include "e2e/harness.h"

namespace dbtrawl::e2e {
namespace {

// n ports of 127.0.0.1 that nothing listens on now, told apart: each is
// held until all are found.
std::vector<std::string> free_ports(size_t n) {
    std::vector<int> held;
    std::vector<std::string> ports;
    for (size_t i = 0; i < n; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
        held.push_back(fd);
        ports.push_back(ok ? std::to_string(ntohs(a.sin_port)) : "0");
    }
    for (int fd : held)
        close(fd);
    return ports;
}

// The statements of the workload, each with the shape it has once its
// literals are taken out: each shape several times with other literals,
// and one the server refuses.
struct Statement {
    std::string shape;
    std::string text;
};

std::vector<Statement> workload() {
    std::vector<Statement> w = {{"create table m (id int primary key, v varchar(?))",
                                 "CREATE TABLE m (id INT PRIMARY KEY, v VARCHAR(20))"}};
    for (int i = 1; i <= 5; ++i)
        w.push_back({"insert into m values (?+)", "INSERT INTO m VALUES (" + std::to_string(i) +
                                                      ", 'v" + std::to_string(i) + "')"});
    for (int i = 1; i <= 7; ++i)
        w.push_back(
            {"select v from m where id = ?", "SELECT v FROM m WHERE id = " + std::to_string(i)});
    for (int i = 0; i < 3; ++i)
        w.push_back({"select * from nope", "SELECT * FROM nope"});
    w.push_back({"drop table m", "DROP TABLE m"});
    return w;
}

// "NAME_count{...} N" lines of an exposition, in order.
std::vector<std::string> count_lines(const std::string& text) {
    std::vector<std::string> lines;
    for (const std::string& line : lines_of(text))
        if (line.starts_with("dbtrawl_query_duration_seconds_count{")) lines.push_back(line);
    return lines;
}

// A PromQL query's vector as "LABEL-VALUE\tVALUE" lines, by the label named.
constexpr std::string_view kVectorToLines = R"(import sys, json
label = sys.argv[1]
r = json.load(sys.stdin)
assert r["status"] == "success", r
for s in r["data"]["result"]:
    print("%s\t%s" % (s["metric"].get(label, ""), s["value"][1]))
)";

class MetricsE2eTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server_ = launch_shared_server(true); }
    static void TearDownTestSuite() { stop_shared_server(server_); }
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
        for (const char* program : {"prometheus", "promtool", "curl"})
            if (test::run_command(std::string("command -v ") + program).status != 0)
                GTEST_SKIP() << program << " is not installed (scripts/install-deps.sh)";
        ASSERT_TRUE(server_->failure.empty()) << server_->failure;
        ASSERT_TRUE(std::filesystem::exists(client_binary())) << client_not_built();
    }
    static const Server& server() { return *server_; }
    std::string root_sql(const std::string& sql) {
        const test::RunResult r = e2e::root_sql(server(), sql);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
    // dbtrawl live on the loopback interface with --metrics at the port.
    std::unique_ptr<Process> start_dbtrawl(const std::string& name, const std::string& port,
                                           std::vector<std::string> options,
                                           const std::string& out) {
        const Server& s = server();
        std::vector<std::string> argv = {DBTRAWL_BIN, "--port", s.port, "--metrics",
                                         "127.0.0.1:" + port};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back("lo");
        return std::make_unique<Process>(Spawn{argv, out, s.path(name + ".err")}, s.pids());
    }
    static test::RunResult scrape(const std::string& port) {
        return test::run_command("curl -sS --max-time 5 http://127.0.0.1:" + port + "/metrics");
    }
    static bool answers(const std::string& port) {
        const test::RunResult r = scrape(port);
        return r.status == 0 && r.out.find("dbtrawl_bytes_total") != std::string::npos;
    }

    static inline Server* server_ = nullptr;
};

// Prometheus's answer to a query, by the label's value.
std::map<std::string, double> prometheus_query(const Server& s, const std::string& port,
                                               const std::string& query, const std::string& label) {
    write_file(s.path("to_lines.py"), std::string(kVectorToLines));
    const test::RunResult r = test::run_command(
        "curl -sS --max-time 5 http://127.0.0.1:" + port + "/api/v1/query --data-urlencode '" +
        query + "' | python3 '" + s.path("to_lines.py") + "' " + label);
    std::map<std::string, double> values;
    if (r.status != 0) return values;
    for (const std::string& line : lines_of(r.out)) {
        const size_t tab = line.find('\t');
        values[line.substr(0, tab)] = std::stod(line.substr(tab + 1));
    }
    return values;
}

// The per-shape sums of a histogram's part (_count or _sum) of the digests
// with a text, as Prometheus has them.
std::map<std::string, double> by_shape(const Server& s, const std::string& port,
                                       const std::string& part) {
    std::map<std::string, double> shapes;
    for (const auto& [text, v] :
         prometheus_query(s, port,
                          "query=sum by (text) (dbtrawl_query_duration_seconds_" + part +
                              " * on (digest) group_left (text) dbtrawl_digest_info)",
                          "text"))
        shapes[shape(text)] += v;
    return shapes;
}

TEST_F(MetricsE2eTest, PrometheusCountsWhatTheClientRanAndTheServerCounted) {
    const Server& s = server();
    root_sql("TRUNCATE performance_schema.events_statements_summary_by_digest");
    const std::vector<std::string> ports = free_ports(2);
    const std::string& metrics_port = ports[0];
    const std::string& web_port = ports[1];
    const std::string pcap = s.path("metrics.pcap");
    auto dbtrawl = start_dbtrawl("metrics", metrics_port, {"-w", pcap}, s.path("metrics.out"));
    ASSERT_TRUE(wait_until([&] { return answers(metrics_port); }, 30s))
        << read_file(s.path("metrics.err"));
    write_file(s.path("prometheus.yml"), "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                                         "scrape_configs:\n  - job_name: dbtrawl\n"
                                         "    static_configs:\n      - targets: ['127.0.0.1:" +
                                             metrics_port + "']\n");
    Process prometheus(
        {{"prometheus", "--config.file=" + s.path("prometheus.yml"),
          "--storage.tsdb.path=" + s.path("tsdb"), "--web.listen-address=127.0.0.1:" + web_port},
         s.path("prometheus.out"),
         s.path("prometheus.err")},
        s.pids());
    const std::vector<Statement> statements = workload();
    std::vector<std::string> steps;
    std::map<std::string, std::string> shape_of;
    std::map<std::string, double> ran;
    for (const Statement& st : statements) {
        steps.push_back("query:" + st.text);
        shape_of[st.text] = shape(st.shape);
        ran[shape(st.shape)] += 1;
    }
    Problems failures;
    run_session(s, "metrics", steps, failures);
    ASSERT_TRUE(failures.empty()) << joined(failures);

    // What the client sent, and the time it measured for each shape.
    std::map<std::string, double> client_seconds;
    size_t sent = 0;
    std::string last;
    for (const auto& [port, log] : read_port_log(read_file(s.path("metrics.log"))))
        for (const Event& e : log) {
            if (e.name == "send" && e.rest.starts_with("COM_QUERY ")) {
                last = shape_of.at(e.rest.substr(10));
                ++sent;
            }
            if (e.name == "took") client_seconds[last] += std::stod(e.rest) / 1e6;
        }
    ASSERT_EQ(sent, statements.size());
    // Scraped once the last statement is in.
    std::map<std::string, double> counts;
    const bool scraped = wait_until(
        [&] {
            counts = by_shape(s, web_port, "count");
            return counts == ran;
        },
        30s);
    EXPECT_TRUE(scraped) << read_file(s.path("prometheus.err"));
    for (const auto& [text, n] : ran)
        EXPECT_EQ(counts[text], n) << text;

    // The server's own digests of the same statements.
    const std::string server_digests =
        root_sql("SELECT COUNT_STAR, DIGEST_TEXT FROM "
                 "performance_schema.events_statements_summary_by_digest");
    size_t compared = 0;
    for (const std::string& line : lines_of(server_digests)) {
        const size_t tab = line.find('\t');
        // The server spells a CREATE TABLE's column types its own way.
        if (tab == std::string::npos || line.find("performance_schema") != std::string::npos ||
            line.find("\tCREATE ") != std::string::npos)
            continue;
        EXPECT_EQ(counts[shape(line.substr(tab + 1))], std::stod(line.substr(0, tab))) << line;
        ++compared;
    }
    EXPECT_GE(compared, 4u) << server_digests;

    // dbtrawl times each reply inside the round trip the client measured.
    const std::map<std::string, double> sums = by_shape(s, web_port, "sum");
    for (const auto& [text, seconds] : client_seconds) {
        EXPECT_GT(sums.at(text), 0) << text;
        EXPECT_LE(sums.at(text), seconds) << text;
    }
    EXPECT_EQ(prometheus_query(s, web_port, "query=dbtrawl_query_errors_total", "code")["1146"], 3);

    const test::RunResult live = scrape(metrics_port);
    write_file(s.path("live.prom"), live.out);
    const test::RunResult lint =
        test::run_command("promtool check metrics < '" + s.path("live.prom") + "'");
    EXPECT_EQ(lint.status, 0) << lint.out << lint.err;

    dbtrawl->signal(SIGINT);
    EXPECT_EQ(dbtrawl->finish(10s), 0) << read_file(s.path("metrics.err"));
    prometheus.signal(SIGTERM);
    prometheus.finish(10s);

    // The same counts from the saved frames, in the file a textfile
    // collector reads: readable by all, written whole under its name.
    const std::string file = s.path("read.prom");
    const test::RunResult read =
        test::run_command(std::string(DBTRAWL_READ_BIN) + " --port " + s.port +
                          " --metrics-file '" + file + "' '" + pcap + "'");
    ASSERT_EQ(read.status, 0) << read.err;
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));
    const test::RunResult file_lint = test::run_command("promtool check metrics < '" + file + "'");
    EXPECT_EQ(file_lint.status, 0) << file_lint.out << file_lint.err;
    EXPECT_EQ(count_lines(read_file(file)), count_lines(live.out));
}

// Decoding stuck: the query log's output is a pipe nobody reads, its
// queues are small and a client floods the server. The endpoint answers
// all along, and says that frames were dropped for want of room in the
// queue.
TEST_F(MetricsE2eTest, EndpointAnswersWhileDecodingIsStuck) {
    const Server& s = server();
    const std::string fifo = s.path("stuck.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Held open for writing and never read: the writer's open does not wait.
    const int held = open(fifo.c_str(), O_RDWR);
    ASSERT_GE(held, 0);
    const std::string port = free_ports(1)[0];
    auto dbtrawl = start_dbtrawl("stuck", port, {"--queries", "--buffer-size", "1"}, fifo);
    ASSERT_TRUE(wait_until([&] { return answers(port); }, 30s)) << read_file(s.path("stuck.err"));
    std::string statements;
    for (int i = 0; i < 20000; ++i)
        statements += "SELECT " + std::to_string(i) + ";\n";
    write_file(s.path("flood.sql"), statements);
    const char* password = std::getenv("DBTRAWL_TEST_PASSWORD");
    Process flood({{"mariadb", "--no-defaults", "--skip-ssl", "-h", s.host, "-P", s.port, "-u",
                    s.user, "--batch", s.db},
                   s.path("flood.out"),
                   s.path("flood.err"),
                   s.path("flood.sql"),
                   {{"MYSQL_PWD", password != nullptr ? password : ""}}},
                  s.pids());
    int scrapes = 0;
    int flood_status = -1;
    while ((flood_status = flood.wait_exit(0ms)) < 0) {
        const test::RunResult r = scrape(port);
        ASSERT_EQ(r.status, 0) << "scrape " << scrapes << ": " << r.err;
        ++scrapes;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(flood_status, 0) << read_file(s.path("flood.err"));
    EXPECT_GE(scrapes, 1);
    std::string text;
    EXPECT_TRUE(wait_until(
        [&] {
            text = scrape(port).out;
            return text.find("dbtrawl_frames_dropped_total{where=\"queue\"} 0\n") ==
                   std::string::npos;
        },
        10s))
        << text;
    dbtrawl->signal(SIGINT);
    dbtrawl->finish(10s);
    close(held);
}

} // namespace
} // namespace dbtrawl::e2e
