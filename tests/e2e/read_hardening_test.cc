// dbtrawl-read against what can go wrong around it: every capture read under
// valgrind (or, in the sanitized build, the sanitizers), a long capture, the
// signals while it reads a pipe, and an output that fails or goes away.
#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include "support/child.h"
#include "support/traffic.h"

namespace dbtrawl::test {
namespace {

namespace fs = std::filesystem;

const std::string kReader = DBTRAWL_READ_BIN;

struct TempDir {
    std::string path = temp_dir();
    TempDir() = default;
    // A copy would remove the folder while the original still works in it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() { fs::remove_all(path); }
};

// The recorded captures, and "busy": two rounds of busy traffic.
std::vector<std::string> capture_names() {
    std::vector<std::string> names;
    for (const auto& e :
         fs::directory_iterator(std::string(DBTRAWL_SOURCE_DIR) + "/tests/captures"))
        if (e.path().extension() == ".pcap") names.push_back(e.path().stem());
    std::sort(names.begin(), names.end());
    names.push_back("busy");
    return names;
}

class MemcheckTest : public ::testing::TestWithParam<std::string> {};

TEST_P(MemcheckTest, ReadsWithoutLeakOrMemoryError) {
    const std::vector<std::string> memcheck = memcheck_prefix();
    if (!kSanitized && memcheck.empty()) GTEST_SKIP() << "valgrind is not installed";
    TempDir dir;
    std::string file = std::string(DBTRAWL_SOURCE_DIR) + "/tests/captures/" + GetParam() + ".pcap";
    if (GetParam() == "busy") {
        file = dir.path + "/busy.pcap";
        write_busy_capture(file, 2);
    }
    const std::vector<std::vector<std::string>> option_sets = {
        {"-v", "-s", "-t", "--net-hdrs"}, {"--v40", "-v"}, {"--dump", "--no-mysql-hdrs"}};
    for (const auto& options : option_sets) {
        std::vector<std::string> argv = memcheck;
        argv.push_back(kReader);
        argv.insert(argv.end(), options.begin(), options.end());
        // A table of 100, which the busy capture fills.
        argv.insert(argv.end(), {"--max-connections", "100"});
        argv.push_back(file);
        Child c(argv, {});
        EXPECT_EQ(c.wait_exit(300000), 0) << options[0] << ": " << c.err();
        // The busy capture has more connections than the table holds; the
        // TLS capture's switch is told unless the 4.0 layout, which has
        // none, is asked for.
        const bool tls_seen = GetParam() == "tls" && options[0] != "--v40";
        EXPECT_EQ(c.err(), GetParam() == "busy" ? kFullTableNote
                           : tls_seen           ? kTlsNote
                                                : "")
            << options[0];
        EXPECT_NE(c.out().find(" MySQL packets captured ("), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Captures, MemcheckTest, ::testing::ValuesIn(capture_names()),
                         [](const auto& p) { return p.param; });

TEST(LongCapture, MemoryStaysFlat) {
    if (kSanitized) GTEST_SKIP() << "the sanitizer's own bookkeeping grows with the run";
    TempDir dir;
    auto peak_kb = [&](int rounds) {
        std::string file = dir.path + "/r" + std::to_string(rounds) + ".pcap";
        write_busy_capture(file, rounds);
        Child::Setup s;
        s.out = Child::Out::path;
        s.out_path = "/dev/null";
        Child c({kReader, "-v", file}, s);
        EXPECT_EQ(c.wait_exit(120000), 0) << c.err();
        return c.max_rss_kb();
    };
    long short_run = peak_kb(2);
    long long_run = peak_kb(20);
    EXPECT_LT(long_run - short_run, 1024)
        << "peak " << short_run << " kB after 2 rounds, " << long_run << " kB after 20";
}

// Waits until the program has taken everything from its input pipe and
// sleeps in a read for more.
bool wait_blocked_on_input(Child& c) {
    for (int i = 0; i < 500; ++i) {
        int queued = -1;
        ioctl(c.in_fd(), FIONREAD, &queued);
        std::ifstream stat("/proc/" + std::to_string(c.pid()) + "/stat");
        std::string pid, comm, state;
        stat >> pid >> comm >> state;
        if (queued == 0 && state == "S") return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

ByteVec read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return ByteVec(std::istreambuf_iterator<char>(f), {});
}

// Where the frame that holds the given byte offset begins.
size_t frame_start(const ByteVec& pcap, size_t near) {
    size_t at = 24;
    for (;;) {
        size_t len = pcap[at + 8] | size_t{pcap[at + 9]} << 8 | size_t{pcap[at + 10]} << 16;
        if (at + 16 + len > near) return at;
        at += 16 + len;
    }
}

size_t count_lines(const std::string& s, const std::string& part) {
    size_t n = 0;
    for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1))
        ++n;
    return n;
}

uint64_t packets_counted(const std::string& out) {
    uint64_t total = 0;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (line.find(" MySQL packets captured (") != std::string::npos) total += std::stoull(line);
    return total;
}

const std::string kSession = std::string(DBTRAWL_SOURCE_DIR) + "/tests/captures/cli_session.pcap";

// dbtrawl-read on a pipe that has carried the first half of a capture and
// now waits for more.
class ReadSignals : public ::testing::Test {
  protected:
    void start_half_fed() {
        pcap = read_file(kSession);
        half = frame_start(pcap, pcap.size() / 2);
        Child::Setup s;
        s.in_pipe = true;
        reader = std::make_unique<Child>(std::vector<std::string>{kReader, "-"}, s);
        Child& c = *reader;
        ASSERT_TRUE(c.write_in(ByteVec(pcap.begin(), pcap.begin() + static_cast<long>(half))));
        ASSERT_TRUE(c.wait_for("dbtrawl reading MySQL from file - port 3306\n", 5000)) << c.err();
        ASSERT_TRUE(wait_blocked_on_input(c));
    }
    ByteVec pcap;
    size_t half = 0;
    std::unique_ptr<Child> reader;
};

TEST_F(ReadSignals, HangUpWhileReadingAPipeGoesOn) {
    ASSERT_NO_FATAL_FAILURE(start_half_fed());
    Child& c = *reader;
    c.signal(SIGHUP);
    ASSERT_TRUE(c.write_in(ByteVec(pcap.begin() + static_cast<long>(half), pcap.end())));
    c.close_in();
    ASSERT_EQ(c.wait_exit(5000), 0) << c.out() << c.err();

    Child whole({kReader, kSession}, {});
    ASSERT_EQ(whole.wait_exit(5000), 0);
    std::string out = c.out();
    EXPECT_EQ(count_lines(out, "Connection tracking has been reset\n"), 1u) << out;
    EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
    EXPECT_EQ(packets_counted(out), packets_counted(whole.out())) << out;
}

// A hang-up while a command waits for its reply: the query log shows it as
// unanswered before the statistics and the summary (on one thread or
// several, in text or JSON), and the reset forgets it; the connection's next
// command is picked up as one of a connection the capture joined midway.
TEST(ReadHangUp, LogsTheCommandsStillWaiting) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::string unanswered;
    };
    const Case cases[] = {
        {"text", {"--queries"}, "thd 5 app@shop COM_QUERY: SELECT SLEEP(60) <unanswered>\n"},
        {"threads",
         {"--queries", "--threads", "2"},
         "thd 5 app@shop COM_QUERY: SELECT SLEEP(60) <unanswered>\n"},
        {"json",
         {"--json"},
         R"j("thread_id":5,"user":"app","db":"shop","command":"COM_QUERY","query":"SELECT SLEEP(60)","unanswered":true})j"
         "\n"},
    };
    const std::vector<ByteVec> first = {
        ether_frame(from_server(), mysql_packet(0, greeting())),
        ether_frame(from_client(), mysql_packet(1, login_reply())),
        ether_frame(from_server(), mysql_packet(2, ok_packet())),
        ether_frame(from_client(), mysql_packet(0, command(3, "SELECT SLEEP(60)"))),
    };
    // The reader acts on a signal between frames: the first frame after it
    // (of another port, which the filter passes over) lets the hang-up come
    // before the connection's next command.
    Segment elsewhere = from_client();
    elsewhere.dport = 9999;
    const std::vector<ByteVec> then = {
        ether_frame(elsewhere, text("x")),
        ether_frame(from_client(), mysql_packet(0, command(3, "SELECT 2"))),
        ether_frame(from_server(), mysql_packet(1, ok_packet())),
    };
    const ByteVec pcap = pcap_file(first);
    const ByteVec rest = pcap_file(then);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool json = c.options[0] == "--json";
        std::vector<std::string> argv = {kReader};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.push_back("-");
        Child::Setup s;
        s.in_pipe = true;
        Child reader(argv, s);
        ASSERT_TRUE(reader.write_in(pcap));
        // Everything written has been taken: its frames are decoded (or
        // queued to the decoding threads, ahead of the hang-up's mark).
        ASSERT_TRUE(wait_blocked_on_input(reader));
        reader.signal(SIGHUP);
        // The rest of the capture: its records, the pcap header left out.
        ASSERT_TRUE(reader.write_in(ByteVec(rest.begin() + 24, rest.end())));
        reader.close_in();
        ASSERT_EQ(reader.wait_exit(5000), 0) << reader.err();
        const std::string out = reader.out();
        const std::string totals = json ? reader.err() : out;
        const size_t unanswered = out.find(c.unanswered);
        const size_t stats = totals.find("4 MySQL packets captured (");
        const size_t summary =
            totals.find(json ? R"({"summary":{"connections":1,"commands":{"COM_QUERY":1,"LOGIN":1})"
                             : "summary: 1 connection, 2 commands, 0 errors, ");
        const size_t reset = totals.find("Connection tracking has been reset\n");
        ASSERT_NE(unanswered, std::string::npos) << out;
        EXPECT_LT(out.find(json ? R"("command":"LOGIN")" : " LOGIN <ok, "), unanswered) << out;
        ASSERT_NE(summary, std::string::npos) << totals;
        EXPECT_LT(stats, summary) << totals;
        EXPECT_LT(summary, reset) << totals;
        if (!json) {
            EXPECT_LT(unanswered, stats) << out;
        }
        // Forgotten at the reset: logged once, not again at the end.
        EXPECT_EQ(out.find("SLEEP", unanswered + c.unanswered.size()), std::string::npos) << out;
        EXPECT_NE(
            out.find(json ? R"("client":"10.0.0.7:40112","command":"COM_QUERY","query":"SELECT 2")"
                          : "thd ? ?@? COM_QUERY: SELECT 2 <affected rows 0 "),
            std::string::npos)
            << out;
    }
}

