// End to end, the query log: a known mix of statements (text and prepared,
// with errors) from the own libmariadb client to a real server that keeps
// its performance_schema, captured by tcpdump; dbtrawl-read's --json records
// checked with a real JSON parser (python3) against what the client logged
// and measured, and its --digest counts against the server's own statement
// digests. Needs root (live capture); skipped otherwise.
#include <algorithm>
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
// outcome ("rows N", "ok AFFECTED INSERT_ID", "login ok", "error CODE STATE
// MESSAGE", "statement N"), duration in microseconds. Parsing fails loudly on a line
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
    elif r.get("ok"):
        outcome = "login ok"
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
        if (e.name == "connect") want.push_back({"LOGIN", "", "login ok", -1});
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

class QueryLogE2eTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server_ = launch_shared_server(true); }
    static void TearDownTestSuite() { stop_shared_server(server_); }
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
        ASSERT_TRUE(server_->failure.empty()) << server_->failure;
        ASSERT_TRUE(std::filesystem::exists(client_binary())) << client_not_built();
    }
    static const Server& server() { return *server_; }
    std::string root_sql(const std::string& sql) {
        const test::RunResult r = e2e::root_sql(server(), sql);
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

// Every --json record as a tab-separated line: client port, command,
// query, params (as JSON), rows, affected_rows, error_code, error,
// bytes_in, bytes_out, unanswered; "-" for a field the record lacks.
constexpr std::string_view kJsonToFields = R"(import sys, json
keys = ["rows", "affected_rows", "error_code", "error", "bytes_in", "bytes_out", "unanswered"]
for line in sys.stdin:
    r = json.loads(line)
    fields = [r["client"].rsplit(":", 1)[1], r["command"], r.get("query", ""),
              json.dumps(r["params"]) if "params" in r else "-"]
    fields += [str(r[k]) if k in r else "-" for k in keys]
    print("\t".join(fields))
)";

struct JsonRecord {
    std::string port, command, query, params, rows, affected, error_code, error, bytes_in,
        bytes_out, unanswered;
};

class ClientLogE2eTest : public QueryLogE2eTest {
  protected:
    // dbtrawl-read --json of the capture, record by record.
    std::vector<JsonRecord> json_records(const Capture& c, const std::string& name) {
        const std::string pcap = server().path(name + "-kept.pcap");
        write_file(pcap, c.pcap);
        write_file(server().path("to_fields.py"), std::string(kJsonToFields));
        const test::RunResult r = test::run_command(
            std::string(DBTRAWL_READ_BIN) + " --port " + server().port + " --json '" + pcap +
            "' 2>/dev/null | python3 '" + server().path("to_fields.py") + "'");
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<JsonRecord> records;
        for (const std::string& line : lines_of(r.out)) {
            const std::vector<std::string> f = split(line, "\t");
            if (f.size() != 11) {
                ADD_FAILURE() << "not a record: " << line;
                continue;
            }
            records.push_back({f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[10]});
        }
        return records;
    }
    static bool has(const std::string& program) {
        return test::run_command("command -v " + program).status == 0;
    }
};

constexpr std::string_view kConnectorJ = "/usr/share/java/mariadb-java-client.jar";

// Connector/J sends the executes of a batch in bursts while the replies come
// back: every execute is logged with its parameters and its own OK, as the
// connector counted it and the server's general log holds it.
TEST_F(ClientLogE2eTest, ConnectorJBatchesEachExecuteGetsItsOwnReply) {
    if (!has("java") || !std::filesystem::exists(kConnectorJ))
        GTEST_SKIP()
            << "java or Debian's libmariadb-java is not installed (scripts/install-deps.sh)";
    constexpr int kBatches = 5;
    root_sql("SET GLOBAL log_output = 'TABLE'; TRUNCATE mysql.general_log; SET GLOBAL "
             "general_log = 1");
    const Server& s = server();
    const Capture c = capture(s, "jdbc", [&](Problems& failures) {
        run_client(s, "jdbc",
                   {{"java", "-cp", std::string(kConnectorJ),
                     std::string(DBTRAWL_SOURCE_DIR) + "/tests/e2e/jdbc_batch.java", s.host, s.port,
                     s.user, s.db, std::to_string(kBatches)}},
                   failures);
    });
    root_sql("SET GLOBAL general_log = 0");
    ASSERT_TRUE(c.oracle_failures.empty()) << joined(c.oracle_failures);
    const std::string counted = read_file(s.path("jdbc.out"));
    const std::string ones = " 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1\n";
    for (int b = 1; b <= kBatches; ++b)
        EXPECT_NE(counted.find("batch " + std::to_string(b) + ":" + ones), std::string::npos)
            << counted;
    std::vector<std::string> theirs = lines_of(
        root_sql("SELECT argument FROM mysql.general_log WHERE command_type = 'Execute' AND "
                 "argument LIKE 'INSERT INTO jdbc_batch %'"));
    ASSERT_EQ(theirs.size(), size_t{kBatches * 20});

    std::vector<std::string> ours;
    for (const JsonRecord& r : json_records(c, "jdbc")) {
        if (r.command != "COM_EXECUTE") continue;
        EXPECT_EQ(r.affected, "1") << r.params;
        EXPECT_EQ(r.unanswered, "-") << r.params;
        // [7, "v7"] is the statement the server ran with (7, 'v7').
        std::string values = r.params.substr(1, r.params.size() - 2);
        for (size_t at; (at = values.find('"')) != std::string::npos;)
            values[at] = '\'';
        ours.push_back("INSERT INTO jdbc_batch VALUES (" + values + ")");
    }
    std::sort(theirs.begin(), theirs.end());
    std::sort(ours.begin(), ours.end());
    EXPECT_EQ(ours, theirs);
    const Problems undecoded = undecoded_lines(lines_of(c.read));
    EXPECT_TRUE(undecoded.empty()) << joined(undecoded);
}

