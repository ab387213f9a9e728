// dbtrawl capturing live, in a namespace of the test's own, against what can
// go wrong around it: it must give up root, keep every line whole and every
// decoded line printed through hang-ups and the interrupt under steady
// traffic, end quietly when the reader of its output goes away, and run long
// without leaking or growing.
#include <atomic>
#include <optional>
#include <pwd.h>

#include "support/child.h"
#include "support/netns.h"
#include "support/protocol.h"
#include "support/traffic.h"

namespace dbtrawl::test {
namespace {

const std::string kStartLine = "dbtrawl listening for MySQL on interface lo port 3306\n";

class LiveHardening : public InNetNsTest {
  protected:
    void TearDown() override { stop_traffic(); }

    std::unique_ptr<Child> start(Child::Setup setup = {}, std::vector<std::string> prefix = {},
                                 int timeout_ms = 5000, std::vector<std::string> options = {}) {
        setup.netns = ns_->name();
        prefix.push_back(DBTRAWL_BIN);
        prefix.push_back("lo");
        prefix.insert(prefix.end(), options.begin(), options.end());
        auto p = std::make_unique<Child>(prefix, setup);
        EXPECT_TRUE(p->wait_for(kStartLine, timeout_ms)) << p->out() << p->err();
        return p;
    }

    // Queries on eight connections, one to three packets per segment, each
    // query numbered, until stop_traffic().
    void start_traffic() {
        injector_ = std::thread([this] {
            int n = 0;
            while (!stop_) {
                std::vector<ByteVec> batch;
                for (int f = 0; f < 100; ++f) {
                    ByteVec payload;
                    for (int k = 0; k <= n % 3; ++k)
                        payload = payload +
                                  mysql_packet(0, command(3, "SELECT " + std::to_string(n + k)));
                    batch.push_back(
                        ether_frame(from_client(static_cast<uint16_t>(41000 + n % 8)), payload));
                    n += n % 3 + 1;
                }
                if (!ns_->inject(batch)) break;
            }
        });
    }
    void stop_traffic() {
        stop_ = true;
        if (injector_.joinable()) injector_.join();
    }

    bool inject_and_wait(Child& p, std::vector<ByteVec> frames, const std::string& marker) {
        frames.push_back(ether_frame(from_client(39999), mysql_packet(0, command(3, marker))));
        return ns_->inject(frames) && p.wait_for(marker + "\n", 60000);
    }

