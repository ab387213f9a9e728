// dbtrawl-read on captures of a MySQL conversation through TLS: decrypted
// with --keylog, and without it when the pcapng file carries its secrets
// (editcap --inject-secrets); tshark with the same key log, the oracle,
// finds the same statements.
#include <algorithm>

#include <gtest/gtest.h>

#include "e2e/checks.h"
#include "e2e/harness.h"
#include "support/tls_conversation.h"

namespace dbtrawl::test {
namespace {

class TlsCaptureTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(certificates().ok);
        const std::vector<Sent> c = tls_conversation(tls13(), keylog_);
        write_file(pcap_, frames::pcapng_file(conversation_frames(c)));
        write_file(keys_, ByteVec(keylog_.begin(), keylog_.end()));
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    static RunResult read(const std::string& args) {
        return run_command(std::string(DBTRAWL_READ_BIN) + " " + args);
    }
    std::string dir_ = temp_dir();
    std::string pcap_ = dir_ + "/tls.pcapng";
    std::string keys_ = dir_ + "/keys.txt";
    std::string keylog_;
};

// The statements of a query log's lines, in order.
std::vector<std::string> statements(const std::string& log) {
    std::vector<std::string> out;
    for (const std::string& line : e2e::lines_of(log)) {
        const size_t at = line.find("COM_QUERY: ");
        if (at != std::string::npos) out.push_back(line.substr(at + 11, line.find(" <") - at - 11));
    }
    return out;
}

// A query log's lines, each connection's in their order, the connections
// apart (decoding threads interleave them as they go).
std::vector<std::string> by_client(const std::string& log) {
    std::vector<std::string> lines = e2e::lines_of(log);
    auto client = [](const std::string& line) {
        const size_t at = line.find(' ');
        return line.size() > 15 && line[2] == ':' && at == 15
                   ? line.substr(16, line.find(' ', 16) - 16)
                   : std::string();
    };
    std::stable_sort(lines.begin(), lines.end(), [&](const std::string& a, const std::string& b) {
        return client(a) < client(b);
    });
    return lines;
}

TEST_F(TlsCaptureTest, KeyLogDecryptsTheCapture) {
    const RunResult r = read("--queries --keylog '" + keys_ + "' '" + pcap_ + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(" thd 5 app@shop LOGIN <ok, "), std::string::npos) << r.out;
    EXPECT_EQ(statements(r.out),
              (std::vector<std::string>{"INSERT INTO t VALUES (1)", "SELECT 2"}));
    EXPECT_EQ(r.err.find("TLS"), std::string::npos) << r.err;
    // Decoding threads look the same secrets up.
    const RunResult threads =
        read("--queries --threads 2 --keylog '" + keys_ + "' '" + pcap_ + "'");
    EXPECT_EQ(threads.out, r.out) << threads.err;
    // The oracle: tshark, given the same key log.
    const RunResult t = run_command("tshark -r '" + pcap_ + "' -o tls.keylog_file:'" + keys_ +
                                    "' -Y mysql.query -T fields -e mysql.query");
    EXPECT_EQ(e2e::lines_of(t.out), statements(r.out)) << t.err;
}

TEST_F(TlsCaptureTest, InjectedSecretsDecryptWithoutAKeyLog) {
    const std::string injected = dir_ + "/injected.pcapng";
    const RunResult e = run_command("editcap --inject-secrets tls,'" + keys_ + "' '" + pcap_ +
                                    "' '" + injected + "'");
    if (e.status != 0) GTEST_SKIP() << "editcap cannot inject secrets: " << e.err;
    const RunResult with_keys = read("--keylog '" + keys_ + "' '" + pcap_ + "'");
    const RunResult embedded = read("'" + injected + "'");
    EXPECT_EQ(embedded.status, 0) << embedded.err;
    const auto body = [](const std::string& out) { return out.substr(out.find('\n')); };
    EXPECT_EQ(body(embedded.out), body(with_keys.out));
    EXPECT_NE(embedded.out.find("COM_QUERY: SELECT 2"), std::string::npos) << embedded.out;
}

// Secrets blocks further in the file, each in front of the connection it
// holds the secrets of (as a capture of a running server gets them): each
// connection is decrypted, the same with decoding threads, and tshark finds
// the same statements.
TEST_F(TlsCaptureTest, SecretsInTheMiddleOfTheFileDecryptTheConnectionsAfterThem) {
    std::vector<frames::StampedFrame> frames;
    for (const int n : {0, 1, 2}) {
        std::string keys;
        const std::vector<Sent> c = tls_conversation(n == 1 ? tls12() : tls13(), keys);
        std::vector<frames::StampedFrame> more =
            conversation_frames(c, static_cast<uint16_t>(40112 + n), 10000 * n);
        more.front().secrets_before = keys;
        frames.insert(frames.end(), more.begin(), more.end());
    }
    const std::string file = dir_ + "/later.pcapng";
    write_file(file, frames::pcapng_file(frames));
    const RunResult r = read("--queries '" + file + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> each = {"INSERT INTO t VALUES (1)", "SELECT 2"};
    std::vector<std::string> all;
    for (int i = 0; i < 3; ++i)
        all.insert(all.end(), each.begin(), each.end());
    EXPECT_EQ(statements(r.out), all) << r.out;
    EXPECT_EQ(r.err.find("TLS"), std::string::npos) << r.err;
    const RunResult threads = read("--queries --threads 2 '" + file + "'");
    EXPECT_EQ(by_client(threads.out), by_client(r.out)) << threads.err;
    const RunResult t =
        run_command("tshark -r '" + file + "' -Y mysql.query -T fields -e mysql.query");
    EXPECT_EQ(e2e::lines_of(t.out), all) << t.err;
}

// Secrets found further in the file add to the key logs' names while
// decoding threads print the hint of connections without secrets: each
// hint names the key logs given, whole. One connection without secrets
// comes first, so that the secrets block after it is read mid-file; four
// more follow it, spread over the threads.
TEST_F(TlsCaptureTest, HintAfterSecretsFoundInTheFileNamesTheKeyLogsGiven) {
    std::vector<frames::StampedFrame> frames;
    for (const int n : {0, 1, 2, 3, 4, 5}) {
        std::string keys;
        const std::vector<Sent> c = tls_conversation(tls13(), keys);
        std::vector<frames::StampedFrame> more =
            conversation_frames(c, static_cast<uint16_t>(40112 + n), 10000 * n);
        if (n == 1) more.front().secrets_before = keys;
        frames.insert(frames.end(), more.begin(), more.end());
    }
    const std::string file = dir_ + "/later.pcapng";
    write_file(file, frames::pcapng_file(frames));
    const std::string given = dir_ + "/a-key-log-of-a-name-longer-than-a-short-string.txt";
    write_file(given, ByteVec{});
    for (const char* threads : {"", "--threads 3 "}) {
        SCOPED_TRACE(threads);
        const RunResult r =
            read(std::string("--queries ") + threads + "--keylog '" + given + "' '" + file + "'");
        EXPECT_EQ(r.status, 0) << r.err;
        size_t hints = 0;
        for (const std::string& line : e2e::lines_of(r.err)) {
            if (line.find("switched to TLS") == std::string::npos) continue;
            ++hints;
            EXPECT_NE(line.find("no secrets for it in the key log <" + given + ">"),
                      std::string::npos)
                << line;
        }
        EXPECT_GE(hints, 1U) << r.err;
        EXPECT_EQ(statements(r.out).size(), 2U) << r.out;
    }
}

TEST_F(TlsCaptureTest, KeyLogThatCannotBeReadIsRefused) {
    const RunResult r = read("--keylog '" + dir_ + "/none.txt' '" + pcap_ + "'");
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("dbtrawl-read: cannot read the key log " + dir_ +
                         "/none.txt: No such file or directory"),
              std::string::npos)
        << r.err;
}

} // namespace
} // namespace dbtrawl::test