// tcpdump -U -w - | dbtrawl-read -: what the pipe has carried shows while
// its writer pauses, not when the pipe ends.
TEST_F(ReadSignals, APipeShowsWhatItCarriedWhileItsWriterPauses) {
    ASSERT_NO_FATAL_FAILURE(start_half_fed());
    Child& c = *reader;
    TempDir dir;
    write_file(dir.path + "/half.pcap",
               ByteVec(pcap.begin(), pcap.begin() + static_cast<long>(half)));
    Child first_half({kReader, dir.path + "/half.pcap"}, {});
    ASSERT_EQ(first_half.wait_exit(5000), 0);
    std::string lines = first_half.out();
    lines = lines.substr(lines.find('\n') + 1);
    lines = lines.substr(0, lines.rfind(" MySQL packets captured ("));
    lines = lines.substr(0, lines.rfind('\n') + 1);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(c.wait_for(lines, 5000)) << c.out();

    ASSERT_TRUE(c.write_in(ByteVec(pcap.begin() + static_cast<long>(half), pcap.end())));
    c.close_in();
    ASSERT_EQ(c.wait_exit(5000), 0) << c.err();
    Child whole({kReader, kSession}, {});
    ASSERT_EQ(whole.wait_exit(5000), 0);
    const std::string all = whole.out();
    EXPECT_EQ(c.out(),
              "dbtrawl reading MySQL from file - port 3306\n" + all.substr(all.find('\n') + 1));
}

