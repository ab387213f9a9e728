// End to end, the slow log and the JSON digest: a session of PHP's mysqli
// (text queries, one refused, prepared statements with strings that need
// escapes) against a real server that keeps its own slow log of every
// statement, captured by tcpdump. dbtrawl-read's --slowlog is read by
// pt-query-digest, whose classes must be those of dbtrawl-read's --digest
// and, for the text protocol, those pt-query-digest finds in tcpdump's text
// of the same capture; its statements are those of the server's own slow
// log. The JSON digest, parsed by python's json, must say what the text
// digest says. Needs root (live capture); skipped otherwise.
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "e2e/checks.h"
#include "e2e/conversations.h"
#include "e2e/harness.h"

namespace dbtrawl::e2e {
namespace {

// The statements the session prepares: the server's slow log shows only
// their executes.
const std::string kPrepared[] = {
    "SELECT name FROM sl WHERE id = ? AND name <> ?;",
    "INSERT INTO sl VALUES (?, ?, ?, ?);",
};

// pt-query-digest's classes, "count<TAB>fingerprint" a line.
constexpr std::string_view kClasses = R"py(import sys, json
for c in json.load(sys.stdin)["classes"]:
    print("%d\t%s" % (c["query_count"], c["fingerprint"]))
)py";

// The text digest as the JSON document's figures say it must read: the
// header, each entry's line and its chart.
constexpr std::string_view kJsonToText = R"py(import sys, json
d = json.load(sys.stdin)
ms = lambda us: "%d.%03d" % (us // 1000, us % 1000)
n = len(d["entries"])
print("Digest: %d statements, %d fingerprints, total %s ms%s" % (d["statements"],
      d["fingerprints"], ms(d["total_us"]), ", top %d" % n if n < d["fingerprints"] else ""))
labels = ["  1us", " 10us", "100us", "  1ms", " 10ms", "100ms", "   1s", "  10s+"]
for rank, e in enumerate(d["entries"], 1):
    print("%d count %d total %s ms mean %s p95 %s max %s rows %d errors %d %s <example %s>" % (
        rank, e["count"], ms(e["total_us"]), ms(e["mean_us"]), ms(e["p95_us"]), ms(e["max_us"]),
        e["rows"], e["errors"], e.get("text") or "(other statements)", e["example"]))
    counts = [b["count"] for b in e["histogram"]]
    for label, c in zip(labels, counts):
        bar = "#" * (max(1, c * 64 // max(counts)) if c else 0)
        print(label + ((" " if label.endswith("+") else "  ") + bar if bar else ""))
)py";

std::map<std::string, long> classes_of(const std::string& lines) {
    std::map<std::string, long> classes;
    for (const std::string& line : lines_of(lines)) {
        const size_t tab = line.find('\t');
        if (tab != std::string::npos) classes[line.substr(tab + 1)] += std::stol(line);
    }
    return classes;
}

// One entry of a slow log, the server's or dbtrawl's.
struct Entry {
    long thread = -1;
    long rows_sent = -1;
    long bytes_sent = -1;
    std::string statement;
};

long field_of(const std::string& text, const std::string& name) {
    const std::regex re(name + R"(:\s+(\d+))");
    std::smatch m;
    return std::regex_search(text, m, re) ? std::stol(m[1]) : -1;
}

// Entries begin at "# User@Host:"; the statement is what is neither a
// comment nor the lines that set the session up.
std::vector<Entry> entries_of(const std::string& log) {
    std::vector<Entry> entries;
    std::string header;
    for (const std::string& line : lines_of(log)) {
        if (line.starts_with("# User@Host:")) {
            entries.emplace_back();
            header.clear();
        }
        if (entries.empty()) continue;
        Entry& e = entries.back();
        if (line.starts_with("#")) {
            header += line + "\n";
            e.thread = std::max(field_of(header, "Thread_id"), field_of(header, "Id"));
            e.rows_sent = field_of(header, "Rows_sent");
            e.bytes_sent = field_of(header, "Bytes_sent");
            if (line.starts_with("# administrator command: ")) e.statement = line;
        } else if (!line.starts_with("SET timestamp=") && !line.starts_with("use ")) {
            e.statement += line;
        }
    }
    return entries;
}

class SlowLogE2eTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server_ = launch_shared_server(false, "--slow-log"); }
    static void TearDownTestSuite() { stop_shared_server(server_); }
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
        ASSERT_TRUE(server_->failure.empty()) << server_->failure;
    }
    static const Server& server() { return *server_; }
    // A command's standard output; it must succeed.
    static std::string run(const std::string& command) {
        const test::RunResult r = test::run_command(command);
        EXPECT_EQ(r.status, 0) << command << ":\n" << r.err;
        return r.out;
    }

    static inline Server* server_ = nullptr;
};

