// End to end, what the query log's records say and the filters that choose
// them: Debian's pymysql runs a known mix of statements as two users in two
// databases and as one in no database, some of them refused by the server,
// then a login with a wrong password. The oracles: the client's own log
// (CONNECTION_ID(), who it logged in as, what failed with which code), the
// server's general log (every command it received, by thread), and tshark
// (the bytes each way). Needs root (live capture); skipped otherwise.
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "e2e/pymysql_client.h"

namespace dbtrawl::e2e {
namespace {

const std::string kOtherUser = "bob";
const std::string kOtherDb = "stock";

// One connection of the mix, as the client logged it, with the statements
// the server's general log has for its thread.
struct Session {
    uint16_t port = 0;
    std::string thread;
    std::string user;
    std::string db;
    std::vector<std::string> queries;
};

// A statement that failed, and the failed login ("LOGIN"), with its code.
struct Failure {
    uint16_t port = 0;
    std::string what;
    std::string code;
};

class RecordE2eTest : public PymysqlE2eTest {
  protected:
    void SetUp() override {
        PymysqlE2eTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        const char* password = std::getenv("DBTRAWL_TEST_PASSWORD");
        const std::string who = "'" + kOtherUser + "'@'" + server().host + "'";
        root_sql("CREATE DATABASE IF NOT EXISTS " + kOtherDb + "; CREATE USER IF NOT EXISTS " +
                 who + " IDENTIFIED BY '" + (password != nullptr ? password : "") +
                 "'; GRANT ALL ON " + kOtherDb + ".* TO " + who);
        capture_ = run_script("mix", "mix", kOtherUser + " " + kOtherDb);
        ASSERT_EQ(joined(capture_.oracle_failures), "");
        read_client_log();
        read_general_log();
    }

    void read_client_log() {
        const std::vector<Step> steps = steps_of(read_file(server().path("mix.log")));
        std::string last_sent;
        for (const Step& s : steps) {
            if (s.event == "connect") sessions_.push_back({s.port, s.rest, "", "", {}});
            if (s.event == "as" && !sessions_.empty()) {
                const size_t space = s.rest.find(' ');
                sessions_.back().user = s.rest.substr(0, space);
                sessions_.back().db = s.rest.substr(space + 1);
            }
            if (s.event == "send") last_sent = s.rest;
            if (s.event == "error") failures_.push_back({s.port, last_sent, s.rest});
            if (s.event == "refused") {
                refused_port_ = s.port;
                failures_.push_back({s.port, "LOGIN", s.rest});
            }
        }
        ASSERT_EQ(sessions_.size(), 3u) << read_file(server().path("mix.log"));
        ASSERT_NE(refused_port_, 0);
    }

    // "THREAD\tQuery\tTEXT" rows, in order, to the session of the thread.
    void read_general_log() {
        for (const std::string& line : general_log()) {
            const std::vector<std::string> f = split(line, "\t");
            if (f.size() < 3 || f[1] != "Query") continue;
            for (Session& s : sessions_)
                if (s.thread == f[0]) s.queries.push_back(f[2]);
        }
        for (const Session& s : sessions_)
            ASSERT_FALSE(s.queries.empty()) << "no statement of thread " << s.thread;
    }

    // The capture narrowed to the mix's connections by the trailing
    // expression (the harness's own connections left out).
    std::string expression() const {
        std::string e = "'port " + std::to_string(refused_port_);
        for (const Session& s : sessions_)
            e += " or port " + std::to_string(s.port);
        return e + "'";
    }

    std::string read_log(const std::string& options) {
        return queries(capture_, "mix", options, expression());
    }

    // The texts of the COM_QUERY lines of a query log.
    static std::vector<std::string> texts(const std::string& log) {
        std::vector<std::string> got;
        for (const std::string& line : lines_of(log)) {
            const size_t at = line.find(" COM_QUERY: ");
            if (at != std::string::npos)
                got.push_back(line.substr(at + 12, line.rfind(" <") - at - 12));
        }
        return got;
    }

    // The statements the server received from the sessions the test names.
    template <class Pred>
    std::vector<std::string> received(Pred wanted) const {
        std::vector<std::string> want;
        for (const Session& s : sessions_)
            if (wanted(s)) want.insert(want.end(), s.queries.begin(), s.queries.end());
        return want;
    }

