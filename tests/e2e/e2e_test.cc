// End to end: dbtrawl watching real clients talk to a real MariaDB server on
// the loopback interface, checked against what the clients themselves sent
// and fetched, against the packets tcpdump saw, and against dbtrawl-read of
// tcpdump's file.
//
// Each test suite process starts its own throwaway server (the fixture), and
// runs a capture the first time a test needs it:
//   conversations  dbtrawl-e2e-client (the selects as text and as prepared
//                  statements, an UPDATE of 500 rows, a failing statement,
//                  COM_PING, COM_STATISTICS, COM_INIT_DB, COM_QUIT), then the
//                  mariadb command-line client with the same selects, then
//                  Connector/Node with them (CLIENT_DEPRECATE_EOF, pipelined
//                  prepare and execute);
//   crowd          120 connections of dbtrawl-e2e-client: 100 at once that
//                  all end without a quit command (FIN or RST), then 20 at
//                  once, which dbtrawl can follow only in the slots those
//                  freed;
//   big crowd      the same with 340 connections, 330 at once, dbtrawl
//                  following up to 1000 (--max-connections).
// Needs root (live capture); skipped otherwise.
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "e2e/checks.h"
#include "e2e/conversations.h"
#include "e2e/harness.h"

namespace dbtrawl::e2e {
namespace {

constexpr unsigned kCrowd = 120;
constexpr unsigned kBigCrowd = 340;
constexpr unsigned kBigCrowdAtOnce = 330;

// Where the binary protocol shows a value otherwise than the text protocol:
// the text of a value in the plain select's rows and dbtrawl's text for the
// same value in the prepared select's rows. A fixed decoder makes its entry
// fail: remove it then.
struct KnownDifference {
    std::string_view text;
    std::string_view binary;
    std::string_view reason;
};
constexpr KnownDifference kKnownDifferences[] = {
    {"1e300", "1e+300",
     "DOUBLE 9c 75 00 88 3c e4 37 7e: the server writes a positive exponent without its sign, "
     "dbtrawl's binary rows with one"},
    {"-1.7976931348623157e308", "-1.7976931348623157e+308",
     "DOUBLE ff ff ff ff ff ff ef ff: the sign of the exponent"},
    {"1e30", "1e+30", "FLOAT ca f2 49 71: the sign of the exponent"},
    {"1234570", "1234567.9",
     "FLOAT 3f b4 96 49: the server's text keeps 6 significant digits, dbtrawl's binary rows "
     "the shortest text that reads back as the same float"},
};

// The node_modules folder that holds Connector/Node, installed once per
// build tree; empty with the reason in why when it cannot be had.
std::string connector_node(std::string& why) {
    if (const char* path = std::getenv("DBTRAWL_NODE_PATH")) {
        if (std::filesystem::exists(std::string(path) + "/mariadb")) return path;
        why = std::string("DBTRAWL_NODE_PATH names no folder with the mariadb package: ") + path;
        return {};
    }
    return e2e::npm_package("mariadb", "3.5.5", "e2e-node", why);
}

class E2eTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (geteuid() != 0) return;
        server_ = new Server(start_server());
    }
    static void TearDownTestSuite() {
        if (server_ != nullptr) stop_server(*server_);
        delete server_;
        server_ = nullptr;
        conversations_.reset();
        crowd_.reset();
        big_crowd_.reset();
    }
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
        ASSERT_TRUE(server_->failure.empty()) << server_->failure;
        ASSERT_TRUE(std::filesystem::exists(client_binary())) << client_not_built();
    }

    static const Server& server() { return *server_; }

    static const Capture& conversations() {
        if (!conversations_) conversations_ = capture(server(), "conversations", run_conversations);
        return *conversations_;
    }
    // dbtrawl-e2e-client's crowd, its log in NAME.log.
    static const Capture& crowd_of(std::optional<Capture>& c, const std::string& name,
                                   const std::vector<std::string>& crowd,
                                   const std::vector<std::string>& options = {}) {
        if (!c)
            c = capture(
                server(), name,
                [&](Problems& failures) {
                    Spawn spawn{client_argv(server(), server().path(name + ".log")), {}, {}};
                    spawn.argv.push_back("crowd");
                    spawn.argv.insert(spawn.argv.end(), crowd.begin(), crowd.end());
                    run_client(server(), name, spawn, failures);
                },
                options);
        return *c;
    }
    static const Capture& crowd() { return crowd_of(crowd_, "crowd", {std::to_string(kCrowd)}); }
    static const Capture& big_crowd() {
        return crowd_of(big_crowd_, "big-crowd",
                        {std::to_string(kBigCrowd), std::to_string(kBigCrowdAtOnce)},
                        {"--max-connections", "1000"});
    }

    // The conversations of the capture: the own client's, the command-line
    // client's and Connector/Node's.
    static Seen seen_conversations() {
        const Capture& c = conversations();
        if (!c.failures.empty()) ADD_FAILURE() << joined(c.failures);
        return Seen(c, server().path("session.log"));
    }

    static inline std::string node_unavailable_;

  private:
    static void run_conversations(Problems& failures) {
        const Server& s = server();
        run_session(s, "session", session_steps(), failures);
        run_cli(s, failures);

        const std::string modules = connector_node(node_unavailable_);
        if (modules.empty()) return;
        Spawn node{{"node", std::string(DBTRAWL_SOURCE_DIR) + "/tests/e2e/node_e2e.js", "--host",
                    s.host, "--port", s.port, "--user", s.user, "--db", s.db, "--log",
                    s.path("node.log")},
                   {},
                   {},
                   "/dev/null",
                   {{"NODE_PATH", modules}}};
        for (const std::string& select : kSelects) {
            node.argv.push_back("query:" + select);
            node.argv.push_back("execute:" + select);
        }
        node.argv.push_back("query:" + kUpdate);
        node.argv.push_back("query:" + kFailing);
        node.argv.push_back("ping");
        run_client(s, "node", node, failures);
    }

    static inline Server* server_ = nullptr;
    static inline std::optional<Capture> conversations_;
    static inline std::optional<Capture> crowd_;
    static inline std::optional<Capture> big_crowd_;
};

