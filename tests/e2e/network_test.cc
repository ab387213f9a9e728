// End to end beyond the IPv4 loopback interface: dbtrawl watching real
// clients of a real MariaDB server
//   lossy link  in a network namespace of the test's own, the clients in
//               another, joined by a link that loses, delays and reorders
//               frames both ways; dbtrawl and tcpdump on the server's
//               interface, so that they see every byte the server received
//               and sent, retransmissions and segments out of order included;
//   IPv6        on ::1, dbtrawl on the loopback interface.
// The clients are dbtrawl-e2e-client (the selects as text and as prepared
// statements, an UPDATE, a failing statement, COM_PING, COM_STATISTICS,
// COM_INIT_DB, COM_QUIT) and then the mariadb command-line client with the
// same selects. Each suite starts its own server and makes its capture the
// first time a test needs it. Needs root; skipped otherwise.
#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/checks.h"
#include "e2e/conversations.h"
#include "e2e/harness.h"

namespace dbtrawl::e2e {
namespace {

// The link loses 3% of the frames each way and delays each by 1 to 7 ms,
// so that frames sent less than 6 ms apart may arrive swapped.
constexpr LinkFaults kFaults{3, 4, 3};

// A statement of 60 kB: the clients' side sends it in many segments at once,
// which the link loses and reorders like the server's.
const std::string kLongStatement = "SELECT LENGTH('" + std::string(60000, 'x') + "')";

// Where a suite's server runs: prepare() readies the place for it and
// starts it; it returns why the suite cannot run here (skipped), or empty,
// and puts a failure in the server.
struct LossyLink {
    static std::string prepare(Server& s) {
        if (test::run_command("command -v vde_switch && command -v wirefilter").status != 0)
            return "vde_switch or wirefilter is missing (Debian's vde2: scripts/install-deps.sh "
                   "installs it)";
        s.failure = make_lossy_link(s, kFaults);
        if (s.failure.empty())
            launch_server(s, std::string(kServerAddress), std::string(kClientAddress));
        return {};
    }
    static std::vector<std::string> steps() {
        std::vector<std::string> steps = session_steps();
        steps.push_back("query:" + kLongStatement);
        return steps;
    }
};

struct Ipv6Loopback {
    static std::string prepare(Server& s) {
        if (test::run_command("ip -6 addr show dev lo | grep -q 'inet6 ::1/128'").status != 0)
            return "the loopback interface has no ::1 here (IPv6 disabled)";
        launch_server(s, "::1");
        return {};
    }
    static std::vector<std::string> steps() { return session_steps(); }
};

template <typename Place>
class PlacedTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (geteuid() != 0) return;
        server_ = new Server(new_server());
        unavailable_ = Place::prepare(*server_);
    }
    static void TearDownTestSuite() {
        if (server_ != nullptr) stop_server(*server_);
        delete server_;
        server_ = nullptr;
        capture_.reset();
    }
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "the end-to-end tests make network namespaces and capture live, "
                            "which needs root: skipped";
        if (!unavailable_.empty()) GTEST_SKIP() << unavailable_ << ": skipped";
        ASSERT_TRUE(server_->failure.empty()) << server_->failure;
        ASSERT_TRUE(std::filesystem::exists(client_binary())) << client_not_built();
    }

    static const Server& server() { return *server_; }

    // dbtrawl and tcpdump around the own client and the command-line client.
    // Not made again when segments come out of order or twice: that is what
    // these captures are for.
    static const Capture& conversations() {
        if (!capture_)
            capture_ = capture_once(server(), "conversations", [](Problems& failures) {
                run_session(server(), "session", Place::steps(), failures);
                run_cli(server(), failures);
            });
        return *capture_;
    }
    static Seen seen() { return Seen(conversations(), server().path("session.log")); }

  private:
    static inline Server* server_ = nullptr;
    static inline std::string unavailable_;
    static inline std::optional<Capture> capture_;
};

