// The conversations of the end-to-end tests: what the clients run, how they
// are run, how each connection of a capture is told apart, and the checks of
// a capture against the packets in tcpdump's file and against dbtrawl-read.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "e2e/checks.h"
#include "e2e/harness.h"
#include "e2e/wire_text.h"

namespace dbtrawl::e2e {

// The selects every client runs, once as plain queries and once prepared.
inline const std::vector<std::string> kSelects = {
    "SELECT * FROM ints ORDER BY id",  "SELECT * FROM reals ORDER BY id",
    "SELECT * FROM times ORDER BY id", "SELECT id, body FROM big",
    "SELECT * FROM texts ORDER BY id", "SELECT * FROM wide ORDER BY c20",
};
inline const std::string kBigSelect = "SELECT id, body FROM big";
inline const std::string kUpdate = "UPDATE counters SET n = n + 1";
// The table name holds a tab, and so does the server's message.
inline const std::string kFailing = "SELECT * FROM `no\tsuch`";
// Several result sets to one command: a procedure's two, a multi-statement
// query whose UPDATE is answered by an OK between two result sets, and a
// prepared CALL whose OUT parameter comes as a result set.
inline const std::string kTwoSets = "CALL two_sets()";
inline const std::string kMultiStatement =
    "SELECT id, c FROM texts ORDER BY id; UPDATE counters SET n = n + 1 WHERE id <= 3; "
    "SELECT COUNT(*) FROM counters";
inline const std::string kOutParameter = "CALL count_upto(?, ?)";
// A statement longer than the 4095 bytes shown of it.
inline const std::string kLongQuery = "SELECT '" + std::string(5000, 'q') + "' AS long_text";

inline std::string client_binary() {
    return (std::filesystem::path(DBTRAWL_BIN).parent_path() / "tools" / "dbtrawl-e2e-client")
        .string();
}

// Why a test against the test server is skipped when not run as root.
inline const std::string kNeedsRoot =
    "the end-to-end tests capture live on the loopback interface, which needs root: skipped";
// What a test says when the test client is not there.
inline std::string client_not_built() {
    return client_binary() + " was not built: libmariadb-dev was missing when the build was "
                             "configured (scripts/install-deps.sh installs it)";
}

inline std::vector<std::string> session_steps() {
    std::vector<std::string> steps;
    for (const std::string& s : kSelects) {
        steps.push_back("query:" + s);
        steps.push_back("prepare:" + s);
    }
    for (const std::string& s :
         {"query:" + kUpdate, "query:" + kFailing, "query:" + kTwoSets, "prepare:" + kTwoSets,
          "query:" + kMultiStatement, "prepare:" + kOutParameter, "query:" + kLongQuery,
          std::string("ping"), std::string("stat"), std::string("init_db:information_schema"),
          std::string("query:SELECT DATABASE()")})
        steps.push_back(s);
    return steps;
}

inline std::vector<std::string> client_argv(const Server& s, const std::string& log) {
    return {client_binary(), "--host", s.host, "--port", s.port, "--user",
            s.user,          "--db",   s.db,   "--log",  log};
}

inline std::string joined(const Problems& p, size_t most = 25) {
    std::string s;
    for (size_t i = 0; i < std::min(p.size(), most); ++i)
        s += p[i] + "\n";
    if (p.size() > most) s += "... and " + std::to_string(p.size() - most) + " more\n";
    return s;
}

// Runs dbtrawl-e2e-client with the steps, its log in NAME.log.
inline void run_session(const Server& s, const std::string& name,
                        const std::vector<std::string>& steps, Problems& failures) {
    Spawn session{client_argv(s, s.path(name + ".log")), {}, {}};
    session.argv.insert(session.argv.end(), steps.begin(), steps.end());
    run_client(s, name, session, failures);
}

// Runs the mariadb command-line client with the selects and the failing
// statement, which ends it; its output in cli.out and cli.err.
inline void run_cli(const Server& s, Problems& failures) {
    std::string statements;
    for (const std::string& select : kSelects)
        statements += select + ";\n";
    statements += kFailing + ";\n";
    write_file(s.path("cli.sql"), statements);
    const char* password = std::getenv("DBTRAWL_TEST_PASSWORD");
    Spawn cli{{"mariadb", "--no-defaults", "--skip-ssl", "-h", s.host, "-P", s.port, "-u", s.user,
               "--batch", "-v", s.db},
              {},
              {},
              s.path("cli.sql"),
              {{"MYSQL_PWD", password != nullptr ? password : ""}}};
    // The failing statement ends the session: status 1.
    run_client(s, "cli", cli, failures, 1);
}

// What the command-line client sent and fetched, as its output and error
// output (cli.out, cli.err) tell, in the form of dbtrawl-e2e-client's log.
inline std::vector<Event> cli_log(const Server& s, Problems& problems) {
    // mariadb -v --batch: "--------------", the statement, "--------------",
    // an empty line, the column names, then one line per row, values split by
    // tabs, escaped as \0 \t \n \\.
    const std::vector<std::string> out = lines_of(read_file(s.path("cli.out")));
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
    if (log.empty())
        problems.push_back("no statements in the output of mariadb -v");
    else if (log.front().rest != "COM_QUERY " + kSelects[0])
        problems.push_back("the first statement of mariadb -v: " + log.front().rest);
    // The error as the client printed it: "ERROR 1146 (42S02) at line 7: ...".
    const std::string err = read_file(s.path("cli.err"));
    const size_t colon = err.find(": ");
    if (!err.starts_with("ERROR 1146 (42S02) at line ") || colon == std::string::npos) {
        problems.push_back("the error output of mariadb: " + err);
        return log;
    }
    log.push_back(
        {"error", "1146 42S02 " + escaped(err.substr(colon + 2, err.size() - colon - 3))});
    log.push_back({"send", "COM_QUIT"});
    return log;
}

// The conversations of a capture and the logs behind them.
struct Seen {
    Output out;
    std::vector<Conversation> all;
    const Conversation* session = nullptr; // the one of the own client's log
    // The others but the closing knock, in the order they began: the
    // command-line client ran after the own client, Connector/Node last.
    std::vector<const Conversation*> others;
    std::map<uint16_t, std::vector<Event>> session_log;

    Seen(const Capture& c, const std::string& session_log_file)
        : out(parse_output(c.live)), all(split_conversations(out)),
          session_log(read_port_log(read_file(session_log_file))) {
        for (const Conversation& conv : all) {
            if (session_log.contains(conv.port))
                session = &conv;
            else if (conv.port != c.knock_port)
                others.push_back(&conv);
        }
    }
    Seen(const Seen&) = delete;
    Seen& operator=(const Seen&) = delete;
    const Conversation* other(size_t i) const { return i < others.size() ? others[i] : nullptr; }
    const Conversation* cli() const { return other(0); }
    const Conversation* node() const { return other(1); }
};

// The packets tcpdump saw against the packets dbtrawl printed: the same ids
// and lengths in the same order on each side of each connection, and the
// statistics line counting all of them.
inline Problems compare_with_wire(const Capture& c, const Output& o, const std::string& port) {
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
inline Problems compare_with_read(const Capture& c) {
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

} // namespace dbtrawl::e2e