// The exchange of a command, or null.
const Exchange* exchange_of(const Conversation& c, const std::string& command, size_t from = 0,
                            size_t* at = nullptr) {
    for (size_t i = from; i < c.exchanges.size(); ++i) {
        if (c.exchanges[i].command != command) continue;
        if (at != nullptr) *at = i;
        return &c.exchanges[i];
    }
    return nullptr;
}

// The exchange of the execute that follows the prepare of the select.
const Exchange* executed(const Conversation& c, const std::string& select) {
    size_t at = 0;
    if (exchange_of(c, "COM_PREPARE: " + select, 0, &at) == nullptr) return nullptr;
    for (size_t i = at + 1; i < c.exchanges.size(); ++i)
        if (c.exchanges[i].command.starts_with("COM_EXECUTE Statement ID ")) return &c.exchanges[i];
    return nullptr;
}

// The rows the own client logged for the select, text or binary.
std::vector<std::string> logged_rows(const std::vector<Event>& log, const std::string& select,
                                     bool binary) {
    const std::string first = (binary ? "COM_STMT_PREPARE " : "COM_QUERY ") + escaped(select);
    std::vector<std::string> rows;
    bool in = false;
    for (const Event& e : log) {
        if (e.name == "send" && e.rest == first) in = true;
        if (in && e.name == "row") rows.push_back(e.rest);
        if (in && e.name == "end") break;
    }
    return rows;
}

