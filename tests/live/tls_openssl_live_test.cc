// OpenSSL's s_server and s_client talking over the loopback interface of a
// network namespace of the test's own, tcpdump recording them: each
// connection's TCP payload fed to a session with the client's key log
// decrypts to the lines the test typed into each side, and to what tshark
// decrypts of the same capture with the server's key log.
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "support/builders.h"
#include "support/netns.h"
#include "support/tcpdump.h"
#include "support/tls_support.h"
#include "testing/frames.h"
#include "testing/tls_pair.h"

namespace dbtrawl::test {
namespace {

using namespace std::chrono_literals;

constexpr int kFirstPort = 4400;
const std::string kClientLines = "client says hello\nafter the update\n";
const std::string kServerLines = "welcome from the server\n";

struct LiveCase {
    const char* name;
    const char* server_options;
    const char* client_options;
    const char* key_update; // the s_client command typed between the lines, or ""
    uint16_t version;
    uint16_t suite;
};

const LiveCase kCases[] = {
    {"Tls13Aes128KeyUpdate", "-tls1_3 -ciphersuites TLS_AES_128_GCM_SHA256", "-tls1_3", "k", 0x0304,
     0x1301},
    {"Tls13Aes256KeyUpdateRequested", "-tls1_3 -ciphersuites TLS_AES_256_GCM_SHA384", "-tls1_3",
     "K", 0x0304, 0x1302},
    {"Tls13Chacha20HelloRetry", "-tls1_3 -ciphersuites TLS_CHACHA20_POLY1305_SHA256 -groups P-256",
     "-tls1_3 -groups X25519:P-256", "", 0x0304, 0x1303},
    {"Tls12Aes256Gcm", "-tls1_2 -cipher ECDHE-ECDSA-AES256-GCM-SHA384", "-tls1_2", "", 0x0303,
     0xC02C},
    {"Tls12Chacha20", "-tls1_2 -cipher ECDHE-ECDSA-CHACHA20-POLY1305", "-tls1_2", "", 0x0303,
     0xCCA9},
    {"Tls12CbcSha256EncryptThenMac", "-tls1_2 -cipher ECDHE-ECDSA-AES128-SHA256", "-tls1_2", "",
     0x0303, 0xC023},
    {"Tls12CbcSha1MacThenEncrypt", "-tls1_2 -cipher ECDHE-ECDSA-AES256-SHA", "-tls1_2 -no_etm", "",
     0x0303, 0xC00A},
};

std::string shell_quote(const std::string& s) {
    return "'" + s + "'";
}

// The conversations, all at once (each on a port of its own), recorded by
// tcpdump in dir/capture.pcap; tcpdump, its pid in dir/tcpdump.pid, runs on
// once the script has ended, for the test to stop once the last frames are
// written.
//
// Each side types its next line once the other side's output shows the last
// one arrived, never after a pause: s_client takes a line for its command
// letter only when it reads the letter first, which a client still in its
// handshake when the letter is typed does not (it reads "hello\nk\n" and
// sends the k). The client ends first (s_client fails when the server
// closes), and s_server's input ends after that: s_server closes the
// connection as its input ends.
std::string conversation_script(const std::string& dir, const std::string& cert,
                                const std::string& key) {
    std::ostringstream s;
    s << "cd " << shell_quote(dir) << " || exit 1\n"
      << "tcpdump -i lo " << tcpdump_recording_options()
      << " -w capture.pcap tcp </dev/null >/dev/null 2>tcpdump.err & echo $! >tcpdump.pid\n"
      << "await() { for i in $(seq 1200); do grep -q \"$2\" \"$1\" && return; sleep 0.05; done; "
         "return 1; }\n"
      << "await tcpdump.err listening\n";
    for (size_t i = 0; i < std::size(kCases); ++i) {
        const LiveCase& c = kCases[i];
        const std::string server_out = "server-" + std::to_string(i) + ".out";
        s << "(await " << server_out
          << " 'client says hello'; printf 'welcome from the server\\n'; "
          << "await client-" << i << ".out DONE) | openssl s_server -accept "
          << "127.0.0.1:" << kFirstPort + static_cast<int>(i) << " -cert " << shell_quote(cert)
          << " -key " << shell_quote(key) << " -naccept 1 -keylogfile server-" << i << ".keys "
          << c.server_options << " >server-" << i << ".out 2>&1 &\n";
    }
    // Each server says ACCEPT once it listens: a loaded machine may take
    // longer than any fixed pause.
    s << "for i in $(seq 200); do n=0; for f in server-*.out; do grep -q ACCEPT \"$f\" && "
         "n=$((n+1)); done; [ $n -eq "
      << std::size(kCases) << " ] && break; sleep 0.05; done\n";
    for (size_t i = 0; i < std::size(kCases); ++i) {
        const LiveCase& c = kCases[i];
        const std::string server_out = "server-" + std::to_string(i) + ".out";
        const std::string client_out = "client-" + std::to_string(i) + ".out";
        s << "(printf 'client says hello\\n'; "
          << (*c.key_update ? "await " + server_out + " 'client says hello'; printf '" +
                                  c.key_update + "\\n'; await " + client_out + " KEYUPDATE; "
                            : "")
          << "await " << client_out << " 'welcome from the server'; "
          << "printf 'after the update\\n'; await " << server_out
          << " 'after the update') | "
          // The first client also has the key-logging library preloaded,
          // beside its own key log callback.
          << (i == 0 ? "LD_PRELOAD='" DBTRAWL_KEYLOG_LIB "' SSLKEYLOGFILE=preloaded.keys " : "")
          << "openssl s_client -connect 127.0.0.1:" << kFirstPort + static_cast<int>(i)
          << " -keylogfile client-" << i << ".keys " << c.client_options << " >client-" << i
          << ".out 2>&1 & clients=\"$clients $!\"\n";
    }
    s << "wait $clients\n";
    return s.str();
}

// Stops the script's tcpdump once every connection's ends are in the
// capture, and waits for it to print its counts as it ends.
void stop_tcpdump(const std::string& dir) {
    for (size_t i = 0; i < std::size(kCases); ++i)
        EXPECT_TRUE(wait_for_connection_ends(dir + "/capture.pcap",
                                             kFirstPort + static_cast<int>(i), 1, 20s))
            << kCases[i].name << ": the connection's end did not reach the capture";
    const pid_t pid = std::stoi(slurp(dir + "/tcpdump.pid"));
    ASSERT_EQ(kill(pid, SIGINT), 0);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (tcpdump_dropped(slurp(dir + "/tcpdump.err")) < 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
}

// What tshark decrypted of each stream, the client's bytes then the
// server's: "follow,tls,raw" prints node 0's bytes flush left and node 1's
// indented by a tab, in hex.
std::map<int, std::pair<std::string, std::string>>
tshark_plaintext(const std::string& pcap, const std::string& keys, const std::vector<int>& ids) {
    // The client's port may be one tshark gives another protocol (57000 is
    // IRC's): the servers' ports are TLS whatever the other end.
    std::string cmd =
        "tshark -r " + shell_quote(pcap) + " -o tls.keylog_file:" + shell_quote(keys) +
        " -d tcp.port==" + std::to_string(kFirstPort) + "-" +
        std::to_string(kFirstPort + static_cast<int>(std::size(kCases)) - 1) + ",tls -q";
    for (int id : ids)
        cmd += " -z follow,tls,raw," + std::to_string(id);
    const RunResult r = run_command(cmd);
    std::map<int, std::pair<std::string, std::string>> out;
    std::istringstream lines(r.out);
    std::string line;
    int stream = -1;
    bool server_first = false;
    while (std::getline(lines, line)) {
        if (line.rfind("Filter: tcp.stream eq ", 0) == 0) {
            stream = std::stoi(line.substr(22));
        } else if (line.rfind("Node 0: ", 0) == 0) {
            const int port = std::stoi(line.substr(line.rfind(':') + 1));
            server_first = port >= kFirstPort && port < kFirstPort + 100;
        } else if (stream >= 0 && !line.empty() && line.find(':') == std::string::npos &&
                   line[0] != '=') {
            const bool second = line[0] == '\t';
            const frames::ByteVec b = frames::hex(second ? line.substr(1) : line);
            const bool from_server = second != server_first;
            (from_server ? out[stream].second : out[stream].first).append(b.begin(), b.end());
        }
    }
    return out;
}

class OpenSslLive : public InNetNsTest {};

TEST_F(OpenSslLive, DecryptsWhatTheClientAndServerTyped) {
    if (IsSkipped()) return;
    if (std::system("command -v openssl tcpdump tshark >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "openssl, tcpdump or tshark missing";
    const std::string dir = temp_dir();
    std::string cert, key;
    ASSERT_TRUE(tlspair::make_certificate(dir, "ec", cert, key));
    const std::string script = conversation_script(dir, cert, key);
    write_file(dir + "/run.sh", ByteVec(script.begin(), script.end()));
    const RunResult run = run_command("ip netns exec " + ns_->name() + " bash " + dir + "/run.sh");
    stop_tcpdump(dir);
    ASSERT_EQ(run.status, 0) << run.err;
    // A capture that lost frames cannot decrypt; say so rather than how.
    ASSERT_EQ(tcpdump_dropped(slurp(dir + "/tcpdump.err")), 0) << slurp(dir + "/tcpdump.err");

    std::map<int, TcpStream> conns;
    for (auto& [id, stream] : tcp_streams(dir + "/capture.pcap", kFirstPort, kFirstPort + 100))
        conns[stream.server_port] = std::move(stream);
    std::string all_server_keys;
    std::vector<int> streams;
    for (size_t i = 0; i < std::size(kCases); ++i) {
        all_server_keys += slurp(dir + "/server-" + std::to_string(i) + ".keys");
        const auto it = conns.find(kFirstPort + static_cast<int>(i));
        if (it != conns.end()) streams.push_back(it->second.id);
    }
    write_file(dir + "/server.keys", ByteVec(all_server_keys.begin(), all_server_keys.end()));
    const auto oracle = tshark_plaintext(dir + "/capture.pcap", dir + "/server.keys", streams);

    // The library wrote the lines s_client's own callback wrote.
    std::string own = slurp(dir + "/client-0.keys");
    own.erase(0, own.find('\n') + 1); // s_client's comment line
    EXPECT_EQ(slurp(dir + "/preloaded.keys"), own);
    for (size_t i = 0; i < std::size(kCases); ++i) {
        const LiveCase& c = kCases[i];
        SCOPED_TRACE(c.name);
        const auto it = conns.find(kFirstPort + static_cast<int>(i));
        ASSERT_NE(it, conns.end()) << "no connection captured; client said: "
                                   << slurp(dir + "/client-" + std::to_string(i) + ".out");
        if (*c.key_update) {
            EXPECT_NE(slurp(dir + "/client-" + std::to_string(i) + ".out").find("KEYUPDATE"),
                      std::string::npos)
                << "s_client sent no KeyUpdate";
        }
        tls::KeyLog keys;
        keys.add_text(slurp(dir + "/client-" + std::to_string(i) + ".keys"));
        Decrypted got;
        const tls::Delivery out = got.delivery();
        const tls::Env env{keys, out};
        tls::Session session;
        int64_t time = 0;
        for (const Payload& s : it->second.payloads)
            session.on_bytes(s.from_client ? tls::Side::client : tls::Side::server, s.bytes, ++time,
                             env);
        EXPECT_EQ(got.client(), kClientLines);
        EXPECT_EQ(got.server(), kServerLines);
        EXPECT_EQ(session.version(), c.version);
        EXPECT_EQ(session.suite(), c.suite);
        EXPECT_EQ(got.count(tls::Report::bad_record), 0);
        const auto theirs = oracle.find(it->second.id);
        if (theirs == oracle.end()) {
            ADD_FAILURE() << "tshark decrypted nothing of the connection";
            continue;
        }
        EXPECT_EQ(got.client(), theirs->second.first) << "tshark's decryption differs";
        EXPECT_EQ(got.server(), theirs->second.second) << "tshark's decryption differs";
    }
    if (HasFailure())
        std::cout << "kept the run's folder " << dir << "\n";
    else
        std::system(("rm -rf '" + dir + "'").c_str());
}

} // namespace
} // namespace dbtrawl::test
