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
//                  freed.
// Needs root (live capture); skipped otherwise.
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "e2e/checks.h"
#include "e2e/harness.h"

namespace dbtrawl::e2e {
namespace {

// The selects every client runs, once as plain queries and once prepared.
const std::vector<std::string> kSelects = {
    "SELECT * FROM ints ORDER BY id",  "SELECT * FROM reals ORDER BY id",
    "SELECT * FROM times ORDER BY id", "SELECT id, body FROM big",
    "SELECT * FROM texts ORDER BY id", "SELECT * FROM wide ORDER BY c20",
};
const std::string kBigSelect = "SELECT id, body FROM big";
const std::string kUpdate = "UPDATE counters SET n = n + 1";
// The table name holds a tab, and so does the server's message.
const std::string kFailing = "SELECT * FROM `no\tsuch`";
constexpr unsigned kCrowd = 120;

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

std::string client_binary() {
    return (std::filesystem::path(DBTRAWL_BIN).parent_path() / "tools" / "dbtrawl-e2e-client")
        .string();
}

std::vector<std::string> session_steps() {
    std::vector<std::string> steps;
    for (const std::string& s : kSelects) {
        steps.push_back("query:" + s);
        steps.push_back("prepare:" + s);
    }
    for (const std::string& s :
         {"query:" + kUpdate, "query:" + kFailing, std::string("ping"), std::string("stat"),
          std::string("init_db:information_schema"), std::string("query:SELECT DATABASE()")})
        steps.push_back(s);
    return steps;
}

std::vector<std::string> client_argv(const Server& s, const std::string& log) {
    return {client_binary(), "--host", s.host, "--port", s.port, "--user",
            s.user,          "--db",   s.db,   "--log",  log};
}

// The node_modules folder that holds Connector/Node, installed once per
// build tree; empty with the reason in why when it cannot be had.
std::string connector_node(std::string& why) {
    if (const char* path = std::getenv("DBTRAWL_NODE_PATH")) {
        if (std::filesystem::exists(std::string(path) + "/mariadb")) return path;
        why = std::string("DBTRAWL_NODE_PATH names no folder with the mariadb package: ") + path;
        return {};
    }
    if (test::run_command("command -v node && command -v npm").status != 0) {
        why = "node or npm is not installed";
        return {};
    }
    const std::string cache =
        (std::filesystem::path(DBTRAWL_BIN).parent_path() / "e2e-node").string();
    std::filesystem::create_directories(cache);
    const test::RunResult r = test::run_command(
        "flock '" + cache +
        ".lock' sh -c 'test -f \"$0/node_modules/mariadb/package.json\" || "
        "timeout 300 npm install --prefix \"$0\" --no-save --no-package-lock --no-audit --no-fund "
        "mariadb@3.5.5' '" +
        cache + "'");
    if (r.status != 0) {
        why = "npm install mariadb@3.5.5 failed (is the npm registry reachable?):\n" +
              r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0);
        return {};
    }
    return cache + "/node_modules";
}

std::string joined(const Problems& p, size_t most = 25) {
    std::string s;
    for (size_t i = 0; i < std::min(p.size(), most); ++i)
        s += p[i] + "\n";
    if (p.size() > most) s += "... and " + std::to_string(p.size() - most) + " more\n";
    return s;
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
    }
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "the end-to-end tests capture live on the loopback interface, "
                            "which needs root: skipped";
        ASSERT_TRUE(server_->failure.empty()) << server_->failure;
        ASSERT_TRUE(std::filesystem::exists(client_binary()))
            << client_binary() << " was not built: libmariadb-dev was missing when the build was "
            << "configured (scripts/install-deps.sh installs it)";
    }

    static const Server& server() { return *server_; }

    static const Capture& conversations() {
        if (!conversations_) conversations_ = capture(server(), "conversations", run_conversations);
        return *conversations_;
    }
    static const Capture& crowd() {
        if (!crowd_)
            crowd_ = capture(server(), "crowd", [](Problems& failures) {
                Spawn spawn{client_argv(server(), server().path("crowd.log")), {}, {}};
                spawn.argv.push_back("crowd");
                spawn.argv.push_back(std::to_string(kCrowd));
                run_client(server(), "crowd", spawn, failures);
            });
        return *crowd_;
    }

    // The conversations of a capture and the client logs behind them.
    struct Seen {
        Output out;
        std::vector<Conversation> all;
        const Conversation* session = nullptr;
        const Conversation* cli = nullptr;
        const Conversation* node = nullptr;
        std::map<uint16_t, std::vector<Event>> session_log;
    };
    static Seen seen_conversations() {
        const Capture& c = conversations();
        if (!c.failures.empty()) ADD_FAILURE() << joined(c.failures);
        Seen s;
        s.out = parse_output(c.live);
        s.all = split_conversations(s.out);
        s.session_log = read_port_log(read_file(server().path("session.log")));
        std::vector<const Conversation*> others;
        for (const Conversation& conv : s.all) {
            if (s.session_log.contains(conv.port))
                s.session = &conv;
            else if (conv.port != c.knock_port)
                others.push_back(&conv);
        }
        // The command-line client ran after the own client, Connector/Node last.
        if (!others.empty()) s.cli = others[0];
        if (others.size() > 1) s.node = others[1];
        return s;
    }

    static inline std::string node_unavailable_;

  private:
    static void run_conversations(Problems& failures) {
        const Server& s = server();
        Spawn session{client_argv(s, s.path("session.log")), {}, {}};
        for (const std::string& step : session_steps())
            session.argv.push_back(step);
        run_client(s, "session", session, failures);

        std::string statements;
        for (const std::string& select : kSelects)
            statements += select + ";\n";
        statements += kFailing + ";\n";
        write_file(s.path("cli.sql"), statements);
        const char* password = std::getenv("DBTRAWL_TEST_PASSWORD");
        Spawn cli{{"mariadb", "--no-defaults", "--skip-ssl", "-h", s.host, "-P", s.port, "-u",
                   s.user, "--batch", "-v", s.db},
                  {},
                  {},
                  s.path("cli.sql"),
                  {{"MYSQL_PWD", password != nullptr ? password : ""}}};
        // The failing statement ends the session: status 1.
        run_client(s, "cli", cli, failures, 1);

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
};