TEST_F(E2eTest, OwnClientConversationMatchesItsLog) {
    const Seen s = seen_conversations();
    ASSERT_NE(s.session, nullptr) << "no conversation of dbtrawl-e2e-client's port";
    const std::vector<Event>& log = s.session_log.at(s.session->port);
    EXPECT_EQ(joined(compare_with_log(*s.session, log)), "");

    // The login agreed on MariaDB's metadata caching and extended metadata.
    bool cached = false, extended = false;
    for (const Exchange& x : s.session->exchanges)
        for (const std::string& r : x.replies) {
            cached = cached || r.ends_with(" Fields (metadata cached)");
            extended = extended || r.ends_with(" format json>");
        }
    EXPECT_TRUE(cached) << "no execute answered without column definitions";
    EXPECT_TRUE(extended) << "no JSON column with its format name";

    // What the log says the server answered, spelled out.
    const Exchange* update = exchange_of(*s.session, "COM_QUERY: " + kUpdate);
    ASSERT_NE(update, nullptr);
    EXPECT_TRUE(
        has_reply(*update, {"OK <fields 0 affected rows 500 insert id 0 warnings 0>", true}))
        << joined(update->replies);
    const Exchange* failing = exchange_of(*s.session, "COM_QUERY: " + escaped(kFailing));
    ASSERT_NE(failing, nullptr);
    EXPECT_TRUE(has_reply(*failing, {"Error 1146 (#42S02): Table 'shop.no\\tsuch' doesn't exist"}))
        << joined(failing->replies);
}

// Several result sets to one command, text and binary: each is followed to
// the reply without the more-results bit, and the query log sees the
// command end only there.
TEST_F(E2eTest, SeveralResultSetsAndOutParametersAreFollowed) {
    const Seen s = seen_conversations();
    ASSERT_NE(s.session, nullptr);
    auto ends_multi = [](const Exchange& x) {
        return std::count_if(x.replies.begin(), x.replies.end(), [](const std::string& r) {
            return r.starts_with("End Multi-Result <");
        });
    };
    struct Case {
        const char* name;
        const Exchange* x;
        size_t rows;
        long multi_ends; // the Ends with the more-results bit
    };
    const Case cases[] = {
        // Each set's rows end with the bit; the CALL's own OK follows.
        {"procedure, text", exchange_of(*s.session, "COM_QUERY: " + kTwoSets), 6, 4},
        {"procedure, binary", executed(*s.session, kTwoSets), 6, 4},
        // The OUT parameter's definitions and its row each end with an End
        // that has the bit (and SERVER_PS_OUT_PARAMS).
        {"OUT parameter", executed(*s.session, kOutParameter), 1, 2},
        // The first select's End and the UPDATE's OK have the bit.
        {"multi-statement", exchange_of(*s.session, "COM_QUERY: " + kMultiStatement), 6, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.x, nullptr);
        EXPECT_EQ(c.x->rows.size(), c.rows) << joined(c.x->replies);
        EXPECT_EQ(ends_multi(*c.x), c.multi_ends) << joined(c.x->replies);
        ASSERT_FALSE(c.x->replies.empty());
        EXPECT_TRUE(c.x->replies.back().starts_with(c.x == cases[3].x ? "End <" : "OK <"))
            << c.x->replies.back();
    }
    EXPECT_EQ(executed(*s.session, kOutParameter)->rows, std::vector<std::string>{"|| 7 ||"});
    const Exchange* multi = exchange_of(*s.session, "COM_QUERY: " + kMultiStatement);
    EXPECT_TRUE(has_reply(
        *multi, {"OK <fields 0 affected rows 3 insert id 0 warnings 0>  (Rows matched: 3", true}))
        << joined(multi->replies);

    // The query log of tcpdump's file: one line for each, with the rows of
    // all its result sets.
    write_file(server().path("conversations-again.pcap"), conversations().pcap);
    const test::RunResult log =
        test::run_command(std::string(DBTRAWL_READ_BIN) + " --queries --port " + server().port +
                          " " + server().path("conversations-again.pcap"));
    ASSERT_EQ(log.status, 0) << log.err;
    for (const std::string& text :
         {"COM_QUERY: " + kTwoSets, "COM_QUERY: " + kMultiStatement, "COM_EXECUTE: " + kTwoSets})
        EXPECT_NE(log.out.find(" " + text + " <rows 6, "), std::string::npos) << text << "\n"
                                                                              << log.out;
    EXPECT_NE(log.out.find(" COM_EXECUTE: " + kOutParameter + " <params NULL, NULL> <rows 1, "),
              std::string::npos)
        << log.out;
    EXPECT_EQ(log.out.find("unanswered"), std::string::npos) << log.out;
}