    std::thread injector_;
    std::atomic<bool> stop_{false};
};

bool wait_count(Child& p, const std::string& text, size_t n) {
    for (int i = 0; i < 1000; ++i) {
        std::string out = p.out();
        size_t seen = 0;
        for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1))
            ++seen;
        if (seen >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST_F(LiveHardening, GivesUpRootOnceCapturing) {
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "this system has no user nobody";
    auto p = start();
    auto status = proc_status(p->pid());
    std::string uid = std::to_string(nobody->pw_uid), gid = std::to_string(nobody->pw_gid);
    EXPECT_EQ(status["Uid"], uid + "\t" + uid + "\t" + uid + "\t" + uid);
    EXPECT_EQ(status["Gid"], gid + "\t" + gid + "\t" + gid + "\t" + gid);
    EXPECT_EQ(status["Groups"], "");
    EXPECT_EQ(status["CapEff"], "0000000000000000");
    EXPECT_EQ(status["CapPrm"], "0000000000000000");
    EXPECT_EQ(status["NoNewPrivs"], "1");

    // The signals still come through, and capturing goes on.
    auto query = [](int n) {
        return ether_frame(from_client(),
                           mysql_packet(0, command(3, "SELECT " + std::to_string(n))));
    };
    ASSERT_TRUE(ns_->inject({query(1)}));
    EXPECT_TRUE(p->wait_for("SELECT 1\n", 2000)) << p->out();
    p->signal(SIGHUP);
    EXPECT_TRUE(p->wait_for("Connection tracking has been reset\n", 2000)) << p->out();
    ASSERT_TRUE(ns_->inject({query(2)}));
    EXPECT_TRUE(p->wait_for("SELECT 2\n", 2000)) << p->out();
    p->signal(SIGINT);
    EXPECT_EQ(p->wait_exit(2000), 0) << p->err();
}

// Reads one line piece by piece.
class Scan {
  public:
    explicit Scan(std::string_view s) : s_(s) {}
    bool lit(std::string_view t) {
        if (s_.substr(0, t.size()) != t) return false;
        s_.remove_prefix(t.size());
        return true;
    }
    bool num(uint64_t& v, size_t* digits = nullptr) {
        size_t n = 0;
        v = 0;
        while (n < s_.size() && s_[n] >= '0' && s_[n] <= '9')
            v = v * 10 + static_cast<uint64_t>(s_[n++] - '0');
        if (digits != nullptr) *digits = n;
        s_.remove_prefix(n);
        return n > 0;
    }
    bool end() const { return s_.empty(); }

  private:
    std::string_view s_;
};

struct QueryLine {
    bool continued; // a later packet of the segment: the line starts with a tab
    uint64_t len;
    uint64_t query;
};

// "10.0.0.7.PORT > server: ID 0 len N [::RETRANSMIT:: ]COM_QUERY: SELECT Q",
// or the same with a tab for the address; the length must be the query's.
std::optional<QueryLine> query_line(std::string_view line) {
    Scan s(line);
    QueryLine q{};
    uint64_t port;
    size_t digits;
    q.continued = s.lit("\t");
    if (!q.continued && !(s.lit("10.0.0.7.") && s.num(port) && s.lit(" > server: "))) return {};
    if (!(s.lit("ID 0 len ") && s.num(q.len) && s.lit(" "))) return {};
    s.lit("::RETRANSMIT:: ");
    if (!(s.lit("COM_QUERY: SELECT ") && s.num(q.query, &digits) && s.end())) return {};
    if (q.len != 8 + digits) return {};
    return q;
}

std::optional<std::pair<uint64_t, uint64_t>> stats_line(std::string_view line) {
    Scan s(line);
    uint64_t packets, bytes;
    if (s.num(packets) && s.lit(" MySQL packets captured (") && s.num(bytes) && s.lit(" bytes)") &&
        s.end())
        return std::make_pair(packets, bytes);
    return {};
}

// Checks the output of a run under the steady traffic: every line whole and
// of a known kind, a continuation line only ever after a line of its own
// segment, the queries in order, and every packet that the statistics lines
// count printed.
void check_steady_output(const std::string& out, int hang_ups_sent) {
    ASSERT_FALSE(out.empty());
    ASSERT_EQ(out.back(), '\n') << "the last line is cut";
    ASSERT_EQ(out.rfind(kStartLine, 0), 0u) << out.substr(0, 200);
    std::istringstream in(out.substr(kStartLine.size()));
    uint64_t lines = 0, bytes = 0, counted = 0, counted_bytes = 0;
    int64_t last_query = -1;
    int resets = 0;
    std::string line, previous;
    bool after_packet = false;
    bool ended = false;
    while (std::getline(in, line)) {
        ASSERT_FALSE(ended) << "a line after the final statistics: " << line;
        if (auto q = query_line(line)) {
            if (q->continued) {
                EXPECT_TRUE(after_packet) << "continuation after: " << previous;
            }
            EXPECT_GT(static_cast<int64_t>(q->query), last_query) << line;
            last_query = static_cast<int64_t>(q->query);
            ++lines;
            bytes += q->len + 4;
            after_packet = true;
        } else if (auto st = stats_line(line)) {
            counted += st->first;
            counted_bytes += st->second;
            if (!std::getline(in, line)) {
                ended = true;
                break;
            }
            ASSERT_EQ(line, "Connection tracking has been reset") << "after the statistics";
            ++resets;
            after_packet = false;
        } else {
            ADD_FAILURE() << "a line of no known kind: '" << line << "' after '" << previous << "'";
            return;
        }
        previous = line;
    }
    EXPECT_TRUE(ended) << "no final statistics line";
    EXPECT_GT(lines, 0u);
    EXPECT_EQ(counted, lines) << "packets counted but not printed";
    EXPECT_EQ(counted_bytes, bytes);
    EXPECT_GE(resets, 1);
    EXPECT_LE(resets, hang_ups_sent);
}

class SteadyLoad : public LiveHardening, public ::testing::WithParamInterface<Child::Out> {};

TEST_P(SteadyLoad, SignalsNeverSplitOrLoseALine) {
    Child::Setup setup;
    setup.out = GetParam();
    auto p = start(setup);
    start_traffic();
    ASSERT_TRUE(p->wait_for("COM_QUERY", 5000)) << p->out();
    constexpr int kHangUps = 15;
    for (int i = 0; i < kHangUps; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        p->signal(SIGHUP);
        p->out();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    p->signal(SIGINT);
    int status = p->wait_exit(5000);
    stop_traffic();
    ASSERT_EQ(status, 0) << p->err();
    check_steady_output(p->out(), kHangUps);
}

INSTANTIATE_TEST_SUITE_P(Outputs, SteadyLoad, ::testing::Values(Child::Out::file, Child::Out::pipe),
                         [](const auto& p) {
                             return p.param == Child::Out::file ? std::string("File")
                                                                : std::string("Pipe");
                         });

class ReaderGone : public LiveHardening, public ::testing::WithParamInterface<bool> {};

TEST_P(ReaderGone, EndsQuietly) {
    Child::Setup setup;
    setup.out = Child::Out::pipe;
    auto p = start(setup);
    ASSERT_TRUE(ns_->inject({ether_frame(from_client(), mysql_packet(0, command(14)))}));
    ASSERT_TRUE(p->wait_for("COM_PING\n", 2000));
    const bool traffic = GetParam();
    if (traffic) start_traffic();
    p->close_out();
    EXPECT_EQ(p->wait_exit(5000), 0);
    stop_traffic();
    EXPECT_EQ(p->err(), "");
}

INSTANTIATE_TEST_SUITE_P(Moments, ReaderGone, ::testing::Values(false, true), [](const auto& p) {
    return p.param ? std::string("WhileTrafficFlows") : std::string("WhileIdle");
});

TEST_F(LiveHardening, TerminationRequestEndsLikeAnInterrupt) {
    auto p = start();
    ASSERT_TRUE(ns_->inject({ether_frame(from_client(), mysql_packet(0, command(14)))}));
    ASSERT_TRUE(p->wait_for("COM_PING\n", 2000));
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait_exit(2000), 0);
    EXPECT_EQ(p->out(), kStartLine + "10.0.0.7.40112 > server: ID 0 len 1 COM_PING\n"
                                     "1 MySQL packets captured (5 bytes)\n");
}

TEST_F(LiveHardening, ClosedOutputIsReported) {
    Child::Setup setup;
    setup.out = Child::Out::closed;
    setup.netns = ns_->name();
    Child p({DBTRAWL_BIN, "lo"}, setup);
    EXPECT_EQ(p.wait_exit(5000), 255);
    EXPECT_EQ(p.err(), "dbtrawl: cannot write the output: Bad file descriptor\n");
}

TEST_F(LiveHardening, NoLeakAfterHangUpsAndInterrupt) {
    std::vector<std::string> memcheck = memcheck_prefix();
    if (!kSanitized && memcheck.empty()) GTEST_SKIP() << "valgrind is not installed";
    // A table of 100, which each round fills.
    auto p = start({}, memcheck, 30000, {"--max-connections", "100"});
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(
            inject_and_wait(*p, busy_round(round), "SELECT 'round " + std::to_string(round) + "'"))
            << p->out().substr(0, 300) << p->err();
        p->signal(SIGHUP);
        ASSERT_TRUE(
            wait_count(*p, "Connection tracking has been reset\n", static_cast<size_t>(round) + 1));
    }
    p->signal(SIGINT);
    EXPECT_EQ(p->wait_exit(60000), 0) << p->err();
    // Each round has more connections than the table holds: said once.
    EXPECT_EQ(p->err(), std::string(kFullTableNote).replace(0, 12, "dbtrawl"));
}

long rss_anon_kb(pid_t pid) {
    std::string v = proc_status(pid)["RssAnon"];
    return v.empty() ? -1 : std::stol(v);
}

TEST_F(LiveHardening, MemoryStaysFlatOverALongCapture) {
    if (kSanitized) GTEST_SKIP() << "the sanitizer's own bookkeeping grows with the run";
    auto p = start();
    ASSERT_TRUE(inject_and_wait(*p, busy_round(0), "SELECT 'warm'"));
    long warm = rss_anon_kb(p->pid());
    for (int round = 1; round <= 8; ++round)
        ASSERT_TRUE(
            inject_and_wait(*p, busy_round(round), "SELECT 'r" + std::to_string(round) + "'"));
    long later = rss_anon_kb(p->pid());
    EXPECT_LT(later - warm, 1024) << warm << " kB after one round, " << later << " kB after nine";
    p->signal(SIGINT);
    EXPECT_EQ(p->wait_exit(5000), 0);
}

} // namespace
} // namespace dbtrawl::test
