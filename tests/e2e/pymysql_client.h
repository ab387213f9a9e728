// The pymysql clients of the end-to-end tests (tests/e2e/pymysql_e2e.py):
// Debian's python and pymysql against a real server on the loopback
// interface, captured by dbtrawl and tcpdump; the script's log of what the
// client did, and the server's general log, are the oracles.
#pragma once

#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/checks.h"
#include "e2e/conversations.h"
#include "e2e/harness.h"

namespace dbtrawl::e2e {

inline const std::string kScript = std::string(DBTRAWL_SOURCE_DIR) + "/tests/e2e/pymysql_e2e.py";
// Debian's python, with Debian's pymysql (another python on the PATH may
// not have it).
inline const std::string kPython = "/usr/bin/python3";

// One line of the script's log: "SECONDS PORT EVENT [REST]".
struct Step {
    double at = 0;
    uint16_t port = 0;
    std::string event;
    std::string rest;
};

inline std::vector<Step> steps_of(const std::string& text) {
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

inline const Step* find_step(const std::vector<Step>& steps, const std::string& event,
                             const std::string& rest = "") {
    for (const Step& s : steps)
        if (s.event == event && (rest.empty() || s.rest == rest)) return &s;
    return nullptr;
}

// The query-log lines of one client port, from the user on (after the time
// and the client).
inline std::vector<std::string> queries_of(const std::string& log, uint16_t port) {
    std::vector<std::string> lines;
    const std::string who = " 127.0.0.1." + std::to_string(port) + " ";
    for (const std::string& line : lines_of(log))
        if (const size_t at = line.find(who); at != std::string::npos)
            lines.push_back(line.substr(at + who.size()));
    return lines;
}

class PymysqlE2eTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server_ = launch_shared_server(false); }
    static void TearDownTestSuite() { stop_shared_server(server_); }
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
    // dbtrawl-read's query log of the capture's file, with the options and
    // trailing expression given.
    static std::string queries(const Capture& c, const std::string& name,
                               const std::string& options = "--queries",
                               const std::string& expression = "") {
        const std::string pcap = server().path(name + "-kept.pcap");
        write_file(pcap, c.pcap);
        const test::RunResult r =
            test::run_command(std::string(DBTRAWL_READ_BIN) + " --port " + server().port + " " +
                              options + " '" + pcap + "' " + expression);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }

    static inline Server* server_ = nullptr;
};

} // namespace dbtrawl::e2e