TEST_F(E2eTest, BinaryRowsShowTheValuesOfTextRows) {
    const Seen s = seen_conversations();
    ASSERT_NE(s.session, nullptr);
    std::set<std::pair<std::string, std::string>> differences;
    for (const std::string& select : kSelects) {
        SCOPED_TRACE(select);
        const Exchange* text = exchange_of(*s.session, "COM_QUERY: " + select);
        const Exchange* binary = executed(*s.session, select);
        ASSERT_NE(text, nullptr);
        ASSERT_NE(binary, nullptr);
        ASSERT_FALSE(text->rows.empty());
        ASSERT_EQ(text->rows.size(), binary->rows.size());
        for (size_t i = 0; i < text->rows.size(); ++i) {
            const std::string t = without_padded_fractions(text->rows[i]);
            const std::string b = without_padded_fractions(binary->rows[i]);
            if (t == b) continue;
            const std::vector<std::string> tv = split(t, " | "), bv = split(b, " | ");
            ASSERT_EQ(tv.size(), bv.size()) << t << "\n" << b;
            for (size_t v = 0; v < tv.size(); ++v)
                if (tv[v] != bv[v]) differences.insert({tv[v], bv[v]});
        }
    }
    for (const KnownDifference& k : kKnownDifferences) {
        const bool found = differences.erase({std::string(k.text), std::string(k.binary)}) == 1;
        EXPECT_TRUE(found) << "known difference gone (remove it from the list): text " << k.text
                           << ", binary " << k.binary;
        if (found)
            std::cout << "[ KNOWN    ] text " << k.text << ", binary " << k.binary << ": "
                      << k.reason << "\n";
    }
    for (const auto& [t, b] : differences)
        ADD_FAILURE() << "text row shows " << t << ", binary row " << b;
}

TEST_F(E2eTest, RowOfTwoHundredKilobytesIsCutAndTheNextQueryFollows) {
    const Seen s = seen_conversations();
    ASSERT_NE(s.session, nullptr);
    std::string body;
    while (body.size() < 200000)
        body += "0123456789abcdef";
    const std::string row = row_line({std::string("1"), body});
    ASSERT_TRUE(row.ends_with("::TRUNC:: ||"));
    size_t at = 0;
    ASSERT_NE(exchange_of(*s.session, "COM_QUERY: " + kBigSelect, 0, &at), nullptr);
    for (const Exchange* x : {&s.session->exchanges[at], executed(*s.session, kBigSelect)}) {
        ASSERT_NE(x, nullptr);
        EXPECT_EQ(x->rows, std::vector<std::string>{row});
    }
    // The next select of the session, right behind it, is whole.
    const Exchange* next =
        exchange_of(*s.session, "COM_QUERY: SELECT * FROM texts ORDER BY id", at);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->rows.size(), 5u);

    size_t joins = 0;
    for (const std::string& line : s.session->lines)
        joins += line == "\t::FRAGMENT START::";
    EXPECT_GE(joins, 4u) << "each row crosses segments: at least two joins each";
    uint32_t widest = 0;
    for (const Frame& f : read_pcap(conversations().pcap))
        if (f.dport == s.session->port) widest = std::max(widest, f.wire_len);
    EXPECT_GT(widest, 16500u) << "the loopback interface carried no frame over 16500 bytes";
}

TEST_F(E2eTest, CommandLineClientConversationMatchesItsOutput) {
    const Seen s = seen_conversations();
    ASSERT_NE(s.cli(), nullptr);
    Problems p;
    const std::vector<Event> log = cli_log(server(), p);
    ASSERT_EQ(joined(p), "");
    EXPECT_EQ(joined(compare_with_log(*s.cli(), log)), "");
}

