// dbtrawl-read decoding on several threads: every connection gets the same
// lines, whole and in the same order, as on one thread, and the capture the
// same statistics and profile.
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

#include "support/builders.h"
#include "support/traffic.h"

namespace dbtrawl::test {
namespace {

const std::string kRead = DBTRAWL_READ_BIN;
const std::string kCaptures = std::string(DBTRAWL_SOURCE_DIR) + "/tests/captures/";

using Lines = std::map<std::string, std::vector<std::string>>;

// The lines of an output by the connection they are about: a line that
// names a client ("CLIENT > server: ...", "server > CLIENT: ...", or the
// query log's "TIME CLIENT USER@DB ...") is that client's, a continuation
// line (a tab in front) its segment's; the rest (the start, the profile,
// the statistics) are the capture's own, under "". A profile's examples
// are the first statement of their kind that one thread saw, so they are
// left out.
Lines by_connection(const std::string& out) {
    static const std::regex kLogLine(R"(^\d\d:\d\d:\d\d\.\d{6} (\S+) )");
    static const std::regex kExample(R"( <example .*>$)");
    Lines lines;
    std::istringstream in(out);
    std::string key;
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (line.starts_with("\t")) {
            // the segment's client, as before
        } else if (size_t at = line.find(" > server: "); at != std::string::npos) {
            key = line.substr(0, at);
        } else if (line.starts_with("server > ")) {
            key = line.substr(9, line.find(':', 9) - 9);
        } else if (std::regex_search(line, m, kLogLine)) {
            key = m[1];
        } else {
            key.clear();
            line = std::regex_replace(line, kExample, "");
        }
        lines[key].push_back(line);
    }
    return lines;
}

void expect_same_per_connection(const std::string& options, const std::string& capture) {
    const RunResult one = run_command(kRead + " " + options + " " + capture);
    ASSERT_EQ(one.status, 0) << one.err;
    const Lines want = by_connection(one.out);
    for (int threads : {2, 5}) {
        const RunResult many = run_command(kRead + " --threads " + std::to_string(threads) + " " +
                                           options + " " + capture);
        ASSERT_EQ(many.status, 0) << many.err;
        EXPECT_EQ(many.err, one.err);
        const Lines got = by_connection(many.out);
        EXPECT_EQ(got.size(), want.size()) << options << " " << capture;
        for (const auto& [client, lines] : want) {
            auto it = got.find(client);
            ASSERT_NE(it, got.end()) << "no lines of " << client;
            EXPECT_EQ(it->second, lines) << "the lines of '" << client << "' on " << threads
                                         << " threads, " << options << " " << capture;
        }
    }
}

class GoldenOnThreads : public ::testing::TestWithParam<const char*> {};

TEST_P(GoldenOnThreads, EachConnectionsLinesAsOnOneThread) {
    for (const char* options : {"", "--state --verbose", "--queries", "--digest"})
        expect_same_per_connection(options, kCaptures + GetParam() + ".pcap");
}

INSTANTIATE_TEST_SUITE_P(Captures, GoldenOnThreads,
                         ::testing::Values("admin", "auth_switch", "change_user", "cli_session",
                                           "commands", "compress", "infile", "json", "multi",
                                           "node_eof", "prepared", "progress", "tls"));

// Many connections at once, each ending its own way (the busy traffic of the
// long runs), so that every thread has several and their segments interleave.
TEST(ManyConnectionsOnThreads, EachConnectionsLinesAsOnOneThread) {
    const std::string dir = temp_dir();
    const std::string capture = dir + "/busy.pcap";
    write_busy_capture(capture, 3);
    // Room for every connection on one thread too.
    for (const char* options : {"--max-connections 1000", "--max-connections 1000 --queries",
                                "--max-connections 1000 --digest=1000 --tcp-ctrl"})
        expect_same_per_connection(options, capture);
    run_command("rm -rf " + dir);
}

// The threads take their frames where the file was read into: with the
// smallest queues, a few blocks of it, each read again with later bytes
// soon after every thread has passed its frames.
TEST(ManyConnectionsOnThreads, SameLinesWhenTheFilesBlocksAreReused) {
    const std::string dir = temp_dir();
    const std::string capture = dir + "/busy.pcap";
    write_busy_capture(capture, 20);
    ASSERT_GT(std::filesystem::file_size(capture), uintmax_t{8} << 20) << "a few blocks only";
    expect_same_per_connection("--max-connections 1000 --buffer-size 1", capture);
    run_command("rm -rf " + dir);
}

} // namespace
} // namespace dbtrawl::test