TEST_F(ReadSignals, InterruptWhileReadingAnIdlePipeEndsAtOnce) {
    ASSERT_NO_FATAL_FAILURE(start_half_fed());
    Child& c = *reader;
    c.signal(SIGINT);
    ASSERT_EQ(c.wait_exit(2000), 0) << c.out() << c.err();

    // Everything read before the interrupt is decoded and printed.
    TempDir dir;
    write_file(dir.path + "/half.pcap",
               ByteVec(pcap.begin(), pcap.begin() + static_cast<long>(half)));
    Child first_half({kReader, dir.path + "/half.pcap"}, {});
    ASSERT_EQ(first_half.wait_exit(5000), 0);
    std::string expected = first_half.out();
    expected = expected.substr(expected.find('\n') + 1);
    std::string out = c.out();
    EXPECT_EQ(out.substr(out.find('\n') + 1), expected);
}

// A capture file is as untrusted as the network: dbtrawl-read and dbtrawl
// -r started as root give root up once the input and the -w file are open,
// as live capture does, and decode as nobody without a capability (seen
// while they wait on a pipe for the rest of the capture).
TEST(ReadPrivileges, RootIsGivenUpBeforeDecoding) {
    if (geteuid() != 0) GTEST_SKIP() << "giving up root is seen only when run as root: skipped";
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "this system has no user nobody";
    const ByteVec pcap = read_file(kSession);
    const size_t half = frame_start(pcap, pcap.size() / 2);
    TempDir dir;
    const std::string saved = dir.path + "/saved.pcap";
    const std::vector<std::vector<std::string>> commands = {{kReader, "-"},
                                                            {DBTRAWL_BIN, "-r", "-", "-w", saved}};
    const std::string uid = std::to_string(nobody->pw_uid);
    const std::string gid = std::to_string(nobody->pw_gid);
    for (const auto& argv : commands) {
        Child::Setup s;
        s.in_pipe = true;
        Child c(argv, s);
        ASSERT_TRUE(c.write_in(ByteVec(pcap.begin(), pcap.begin() + static_cast<long>(half))));
        ASSERT_TRUE(c.wait_for("dbtrawl reading MySQL from file - port 3306\n", 5000)) << c.err();
        ASSERT_TRUE(wait_blocked_on_input(c));
        auto status = proc_status(c.pid());
        EXPECT_EQ(status["Uid"], uid + "\t" + uid + "\t" + uid + "\t" + uid) << argv[0];
        EXPECT_EQ(status["Gid"], gid + "\t" + gid + "\t" + gid + "\t" + gid) << argv[0];
        EXPECT_EQ(status["Groups"], "") << argv[0];
        EXPECT_EQ(status["CapEff"], "0000000000000000") << argv[0];
        EXPECT_EQ(status["CapPrm"], "0000000000000000") << argv[0];
        EXPECT_EQ(status["NoNewPrivs"], "1") << argv[0];
        ASSERT_TRUE(c.write_in(ByteVec(pcap.begin() + static_cast<long>(half), pcap.end())));
        c.close_in();
        EXPECT_EQ(c.wait_exit(5000), 0) << c.err();
        EXPECT_EQ(c.err(), "") << argv[0];
    }
    EXPECT_EQ(read_file(saved), pcap) << "the -w file, made as root, is written as nobody";
}

