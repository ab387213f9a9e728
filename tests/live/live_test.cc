// dbtrawl capturing live on the loopback interface of a namespace of the
// test's own, fed with injected frames, stopped and reset with signals.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>

#include "support/netns.h"
#include "support/protocol.h"
#include "support/tcpdump.h"
#include "support/tls_conversation.h"

namespace dbtrawl::test {
namespace {

class LiveTest : public InNetNsTest {
  protected:
    std::unique_ptr<Background> start(const std::vector<std::string>& args = {},
                                      const std::string& interface = "lo") {
        std::vector<std::string> argv = {DBTRAWL_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(interface);
        auto p = std::make_unique<Background>(*ns_, argv);
        EXPECT_TRUE(
            p->wait_for("dbtrawl listening for MySQL on interface " + interface + " port ", 5000))
            << p->out() << p->err();
        return p;
    }
};

ByteVec query_frame(int n) {
    return ether_frame(from_client(), mysql_packet(0, command(3, "SELECT " + std::to_string(n))));
}

TEST_F(LiveTest, FramesShowPromptlyAndSignalsActBetweenFrames) {
    auto p = start({"--port", "3306"});
    ASSERT_TRUE(ns_->inject({query_frame(1)}));
    const std::string line = "10.0.0.7.40112 > server: ID 0 len 9 COM_QUERY: SELECT 1\n";
    EXPECT_TRUE(p->wait_for(line, 2000))
        << "a lone frame must show without more traffic: " << p->out();

    p->signal(SIGHUP);
    EXPECT_TRUE(p->wait_for(
        "1 MySQL packets captured (13 bytes)\nConnection tracking has been reset\n", 2000))
        << p->out();
    ASSERT_TRUE(ns_->inject({query_frame(2)}));
    EXPECT_TRUE(p->wait_for("SELECT 2\n", 2000));
    p->signal(SIGINT);
    EXPECT_EQ(p->wait_exit(2000), 0);
    EXPECT_EQ(p->out(), "dbtrawl listening for MySQL on interface lo port 3306\n" + line +
                            "1 MySQL packets captured (13 bytes)\n"
                            "Connection tracking has been reset\n"
                            "10.0.0.7.40112 > server: ID 0 len 9 COM_QUERY: SELECT 2\n"
                            "1 MySQL packets captured (13 bytes)\n");
}

// An idle capture ends at once, and standard error reminds of the clients
// that never reach the network.
TEST_F(LiveTest, InterruptEndsAnIdleCaptureAtOnce) {
    auto p = start();
    p->signal(SIGINT);
    EXPECT_EQ(p->wait_exit(1000), 0);
    EXPECT_EQ(p->out(), "dbtrawl listening for MySQL on interface lo port 3306\n"
                        "0 MySQL packets captured (0 bytes)\n");
    EXPECT_EQ(p->err(), "dbtrawl: no frame on lo matched port 3306 <clients on this host that use "
                        "a Unix socket never reach the network: connect with -h 127.0.0.1 -P "
                        "3306>\n");
}

// Frames of other ports than the one watched: a client of 3307 and its
// server's reply.
std::vector<ByteVec> other_port_frames() {
    Segment query = from_client();
    query.dport = 3307;
    Segment reply = from_server();
    reply.sport = 3307;
    return {ether_frame(query, mysql_packet(0, command(14))),
            ether_frame(reply, mysql_packet(1, ok_packet())),
            ether_frame(query, mysql_packet(0, command(14)))};
}

// Off the loopback interface no Unix socket is to blame: the hint names the
// TCP ports the capture did see.
TEST_F(LiveTest, InterruptOffLoopbackNamesThePortsSeen) {
    ASSERT_TRUE(ns_->add_pair("dbt0", "dbt1"));
    struct Case {
        std::vector<ByteVec> frames;
        std::string hint;
    };
    const Case cases[] = {
        {other_port_frames(), "dbtrawl: no frame on dbt0 matched port 3306 <TCP ports seen: 3307 "
                              "(3 frames), 40112 (3 frames)>\n"},
        {{}, "dbtrawl: no frame on dbt0 matched port 3306 <no TCP frames seen>\n"},
    };
    for (const Case& c : cases) {
        auto p = start({}, "dbt0");
        ASSERT_TRUE(ns_->inject(c.frames, "dbt1"));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        p->signal(SIGINT);
        EXPECT_EQ(p->wait_exit(2000), 0);
        // The interface has no IPv4 address, as the first line says.
        EXPECT_EQ(p->out(), "Couldn't get netmask for device dbt0: dbt0: no IPv4 address "
                            "assigned\n"
                            "dbtrawl listening for MySQL on interface dbt0 port 3306\n"
                            "0 MySQL packets captured (0 bytes)\n");
        EXPECT_EQ(p->err(), c.hint);
    }
}

// A capture that has seen nothing of the port for 10 s says so then, once,
// on either kind of interface; frames of the port still show after it, and
// the end has nothing more to say.
TEST_F(LiveTest, TenQuietSecondsAreSaidWhileTheCaptureGoesOn) {
    ASSERT_TRUE(ns_->add_pair("dbt0", "dbt1"));
    auto off = start({}, "dbt0");
    auto lo = start({"--threads", "2"});
    ASSERT_TRUE(ns_->inject(other_port_frames(), "dbt1"));
    const std::string off_hint = "dbtrawl: no frame on dbt0 has matched port 3306 for 10 s <TCP "
                                 "ports seen: 3307 (3 frames), 40112 (3 frames)>\n";
    const std::string lo_hint =
        "dbtrawl: no frame on lo has matched port 3306 for 10 s <clients on "
        "this host that use a Unix socket never reach the network: connect "
        "with -h 127.0.0.1 -P 3306>\n";
    EXPECT_TRUE(off->wait_for_error(off_hint, 13000)) << off->err();
    EXPECT_TRUE(lo->wait_for_error(lo_hint, 3000)) << lo->err();
    const ByteVec ping = ether_frame(from_client(), mysql_packet(0, command(14)));
    ASSERT_TRUE(ns_->inject({ping}, "dbt1"));
    ASSERT_TRUE(ns_->inject({ping}));
    EXPECT_TRUE(off->wait_for("10.0.0.7.40112 > server: ID 0 len 1 COM_PING\n", 2000));
    EXPECT_TRUE(lo->wait_for(" COM_PING\n", 2000)) << lo->out();
    for (Background* p : {off.get(), lo.get()})
        p->signal(SIGINT);
    EXPECT_EQ(off->wait_exit(2000), 0);
    EXPECT_EQ(lo->wait_exit(2000), 0);
    EXPECT_EQ(off->err(), off_hint);
    EXPECT_EQ(lo->err(), lo_hint);
}

TEST_F(LiveTest, BurstArrivesWhole) {
    auto p = start();
    std::vector<ByteVec> frames;
    constexpr int kFrames = 3000;
    for (int i = 0; i < kFrames; ++i)
        frames.push_back(query_frame(i));
    ASSERT_TRUE(ns_->inject(frames));
    EXPECT_TRUE(p->wait_for("SELECT 2999\n", 5000));
    p->signal(SIGINT);
    EXPECT_EQ(p->wait_exit(2000), 0);
    std::string out = p->out();
    EXPECT_NE(out.find("\n3000 MySQL packets captured ("), std::string::npos)
        << out.substr(out.size() - 200);
}

TEST_F(LiveTest, OtherTrafficIsFilteredOut) {
    auto p = start({"-p", "3307"});
    Segment s = from_client();
    s.dport = 3307;
    ASSERT_TRUE(ns_->inject({query_frame(1), ether_frame(s, mysql_packet(0, command(14)))}));
    EXPECT_TRUE(p->wait_for("COM_PING\n", 2000));
    p->signal(SIGINT);
    EXPECT_EQ(p->wait_exit(2000), 0);
    EXPECT_EQ(p->out(), "dbtrawl listening for MySQL on interface lo port 3307\n"
                        "10.0.0.7.40112 > server: ID 0 len 1 COM_PING\n"
                        "1 MySQL packets captured (5 bytes)\n");
}

// -w saves the frames of the port as they come, complete after the
// interrupt: dbtrawl-read gives the same lines as the live run, and tcpdump
// finds every frame of the port in the file, and no other.
TEST_F(LiveTest, SavedFramesGiveTheSameLines) {
    const std::string dir = temp_dir();
    const std::string saved = dir + "/saved.pcap";
    auto p = start({"-w", saved, "-P", "3306"});
    Segment other = from_client();
    other.dport = 3307;
    std::vector<ByteVec> frames;
    for (int i = 0; i < 50; ++i)
        frames.push_back(query_frame(i));
    frames.push_back(ether_frame(other, mysql_packet(0, command(14))));
    frames.push_back(ether_frame(from_server(), mysql_packet(1, ok_packet())));
    ASSERT_TRUE(ns_->inject(frames));
    EXPECT_TRUE(p->wait_for(" OK ", 2000)) << p->out();
    p->signal(SIGINT);
    EXPECT_EQ(p->wait_exit(2000), 0) << p->err();
    EXPECT_EQ(p->err(), "");
    const std::string live = p->out();
    RunResult read = run_command(std::string(DBTRAWL_READ_BIN) + " " + saved);
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(read.out.substr(read.out.find('\n')), live.substr(live.find('\n')));
    EXPECT_EQ(run_command("tcpdump -nr " + saved + " 'tcp port 3306' 2>/dev/null | wc -l").out,
              "51\n");
    EXPECT_EQ(run_command("tcpdump -nr " + saved + " 2>/dev/null | wc -l").out, "51\n");
    run_command("rm -rf " + dir);
}

// --write-decrypted while capturing (the decoding thread writes): a
// connection through TLS whose secrets the key log has is written as the
// same conversation in the clear, which dbtrawl-read shows as the plain
// conversation's frames.
TEST_F(LiveTest, DecryptedConnectionIsWrittenInTheClear) {
    ASSERT_TRUE(certificates().ok);
    const std::string dir = temp_dir();
    std::string keylog;
    const std::vector<Sent> tls = tls_conversation(tls13(), keylog);
    write_file(dir + "/keys.txt", ByteVec(keylog.begin(), keylog.end()));
    const auto frames_of = [](const std::vector<Sent>& c) {
        frames::reset_sequences();
        std::vector<ByteVec> f;
        for (const Sent& s : c)
            f.push_back(ether_frame(s.from_client ? from_client() : from_server(), s.bytes));
        return f;
    };
    write_file(dir + "/plain.pcap", pcap_file(frames_of(plain_conversation())));
    const std::string written = dir + "/written.pcap";
    auto p = start({"--keylog", dir + "/keys.txt", "--write-decrypted", written, "-P", "3306"});
    ASSERT_TRUE(ns_->inject(frames_of(tls)));
    EXPECT_TRUE(p->wait_for("no such table", 2000)) << p->out();
    p->signal(SIGINT);
    EXPECT_EQ(p->wait_exit(2000), 0) << p->err();
    const std::string read = std::string(DBTRAWL_READ_BIN) + " ";
    const std::string shown = run_command(read + written).out;
    const std::string plain = run_command(read + dir + "/plain.pcap").out;
    EXPECT_EQ(shown.substr(shown.find('\n')), plain.substr(plain.find('\n')));
    run_command("rm -rf " + dir);
}

// The "any" interface gives Linux cooked frames: dbtrawl -w saves them as
// libpcap gives them (v1), tcpdump -i any as v2. Both files read back give
// the lines of the live run, IPv4 and IPv6, and tcpdump reads in each the
// frames it was sent.
TEST_F(LiveTest, CapturesOfTheAnyInterfaceAreReadBack) {
    const std::string tcpdump_bin = run_command("command -v tcpdump").out;
    if (tcpdump_bin.empty()) GTEST_SKIP() << "tcpdump is not installed";
    const std::string dir = temp_dir();
    const std::string saved = dir + "/saved.pcap";
    const std::string dumped = dir + "/tcpdump.pcap";
    Background tcpdump(*ns_,
                       {tcpdump_bin.substr(0, tcpdump_bin.size() - 1), "-i", "any", "-s", "262144",
                        "-B", "65536", "--immediate-mode", "-U", "-w", dumped, "tcp port 3306"});
    ASSERT_TRUE(tcpdump.wait_for_error("listening on any", 5000)) << tcpdump.err();
    auto p = start({"-w", saved}, "any");
    Segment v6 = from_client(40113);
    v6.v6 = true;
    v6.src6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
    v6.dst6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    Segment v6_reply = from_server(40113);
    v6_reply.v6 = true;
    v6_reply.src6 = v6.dst6;
    v6_reply.dst6 = v6.src6;
    std::vector<ByteVec> frames;
    for (int i = 0; i < 10; ++i) {
        frames.push_back(query_frame(i));
        frames.push_back(
            ether_frame(v6, mysql_packet(0, command(3, "SELECT 6" + std::to_string(i)))));
        frames.push_back(ether_frame(v6_reply, mysql_packet(1, ok_packet())));
    }
    frames.push_back(ether_frame(from_server(), mysql_packet(1, ok_packet())));
    ASSERT_TRUE(ns_->inject(frames));
    EXPECT_TRUE(p->wait_for("server > 10.0.0.7.40112: ID 1 len 7 OK", 2000)) << p->out();
    p->signal(SIGINT);
    EXPECT_EQ(p->wait_exit(2000), 0) << p->err();
    // Signalled before it wrote them, tcpdump leaves its ring's last frames
    // out.
    EXPECT_TRUE(wait_for_frames(dumped, "tcp port 3306", static_cast<int>(frames.size()),
                                std::chrono::seconds(10)));
    tcpdump.signal(SIGINT);
    EXPECT_EQ(tcpdump.wait_exit(2000), 0) << tcpdump.err();
    const std::string live = p->out();
    EXPECT_NE(live.find("2001:db8::7.40113 > server: ID 0 len 10 COM_QUERY: SELECT 69\n"),
              std::string::npos)
        << live;
    struct Case {
        std::string file;
        const char* link_type;
    };
    const Case cases[] = {{saved, "LINUX_SLL "}, {dumped, "LINUX_SLL2 "}};
    for (const Case& c : cases) {
        RunResult read = run_command(std::string(DBTRAWL_READ_BIN) + " " + c.file);
        EXPECT_EQ(read.status, 0) << c.file << ": " << read.out << read.err;
        EXPECT_EQ(read.err, "") << c.file;
        EXPECT_EQ(read.out.substr(read.out.find('\n')), live.substr(live.find('\n'))) << c.file;
        RunResult frames_read = run_command("tcpdump -nr " + c.file + " 'tcp port 3306'");
        EXPECT_NE(frames_read.err.find(std::string("link-type ") + c.link_type), std::string::npos)
            << frames_read.err;
        EXPECT_EQ(std::count(frames_read.out.begin(), frames_read.out.end(), '\n'),
                  static_cast<long>(frames.size()))
            << c.file << ":\n"
            << frames_read.out;
    }
    run_command("rm -rf " + dir);
}

} // namespace
} // namespace dbtrawl::test
