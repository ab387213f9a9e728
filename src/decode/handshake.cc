// The connection handshake: the server's greeting and the client's login
// reply, each printed as one short text.
#include "capture/capture.h"
#include "decode/decode.h"

namespace dbtrawl {

namespace {

// Capability bits that change how the client reply is laid out.
constexpr uint32_t kCapConnectWithDb = 0x0008;
constexpr uint32_t kCapSecureAuth = 0x8000;

// The only protocol version whose greeting this program reads.
constexpr uint8_t kProtocolVersion = 10;
// The shortest greeting taken for one: protocol byte, version text, thread
// id, challenge and capabilities cannot fit in less.
constexpr size_t kMinGreeting = 29;
// A client's request to switch to TLS: the fixed part of a login reply alone.
constexpr size_t kSslRequest = 32;

} // namespace

// Greeting: protocol 10, server version and NUL, 4-byte thread id, challenge
// and NUL, then the low 16 bits of the server capabilities, the character
// set, the status word, the upper 16 bits of the capabilities, the length of
// the authentication data and 10 reserved bytes, whose last 4 hold MariaDB's
// extended capabilities when the server clears CLIENT_LONG_PASSWORD. The
// challenge is found by its NUL: 4.0 servers send 8 bytes, later ones the
// first 8 of 20.
int pkt_handshake_server(Bytes pkt) {
    if (pkt.size() < kMinGreeting || pkt[0] != kProtocolVersion) return 0;
    Cursor c(pkt);
    c.skip(1);
    Bytes version = c.cstr();
    auto thread_id = static_cast<uint32_t>(c.uint_partial(4));
    c.cstr();
    uint64_t caps = c.uint_partial(2);
    c.skip(1 + 2);
    caps |= c.uint_partial(2) << 16;
    c.skip(1 + 6);
    if ((caps & CLIENT_LONG_PASSWORD) == 0) caps |= c.uint_partial(4) << 32;
    // A greeting starts a new login: what an earlier one agreed is over.
    tag->server_caps = caps;
    tag->server_caps_seen = true;
    tag->caps_known = false;

    Sink& o = out();
    o.put("Handshake <proto ");
    o.num(kProtocolVersion);
    o.put(" ver ");
    o.escaped(version);
    o.put(" thd ");
    o.snum(static_cast<int32_t>(thread_id));
    o.put("> ");
    if (op.verbose) unmask_caps(static_cast<uint8_t>(caps));
    return 1;
}

// Login reply. From 4.1 on: 4-byte capabilities, 4-byte maximum packet size,
// charset and 23 reserved bytes, user and NUL, the scramble (length byte and
// bytes with secure authentication, else a NUL-terminated text), then the
// database and NUL when the client asks to connect with one. A 4.0 client
// sends 2-byte capabilities, a 3-byte maximum packet size and the user.
//
// The reply is never refused. A field the packet does not reach is shown as
// "(null)" (user, database) or 0 (integers, from the bytes present when it is
// cut); a text whose NUL is missing ends with the packet.
int pkt_handshake_client(Bytes pkt) {
    Cursor c(pkt);
    uint32_t flags = 0;
    uint32_t max_pkt = 0;
    if (op.v40) {
        flags = static_cast<uint32_t>(c.uint_partial(2));
        max_pkt = static_cast<uint32_t>(c.uint_partial(3));
    } else {
        flags = static_cast<uint32_t>(c.uint_partial(4));
        max_pkt = static_cast<uint32_t>(c.uint_partial(4));
        c.skip(20);
        // MariaDB clients put their extended capabilities in the last 4
        // reserved bytes, and say so by clearing CLIENT_LONG_PASSWORD.
        uint64_t ext = c.uint_partial(4);
        uint64_t client = flags | ((flags & CLIENT_LONG_PASSWORD) ? 0 : ext << 32);
        if (tag->server_caps_seen) {
            tag->caps = tag->server_caps & client;
            tag->caps_known = true;
        }
    }
    // A 32-byte reply asking for CLIENT_SSL is no login: the client switches
    // to TLS, and its login reply follows encrypted.
    if (!op.v40 && pkt.size() == kSslRequest && (flags & CLIENT_SSL)) {
        tag->tls = true;
        out().put("SSL request ");
        if (op.verbose) unmask_caps(flags);
        return 1;
    }
    tag->auth_pending = true;
    const bool has_user = !c.at_end();
    Bytes user = c.cstr();
    const bool new_auth = (flags & kCapSecureAuth) != 0;

    bool has_db = false;
    Bytes db;
    if (!op.v40) {
        if (new_auth) {
            c.counted();
        } else {
            c.cstr();
        }
        if ((flags & kCapConnectWithDb) != 0 && !c.at_end()) {
            has_db = true;
            db = c.cstr();
        }
    }

    Sink& o = out();
    o.put(new_auth ? "Handshake (new auth) <user " : "Handshake (old auth) <user ");
    if (has_user) {
        o.escaped(user);
    } else {
        o.put("(null)");
    }
    o.put(" db ");
    if (has_db) {
        o.escaped(db);
    } else {
        o.put("(null)");
    }
    o.put(" max pkt ");
    o.num(max_pkt);
    o.put("> ");
    if (op.verbose) unmask_caps(flags);
    return 1;
}

} // namespace dbtrawl