struct OutputCase {
    const char* name;
    Child::Out out;
    const char* path;
    const char* message;
};

class OutputFailureTest : public ::testing::TestWithParam<OutputCase> {};

TEST_P(OutputFailureTest, IsReportedOnStandardError) {
    Child::Setup s;
    s.out = GetParam().out;
    s.out_path = GetParam().path;
    Child c({kReader, kSession}, s);
    EXPECT_EQ(c.wait_exit(5000), 255);
    EXPECT_EQ(c.err(),
              std::string("dbtrawl-read: cannot write the output: ") + GetParam().message + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, OutputFailureTest,
    ::testing::Values(OutputCase{"Closed", Child::Out::closed, "", "Bad file descriptor"},
                      OutputCase{"Full", Child::Out::path, "/dev/full", "No space left on device"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ReadOutput, ReaderGoingAwayEndsQuietly) {
    TempDir dir;
    std::string file = dir.path + "/busy.pcap";
    write_busy_capture(file, 10);
    Child::Setup s;
    s.out = Child::Out::pipe;
    Child c({kReader, file}, s);
    ASSERT_TRUE(c.wait_for("COM_QUERY", 10000));
    c.close_out();
    EXPECT_EQ(c.wait_exit(10000), 0);
    EXPECT_TRUE(c.err().empty() || c.err() == kFullTableNote) << c.err();
}

// A stop request ends the program within a second even when its output is
// a pipe nobody reads: what the pipe does not take within the grace time is
// dropped and standard error says so. A reader that takes everything after
// the stop still gets it all, the statistics last. Decoded on the reading
// thread and on decoding threads (whose output thread is the one waiting),
// stopped by SIGTERM and by SIGINT.
TEST(ReadOutput, StopEndsTheProgramWhileNobodyReadsItsOutput) {
    TempDir dir;
    const std::string file = dir.path + "/busy.pcap";
    write_busy_capture(file, 4);
    const std::string fifo = dir.path + "/out";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::vector<std::string> options;
        int sig;
        bool read_after_stop;
    };
    const Case cases[] = {
        {{}, SIGTERM, false},
        {{"--threads", "2"}, SIGINT, false},
        {{"--threads", "1"}, SIGTERM, false},
        {{}, SIGINT, true},
        {{"--threads", "2"}, SIGTERM, true},
    };
    for (const Case& c : cases) {
        const std::string name = (c.options.empty() ? "one thread" : "--threads " + c.options[1]) +
                                 (c.read_after_stop ? ", read after the stop" : "");
        // The reading end is held open and left unread, so the pipe fills.
        const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
        Child::Setup s;
        s.out = Child::Out::path;
        s.out_path = fifo;
        std::vector<std::string> argv = {kReader, "-v"};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.push_back(file);
        Child p(argv, s);
        // Full: it holds most of its 64 KiB and takes no more.
        int queued = 0;
        for (int i = 0, before = -1; i < 500 && !(queued > 32768 && queued == before); ++i) {
            before = queued;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ioctl(reader, FIONREAD, &queued);
        }
        ASSERT_GT(queued, 32768) << name << ": the pipe never filled";
        const auto stopped = std::chrono::steady_clock::now();
        p.signal(c.sig);
        std::string read_out;
        if (c.read_after_stop) {
            fcntl(reader, F_SETFL, 0);
            char buf[65536];
            for (ssize_t n; (n = read(reader, buf, sizeof buf)) > 0;)
                read_out.append(buf, static_cast<size_t>(n));
        }
        const int status = p.wait_exit(5000);
        const auto took = std::chrono::steady_clock::now() - stopped;
        close(reader);
        EXPECT_EQ(status, 0) << name << ": " << p.err();
        EXPECT_LT(took, std::chrono::seconds(1)) << name;
        std::string err = p.err();
        if (err.rfind(kFullTableNote, 0) == 0) err = err.substr(std::strlen(kFullTableNote));
        if (c.read_after_stop) {
            EXPECT_EQ(err, "") << name;
            const size_t last = read_out.rfind('\n', read_out.size() - 2);
            EXPECT_NE(read_out.find(" MySQL packets captured (", last), std::string::npos)
                << name << ": the statistics come last";
        } else {
            EXPECT_EQ(err, "dbtrawl-read: stopped while the output waited for its reader: the "
                           "rest of it is lost <a stop gives the reader 500 ms>\n")
                << name;
        }
    }
}

TEST(ReadOutput, NonBlockingPipeLosesNothing) {
    TempDir dir;
    std::string file = dir.path + "/busy.pcap";
    write_busy_capture(file, 3);
    Child to_file({kReader, "-v", file}, {});
    ASSERT_EQ(to_file.wait_exit(10000), 0);
    Child::Setup s;
    s.out = Child::Out::pipe;
    s.out_nonblocking = true;
    Child piped({kReader, "-v", file}, s);
    // The pipe fills while nobody reads it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(piped.wait_exit(10000), 0) << piped.err();
    std::string out = piped.out();
    EXPECT_GT(out.size(), 256u << 10);
    EXPECT_TRUE(out == to_file.out()) << "output through the non-blocking pipe differs";
}

} // namespace
} // namespace dbtrawl::test
