// What the TLS tests share: a session fed with a conversation's bytes, and
// what came out of it.
#pragma once

#include <string>
#include <vector>

#include "testing/tls_pair.h"
#include "tls/tls.h"

namespace dbtrawl::test {

// The plaintext of each direction and the reports, as a session gave them.
struct Decrypted {
    std::string client; // what the client sent
    std::string server;
    std::vector<tls::Event> events;
    tls::Delivery delivery() {
        return {[this](tls::Side side, tls::Bytes b, int64_t) {
                    (side == tls::Side::client ? client : server)
                        .append(reinterpret_cast<const char*>(b.data()), b.size());
                },
                [this](const tls::Event& e) { events.push_back(e); }};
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

} // namespace dbtrawl::test
