// dbtrawl capturing live with its frame queue and decoding threads: a queue
// that fills while the output stalls drops frames and says how many, and
// several decoding threads keep every connection's lines whole and in order
// through a hang-up, with the statistics of all of them summed.
#include <csignal>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "support/child.h"
#include "support/netns.h"
#include "support/protocol.h"

namespace dbtrawl::test {
namespace {

const std::string kStartLine = "dbtrawl listening for MySQL on interface lo port 3306\n";

class LiveThreads : public InNetNsTest {
  protected:
    std::unique_ptr<Child> start(std::vector<std::string> args, Child::Setup setup = {}) {
        setup.netns = ns_->name();
        args.insert(args.begin(), DBTRAWL_BIN);
        args.push_back("lo");
        auto p = std::make_unique<Child>(args, setup);
        EXPECT_TRUE(p->wait_for(kStartLine, 5000)) << p->out() << p->err();
        return p;
    }
};

ByteVec query_frame(uint16_t client_port, uint64_t n, size_t pad = 0) {
    return ether_frame(
        from_client(client_port),
        mysql_packet(0, command(3, "SELECT " + std::to_string(n) + std::string(pad, ' '))));
}

uint64_t number_after(const std::string& text, const std::string& before) {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex("(\\d+)" + before))) return 0;
    return std::stoull(m[1]);
}

TEST_F(LiveThreads, FullQueueDropsFramesAndSaysSo) {
    Child::Setup setup;
    setup.out = Child::Out::pipe;
    // The test reads nothing until every frame is sent: the output stalls
    // once the pipe is full, and so does decoding.
    auto p = start({"--buffer-size", "1"}, setup);
    std::vector<ByteVec> frames;
    constexpr uint64_t kFrames = 4000;
    for (uint64_t n = 0; n < kFrames; ++n)
        frames.push_back(query_frame(40112, n, 1000));
    ASSERT_TRUE(ns_->inject(frames));
    // Read on, and the queues empty; what the client sends next comes after
    // the frames lost.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int i = 0; i < 50; ++i) {
        p->out();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The server's acknowledgement shows that bytes before it are lost.
    const ByteVec last = query_frame(40112, kFrames);
    Segment reply = from_server(40112);
    reply.ack = next_seq(from_client(40112));
    ASSERT_TRUE(ns_->inject({last, ether_frame(reply, mysql_packet(1, ok_packet()))}));
    EXPECT_TRUE(p->wait_for("10.0.0.7.40112 > server: ::GAP ", 5000));
    p->signal(SIGINT);
    ASSERT_EQ(p->wait_exit(10000), 0) << p->err();
    const std::string out = p->out();
    const std::string err = p->err();
    EXPECT_NE(err.find("dbtrawl: the frame queue is full: decoding does not keep up with the "
                       "traffic (or its output is read too slowly); the lost bytes show as "
                       "gaps\n"),
              std::string::npos)
        << err;
    const uint64_t dropped = number_after(err, " frames dropped by the frame queue\n");
    EXPECT_GT(dropped, 0u) << err;
    // The lost frames are a gap in the client's stream.
    EXPECT_NE(out.find("10.0.0.7.40112 > server: ::GAP "), std::string::npos);
    const uint64_t counted = number_after(out, " MySQL packets captured \\(");
    EXPECT_GT(counted, 0u);
    if (err.find("dropped by the kernel") == std::string::npos) {
        EXPECT_LE(counted + dropped, kFrames + 1) << out.substr(out.size() - 300);
    }
    ASSERT_EQ(out.back(), '\n');
}

// A figure of /proc/meminfo, in MiB.
uint64_t meminfo_mib(const std::string& name) {
    std::ifstream f("/proc/meminfo");
    for (std::string line; std::getline(f, line);)
        if (line.starts_with(name + ":")) return std::stoull(line.substr(name.size() + 1)) >> 10;
    return 0;
}

// The queues' memory is taken at start, but not more than half of what the
// system has: a larger one comes as it fills, and standard error says so;
// one that the system would not give at all is refused. The one not taken
// asks for nine tenths of what was available when the test began, so that
// memory other processes give back meanwhile does not make it fit.
TEST_F(LiveThreads, QueuesTakeTheirMemoryAtStartWhenItIsThere) {
    const uint64_t available = meminfo_mib("MemAvailable");
    ASSERT_GT(available, 1024u);
    struct Case {
        uint64_t mib;
        bool taken;
    };
    for (const Case& c :
         {Case{64, true}, Case{std::min<uint64_t>(available * 9 / 10, 65536), false}}) {
        Child::Setup setup;
        setup.out = Child::Out::pipe;
        auto p = start({"--buffer-size", std::to_string(c.mib)}, setup);
        ASSERT_TRUE(ns_->inject({query_frame(40112, 7)}));
        EXPECT_TRUE(p->wait_for("COM_QUERY: SELECT 7\n", 5000)) << p->out() << p->err();
        p->signal(SIGINT);
        ASSERT_EQ(p->wait_exit(10000), 0) << p->err();
        const long peak_mib = p->max_rss_kb() >> 10;
        if (c.taken) {
            EXPECT_GE(peak_mib, 64) << c.mib;
            EXPECT_EQ(p->err(), "") << c.mib;
        } else {
            EXPECT_LT(peak_mib, 1024) << c.mib;
            EXPECT_TRUE(std::regex_search(
                p->err(), std::regex("^dbtrawl: the queues' " + std::to_string(c.mib) +
                                     " MiB are more than half the memory available \\(\\d+ "
                                     "MiB\\): taken as they fill <a smaller --buffer-size "
                                     "takes them at start>\n$")))
                << p->err();
        }
    }
    if (meminfo_mib("MemTotal") + meminfo_mib("SwapTotal") >= 65536) return;
    Child::Setup setup;
    setup.netns = ns_->name();
    Child p({DBTRAWL_BIN, "--buffer-size", "65536", "lo"}, setup);
    EXPECT_EQ(p.wait_exit(10000), 255);
    EXPECT_EQ(p.err(), "dbtrawl: cannot take 65536 MiB of memory for the queues <give a smaller "
                       "--buffer-size>\n");
    EXPECT_EQ(p.out(), "");
}