// What the checks of dbtrawl's output rely on, checked in the clients' logs
// and tcpdump's file alone: the streams put in order hold as many commands
// of each client as it logged, no stream has a hole, and the clients and
// tcpdump ran without a failure.
Problems commands_on_the_wire(const Server& s, const Capture& c, const Seen& seen) {
    Problems p = c.oracle_failures;
    const auto server_port = static_cast<uint16_t>(std::stoi(s.port));
    const std::vector<WirePacket> wire = wire_packets(read_pcap(c.pcap), server_port, p);
    std::map<uint16_t, std::vector<std::string>> commands; // by client port
    for (const WirePacket& w : wire)
        if (w.from_client && w.id == 0) commands[w.client_port].push_back(w.body);
    commands.erase(static_cast<uint16_t>(c.knock_port));
    if (seen.session_log.size() != 1)
        p.push_back("the own client's log names " + std::to_string(seen.session_log.size()) +
                    " connections, not one");
    for (const auto& [port, log] : seen.session_log)
        commands[port]; // on the wire with no command, should it be missing
    if (commands.size() != 2)
        p.push_back(std::to_string(commands.size()) +
                    " connections besides the knock on the wire, not two");
    for (const auto& [port, sent] : commands) {
        // The command-line client's is the one not in the own client's log.
        const auto own = seen.session_log.find(port);
        const std::vector<Event> log = own != seen.session_log.end() ? own->second : cli_log(s, p);
        const size_t sends = static_cast<size_t>(
            std::count_if(log.begin(), log.end(), [](const Event& e) { return e.name == "send"; }));
        if (sent.size() != sends)
            p.push_back("port " + std::to_string(port) + ": " + std::to_string(sends) +
                        " commands logged, " + std::to_string(sent.size()) + " on the wire");
    }
    return p;
}

// ---------------------------------------------------------------------------
// The lossy link

using E2eLossyLinkTest = PlacedTest<LossyLink>;

// What tshark (not a line of it written here) finds in tcpdump's file:
// segments sent again, and segments that came before one sent earlier.
struct Analysis {
    unsigned retransmissions = 0;
    unsigned out_of_order = 0;
    std::string failure;
};

Analysis tshark_analysis(const std::string& pcap) {
    Analysis a;
    const test::RunResult r = test::run_command(
        "tshark -n -r '" + pcap +
        "' -Y 'tcp.analysis.retransmission || tcp.analysis.fast_retransmission || "
        "tcp.analysis.out_of_order' -T fields -E separator=, -e tcp.analysis.retransmission -e "
        "tcp.analysis.fast_retransmission -e tcp.analysis.out_of_order");
    if (r.status != 0) {
        a.failure = "tshark failed (scripts/install-deps.sh installs it):\n" + r.err;
        return a;
    }
    for (const std::string& line : lines_of(r.out)) {
        const std::vector<std::string> f = split(line, ",");
        if (f.size() != 3) continue;
        a.retransmissions += !f[0].empty() || !f[1].empty();
        a.out_of_order += !f[2].empty();
    }
    return a;
}

TEST_F(E2eLossyLinkTest, LinkLosesAndReordersSegmentsOfWholeConversations) {
    const Capture& c = conversations();
    const Seen s = seen();
    EXPECT_EQ(joined(commands_on_the_wire(server(), c, s)), "");

    // The long statement came whole through the streams put in order.
    Problems p;
    const std::vector<WirePacket> wire =
        wire_packets(read_pcap(c.pcap), static_cast<uint16_t>(std::stoi(server().port)), p);
    EXPECT_TRUE(std::any_of(wire.begin(), wire.end(), [](const WirePacket& w) {
        return w.from_client && w.body == "\x03" + kLongStatement;
    })) << "the long statement is not on the wire whole";

    const Analysis a = tshark_analysis(server().path("conversations.pcap"));
    ASSERT_EQ(a.failure, "");
    EXPECT_GE(a.retransmissions, 3u)
        << "tshark found too few retransmissions: the link lost little";
    EXPECT_GE(a.out_of_order, 1u)
        << "tshark found no segment out of order: the link reordered none";
    // The same in the streams as put in order here, from each side.
    unsigned early = 0, repeated = 0;
    for (const Stream& st :
         streams_of(read_pcap(c.pcap), static_cast<uint16_t>(std::stoi(server().port)), p)) {
        early += st.early;
        repeated += static_cast<unsigned>(st.repeated.size());
    }
    EXPECT_GT(early, 0u);
    EXPECT_GT(repeated, 0u);
    std::cout << "[ LINK     ] tshark: " << a.retransmissions << " retransmissions, "
              << a.out_of_order << " out of order; put in order: " << early << " segments held, "
              << repeated << " wholly repeated\n";
}

// Lines that no capture at the server's interface may show: every byte the
// server got or sent is in it.
constexpr std::string_view kGapMarks[] = {"::GAP ", "::SKIPPED "};

TEST_F(E2eLossyLinkTest, EveryCommandAndRowIsDecodedOnce) {
    const Capture& c = conversations();
    const Seen s = seen();
    ASSERT_EQ(joined(c.failures), "");
    ASSERT_NE(s.session, nullptr) << "no conversation of dbtrawl-e2e-client's port";
    ASSERT_NE(s.cli(), nullptr) << "no conversation of the command-line client";
    EXPECT_EQ(joined(compare_with_log(*s.session, s.session_log.at(s.session->port))), "");
    Problems p;
    const std::vector<Event> cli = cli_log(server(), p);
    ASSERT_EQ(joined(p), "");
    EXPECT_EQ(joined(compare_with_log(*s.cli(), cli)), "");
    EXPECT_EQ(joined(undecoded_lines(s.out.lines)), "");
    Problems gaps;
    for (const std::string& line : s.out.lines)
        for (std::string_view mark : kGapMarks)
            if (line.find(mark) != std::string::npos) gaps.push_back(line);
    EXPECT_EQ(joined(gaps), "");
    // Besides the packets only the first and the statistics lines.
    EXPECT_EQ(s.out.other.size(), 2u) << joined(s.out.other);
    EXPECT_EQ(joined(compare_with_wire(c, s.out, server().port)), "");
}