TEST_F(E2eTest, ConnectorNodeWithDeprecateEofIsDecoded) {
    const Seen s = seen_conversations();
    if (!node_unavailable_.empty()) GTEST_SKIP() << "Connector/Node: " << node_unavailable_;
    ASSERT_NE(s.node(), nullptr);
    ASSERT_NE(s.session, nullptr);
    const Conversation& node = *s.node();

    // The login asks for CLIENT_DEPRECATE_EOF (bit 24), as tcpdump saw it.
    Problems p;
    bool deprecate_eof = false;
    for (const WirePacket& w : wire_packets(read_pcap(conversations().pcap),
                                            static_cast<uint16_t>(std::stoi(server().port)), p))
        if (w.client_port == node.port && w.from_client && w.id == 1 && w.body.size() >= 4)
            deprecate_eof = (static_cast<uint8_t>(w.body[3]) & 0x01) != 0;
    EXPECT_TRUE(deprecate_eof) << "Connector/Node did not ask for CLIENT_DEPRECATE_EOF";

    // Its commands in its order, among those the connector sends of its own;
    // the rows of each select those the own client fetched for it.
    const std::vector<Event> log = read_log(read_file(server().path("node.log")));
    const std::vector<Event>& own = s.session_log.at(s.session->port);
    size_t next = 0;
    for (size_t i = 0; i < log.size(); ++i) {
        // The log holds texts as they are; dbtrawl shows them escaped.
        const Event e{log[i].name, escaped(log[i].rest)};
        if (e.name != "send") continue;
        const bool execute = e.rest.starts_with("EXECUTE ");
        const std::string sql = execute ? e.rest.substr(8) : "";
        const std::string want = execute ? "COM_PREPARE: " + sql : shown_command(e.rest);
        size_t at = 0;
        const Exchange* x = exchange_of(node, want, next, &at);
        if (x == nullptr) {
            ADD_FAILURE() << "Connector/Node sent " << want << ", dbtrawl shows no such command";
            continue;
        }
        next = at + 1;
        if (execute) {
            x = executed(node, sql);
            ASSERT_NE(x, nullptr) << "no COM_EXECUTE after " << want;
            next = static_cast<size_t>(x - node.exchanges.data()) + 1;
        }
        const Event answer =
            i + 1 < log.size() ? Event{log[i + 1].name, escaped(log[i + 1].rest)} : e;
        if (answer.name == "end") {
            const std::string select =
                execute ? sql : e.rest.substr(std::string("COM_QUERY ").size());
            EXPECT_EQ(x->rows.size(), std::stoul(answer.rest)) << want;
            // The OK that ends a result set in place of an End.
            EXPECT_TRUE(!x->replies.empty() && x->replies.back().starts_with("End <")) << want;
            EXPECT_EQ(first_difference(logged_rows(own, select, execute), x->rows), "") << want;
        } else if (std::optional<Expected> reply = expected_reply(answer)) {
            EXPECT_TRUE(has_reply(*x, *reply)) << want << ": no reply " << reply->text;
        }
    }
    EXPECT_EQ(node.exchanges.back().command, "COM_QUIT");
    EXPECT_EQ(joined(undecoded_lines(node.lines)), "");
}

TEST_F(E2eTest, NoConversationLeavesAPacketUndecoded) {
    const Seen s = seen_conversations();
    EXPECT_EQ(joined(undecoded_lines(s.out.lines)), "");
    // Besides the packets only the first and the statistics lines.
    EXPECT_EQ(s.out.other.size(), 2u) << joined(s.out.other);
}

TEST_F(E2eTest, StatisticsLineCountsEveryPacketOnTheWire) {
    const Capture& c = conversations();
    EXPECT_EQ(joined(compare_with_wire(c, parse_output(c.live), server().port)), "");
}

TEST_F(E2eTest, ReadingTcpdumpsFileGivesTheSameLines) {
    EXPECT_EQ(joined(compare_with_read(conversations())), "");
}

// Segments that reach the capture twice (a TCP retransmission), or before
// the one sent earlier (two segments of one stream sent at once from two
// processors reach the capture in either order): both happen now and then
// on a busy machine even on the loopback interface. Each case alters the
// session's capture so and reads it back; dbtrawl puts the segments in the
// order of their stream, leaving out the second copy, and prints what the
// capture as it was prints.
class E2eDisorderTest : public E2eTest, public ::testing::WithParamInterface<std::string_view> {};