// The query numbers of each client's lines, and the statistics lines.
struct Seen {
    std::map<std::string, std::vector<uint64_t>> queries;
    std::vector<uint64_t> counts;
    int resets = 0;
    std::vector<std::string> strange;
};

Seen read_output(const std::string& out) {
    static const std::regex kQuery(
        R"(^(10\.0\.0\.7\.\d+) > server: ID 0 len \d+ COM_QUERY: SELECT (\d+)$)");
    static const std::regex kStats(R"(^(\d+) MySQL packets captured \(\d+ bytes\)$)");
    Seen s;
    std::istringstream in(out.substr(kStartLine.size()));
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_match(line, m, kQuery)) {
            s.queries[m[1]].push_back(std::stoull(m[2]));
        } else if (std::regex_match(line, m, kStats)) {
            s.counts.push_back(std::stoull(m[1]));
        } else if (line == "Connection tracking has been reset") {
            ++s.resets;
        } else {
            s.strange.push_back(line);
        }
    }
    return s;
}

TEST_F(LiveThreads, EachConnectionInOrderOnSeveralThreads) {
    auto p = start({"--threads", "3"});
    constexpr int kClients = 8;
    constexpr uint64_t kPerClient = 150;
    auto round = [&](uint64_t first) {
        std::vector<ByteVec> frames;
        for (uint64_t n = first; n < first + kPerClient; ++n)
            for (int c = 0; c < kClients; ++c)
                frames.push_back(query_frame(static_cast<uint16_t>(41000 + c), n));
        return frames;
    };
    ASSERT_TRUE(ns_->inject(round(0)));
    ASSERT_TRUE(p->wait_for("SELECT 149\n", 5000));
    // Every client's last query shows before the hang-up is sent.
    for (int i = 0; i < 100 && read_output(p->out()).queries.size() < kClients; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    p->signal(SIGHUP);
    ASSERT_TRUE(p->wait_for("Connection tracking has been reset\n", 5000)) << p->out();
    ASSERT_TRUE(ns_->inject(round(kPerClient)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    p->signal(SIGINT);
    ASSERT_EQ(p->wait_exit(5000), 0) << p->err();
    EXPECT_EQ(p->err(), "");

    const Seen s = read_output(p->out());
    EXPECT_TRUE(s.strange.empty()) << s.strange.front();
    EXPECT_EQ(s.resets, 1);
    EXPECT_EQ(s.counts, (std::vector<uint64_t>{kClients * kPerClient, kClients * kPerClient}));
    ASSERT_EQ(s.queries.size(), static_cast<size_t>(kClients));
    for (const auto& [client, numbers] : s.queries) {
        ASSERT_EQ(numbers.size(), 2 * kPerClient) << client;
        for (uint64_t i = 0; i < numbers.size(); ++i)
            ASSERT_EQ(numbers[i], i) << client;
    }
}

// A stop shows every frame captured before it: the frames of the last
// moments, which the kernel still holds in a block of a ring not yet timed
// out, on one ring and on a ring for each of three threads (where a frame
// shown from one ring says nothing of the others'). The stop comes as soon
// as the frames are sent.
TEST_F(LiveThreads, FramesSentJustBeforeAStopAreShown) {
    constexpr int kClients = 12;
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{}, std::vector<std::string>{"--threads", "3"}}) {
        const std::string label = options.empty() ? "one ring" : "three rings";
        auto p = start(options);
        std::vector<ByteVec> frames;
        for (int c = 0; c < kClients; ++c)
            frames.push_back(query_frame(static_cast<uint16_t>(42000 + c), 5));
        ASSERT_TRUE(ns_->inject(frames));
        p->signal(SIGINT);
        ASSERT_EQ(p->wait_exit(5000), 0) << label << p->err();
        const Seen s = read_output(p->out());
        EXPECT_EQ(s.queries.size(), static_cast<size_t>(kClients)) << label << "\n" << p->out();
        EXPECT_EQ(s.counts, std::vector<uint64_t>{kClients}) << label << "\n" << p->out();
        EXPECT_TRUE(s.strange.empty()) << label << "\n" << p->out();
    }
}

} // namespace
} // namespace dbtrawl::test
