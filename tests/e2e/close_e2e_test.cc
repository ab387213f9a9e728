// End to end, how connections end: Debian's pymysql against a real server
// on the loopback interface, captured by dbtrawl and tcpdump; the server's
// own general log and the client's timeline are the oracles.
//   a client that gives up on SELECT SLEEP(2) and closes its socket (FIN)
//     while it runs: the server's reply, a second later, is still the
//     command's;
//   a connection KILLed by another: the server closes it, and the query the
//     client sends afterwards is still the logged-in user's, unanswered;
//   LOAD DATA LOCAL INFILE: pymysql sends the empty packet that ends the
//     file's data in a segment of its own.
// Needs root (live capture); skipped otherwise.
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/checks.h"
#include "e2e/conversations.h"
#include "e2e/harness.h"

namespace dbtrawl::e2e {
namespace {

const std::string kScript = std::string(DBTRAWL_SOURCE_DIR) + "/tests/e2e/pymysql_e2e.py";
// Debian's python, with Debian's pymysql (another python on the PATH may
// not have it).
const std::string kPython = "/usr/bin/python3";

// One line of the script's log: "SECONDS PORT EVENT [REST]".
struct Step {
    double at = 0;
    uint16_t port = 0;
    std::string event;
    std::string rest;
};

std::vector<Step> steps_of(const std::string& text) {
    std::vector<Step> steps;
    for (const std::string& line : lines_of(text)) {
        const std::vector<std::string> f = split(line, " ");
        if (f.size() < 3) continue;
        Step s{std::stod(f[0]), static_cast<uint16_t>(std::stoi(f[1])), f[2], ""};
        const size_t rest = line.find(' ', f[0].size() + f[1].size() + 2);
        if (rest != std::string::npos) s.rest = line.substr(rest + 1);
        steps.push_back(s);
    }
    return steps;
}

const Step* find_step(const std::vector<Step>& steps, const std::string& event,
                      const std::string& rest = "") {
    for (const Step& s : steps)
        if (s.event == event && (rest.empty() || s.rest == rest)) return &s;
    return nullptr;
}

// The query-log lines of one client port, from the user on (after the time
// and the client).
std::vector<std::string> queries_of(const std::string& log, uint16_t port) {
    std::vector<std::string> lines;
    const std::string who = " 127.0.0.1." + std::to_string(port) + " ";
    for (const std::string& line : lines_of(log))
        if (const size_t at = line.find(who); at != std::string::npos)
            lines.push_back(line.substr(at + who.size()));
    return lines;
}

class CloseE2eTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (geteuid() != 0) return;
        server_ = new Server(new_server());
        launch_server(*server_);
    }
    static void TearDownTestSuite() {
        if (server_ != nullptr) stop_server(*server_);
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
        if (test::run_command(kPython + " -c 'import pymysql'").status != 0)
            GTEST_SKIP() << "python3-pymysql is not installed (scripts/install-deps.sh installs "
                            "it): skipped";
        ASSERT_TRUE(server_->failure.empty()) << server_->failure;
    }
    static const Server& server() { return *server_; }
    static std::string root_sql(const std::string& sql) {
        const test::RunResult r = e2e::root_sql(server(), sql);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
    // The script in one mode under dbtrawl and tcpdump, the server's general
    // log on; its own log in NAME.log.
    static Capture run_script(const std::string& name, const std::string& mode,
                              const std::string& arg) {
        root_sql("SET GLOBAL log_output = 'TABLE'; SET GLOBAL general_log = 1; TRUNCATE "
                 "mysql.general_log");
        const Server& s = server();
        Capture c = capture(s, name, [&](Problems& failures) {
            run_client(s, name,
                       {{kPython, kScript, s.host, s.port, s.user, s.db, s.path(name + ".log"),
                         mode, arg}},
                       failures);
        });
        root_sql("SET GLOBAL general_log = 0");
        return c;
    }
    // The server's general log: "THREAD COMMAND ARGUMENT" lines.
    static std::vector<std::string> general_log() {
        return lines_of(root_sql("SELECT thread_id, command_type, argument FROM mysql.general_log "
                                 "ORDER BY event_time"));
    }
    // dbtrawl-read's query log of the capture's file.
    static std::string queries(const Capture& c, const std::string& name) {
        const std::string pcap = server().path(name + "-kept.pcap");
        write_file(pcap, c.pcap);
        const test::RunResult r = test::run_command(std::string(DBTRAWL_READ_BIN) + " --port " +
                                                    server().port + " --queries '" + pcap + "'");
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }

    static inline Server* server_ = nullptr;
};

TEST_F(CloseE2eTest, ReplyAfterTheClientClosedIsItsCommands) {
    const Capture c = run_script("sleep", "sleep", "2");
    ASSERT_EQ(joined(c.oracle_failures), "");
    const std::vector<Step> steps = steps_of(read_file(server().path("sleep.log")));
    const Step* sent = find_step(steps, "send", "SELECT SLEEP(2)");
    const Step* closed = find_step(steps, "closed");
    ASSERT_NE(sent, nullptr) << read_file(server().path("sleep.log"));
    ASSERT_NE(closed, nullptr) << "the client did not give up";
    // The server ran the statement to its end (its general log), and
    // tcpdump saw the client's FIN before the server's reply.
    const std::string id = find_step(steps, "connect")->rest;
    const std::vector<std::string> general = general_log();
    EXPECT_TRUE(std::find(general.begin(), general.end(), id + "\tQuery\tSELECT SLEEP(2)") !=
                general.end())
        << joined(general);
    bool fin_seen = false, reply_after_fin = false;
    for (const Frame& f : read_pcap(c.pcap)) {
        if (f.sport == sent->port && (f.flags & kFin)) fin_seen = true;
        if (f.dport == sent->port && fin_seen && !f.payload.empty()) reply_after_fin = true;
    }
    ASSERT_TRUE(reply_after_fin) << "no reply came after the client's FIN";

    // The packets of the reply decode in the connection's state.
    const Output live = parse_output(c.live);
    const std::vector<std::string> lines = lines_of_port(live, sent->port);
    EXPECT_EQ(joined(undecoded_lines(lines)), "");
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.ends_with("|| 0 ||");
    })) << joined(lines);
    // The query log has it answered, taking as long as the server slept:
    // past the time the client gave up.
    const std::vector<std::string> log = queries_of(queries(c, "sleep"), sent->port);
    // Its thread id is the one the client's SELECT CONNECTION_ID() fetched.
    const std::regex answered(
        "thd " + id +
        R"( app@shop COM_QUERY: SELECT SLEEP\(2\) <rows 1, [0-9]+ bytes, took ([0-9.]+) ms>)");
    std::smatch m;
    ASSERT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& l) {
        return std::regex_match(l, m, answered);
    })) << joined(log);
    const double took_ms = std::stod(m[1]);
    EXPECT_GE(took_ms, 1990.0);
    EXPECT_GT(took_ms, (closed->at - sent->at) * 1000);
}