// PHP's mysqli runs a multi-statement query whose second statement fails:
// the record counts the first one's row and carries the error, as the
// client got them.
TEST_F(ClientLogE2eTest, PhpMultiStatementWithAnErrorInTheMiddle) {
    if (test::run_command("php -r 'exit(class_exists(\"mysqli\") ? 0 : 1);'").status != 0)
        GTEST_SKIP() << "php-cli or php-mysql is not installed (scripts/install-deps.sh)";
    const std::string query = "SELECT 1 AS ok1; SELECT nope FROM ints; SELECT 3";
    const Server& s = server();
    const Capture c = capture(s, "php", [&](Problems& failures) {
        run_client(s, "php",
                   {{"php", std::string(DBTRAWL_SOURCE_DIR) + "/tests/e2e/php_multi.php", s.host,
                     s.port, s.user, s.db, query}},
                   failures);
    });
    ASSERT_TRUE(c.oracle_failures.empty()) << joined(c.oracle_failures);
    const std::vector<std::string> got = lines_of(read_file(s.path("php.out")));
    ASSERT_EQ(got.size(), 2u) << read_file(s.path("php.out"));
    ASSERT_EQ(got[0], "rows 1");
    ASSERT_TRUE(got[1].starts_with("error 1054 ")) << got[1];
    size_t found = 0;
    for (const JsonRecord& r : json_records(c, "php")) {
        if (r.query != query) continue;
        ++found;
        EXPECT_EQ(r.rows, "1");
        EXPECT_EQ(r.error_code, "1054");
        EXPECT_EQ("error " + r.error_code + " " + r.error, got[1]);
    }
    EXPECT_EQ(found, 1u);
}

// A connection that switches to TLS is one record in --json, with the bytes
// of its encrypted session each way as tcpdump's file holds them, and no
// statement of the digest.
TEST_F(ClientLogE2eTest, TlsConnectionIsOneRecordOfItsSession) {
    const Server& s = server();
    const std::string ca = env_values(s.path("env"), {"DBTRAWL_SSL_CA"})[0];
    if (ca.empty()) GTEST_SKIP() << "the test server offers no TLS (openssl is missing)";
    const Capture c = capture(s, "tls", [&](Problems& failures) {
        run_client(s, "tls",
                   {{"mariadb", "--no-defaults", "--ssl", "--ssl-ca=" + ca, "-h", s.host, "-P",
                     s.port, "-u", s.user, "-p" + std::string(std::getenv("DBTRAWL_TEST_PASSWORD")),
                     s.db, "-N", "-e", "SELECT @@version_comment, 1"}},
                   failures);
    });
    ASSERT_TRUE(c.oracle_failures.empty()) << joined(c.oracle_failures);
    Problems missed;
    const std::vector<Stream> streams =
        streams_of(read_pcap(c.pcap), static_cast<uint16_t>(std::stoi(s.port)), missed);
    ASSERT_TRUE(missed.empty()) << joined(missed);
    std::map<std::string, std::pair<size_t, size_t>> tls_bytes; // port -> client, server
    for (const Stream& st : streams) {
        // The client's SSL request and the server's greeting come before TLS.
        const std::string& b = st.bytes;
        if (b.size() < 4) continue;
        const size_t plain = st.from_client ? 36
                                            : 4 + (size_t{static_cast<uint8_t>(b[0])} |
                                                   size_t{static_cast<uint8_t>(b[1])} << 8);
        auto& [client, server_side] = tls_bytes[std::to_string(st.client_port)];
        (st.from_client ? client : server_side) = b.size() - std::min(plain, b.size());
    }
    size_t tls = 0;
    for (const JsonRecord& r : json_records(c, "tls")) {
        EXPECT_NE(r.command, "COM_STMT_BULK_EXECUTE");
        if (r.command != "TLS") continue;
        ++tls;
        EXPECT_EQ(r.unanswered, "-");
        EXPECT_EQ(r.bytes_in, std::to_string(tls_bytes[r.port].first));
        EXPECT_EQ(r.bytes_out, std::to_string(tls_bytes[r.port].second));
        EXPECT_GT(tls_bytes[r.port].first, 0u);
    }
    EXPECT_EQ(tls, 1u);
    const test::RunResult digest =
        test::run_command(std::string(DBTRAWL_READ_BIN) + " --port " + s.port + " --digest '" +
                          s.path("tls-kept.pcap") + "'");
    EXPECT_TRUE(digest.out.find("Digest: 0 statements") != std::string::npos) << digest.out;
}

} // namespace
} // namespace dbtrawl::e2e
