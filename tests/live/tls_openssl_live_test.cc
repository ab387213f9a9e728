// OpenSSL's s_server and s_client talking over the loopback interface of a
// network namespace of the test's own, tcpdump recording them: each
// connection's TCP payload fed to a session with the client's key log
// decrypts to the lines the test typed into each side, and to what tshark
// decrypts of the same capture with the server's key log.
#include <gtest/gtest.h>
#include <map>
#include <sstream>

#include "support/builders.h"
#include "support/netns.h"
#include "support/tls_support.h"
#include "testing/frames.h"
#include "testing/tls_pair.h"

namespace dbtrawl::test {
namespace {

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
// tcpdump in dir/capture.pcap.
std::string conversation_script(const std::string& dir, const std::string& cert,
                                const std::string& key) {
    std::ostringstream s;
    s << "cd " << shell_quote(dir) << " || exit 1\n"
      << "tcpdump -i lo -s 262144 --immediate-mode -U -Z root -w capture.pcap tcp 2>tcpdump.err & "
         "dump=$!\n"
      << "for i in $(seq 100); do grep -q listening tcpdump.err && break; sleep 0.05; done\n";
    for (size_t i = 0; i < std::size(kCases); ++i) {
        const LiveCase& c = kCases[i];
        s << "(sleep 1; printf 'welcome from the server\\n'; sleep 3) | openssl s_server -accept "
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
        s << "(printf 'client says hello\\n'; sleep 0.5; "
          << (*c.key_update ? std::string("printf '") + c.key_update + "\\n'; sleep 0.3; " : "")
          << "printf 'after the update\\n'; sleep 1.2) | "
          // The first client also has the key-logging library preloaded,
          // beside its own key log callback.
          << (i == 0 ? "LD_PRELOAD='" DBTRAWL_KEYLOG_LIB "' SSLKEYLOGFILE=preloaded.keys " : "")
          << "openssl s_client -connect 127.0.0.1:" << kFirstPort + static_cast<int>(i)
          << " -keylogfile client-" << i << ".keys " << c.client_options << " >client-" << i
          << ".out 2>&1 & clients=\"$clients $!\"\n";
    }
    s << "wait $clients\nsleep 0.5\nkill -INT $dump; wait $dump\n";
    return s.str();
}

// What tshark decrypted of each stream, the client's bytes then the
// server's: "follow,tls,raw" prints node 0's bytes flush left and node 1's
// indented by a tab, in hex.
std::map<int, std::pair<std::string, std::string>>
tshark_plaintext(const std::string& pcap, const std::string& keys, const std::vector<int>& ids) {
    std::string cmd =
        "tshark -r " + shell_quote(pcap) + " -o tls.keylog_file:" + shell_quote(keys) + " -q";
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
    ASSERT_EQ(run.status, 0) << run.err;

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
        EXPECT_EQ(got.client, kClientLines);
        EXPECT_EQ(got.server, kServerLines);
        EXPECT_EQ(session.version(), c.version);
        EXPECT_EQ(session.suite(), c.suite);
        EXPECT_EQ(got.count(tls::Report::bad_record), 0);
        const auto& theirs = oracle.at(it->second.id);
        EXPECT_EQ(got.client, theirs.first) << "tshark's decryption differs";
        EXPECT_EQ(got.server, theirs.second) << "tshark's decryption differs";
    }
    std::system(("rm -rf '" + dir + "'").c_str());
}

} // namespace
} // namespace dbtrawl::test