// The packets tcpdump saw against the packets dbtrawl printed: the same ids
// and lengths in the same order on each side of each connection, and the
// statistics line counting all of them.
Problems compare_with_wire(const Capture& c, const Output& o, const std::string& port) {
    Problems p = c.failures;
    const std::vector<WirePacket> wire =
        wire_packets(read_pcap(c.pcap), static_cast<uint16_t>(std::stoi(port)), p);
    using Side = std::pair<uint16_t, bool>;
    std::map<Side, std::vector<std::pair<unsigned, unsigned long>>> seen, printed;
    Counted counted;
    for (const WirePacket& w : wire) {
        seen[{w.client_port, w.from_client}].emplace_back(w.id, w.len);
        counted.packets += 1;
        counted.bytes += w.len + 4;
    }
    for (const Packet& k : o.packets)
        printed[{k.client_port, k.from_client}].emplace_back(k.id, k.len);
    for (const auto& [side, packets] : seen) {
        if (printed[side] != packets)
            p.push_back("port " + std::to_string(side.first) +
                        (side.second ? " client" : " server") + ": " +
                        std::to_string(packets.size()) + " packets on the wire, " +
                        std::to_string(printed[side].size()) + " printed, or other ids or lengths");
    }
    if (printed.size() != seen.size()) p.push_back("dbtrawl printed packets of other connections");
    const std::optional<Counted> stats = statistics(o);
    if (!stats)
        p.push_back("no statistics line at the end: " + (o.other.empty() ? "" : o.other.back()));
    else if (stats->packets != counted.packets || stats->bytes != counted.bytes)
        p.push_back("statistics line: " + o.other.back() + "; on the wire " +
                    std::to_string(counted.packets) + " packets (" + std::to_string(counted.bytes) +
                    " bytes)");
    return p;
}

