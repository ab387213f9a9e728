// dbtrawl capturing live on the loopback interface of a namespace of the
// test's own, fed with injected frames, stopped and reset with signals.
#include <csignal>

#include "support/netns.h"
#include "support/protocol.h"

namespace dbtrawl::test {
namespace {

class LiveTest : public InNetNsTest {
  protected:
    std::unique_ptr<Background> start(std::vector<std::string> args = {}) {
        args.insert(args.begin(), DBTRAWL_BIN);
        args.push_back("lo");
        auto p = std::make_unique<Background>(*ns_, args);
        EXPECT_TRUE(p->wait_for("dbtrawl listening for MySQL on interface lo port ", 5000))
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

} // namespace
} // namespace dbtrawl::test
