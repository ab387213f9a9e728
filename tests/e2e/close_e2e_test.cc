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

#include "e2e/pymysql_client.h"

namespace dbtrawl::e2e {
namespace {

using CloseE2eTest = PymysqlE2eTest;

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