// dbtrawl-read of tcpdump's file against dbtrawl live: the same lines for each
// connection, and the same statistics line. The two captures may interleave
// the frames of different connections otherwise (sent at once from several
// processors), so connections are compared one by one.
Problems compare_with_read(const Capture& c) {
    Problems p = c.failures;
    const Output live = parse_output(c.live), read = parse_output(c.read);
    if (live.lines.size() < 2 || read.lines.size() < 2) return {"no output"};
    if (!read.lines[0].starts_with("dbtrawl reading MySQL from file "))
        p.push_back("first line of dbtrawl-read: " + read.lines[0]);
    if (live.lines.size() != read.lines.size())
        p.push_back(std::to_string(live.lines.size()) + " lines live, " +
                    std::to_string(read.lines.size()) + " read back");
    if (live.lines.back() != read.lines.back())
        p.push_back("statistics live: " + live.lines.back() + "; read back: " + read.lines.back());
    std::set<uint16_t> ports;
    for (const Output* o : {&live, &read})
        for (const Packet& k : o->packets)
            ports.insert(k.client_port);
    for (uint16_t port : ports) {
        const std::vector<std::string> a = lines_of_port(live, port), b = lines_of_port(read, port);
        const std::string diff = first_difference(a, b, "line", "dbtrawl", "dbtrawl-read");
        if (!diff.empty()) p.push_back("port " + std::to_string(port) + ", " + diff);
    }
    return p;
}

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
    ASSERT_NE(s.cli, nullptr);
    // mariadb -v --batch: "--------------", the statement, "--------------",
    // an empty line, the column names, then one line per row, values split by
    // tabs, escaped as \0 \t \n \\.
    const std::vector<std::string> out = lines_of(read_file(server().path("cli.out")));
    constexpr std::string_view kRule = "--------------";
    std::vector<Event> log;
    for (size_t i = 0; i + 1 < out.size();) {
        if (out[i] != kRule) {
            ++i;
            continue;
        }
        log.push_back({"send", "COM_QUERY " + escaped(out[i + 1])});
        // Past the statement, its rules, the empty line and the column names.
        for (i += 5; i < out.size() && out[i] != kRule; ++i) {
            std::vector<std::optional<std::string>> values;
            for (const std::string& field : split(out[i], "\t")) {
                if (field == "NULL") {
                    values.emplace_back();
                    continue;
                }
                std::string v;
                for (size_t k = 0; k < field.size(); ++k) {
                    if (field[k] != '\\' || k + 1 == field.size()) {
                        v += field[k];
                        continue;
                    }
                    const char e = field[++k];
                    v += e == '0' ? '\0' : e == 'n' ? '\n' : e == 't' ? '\t' : e;
                }
                values.push_back(v);
            }
            log.push_back({"row", row_line(values)});
        }
    }
    ASSERT_FALSE(log.empty()) << "no statements in the output of mariadb -v";
    ASSERT_EQ(log.front().rest, "COM_QUERY " + kSelects[0]);
    // The error as the client printed it: "ERROR 1146 (42S02) at line 7: ...".
    const std::string err = read_file(server().path("cli.err"));
    const size_t colon = err.find(": ");
    ASSERT_TRUE(err.starts_with("ERROR 1146 (42S02) at line ") && colon != std::string::npos)
        << err;
    log.push_back(
        {"error", "1146 42S02 " + escaped(err.substr(colon + 2, err.size() - colon - 3))});
    log.push_back({"send", "COM_QUIT"});
    EXPECT_EQ(joined(compare_with_log(*s.cli, log)), "");
}

TEST_F(E2eTest, ConnectorNodeWithDeprecateEofIsDecoded) {
    const Seen s = seen_conversations();
    if (!node_unavailable_.empty()) GTEST_SKIP() << "Connector/Node: " << node_unavailable_;
    ASSERT_NE(s.node, nullptr);
    ASSERT_NE(s.session, nullptr);
    const Conversation& node = *s.node;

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

// Known differences: dbtrawl does not follow TCP sequence numbers, so it
// takes segments in the order the capture hands them over. A segment sent
// twice (a TCP retransmission) is decoded twice; a segment that comes before
// the one sent earlier (two segments of one stream sent at once from two
// processors reach the capture in either order) throws the framing of its
// connection off. Both happen now and then on a busy machine even on the
// loopback interface. Each case alters the session's capture so, reads it
// back and should print what the capture as it was prints; it prints what
// the case says instead. When a case fails because the lines are the same,
// dbtrawl has learnt to put segments in order: make it expect that.
struct Disorder {
    std::string_view name;
    std::string_view instead;
    // Whether the lines of the altered capture (got) show that, the lines
    // before at being those of the capture as it was (want).
    bool (*shows)(const std::vector<std::string>& want, const std::vector<std::string>& got,
                  size_t at);
};

bool command_again(const std::vector<std::string>& want, const std::vector<std::string>& got,
                   size_t at) {
    std::vector<std::string> without = got;
    without.erase(without.begin() + static_cast<std::ptrdiff_t>(at));
    return without == want &&
           got[at].ends_with(" > server: ID 0 len 31 ::RETRANSMIT:: COM_QUERY: " + kSelects[0]);
}

bool rest_lost(const std::vector<std::string>&, const std::vector<std::string>& got, size_t at) {
    size_t joins = 0;
    for (size_t i = at; i < got.size(); ++i) {
        if (got[i].find(": ID ") != std::string::npos || got[i].starts_with("\tID ")) return false;
        joins += got[i] == "\t::FRAGMENT START::";
    }
    return joins > 10;
}

class E2eDisorderTest : public E2eTest, public ::testing::WithParamInterface<Disorder> {};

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
        // The first two segments of the 200 kB row.
        if (name == "segments swapped" && f.dport == session && f.payload.size() > 16000) {
            for (size_t j = i + 1; j < frames.size(); ++j) {
                if (frames[j].dport != session || frames[j].payload.empty()) continue;
                std::swap(order[i], order[j]);
                return order;
            }
        }
    }
    return {};
}