// The record numbers of the altered capture, by case.
std::vector<size_t> disordered(std::string_view name, const std::vector<Frame>& frames,
                               uint16_t session) {
    std::vector<size_t> order;
    for (size_t i = 0; i < frames.size(); ++i)
        order.push_back(i);
    for (size_t i = 0; i < frames.size(); ++i) {
        const Frame& f = frames[i];
        if (name == "segment twice" && f.sport == session && f.payload.size() > 5 &&
            f.payload[4] == 0x03 && f.payload.substr(5) == kSelects[0]) {
            order.insert(order.begin() + static_cast<std::ptrdiff_t>(i), i);
            return order;
        }
        // The first two segments of the 200 kB row: the second reaches the
        // capture first, and the client's acknowledgements of the first
        // follow both, as the client sends them once it has the first.
        if (name == "segments swapped" && f.dport == session && f.payload.size() > 16000) {
            for (size_t j = i + 1; j < frames.size(); ++j) {
                if (frames[j].dport != session || frames[j].payload.empty()) continue;
                order.erase(order.begin() + static_cast<std::ptrdiff_t>(j));
                order.insert(order.begin() + static_cast<std::ptrdiff_t>(i), j);
                return order;
            }
        }
    }
    return {};
}

TEST_P(E2eDisorderTest, IsPutRight) {
    const Capture& c = conversations();
    const Seen s = seen_conversations();
    ASSERT_NE(s.session, nullptr);
    const std::vector<Frame> frames = read_pcap(c.pcap);
    const std::vector<size_t> order = disordered(GetParam(), frames, s.session->port);
    ASSERT_FALSE(order.empty());
    std::string altered = c.pcap.substr(0, 24);
    for (size_t i : order)
        altered += c.pcap.substr(frames[i].record, frames[i].record_end - frames[i].record);
    write_file(server().path("in-order.pcap"), c.pcap);
    write_file(server().path("altered.pcap"), altered);
    Problems failures;
    for (const std::string name : {"in-order", "altered"})
        run_client(server(), name,
                   {{DBTRAWL_READ_BIN, "--port", server().port, server().path(name + ".pcap")}},
                   failures);
    ASSERT_TRUE(failures.empty()) << joined(failures);
    const Output want = parse_output(read_file(server().path("in-order.out")));
    const Output got = parse_output(read_file(server().path("altered.out")));
    EXPECT_EQ(first_difference(lines_of_port(want, s.session->port),
                               lines_of_port(got, s.session->port), "line", "as sent", "altered"),
              "");
    ASSERT_FALSE(want.lines.empty());
    ASSERT_FALSE(got.lines.empty());
    EXPECT_EQ(got.lines.back(), want.lines.back()) << "the statistics line";
}

INSTANTIATE_TEST_SUITE_P(E2e, E2eDisorderTest,
                         ::testing::Values("segment twice", "segments swapped"),
                         [](const ::testing::TestParamInfo<std::string_view>& p) {
                             std::string n(p.param);
                             std::replace(n.begin(), n.end(), ' ', '_');
                             return n;
                         });