TEST_F(SlowLogE2eTest, PtQueryDigestAndTheServerReadTheSlowLogAsTheServersOwn) {
    const Server& s = server();
    const std::string php = std::string(DBTRAWL_SOURCE_DIR) + "/tests/e2e/slowlog_session.php";
    const Capture c = capture(s, "slow", [&](Problems& failures) {
        run_client(s, "php", {{"php", php, s.host, s.port, s.user, s.db}}, failures);
    });
    ASSERT_TRUE(c.oracle_failures.empty()) << joined(c.oracle_failures);
    const std::string pcap = s.path("kept.pcap");
    write_file(pcap, c.pcap);
    write_file(s.path("classes.py"), std::string(kClasses));
    write_file(s.path("json_to_text.py"), std::string(kJsonToText));
    const std::string read = std::string(DBTRAWL_READ_BIN) + " --port " + s.port + " ";
    const std::string ours = s.path("ours.log");
    run(read + "--slowlog '" + pcap + "' > '" + ours + "' 2>/dev/null");
    const std::string classes =
        " --limit 100000 --output json 2>/dev/null | python3 '" + s.path("classes.py") + "'";

    // pt-query-digest reads the slow log into the digest's classes, with
    // their counts; a login is its "administrator command: Connect".
    const std::map<std::string, long> from_slowlog =
        classes_of(run("pt-query-digest --type slowlog '" + ours + "'" + classes));
    const std::string digest = run(read + "--digest=1000 '" + pcap + "'");
    std::map<std::string, long> from_digest = digest_counts(digest);
    ASSERT_FALSE(from_slowlog.empty());
    std::map<std::string, long> shaped;
    for (const auto& [fp, count] : from_slowlog)
        shaped[fp == "administrator command: Connect" ? "login" : shape(fp)] += count;
    EXPECT_EQ(shaped, from_digest) << digest;

    // pt-query-digest on tcpdump's text of the capture finds the same
    // classes of the text protocol (it names prepared statements its own
    // way, "prepare ..." and "execute ...", so the classes that hold them
    // are left out, and its quit is no statement of ours).
    run("tcpdump -r '" + pcap + "' -x -nn -q -tttt > '" + s.path("slow.txt") + "' 2>/dev/null");
    const std::map<std::string, long> from_tcpdump =
        classes_of(run("pt-query-digest --type tcpdump --watch-server " + s.host + "." + s.port +
                       " '" + s.path("slow.txt") + "'" + classes));
    size_t compared = 0;
    for (const auto& [fp, count] : from_tcpdump) {
        const auto prepared_as = [&](const std::string& word) {
            return from_tcpdump.count(word + fp) > 0;
        };
        if (fp.starts_with("administrator command") || fp.starts_with("prepare ") ||
            fp.starts_with("execute ") || fp.starts_with("deallocate ") ||
            prepared_as("prepare ") || prepared_as("execute "))
            continue;
        ++compared;
        EXPECT_EQ(from_slowlog.count(fp) ? from_slowlog.at(fp) : 0, count) << fp;
    }
    EXPECT_GE(compared, 5u);

    // The server's own slow log, for the session's connection: the same
    // statements in the same order (executes with their values put in
    // alike), rows, and the bytes of the text protocol's replies (it counts
    // none for an execute's).
    std::vector<Entry> mine;
    for (const Entry& e : entries_of(read_file(ours))) {
        const bool prepare = std::find(std::begin(kPrepared), std::end(kPrepared), e.statement) !=
                             std::end(kPrepared);
        if (!prepare && !e.statement.starts_with("# administrator command:")) mine.push_back(e);
    }
    ASSERT_EQ(mine.size(), 10u) << read_file(ours);
    std::vector<Entry> theirs;
    for (const Entry& e : entries_of(read_file(s.path("slow.log"))))
        if (e.thread == mine.front().thread) theirs.push_back(e);
    ASSERT_EQ(theirs.size(), mine.size()) << read_file(s.path("slow.log"));
    for (size_t i = 0; i < mine.size(); ++i) {
        SCOPED_TRACE(theirs[i].statement);
        EXPECT_EQ(mine[i].statement, theirs[i].statement);
        EXPECT_EQ(mine[i].rows_sent, theirs[i].rows_sent);
        if (theirs[i].bytes_sent > 0) {
            EXPECT_EQ(mine[i].bytes_sent, theirs[i].bytes_sent);
        }
    }

    // The JSON digest says what the text digest says, charts included.
    std::string text = digest.substr(digest.find('\n') + 1);
    text = text.substr(0, text.rfind(" MySQL packets captured"));
    text = text.substr(0, text.rfind('\n') + 1);
    EXPECT_EQ(run(read + "--digest=1000 --digest-format json '" + pcap +
                  "' 2>/dev/null | python3 '" + s.path("json_to_text.py") + "'"),
              text);
}

} // namespace
} // namespace dbtrawl::e2e