TEST_F(CloseE2eTest, QueryOnAKilledConnectionKeepsItsUser) {
    const Capture c = run_script("kill", "kill", "");
    ASSERT_EQ(joined(c.oracle_failures), "");
    const std::vector<Step> steps = steps_of(read_file(server().path("kill.log")));
    const Step* victim = find_step(steps, "connect");
    const Step* failed = find_step(steps, "error");
    ASSERT_NE(victim, nullptr);
    ASSERT_NE(failed, nullptr) << "SELECT 1 on the killed connection did not fail\n"
                               << read_file(server().path("kill.log"));
    ASSERT_EQ(failed->port, victim->port);
    // The server never ran it: its general log ends the victim's thread
    // without it.
    for (const std::string& line : general_log())
        EXPECT_NE(line, victim->rest + "\tQuery\tSELECT 1");
    const std::vector<std::string> log = queries_of(queries(c, "kill"), victim->port);
    EXPECT_TRUE(std::find(log.begin(), log.end(),
                          "thd " + victim->rest + " app@shop COM_QUERY: SELECT 1 <unanswered>") !=
                log.end())
        << joined(log);
    for (const std::string& line : log)
        EXPECT_FALSE(line.starts_with("thd ?") || line.find(" ?@") != std::string::npos) << line;
}

TEST_F(CloseE2eTest, LoadDataLocalEndsWithAnEmptyPacketOfItsOwn) {
    constexpr int kRows = 50;
    const Capture c = run_script("infile", "infile", std::to_string(kRows));
    ASSERT_EQ(joined(c.oracle_failures), "");
    const std::vector<Step> steps = steps_of(read_file(server().path("infile.log")));
    const Step* loaded = nullptr;
    for (const Step& s : steps)
        if (s.event == "ok") loaded = &s;
    ASSERT_NE(loaded, nullptr);
    ASSERT_EQ(loaded->rest, std::to_string(kRows));
    // tcpdump saw the empty packet alone in its segment.
    bool alone = false;
    for (const Frame& f : read_pcap(c.pcap))
        alone |= f.sport == loaded->port && f.payload.size() == 4 &&
                 f.payload.compare(0, 3, std::string(3, '\0')) == 0;
    ASSERT_TRUE(alone) << "pymysql did not send the empty packet in a segment of its own";

    const Output live = parse_output(c.live);
    const std::vector<std::string> lines = lines_of_port(live, loaded->port);
    EXPECT_EQ(joined(undecoded_lines(lines)), "");
    const auto has = [&](const std::string& text) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(has("Zero-length MySQL packet")) << joined(lines);
    EXPECT_FALSE(has("MySQL packet is too small"));
    EXPECT_TRUE(has("OK <fields 0 affected rows " + std::to_string(kRows) + " "));
    const std::vector<std::string> log = queries_of(queries(c, "infile"), loaded->port);
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& l) {
        return l.find("LOAD DATA LOCAL INFILE") != std::string::npos &&
               l.find("<affected rows " + std::to_string(kRows)) != std::string::npos;
    })) << joined(log);
}

} // namespace
} // namespace dbtrawl::e2e