// Many short connections that end while the link still owes segments of
// them: each client (pymysql) sends a statement of 60 kB and closes its
// socket at once, so that its FIN follows the statement's last segment
// while lost ones are still to be sent again. A FIN behind a hole waits for
// them: every statement is decoded whole, with its reply, and no gap shows.
TEST_F(E2eLossyLinkTest, ConnectionsEndingWhileSegmentsAreMissingAreDecodedWhole) {
    constexpr unsigned kClients = 12;
    if (test::run_command("/usr/bin/python3 -c 'import pymysql'").status != 0)
        GTEST_SKIP() << "python3-pymysql is not installed (scripts/install-deps.sh installs it): "
                        "skipped";
    const Server& s = server();
    const Capture c = capture_once(s, "send-close", [&](Problems& failures) {
        run_client(
            s, "send-close",
            {{"/usr/bin/python3", std::string(DBTRAWL_SOURCE_DIR) + "/tests/e2e/pymysql_e2e.py",
              s.host, s.port, s.user, s.db, s.path("send-close.log"), "send-close",
              std::to_string(kClients) + " 60000"}},
            failures);
    });
    ASSERT_EQ(joined(c.oracle_failures), "");
    // How many clients' FINs came before bytes sent ahead of them, as
    // tcpdump saw it: the case in point.
    const auto server_port = static_cast<uint16_t>(std::stoi(s.port));
    std::map<uint16_t, uint32_t> fin_at;
    std::set<uint16_t> behind_a_hole;
    for (const Frame& f : read_pcap(c.pcap)) {
        if (f.dport != server_port) continue;
        if ((f.flags & kFin) && !fin_at.contains(f.sport))
            fin_at[f.sport] = f.seq + static_cast<uint32_t>(f.payload.size());
        else if (!f.payload.empty() && fin_at.contains(f.sport) &&
                 static_cast<int32_t>(fin_at[f.sport] - f.seq) > 0)
            behind_a_hole.insert(f.sport);
    }
    std::cout << "[ LINK     ] " << behind_a_hole.size() << " of " << kClients
              << " clients' FINs came before bytes in front of them\n";
    const Output out = parse_output(c.live);
    Problems p;
    const std::string statement = "COM_QUERY: SELECT LENGTH('" + std::string(4069, 'x');
    // The script's log: "SECONDS PORT send ..." for each client.
    unsigned clients = 0;
    for (const std::string& step : lines_of(read_file(s.path("send-close.log")))) {
        const std::vector<std::string> f = split(step, " ");
        if (f.size() < 3 || f[2] != "send") continue;
        clients += 1;
        const std::vector<std::string> lines = lines_of_port(out, port_of("." + f[1]));
        const auto shows = [&](const std::string& text) {
            return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
                return l.find(text) != std::string::npos;
            });
        };
        if (!shows(statement)) p.push_back("port " + f[1] + ": no statement");
        if (!shows("|| 59983 ||")) p.push_back("port " + f[1] + ": no reply");
    }
    EXPECT_EQ(clients, kClients);
    EXPECT_EQ(joined(p), "");
    Problems gaps;
    for (const std::string& line : out.lines)
        for (std::string_view mark : kGapMarks)
            if (line.find(mark) != std::string::npos) gaps.push_back(line);
    EXPECT_EQ(joined(gaps), "");
    EXPECT_EQ(joined(undecoded_lines(out.lines)), "");
    EXPECT_EQ(joined(compare_with_read(c)), "");
}