TEST_P(E2eDisorderTest, IsNotPutRight) {
    const Capture& c = conversations();
    const Seen s = seen_conversations();
    ASSERT_NE(s.session, nullptr);
    const std::vector<Frame> frames = read_pcap(c.pcap);
    const std::vector<size_t> order = disordered(GetParam().name, frames, s.session->port);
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
    const std::vector<std::string> a = lines_of_port(want, s.session->port),
                                   b = lines_of_port(got, s.session->port);
    const std::string diff = first_difference(a, b, "line", "as sent", "altered");
    ASSERT_NE(diff, "") << "the known difference is gone: " << GetParam().name;
    size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at])
        ++at;
    EXPECT_TRUE(GetParam().shows(a, b, at)) << "not " << GetParam().instead << ":\n" << diff;
    std::cout << "[ KNOWN    ] " << GetParam().name << ": " << GetParam().instead << "\n";
}

INSTANTIATE_TEST_SUITE_P(
    E2e, E2eDisorderTest,
    ::testing::Values(
        Disorder{"segment twice", "the command again, marked ::RETRANSMIT::", command_again},
        Disorder{"segments swapped",
                 "the rest of the connection is lost in one growing fragment, both sides' "
                 "segments joined to it",
                 rest_lost}),
    [](const ::testing::TestParamInfo<Disorder>& p) {
        std::string n(p.param.name);
        std::replace(n.begin(), n.end(), ' ', '_');
        return n;
    });

TEST_F(E2eTest, HundredAndTwentyClientsAreAllDecoded) {
    const Capture& c = crowd();
    ASSERT_TRUE(c.failures.empty()) << joined(c.failures);
    const Output out = parse_output(c.live);
    const std::vector<Conversation> all = split_conversations(out);
    const auto logs = read_port_log(read_file(server().path("crowd.log")));
    ASSERT_EQ(logs.size(), kCrowd);

    // How each client ended, as tcpdump saw it.
    std::map<uint16_t, uint8_t> ends;
    for (const Frame& f : read_pcap(c.pcap))
        if (std::to_string(f.sport) != server().port) ends[f.sport] |= f.flags & (kFin | kRst);
    Problems p;
    std::map<std::string, unsigned> endings;
    for (const auto& [port, log] : logs) {
        const Conversation* conv = find_conversation(all, port);
        if (conv == nullptr) {
            p.push_back("port " + std::to_string(port) + ": not in dbtrawl's output");
            continue;
        }
        for (const std::string& problem : compare_with_log(*conv, log))
            p.push_back(problem);
        const std::string ending = log.back().name == "close" ? log.back().rest : "quit";
        endings[ending] += 1;
        const uint8_t want = ending == "rst" ? kRst : kFin;
        if ((ends[port] & want) == 0)
            p.push_back("port " + std::to_string(port) + ": no " + ending + " on the wire");
    }
    EXPECT_EQ(joined(p), "");
    EXPECT_EQ(endings.size(), 3u) << "endings by quit, fin and rst";
    EXPECT_EQ(joined(compare_with_wire(c, out, server().port)), "");
    EXPECT_EQ(joined(compare_with_read(c)), "");
}

} // namespace
} // namespace dbtrawl::e2e
