// What the TLS tests share: a session fed with a conversation's bytes, and
// what came out of it.
#pragma once

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/builders.h"
#include "testing/frames.h"

#include "testing/tls_pair.h"
#include "tls/tls.h"

namespace dbtrawl::test {

// Throwaway certificates, made once for the test binary.
struct Certificates {
    std::string dir = temp_dir();
    std::string ec_cert, ec_key, rsa_cert, rsa_key;
    bool ok = tlspair::make_certificate(dir, "ec", ec_cert, ec_key) &&
              tlspair::make_certificate(dir, "rsa", rsa_cert, rsa_key);
    ~Certificates() { std::system(("rm -rf '" + dir + "'").c_str()); }
};

inline const Certificates& certificates() {
    static const Certificates c;
    return c;
}

// The plaintext of each direction and the reports, as a session gave them.
struct Decrypted {
    tls::Plaintext client_text; // what the client sent
    tls::Plaintext server_text;
    std::vector<tls::Event> events;
    tls::Delivery delivery() {
        return {{&client_text, &server_text}, [this](const tls::Event& e) { events.push_back(e); }};
    }
    std::string client() const { return text(client_text); }
    std::string server() const { return text(server_text); }
    static std::string text(const tls::Plaintext& p) {
        return {reinterpret_cast<const char*>(p.bytes().data()), p.size()};
    }
    int count(tls::Report r) const {
        int n = 0;
        for (const tls::Event& e : events)
            n += e.what == r;
        return n;
    }
    const tls::Event* find(tls::Report r) const {
        for (const tls::Event& e : events)
            if (e.what == r) return &e;
        return nullptr;
    }
};

// Feeds the conversation's bytes to a session in the order they were sent,
// each chunk cut into pieces of at most piece bytes.
inline void feed(tls::Session& session, const std::vector<tlspair::TlsChunk>& wire,
                 const tls::Env& env, size_t piece = SIZE_MAX) {
    int64_t time = 1000;
    for (const tlspair::TlsChunk& c : wire) {
        const tls::Side side = c.from_client ? tls::Side::client : tls::Side::server;
        for (size_t at = 0; at < c.bytes.size(); at += piece) {
            const size_t n = std::min(piece, c.bytes.size() - at);
            session.on_bytes(side, tls::Bytes(c.bytes.data() + at, n), ++time, env);
        }
    }
}

// One TCP connection of a capture: its payloads in capture order.
struct Payload {
    bool from_client;
    frames::ByteVec bytes;
};
struct TcpStream {
    int id = 0; // tshark's tcp.stream
    int server_port = 0;
    std::vector<Payload> payloads;
};

// The connections to server ports in [low, high) of a capture, by tshark's
// stream number, as tshark reads them; bytes a retransmission (even on
// the loopback interface, under load) sends again are taken once.
inline std::map<int, TcpStream> tcp_streams(const std::string& pcap, int low, int high) {
    const RunResult r = run_command("tshark -r '" + pcap +
                                    "' -Y 'tcp.len > 0' -T fields -e tcp.stream -e tcp.srcport "
                                    "-e tcp.dstport -e tcp.seq -e tcp.payload");
    std::map<int, TcpStream> streams;
    std::map<std::pair<int, bool>, uint64_t> next_seq;
    std::istringstream lines(r.out);
    int id = 0, src = 0, dst = 0;
    uint64_t seq = 0;
    std::string hex;
    while (lines >> id >> src >> dst >> seq >> hex) {
        const bool from_client = dst >= low && dst < high;
        if (!from_client && (src < low || src >= high)) continue;
        frames::ByteVec bytes = frames::hex(hex);
        uint64_t& next = next_seq.try_emplace({id, from_client}, seq).first->second;
        const uint64_t end = seq + bytes.size();
        if (end <= next) continue;
        if (seq < next)
            bytes.erase(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(next - seq));
        next = end;
        TcpStream& s = streams[id];
        s.id = id;
        s.server_port = from_client ? dst : src;
        s.payloads.push_back({from_client, std::move(bytes)});
    }
    return streams;
}

} // namespace dbtrawl::test