TEST_F(E2eLossyLinkTest, ReadingTcpdumpsFileAgreesAndShowsEachRetransmission) {
    const Capture& c = conversations();
    EXPECT_EQ(joined(compare_with_read(c)), "");

    // With --tcp-ctrl, each segment whose every byte had come before shows
    // as "PREFIX TCP retransmission, N bytes", in the order of the file (a
    // SYN or FIN sent again, with no bytes, is left out here).
    Problems failures;
    run_client(server(), "tcp-ctrl",
               {{DBTRAWL_READ_BIN, "--tcp-ctrl", "--port", server().port,
                 server().path("conversations.pcap")}},
               failures);
    ASSERT_EQ(joined(failures), "");
    const Output o = parse_output(read_file(server().path("tcp-ctrl.out")));
    EXPECT_EQ(joined(undecoded_lines(o.lines)), "");
    using Side = std::pair<uint16_t, bool>;
    std::map<Side, std::vector<uint32_t>> want, shown;
    Problems p;
    for (const Stream& st :
         streams_of(read_pcap(c.pcap), static_cast<uint16_t>(std::stoi(server().port)), p))
        if (!st.repeated.empty()) want[{st.client_port, st.from_client}] = st.repeated;
    ASSERT_EQ(joined(p), "");
    ASSERT_FALSE(want.empty()) << "tcpdump's file has no segment sent again";
    static const std::regex kRetransmission(
        R"(^(?:server > ([0-9a-f:.]+\.[0-9]+):|([0-9a-f:.]+\.[0-9]+) > server:) ?)"
        R"(TCP retransmission, ([0-9]+) bytes$)");
    std::smatch m;
    for (const std::string& line : o.lines) {
        if (!std::regex_match(line, m, kRetransmission) || m[3] == "0") continue;
        const bool from_client = m[2].matched;
        shown[{port_of(m[from_client ? 2 : 1].str()), from_client}].push_back(
            static_cast<uint32_t>(std::stoul(m[3])));
    }
    for (const auto& [side, lengths] : want) {
        std::vector<std::string> a, b;
        for (uint32_t n : lengths)
            a.push_back(std::to_string(n));
        for (uint32_t n : shown[side])
            b.push_back(std::to_string(n));
        const std::string diff = first_difference(a, b, "retransmission", "tcpdump", "dbtrawl");
        EXPECT_EQ(diff, "") << "port " << side.first << (side.second ? " client" : " server");
    }
    EXPECT_EQ(shown.size(), want.size()) << "retransmissions shown on sides that had none";
}

// ---------------------------------------------------------------------------
// IPv6

using E2eIpv6Test = PlacedTest<Ipv6Loopback>;

TEST_F(E2eIpv6Test, ServerOnIpv6LoopbackAnswersItsClients) {
    const Capture& c = conversations();
    const Seen s = seen();
    EXPECT_EQ(joined(commands_on_the_wire(server(), c, s)), "");
    const std::vector<Frame> frames = read_pcap(c.pcap);
    ASSERT_FALSE(frames.empty());
    EXPECT_TRUE(std::all_of(frames.begin(), frames.end(), [](const Frame& f) { return f.ipv6; }))
        << "tcpdump saw IPv4 frames of the server's port";
    // Each select, plain and prepared, fetched rows.
    size_t fetched = 0;
    for (const auto& [port, log] : s.session_log) {
        bool select = false;
        for (const Event& e : log) {
            // A prepared select's rows follow the execute that follows it.
            if (e.name == "send" && !e.rest.starts_with("COM_STMT_EXECUTE "))
                select = std::any_of(kSelects.begin(), kSelects.end(), [&](const std::string& q) {
                    return e.rest == "COM_QUERY " + q || e.rest == "COM_STMT_PREPARE " + q;
                });
            else if (e.name == "end" && select && e.rest != "0")
                fetched += 1;
        }
    }
    EXPECT_EQ(fetched, 2 * kSelects.size());
}

TEST_F(E2eIpv6Test, ClientsAreNamedByTheirIpv6AddressAndEveryPacketIsDecoded) {
    const Capture& c = conversations();
    const Seen s = seen();
    ASSERT_EQ(joined(c.failures), "");
    ASSERT_NE(s.session, nullptr) << "no conversation of dbtrawl-e2e-client's port";
    ASSERT_NE(s.cli(), nullptr) << "no conversation of the command-line client";
    // Each line of a connection, but those that continue a segment's lines,
    // names its client as tcpdump does.
    Problems named;
    for (const Conversation* conv : {s.session, s.cli()}) {
        const std::string port = std::to_string(conv->port);
        for (const std::string& line : conv->lines)
            if (!line.starts_with('\t') && !line.starts_with("::1." + port + " > server: ") &&
                !line.starts_with("server > ::1." + port + ": "))
                named.push_back(line.substr(0, 200));
    }
    EXPECT_EQ(joined(named), "");
    EXPECT_EQ(joined(compare_with_log(*s.session, s.session_log.at(s.session->port))), "");
    Problems p;
    const std::vector<Event> cli = cli_log(server(), p);
    ASSERT_EQ(joined(p), "");
    EXPECT_EQ(joined(compare_with_log(*s.cli(), cli)), "");
    EXPECT_EQ(joined(undecoded_lines(s.out.lines)), "");
    EXPECT_EQ(s.out.other.size(), 2u) << joined(s.out.other);
    EXPECT_EQ(joined(compare_with_wire(c, s.out, server().port)), "");
    EXPECT_EQ(joined(compare_with_read(c)), "");
}

} // namespace
} // namespace dbtrawl::e2e
