// Connections that switch to TLS, followed with a key log: the plaintext of
// OpenSSL's own client and server (in memory) carrying a MySQL conversation
// shows as the same conversation in the clear does; a wrong key, a missing
// one and a key log with lines of no use show as designed.
#include <algorithm>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "conn/context.h"
#include "connection/connection.h"
#include "connection/tls_follow.h"
#include "options/options.h"
#include "support/tls_conversation.h"

namespace dbtrawl::test {
namespace {

class TlsFollowTest : public ProgramTest {
  protected:
    void TearDown() override {
        close_key_logs(ctx);
        std::system(("rm -rf '" + dir_ + "'").c_str());
        ProgramTest::TearDown();
    }
    // Everything the conversation shows, to its end.
    // A segment lost (its index) is built but never fed.
    std::string show(const std::vector<Sent>& c, size_t lost = SIZE_MAX) {
        reset_capture_state(ctx);
        // The query log alone, as the programs show it.
        out.set_discarding(op.log);
        for (size_t i = 0; i < c.size(); ++i) {
            const Sent& s = c[i];
            const frames::Segment seg =
                s.from_client ? frames::from_client() : frames::from_server();
            const ByteVec frame = frames::ether_frame(seg, s.bytes);
            if (i != lost) feed(frame, 0, s.time);
        }
        end_connections(ctx, 8000);
        out.set_discarding(false);
        return output();
    }
    void use_key_log(const std::string& text) {
        const std::string path = dir_ + "/keys.txt";
        write_file(path, ByteVec(text.begin(), text.end()));
        std::string why;
        ASSERT_TRUE(open_key_logs({path}, why)) << why;
        // As the program's start does: the hint names them.
        op.key_logs = key_log_names();
    }
    // The text from the first line holding first on.
    static std::string lines_from(const std::string& text, const std::string& first) {
        const size_t at = text.find(first);
        return at == std::string::npos ? "" : text.substr(at);
    }
    std::string dir_ = temp_dir();
};

// What a conversation shows in each mode that decryption must not change.
struct ModeCase {
    const char* name;
    void (*set)(Options& op);
    const char* from; // the plain and decrypted lines agree from here on
};
const ModeCase kModes[] = {
    {"packets", [](Options&) {}, "ID 0 len 25 COM_QUERY"},
    {"queries",
     [](Options& op) {
         op.queries = true;
         op.log = true;
     },
     ""},
    {"json",
     [](Options& op) {
         op.json = true;
         op.log = true;
     },
     ""},
};

TEST_F(TlsFollowTest, DecryptedConversationShowsAsThePlainOne) {
    ASSERT_TRUE(certificates().ok);
    for (const auto& [name, setup] :
         {std::pair{"TLS 1.3", tls13()}, std::pair{"TLS 1.2", tls12()}}) {
        std::string keylog;
        const std::vector<Sent> c = tls_conversation(setup, keylog);
        for (const ModeCase& m : kModes) {
            SCOPED_TRACE(std::string(name) + ", " + m.name);
            m.set(op);
            const std::string plain = show(plain_conversation());
            use_key_log(keylog);
            const std::string decrypted = show(c);
            EXPECT_NE(decrypted.find("COM_QUERY"), std::string::npos) << decrypted;
            EXPECT_EQ(lines_from(decrypted, m.from), lines_from(plain, m.from));
            EXPECT_EQ(decrypted.find("encrypted"), std::string::npos) << decrypted;
            close_key_logs(ctx);
            op = Options{};
        }
    }
}

// A client that sends its ClientHello in the segment of its SSL request:
// the hello reaches the session, and the connection decrypts as when they
// come apart.
TEST_F(TlsFollowTest, AClientHelloBehindTheSslRequestIsFollowed) {
    ASSERT_TRUE(certificates().ok);
    for (const auto& [name, setup] :
         {std::pair{"TLS 1.3", tls13()}, std::pair{"TLS 1.2", tls12()}}) {
        SCOPED_TRACE(name);
        std::string keylog;
        std::vector<Sent> c = tls_conversation(setup, keylog);
        use_key_log(keylog);
        const std::string apart = show(c);
        // The SSL request, then the ClientHello, both of the client.
        ASSERT_TRUE(c[1].from_client && c[2].from_client);
        c[1].bytes.insert(c[1].bytes.end(), c[2].bytes.begin(), c[2].bytes.end());
        c.erase(c.begin() + 2);
        const std::string together = show(c);
        const std::string from = "Handshake (new auth)";
        EXPECT_NE(together.find(from), std::string::npos) << together;
        EXPECT_EQ(lines_from(together, from), lines_from(apart, from));
        // The hello shows by its size, as a segment of its own would.
        EXPECT_NE(together.find("10.0.0.7.40112 > server: TLS data, " +
                                std::to_string(c[1].bytes.size() - ssl_request().size() - 4) +
                                " bytes\n"),
                  std::string::npos)
            << together;
        close_key_logs(ctx);
    }
}

// The client's close_notify after its quit ends the TLS session the quit
// was sent in: shown by its size, of no new connection, with no hint.
TEST_F(TlsFollowTest, TheCloseNotifyAfterAQuitBelongsToTheEndedConnection) {
    ASSERT_TRUE(certificates().ok);
    std::string keylog;
    const std::vector<Sent> c = tls_conversation(tls13(), keylog, true);
    use_key_log(keylog);
    testing::internal::CaptureStderr();
    const std::string shown = show(c);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_NE(shown.find("10.0.0.7.40112 > server: ID 0 len 1 COM_QUIT\n10.0.0.7.40112 > server: "
                         "TLS data, " +
                         std::to_string(c.back().bytes.size()) + " bytes\n"),
              std::string::npos)
        << shown;
    op.queries = true;
    op.log = true;
    const std::string log = show(c);
    EXPECT_NE(log.find("COM_QUERY: SELECT 2"), std::string::npos) << log;
    EXPECT_EQ(log.find("encrypted"), std::string::npos) << log;
    EXPECT_EQ(log.find("?@?"), std::string::npos) << log;
}

TEST_F(TlsFollowTest, VerboseSaysWhatWasAgreed) {
    ASSERT_TRUE(certificates().ok);
    op.verbose = true;
    std::string keylog;
    const std::vector<Sent> c = tls_conversation(tls13(), keylog);
    use_key_log(keylog);
    EXPECT_NE(show(c).find("server > 10.0.0.7.40112: TLS 1.3 TLS_AES_256_GCM_SHA384, decrypted\n"),
              std::string::npos);
}

TEST_F(TlsFollowTest, DumpMasksTheLoginInside) {
    ASSERT_TRUE(certificates().ok);
    op.dump = true;
    std::string keylog;
    const std::vector<Sent> c = tls_conversation(tls13(), keylog);
    use_key_log(keylog);
    const std::string shown = show(c);
    // The login's 20 bytes of authentication data ("Z" each) show masked.
    EXPECT_NE(shown.find("61 70 70 00 14 ** ** **"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("5a 5a 5a"), std::string::npos) << shown;
}

// Every hex digit of the secrets turned: the keys derived are wrong.
std::string wrong_keys(std::string keylog) {
    size_t line = 0;
    while (line < keylog.size()) {
        const size_t end = keylog.find('\n', line);
        const size_t secret = keylog.rfind(' ', end) + 1;
        for (size_t i = secret; i < end; ++i)
            keylog[i] = keylog[i] == '0' ? '1' : '0';
        line = end + 1;
    }
    return keylog;
}

TEST_F(TlsFollowTest, AWrongKeyMarksTheConnection) {
    ASSERT_TRUE(certificates().ok);
    std::string keylog;
    const std::vector<Sent> c = tls_conversation(tls13(), keylog);
    use_key_log(wrong_keys(keylog));
    const std::string shown = show(c);
    EXPECT_NE(shown.find("server > 10.0.0.7.40112: ::TLS RECORD FAILS AUTHENTICATION: the rest of "
                         "this side passed over::\n"),
              std::string::npos)
        << shown;
    // Nothing decoded as garbage: the rest shows by its size alone.
    EXPECT_EQ(shown.find("COM_QUERY"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("Unhandled"), std::string::npos) << shown;
}

// Bytes lost inside TLS: the gap is shown, and what that side sends after
// it passes over, never framed from the middle of the records.
TEST_F(TlsFollowTest, ALostSegmentPassesTheRestOfItsSideOver) {
    ASSERT_TRUE(certificates().ok);
    std::string keylog;
    const std::vector<Sent> c = tls_conversation(tls13(), keylog);
    use_key_log(keylog);
    // The server's reply to the INSERT goes missing.
    const auto lost = std::find_if(c.begin(), c.end(),
                                   [](const Sent& s) { return s.time == 5000 && !s.from_client; });
    ASSERT_NE(lost, c.end());
    const std::string shown = show(c, static_cast<size_t>(lost - c.begin()));
    EXPECT_NE(shown.find("COM_QUERY: INSERT INTO t VALUES (1)"), std::string::npos) << shown;
    EXPECT_NE(shown.find("server > 10.0.0.7.40112: ::GAP " + std::to_string(lost->bytes.size()) +
                         " bytes::"),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find("COM_QUERY: SELECT 2"), std::string::npos) << shown;
    // The server's later records pass over: no reply decoded, nothing
    // decoded from the wrong bytes.
    EXPECT_EQ(shown.find("Error 1146"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("Unhandled"), std::string::npos) << shown;
}

// A key log that lacks the connection's secrets (or none at all): the lines
// and the query log's record exactly as without a key log, the hint naming
// the key log.
TEST_F(TlsFollowTest, AMissingKeyShowsAsWithoutAKeyLog) {
    ASSERT_TRUE(certificates().ok);
    op.queries = true;
    op.log = true;
    std::string keylog;
    const std::vector<Sent> c = tls_conversation(tls13(), keylog);
    std::string other;
    tls_conversation(tls13(), other);
    testing::internal::CaptureStderr();
    const std::string without = show(c);
    std::string hint = testing::internal::GetCapturedStderr();
    EXPECT_NE(without.find("TLS <encrypted, client "), std::string::npos) << without;
    EXPECT_NE(hint.find("its contents cannot be decoded <connect without TLS"), std::string::npos);
    use_key_log(other);
    ctx.tls_noted = false;
    testing::internal::CaptureStderr();
    EXPECT_EQ(show(c), without);
    hint = testing::internal::GetCapturedStderr();
    EXPECT_EQ(hint, "dbtrawl: a connection switched to TLS: its contents cannot be decoded, no "
                    "secrets for it in the key log <" +
                        dir_ + "/keys.txt>\n");
}

TEST_F(TlsFollowTest, MalformedKeyLogLinesAreCountedOnce) {
    ASSERT_TRUE(certificates().ok);
    std::string keylog;
    const std::vector<Sent> c = tls_conversation(tls13(), keylog);
    use_key_log("CLIENT_RANDOM zz 00\n# a comment\nSERVER_TRAFFIC_SECRET_0 0102\n" + keylog +
                "unlabelled\n");
    EXPECT_NE(show(c).find("COM_QUERY"), std::string::npos);
    testing::internal::CaptureStderr();
    close_key_logs(ctx);
    // The note waits with the output's text until that is taken.
    out.take();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "dbtrawl: 3 lines of the key log are no TLS secrets: passed over <" + dir_ +
                  "/keys.txt: each line is LABEL CLIENT_RANDOM SECRET, both in hex>\n");
}

// A live capture: the key log gets the secrets only after the first
// encrypted records went by; they wait, and are decrypted once the file's
// new lines are read.
TEST_F(TlsFollowTest, LiveKeysArrivingLateDecryptWhatWaited) {
    ASSERT_TRUE(certificates().ok);
    std::string keylog;
    std::vector<Sent> c = tls_conversation(tls13(), keylog);
    const std::string decrypted = [&] {
        use_key_log(keylog);
        const std::string shown = show(c);
        close_key_logs(ctx);
        return shown;
    }();
    set_key_logs_grow(true);
    use_key_log("");
    // Segments 10 ms apart, so that each may read the file again.
    for (Sent& s : c)
        s.time *= 10;
    const size_t first_flight = 4; // greeting, SSL request, ClientHello, server's flight
    reset_capture_state(ctx);
    for (size_t i = 0; i < c.size(); ++i) {
        if (i == first_flight) {
            ASSERT_TRUE(tag->tls.session.waiting());
            // What waits counts in the memory budget.
            EXPECT_GE(ctx.partial_held, tag->tls.session.held_bytes());
            EXPECT_GT(tag->tls.session.held_bytes(), 0u);
            std::FILE* f = std::fopen((dir_ + "/keys.txt").c_str(), "a");
            std::fputs(keylog.c_str(), f);
            std::fclose(f);
        }
        const frames::Segment seg =
            c[i].from_client ? frames::from_client() : frames::from_server();
        feed(frames::ether_frame(seg, c[i].bytes), 0, c[i].time);
    }
    close_connection(ctx, *tag, 80000);
    const std::string shown = output();
    EXPECT_NE(shown.find("Handshake (new auth) <user app db shop"), std::string::npos) << shown;
    const std::string from = "ID 0 len 25 COM_QUERY";
    EXPECT_EQ(lines_from(shown, from), lines_from(decrypted, from));
    EXPECT_EQ(ctx.partial_held, 0u);
}

} // namespace
} // namespace dbtrawl::test