// mariadb-admin shutdown against a server of the test's own, which it
// ends: tcpdump's file read back shows COM_SHUTDOWN with its level and the
// server's reply, and the server's log says it shut down.
TEST(E2eShutdownTest, MariadbAdminShutdownIsDecoded) {
    if (geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
    Server s = start_server();
    ASSERT_TRUE(s.failure.empty()) << s.failure;
    const std::string root = "mariadb --no-defaults --socket='" + s.socket +
                             "' -u root -e \"GRANT SHUTDOWN ON *.* TO '" + s.user + "'@'" + s.host +
                             "'\"";
    const test::RunResult grant = test::run_command(root);
    ASSERT_EQ(grant.status, 0) << grant.err;

    const std::string pcap = s.path("shutdown.pcap");
    Process tcpdump({{"tcpdump", "-i", s.interface, "-s", "262144", "--immediate-mode", "-U", "-Z",
                      "root", "-w", pcap, "tcp port " + s.port},
                     s.path("tcpdump.out"),
                     s.path("tcpdump.err")},
                    s.pids());
    ASSERT_TRUE(wait_until(
        [&] { return read_file(s.path("tcpdump.err")).find("listening on") != std::string::npos; },
        30s));
    const char* password = std::getenv("DBTRAWL_TEST_PASSWORD");
    Problems failures;
    run_client(s, "admin",
               {{"mariadb-admin", "--no-defaults", "--skip-ssl", "-h", s.host, "-P", s.port, "-u",
                 s.user, "shutdown"},
                {},
                {},
                "/dev/null",
                {{"MYSQL_PWD", password != nullptr ? password : ""}}},
               failures);
    EXPECT_EQ(joined(failures), "");
    // The server's end of the connection is the last frame: its FIN, or
    // its RST when the process ended before reading what the client sent
    // last. A loaded machine may take long to shut the server down, so the
    // frame is looked for once its log says it is done.
    EXPECT_TRUE(wait_until(
        [&] {
            return read_file(s.path("error.log")).find("Shutdown complete") != std::string::npos;
        },
        90s))
        << "the server's log does not say it shut down";
    const uint16_t port = static_cast<uint16_t>(std::stoi(s.port));
    EXPECT_TRUE(wait_until(
        [&] {
            for (const Frame& f : read_pcap(read_file(pcap)))
                if (f.sport == port && (f.flags & (kFin | kRst))) return true;
            return false;
        },
        30s));
    tcpdump.signal(SIGINT);
    EXPECT_EQ(tcpdump.finish(10s), 0);

    const test::RunResult read =
        test::run_command(std::string(DBTRAWL_READ_BIN) + " --port " + s.port + " " + pcap);
    stop_server(s);
    ASSERT_EQ(read.status, 0) << read.err;
    const Output out = parse_output(read.out);
    const std::vector<Conversation> all = split_conversations(out);
    ASSERT_EQ(all.size(), 1u) << read.out;
    const Exchange* shutdown = exchange_of(all[0], "COM_SHUTDOWN: 0");
    ASSERT_NE(shutdown, nullptr) << read.out;
    ASSERT_FALSE(shutdown->replies.empty()) << read.out;
    EXPECT_TRUE(shutdown->replies[0].starts_with("End <") ||
                shutdown->replies[0].starts_with("OK <"))
        << shutdown->replies[0];
    EXPECT_EQ(joined(undecoded_lines(out.lines)), "");
}

// Each connection of a crowd against its log: the same commands and rows,
// and the ending the log names (quit, fin or rst) on the wire; how many
// connections ended each way.
Problems compare_crowd(const Capture& c, const std::string& log_file, unsigned count,
                       const std::string& port, std::map<std::string, unsigned>& endings) {
    const Output out = parse_output(c.live);
    const std::vector<Conversation> all = split_conversations(out);
    const auto logs = read_port_log(read_file(log_file));
    if (logs.size() != count)
        return {"the log names " + std::to_string(logs.size()) + " connections, not " +
                std::to_string(count)};

    // How each client ended, as tcpdump saw it.
    std::map<uint16_t, uint8_t> ends;
    for (const Frame& f : read_pcap(c.pcap))
        if (std::to_string(f.sport) != port) ends[f.sport] |= f.flags & (kFin | kRst);
    Problems p;
    for (const auto& [client, log] : logs) {
        const Conversation* conv = find_conversation(all, client);
        if (conv == nullptr) {
            p.push_back("port " + std::to_string(client) + ": not in dbtrawl's output");
            continue;
        }
        for (const std::string& problem : compare_with_log(*conv, log))
            p.push_back(problem);
        const std::string ending = log.back().name == "close" ? log.back().rest : "quit";
        endings[ending] += 1;
        const uint8_t want = ending == "rst" ? kRst : kFin;
        if ((ends[client] & want) == 0)
            p.push_back("port " + std::to_string(client) + ": no " + ending + " on the wire");
    }
    for (const std::string& line : undecoded_lines(out.lines))
        p.push_back(line);
    return p;
}

TEST_F(E2eTest, HundredAndTwentyClientsAreAllDecoded) {
    const Capture& c = crowd();
    ASSERT_TRUE(c.failures.empty()) << joined(c.failures);
    std::map<std::string, unsigned> endings;
    EXPECT_EQ(joined(compare_crowd(c, server().path("crowd.log"), kCrowd, server().port, endings)),
              "");
    EXPECT_EQ(endings.size(), 3u) << "endings by quit, fin and rst";
    const Output out = parse_output(c.live);
    EXPECT_EQ(joined(compare_with_wire(c, out, server().port)), "");
    EXPECT_EQ(joined(compare_with_read(c)), "");
}

// What the big crowd's check relies on, in the log and tcpdump's file alone:
// every client fetched its row, and the first 330 were all connected at once
// (their SYNs all came before the first FIN or RST).
TEST_F(E2eTest, ThreeHundredAndThirtyClientsAreConnectedAtOnce) {
    const Capture& c = big_crowd();
    ASSERT_EQ(joined(c.oracle_failures), "");
    const auto logs = read_port_log(read_file(server().path("big-crowd.log")));
    ASSERT_EQ(logs.size(), kBigCrowd);
    Problems p;
    for (const auto& [port, log] : logs) {
        const size_t rows = static_cast<size_t>(
            std::count_if(log.begin(), log.end(), [](const Event& e) { return e.name == "row"; }));
        if (rows != 1)
            p.push_back("port " + std::to_string(port) + ": " + std::to_string(rows) +
                        " rows fetched");
    }
    EXPECT_EQ(joined(p), "");
    std::set<uint16_t> connected;
    for (const Frame& f : read_pcap(c.pcap)) {
        if (f.flags & (kFin | kRst)) break;
        if ((f.flags & kSyn) && std::to_string(f.dport) == server().port) connected.insert(f.sport);
    }
    EXPECT_GE(connected.size(), kBigCrowdAtOnce);
}

TEST_F(E2eTest, ThreeHundredAndFortyClientsWithRoomForThemAreAllDecoded) {
    const Capture& c = big_crowd();
    ASSERT_TRUE(c.failures.empty()) << joined(c.failures);
    std::map<std::string, unsigned> endings;
    EXPECT_EQ(
        joined(compare_crowd(c, server().path("big-crowd.log"), kBigCrowd, server().port, endings)),
        "");
    EXPECT_EQ(endings.size(), 3u) << "endings by quit, fin and rst";
    const Output out = parse_output(c.live);
    EXPECT_EQ(joined(compare_with_wire(c, out, server().port)), "");
    EXPECT_EQ(joined(compare_with_read(c)), "");
}

// Live capture with decoding threads takes the frames from a ring for each
// thread, the kernel handing each connection to one ring. The stop comes as
// soon as the last connection's greeting shows, which came out of one ring:
// the others still hold theirs until their blocks time out. A crowd of 60
// clients, 30 at once, against a server in a network namespace of the
// test's own (its loopback interface carries the test's traffic alone),
// watched by dbtrawl --threads 3: every connection's commands and rows as
// its log says, in order; every packet on the wire once (the outgoing copy
// of each loopback frame is not taken) and counted once; the same lines for
// each connection as dbtrawl-read of tcpdump's file.
TEST(E2eRingsTest, CrowdOnThreeRingsIsDecodedWholeInOrderAndOnce) {
    if (geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
    ASSERT_TRUE(std::filesystem::exists(client_binary())) << client_not_built();
    constexpr unsigned kClients = 60;
    Server s = new_server();
    s.netns = s.client_ns = "dbtrawl-" + std::to_string(getpid()) + "-rings";
    write_file(s.netns_list(), s.netns + "\n");
    ASSERT_EQ(
        test::run_command("ip netns add " + s.netns + " && ip -n " + s.netns + " link set lo up")
            .status,
        0);
    launch_server(s);
    ASSERT_TRUE(s.failure.empty()) << s.failure;
    const Capture c =
        capture(s, "rings",
                [&](Problems& failures) {
                    Spawn spawn{client_argv(s, s.path("rings.log")), {}, {}};
                    spawn.argv.insert(spawn.argv.end(), {"crowd", std::to_string(kClients), "30"});
                    run_client(s, "rings", spawn, failures);
                },
                {"--threads", "3"});
    EXPECT_TRUE(c.failures.empty()) << joined(c.failures);
    std::map<std::string, unsigned> endings;
    EXPECT_EQ(joined(compare_crowd(c, s.path("rings.log"), kClients, s.port, endings)), "");
    EXPECT_EQ(joined(compare_with_wire(c, parse_output(c.live), s.port)), "");
    EXPECT_EQ(joined(compare_with_read(c)), "");
    stop_server(s);
}

} // namespace
} // namespace dbtrawl::e2e
