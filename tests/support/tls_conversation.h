// A MySQL conversation through TLS, made with OpenSSL's own client and
// server in memory, and the same conversation in the clear: what the tests
// of decryption feed to the programs.
#pragma once

#include <openssl/ssl.h>

#include <string>
#include <vector>

#include "support/protocol.h"
#include "support/tls_support.h"

namespace dbtrawl::test {

// One segment of a conversation and when it was captured.
struct Sent {
    bool from_client;
    ByteVec bytes;
    int64_t time;
};

inline constexpr uint8_t kQuery = 0x03;

// What follows the login, the same in the clear and inside TLS: packets of
// the client and the server, each with the sequence id it starts at.
inline std::vector<Sent> after_login() {
    return {{true, frames::mysql_packet(0, command(kQuery, "INSERT INTO t VALUES (1)")), 4000},
            {false, frames::mysql_packet(1, ok_packet(1, 1)), 5000},
            {true, frames::mysql_packet(0, command(kQuery, "SELECT 2")), 6000},
            {false, frames::mysql_packet(1, error_packet(1146, "42S02", "no such table")), 7000}};
}

inline std::vector<Sent> plain_conversation() {
    std::vector<Sent> c = {{false, frames::mysql_packet(0, greeting()), 1000},
                           {true, frames::mysql_packet(1, login_reply()), 2000},
                           {false, frames::mysql_packet(2, ok_packet()), 3000}};
    for (Sent& s : after_login())
        c.push_back(s);
    return c;
}

// The same conversation with an SSL request in front of the login, and
// what the TLS pair wrote for it from there on; keylog is the client's.
// With quit, the client ends it with COM_QUIT and its close_notify alert.
inline std::vector<Sent> tls_conversation(const tlspair::TlsSetup& setup, std::string& keylog,
                                          bool quit = false) {
    std::vector<Sent> c = {{false, frames::mysql_packet(0, greeting()), 1000},
                           {true, frames::mysql_packet(1, ssl_request()), 1100}};
    tlspair::TlsPair pair(setup);
    EXPECT_TRUE(pair.handshake()) << pair.error;
    size_t taken = 0;
    auto take = [&](int64_t time) {
        for (; taken < pair.wire().size(); ++taken)
            c.push_back({pair.wire()[taken].from_client, pair.wire()[taken].bytes, time++});
    };
    take(1200);
    auto send = [&](bool from_client, const ByteVec& packet, int64_t time) {
        EXPECT_TRUE(pair.send(from_client, std::string(packet.begin(), packet.end())));
        take(time);
    };
    send(true, frames::mysql_packet(2, login_reply()), 2000);
    send(false, frames::mysql_packet(3, ok_packet()), 3000);
    for (const Sent& s : after_login())
        send(s.from_client, s.bytes, s.time);
    if (quit) {
        send(true, frames::mysql_packet(0, {0x01}), 8000);
        EXPECT_TRUE(pair.close_notify(true));
        take(8100);
    }
    keylog = pair.keylog();
    return c;
}

inline tlspair::TlsSetup tls13() {
    tlspair::TlsSetup s;
    s.version = TLS1_3_VERSION;
    s.ciphersuites = "TLS_AES_256_GCM_SHA384";
    s.cert = certificates().ec_cert;
    s.key = certificates().ec_key;
    return s;
}

inline tlspair::TlsSetup tls12() {
    tlspair::TlsSetup s;
    s.version = TLS1_2_VERSION;
    s.cipher = "ECDHE-ECDSA-AES128-GCM-SHA256";
    s.cert = certificates().ec_cert;
    s.key = certificates().ec_key;
    return s;
}

// The conversation's frames, each captured at its time (later by shift),
// of a client at the port given.
inline std::vector<frames::StampedFrame>
conversation_frames(const std::vector<Sent>& c, uint16_t client_port = 40112, int64_t shift = 0) {
    std::vector<frames::StampedFrame> out;
    for (const Sent& s : c) {
        const frames::Segment seg =
            s.from_client ? frames::from_client(client_port) : frames::from_server(client_port);
        out.push_back({static_cast<uint64_t>(s.time + shift), frames::ether_frame(seg, s.bytes)});
    }
    return out;
}

} // namespace dbtrawl::test
