// End to end, the query log: a known mix of statements (text and prepared,
// with errors) from the own libmariadb client to a real server that keeps
// its performance_schema, captured by tcpdump; dbtrawl-read's --json records
// checked with a real JSON parser (python3) against what the client logged
// and measured, and its --digest counts against the server's own statement
// digests. Needs root (live capture); skipped otherwise.
#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "e2e/checks.h"
#include "e2e/conversations.h"
#include "e2e/harness.h"

namespace dbtrawl::e2e {
namespace {

// Each text statement several times, with other literals, and statements
// the server refuses; the prepared ones have texts of their own, which the
// server's digests leave out (it counts prepared statements elsewhere).
const std::vector<std::string> kMix = {
    "query:CREATE TABLE q (id INT PRIMARY KEY, v VARCHAR(20))",
    "query:INSERT INTO q VALUES (1, 'a'), (2, 'b')",
    "query:INSERT INTO q VALUES (3, 'c')",
    "query:SELECT v FROM q WHERE id = 1",
    "query:select v from q where id=2 /* again */",
    "query:SELECT v FROM q WHERE id = 3",
    "query:UPDATE q SET v = 'z' WHERE id IN (1, 2, 3)",
    "query:SELECT COUNT(*) FROM q WHERE v LIKE 'z%' AND id > 0",
    "query:SELECT * FROM nope",
    "query:SELECT * FROM nope WHERE 1 = 1",
    "query:SELECT * FROM nope",
    "query:INSERT INTO q VALUES (1, 'dup')",
    "prepare:SELECT id, v FROM q ORDER BY id",
    "prepare:SELECT id, v FROM q ORDER BY id",
    "ping",
    "query:DROP TABLE q",
};

// The JSON records of one client as tab-separated lines: command, query,
// outcome ("rows N", "ok AFFECTED INSERT_ID", "error CODE STATE MESSAGE",
// "statement N"), duration in microseconds. Parsing fails loudly on a line
// that is not JSON.
constexpr std::string_view kJsonToLines = R"(import sys, json
port = sys.argv[1]
for line in sys.stdin:
    r = json.loads(line)
    if not r["client"].endswith(":" + port):
        continue
    if "error_code" in r:
        outcome = "error %d %s %s" % (r["error_code"], r["sql_state"], r["error"])
    elif "rows" in r:
        outcome = "rows %d" % r["rows"]
    elif r["command"] == "COM_PREPARE":
        outcome = "statement %d" % r["stmt_id"]
    else:
        outcome = "ok %d %d" % (r["affected_rows"], r["insert_id"])
    print("\t".join([r["command"], r.get("query", ""), outcome, str(r["duration_us"])]))
)";

struct Record {
    std::string command, query, outcome;
    long duration_us = 0;
};

std::vector<Record> records_of(const std::string& lines) {
    std::vector<Record> records;
    for (const std::string& line : lines_of(lines)) {
        const std::vector<std::string> f = split(line, "\t");
        if (f.size() != 4) {
            ADD_FAILURE() << "not a record: " << line;
            continue;
        }
        records.push_back({f[0], f[1], f[2], std::stol(f[3])});
    }
    return records;
}

// The records the client's log says dbtrawl must show, in order, with the
// time the client measured (-1 where it measured none). A command that
// gets no reply (closing a statement, quit) has no record.
std::vector<Record> expected_records(const std::vector<Event>& log) {
    std::vector<Record> want;
    std::map<std::string, std::string> prepared; // statement id -> text
    std::string last_prepare;
    for (const Event& e : log) {
        if (e.name == "connect") want.push_back({"LOGIN", "", "ok 0 0", -1});
        if (e.name == "send") {
            const size_t space = e.rest.find(' ');
            const std::string cmd = e.rest.substr(0, space);
            const std::string arg = space == std::string::npos ? "" : e.rest.substr(space + 1);
            if (cmd == "COM_QUERY") want.push_back({"COM_QUERY", arg, "", -1});
            if (cmd == "COM_PING") want.push_back({"COM_PING", "", "", -1});
            if (cmd == "COM_STMT_PREPARE") {
                want.push_back({"COM_PREPARE", arg, "", -1});
                last_prepare = arg;
            }
            if (cmd == "COM_STMT_EXECUTE") want.push_back({"COM_EXECUTE", prepared[arg], "", -1});
            continue;
        }
        if (want.empty()) continue;
        Record& r = want.back();
        if (e.name == "took") r.duration_us = std::stol(e.rest);
        if (e.name == "end") r.outcome = "rows " + e.rest;
        if (e.name == "ok") r.outcome = e.rest.empty() ? "ok 0 0" : "ok " + e.rest;
        if (e.name == "error") r.outcome = "error " + e.rest;
        if (e.name == "prepared") {
            const std::string id = e.rest.substr(0, e.rest.find(' '));
            prepared[id] = last_prepare;
            r.outcome = "statement " + id;
        }
    }
    return want;
}

// A statement's shape as both the server's digest text and dbtrawl's
// fingerprint write it, told apart only by spelling: case, quotes around
// names, blanks, how a list is written.
std::string shape(std::string s) {
    for (const auto& [from, to] :
         {std::pair<std::string, std::string>{" /* , ... */", ""}, {"(...)", "(?+)"}}) {
        for (size_t at; (at = s.find(from)) != std::string::npos;)
            s.replace(at, from.size(), to);
    }
    std::string out;
    for (char c : s) {
        if (c == '`' || c == ' ') continue;
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// "RANK count C total ... errors E FINGERPRINT <example ...>" lines of the
// digest: the count of each shape.
std::map<std::string, long> digest_counts(const std::string& digest) {
    std::map<std::string, long> counts;
    for (const std::string& line : lines_of(digest)) {
        const size_t count = line.find(" count ");
        const size_t errors = line.find(" errors ");
        const size_t example = line.rfind(" <example ");
        if (count == std::string::npos || errors == std::string::npos ||
            example == std::string::npos)
            continue;
        const size_t text = line.find(' ', errors + 8) + 1;
        counts[shape(line.substr(text, example - text))] += std::stol(line.substr(count + 7));
    }
    return counts;
}

class QueryLogE2eTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (geteuid() != 0) return;
        server_ = new Server(new_server());
        launch_server(*server_, {}, {}, true);
    }
    static void TearDownTestSuite() {
        if (server_ != nullptr) stop_server(*server_);
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
        ASSERT_TRUE(server_->failure.empty()) << server_->failure;
        ASSERT_TRUE(std::filesystem::exists(client_binary())) << client_not_built();
    }
    static const Server& server() { return *server_; }
    std::string root_sql(const std::string& sql) {
        const test::RunResult r =
            test::run_command("mariadb --no-defaults -N -B --socket='" + server().socket +
                              "' -u root -e \"" + sql + "\"");
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }

    static inline Server* server_ = nullptr;
};

TEST_F(QueryLogE2eTest, JsonRecordsAndDigestAgreeWithTheClientAndTheServer) {
    root_sql("TRUNCATE performance_schema.events_statements_summary_by_digest");
    const Server& s = server();
    const Capture c =
        capture(s, "mix", [&](Problems& failures) { run_session(s, "mix", kMix, failures); });
    ASSERT_TRUE(c.oracle_failures.empty()) << joined(c.oracle_failures);
    const std::string server_digests =
        root_sql("SELECT COUNT_STAR, DIGEST_TEXT FROM "
                 "performance_schema.events_statements_summary_by_digest");

    const auto logs = read_port_log(read_file(s.path("mix.log")));
    ASSERT_EQ(logs.size(), 1u);
    const auto& [port, log] = *logs.begin();

    // The capture that was kept (one in which tcpdump dropped frames is made again).
    const std::string pcap = s.path("kept.pcap");
    write_file(pcap, c.pcap);
    write_file(s.path("to_lines.py"), std::string(kJsonToLines));
    const test::RunResult json = test::run_command(
        std::string(DBTRAWL_READ_BIN) + " --port " + s.port + " --json '" + pcap +
        "' 2>/dev/null | python3 '" + s.path("to_lines.py") + "' " + std::to_string(port));
    ASSERT_EQ(json.status, 0) << json.err;
    const std::vector<Record> got = records_of(json.out);
    const std::vector<Record> want = expected_records(log);
    ASSERT_EQ(got.size(), want.size()) << json.out;
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(want[i].command + " " + want[i].query);
        EXPECT_EQ(got[i].command, want[i].command);
        EXPECT_EQ(got[i].query, want[i].query);
        EXPECT_EQ(got[i].outcome, want[i].outcome);
        // dbtrawl times the reply from the command's last segment to the
        // reply's last packet, inside what the client measured around both.
        EXPECT_GE(got[i].duration_us, 0);
        if (want[i].duration_us >= 0) {
            EXPECT_LE(got[i].duration_us, want[i].duration_us);
        }
    }

    const test::RunResult digest = test::run_command(std::string(DBTRAWL_READ_BIN) + " --port " +
                                                     s.port + " --digest=100 '" + pcap + "'");
    ASSERT_EQ(digest.status, 0) << digest.err;
    const std::map<std::string, long> ours = digest_counts(digest.out);
    std::map<std::string, long> theirs;
    for (const std::string& line : lines_of(server_digests)) {
        const size_t tab = line.find('\t');
        // The server's digest of a CREATE TABLE spells the column types its
        // own way (INT as INTEGER, VARCHAR as VARCHARACTER).
        if (tab == std::string::npos || line.find("performance_schema") != std::string::npos ||
            line.find("\tCREATE ") != std::string::npos)
            continue;
        theirs[shape(line.substr(tab + 1))] += std::stol(line.substr(0, tab));
    }
    ASSERT_FALSE(theirs.empty()) << server_digests;
    for (const auto& [text, count] : theirs) {
        const auto it = ours.find(text);
        EXPECT_TRUE(it != ours.end() && it->second == count)
            << "the server counted " << count << " of " << text << ", dbtrawl "
            << (it == ours.end() ? 0 : it->second) << "\n"
            << digest.out;
    }
}

} // namespace
} // namespace dbtrawl::e2e