    Capture capture_;
    std::vector<Session> sessions_;
    std::vector<Failure> failures_;
    uint16_t refused_port_ = 0;
};

// Every line of a connection names the thread its CONNECTION_ID() fetched
// and the user and database it logged in as (none as "app@").
TEST_F(RecordE2eTest, ThreadIdsAndWhoAreThoseTheClientHad) {
    const std::string log = read_log("--queries");
    for (const Session& s : sessions_) {
        SCOPED_TRACE(s.user + "@" + s.db);
        const std::vector<std::string> lines = queries_of(log, s.port);
        ASSERT_FALSE(lines.empty()) << log;
        for (const std::string& line : lines)
            EXPECT_TRUE(line.starts_with("thd " + s.thread + " " + s.user + "@" + s.db + " "))
                << line;
    }
    const std::vector<std::string> refused = queries_of(log, refused_port_);
    ASSERT_EQ(refused.size(), 1u) << log;
    EXPECT_TRUE(refused[0].starts_with("thd ")) << refused[0];
    EXPECT_NE(refused[0].find(" " + kOtherUser + "@" + kOtherDb + " LOGIN <error 1045 (28000) "),
              std::string::npos)
        << refused[0];
}

// Each filter against what the server received and the client saw fail.
TEST_F(RecordE2eTest, FiltersKeepWhatTheyName) {
    const std::string app = sessions_[0].user;
    const std::string shop = sessions_[0].db;
    struct Case {
        std::string options;
        std::vector<std::string> want;
    };
    const auto starts_with_select = [](std::vector<std::string> v) {
        std::erase_if(v, [](const std::string& q) { return !q.starts_with("SELECT"); });
        return v;
    };
    const Case cases[] = {
        {"--user " + kOtherUser, received([&](const Session& s) { return s.user == kOtherUser; })},
        {"--user " + app + " --command query",
         received([&](const Session& s) { return s.user == app; })},
        {"--db " + shop, received([&](const Session& s) { return s.db == shop; })},
        {"--db '' --command COM_QUERY", received([](const Session& s) { return s.db.empty(); })},
        {"--db " + shop + " --db " + kOtherDb,
         received([](const Session& s) { return !s.db.empty(); })},
        {"--user " + app + " --user " + kOtherUser + " --match '^SELECT'",
         starts_with_select(received([](const Session&) { return true; }))},
        {"--user " + kOtherUser + " --db " + shop, {}},
        {"--command COM_PING", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        EXPECT_EQ(texts(read_log("--queries " + c.options)), c.want);
    }

    // --errors: the statements and the login that failed, with the codes
    // the client got, in text and in JSON.
    std::vector<std::string> failed;
    for (const Failure& f : failures_)
        failed.push_back(f.what + " " + f.code);
    ASSERT_EQ(failed.size(), 3u);
    std::vector<std::string> logged;
    for (const std::string& line : lines_of(read_log("--queries --errors"))) {
        const size_t error = line.find(" <error ");
        if (error == std::string::npos) continue;
        const size_t query = line.find(" COM_QUERY: ");
        const std::string what =
            query != std::string::npos ? line.substr(query + 12, error - query - 12) : "LOGIN";
        logged.push_back(what + " " +
                         line.substr(error + 8, line.find(' ', error + 8) - error - 8));
    }
    EXPECT_EQ(logged, failed);
    const std::vector<std::string> json = lines_of(read_log("--json --errors --command LOGIN"));
    ASSERT_EQ(json.size(), 1u);
    EXPECT_NE(json[0].find(R"("user":")" + kOtherUser + R"(","db":")" + kOtherDb +
                           R"(","command":"LOGIN","error_code":1045,)"),
              std::string::npos)
        << json[0];

    // The digest profiles the same commands: the other user's two logins
    // (one refused) and statements.
    const std::string digest = read_log("--digest --user " + kOtherUser);
    EXPECT_NE(
        digest.find("Digest: " + std::to_string(2 + sessions_[1].queries.size()) + " statements"),
        std::string::npos)
        << digest;
}

// The summary after the statistics line: the connections, the commands as
// the server received them, the failures as the client got them, the bytes
// each way as tshark counts them.
TEST_F(RecordE2eTest, SummaryAgreesWithTheClientTheServerAndTshark) {
    std::string ports;
    for (const Session& s : sessions_)
        ports += " || tcp.port == " + std::to_string(s.port);
    const std::string pcap = server().path("mix-kept.pcap");
    write_file(pcap, capture_.pcap);
    const test::RunResult shark = test::run_command(
        "tshark -n -r '" + pcap +
        "' -Y 'tcp.len > 0 && !tcp.analysis.retransmission && (tcp.port == " +
        std::to_string(refused_port_) + ports + ")' -T fields -e tcp.dstport -e tcp.len");
    ASSERT_EQ(shark.status, 0) << "tshark failed (scripts/install-deps.sh installs it): "
                               << shark.err;
    uint64_t client = 0;
    uint64_t server_bytes = 0;
    for (const std::string& line : lines_of(shark.out)) {
        const std::vector<std::string> f = split(line, "\t");
        if (f.size() != 2) continue;
        (f[0] == server().port ? client : server_bytes) += std::stoull(f[1]);
    }
    size_t statements = 0;
    for (const Session& s : sessions_)
        statements += s.queries.size();
    // Three logins and a refused one, each session's statements and its quit.
    const size_t commands = 4 + statements + sessions_.size();

    const std::string log = read_log("--queries --user nobody");
    const std::vector<std::string> lines = lines_of(log);
    ASSERT_GE(lines.size(), 4u) << log;
    const std::string errors = "summary: errors 1045 x1, 1142 x1, 1146 x1";
    EXPECT_EQ(lines[lines.size() - 3], "summary: 4 connections, " + std::to_string(commands) +
                                           " commands, 3 errors, 1 failed login, client " +
                                           std::to_string(client) + " bytes, server " +
                                           std::to_string(server_bytes) + " bytes");
    EXPECT_EQ(lines[lines.size() - 2], "summary: commands COM_QUERY x" +
                                           std::to_string(statements) + ", LOGIN x4, COM_QUIT x3");
    EXPECT_EQ(lines.back(), errors);
    for (const Failure& f : failures_)
        EXPECT_NE(errors.find(f.code + " x1"), std::string::npos) << f.code;
}

} // namespace
} // namespace dbtrawl::e2e
