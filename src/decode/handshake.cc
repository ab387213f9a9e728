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

// The little-endian value of the next n bytes. When the packet ends first the
// bytes it holds make the low part and the missing ones count as zero, as in
// the other wire readers.
uint64_t le_value(Cursor& c, size_t n) {
    Bytes b = c.bytes(n);
    uint64_t v = 0;
    for (size_t i = 0; i < b.size(); ++i)
        v |= static_cast<uint64_t>(b[i]) << (8 * i);
    return v;
}

} // namespace

// Greeting: protocol 10, server version and NUL, 4-byte thread id, challenge
// and NUL, then the low byte of the server capabilities. The challenge is
// found by its NUL: 4.0 servers send 8 bytes, later ones the first 8 of 20.
int pkt_handshake_server(Bytes pkt) {
    if (pkt.size() < kMinGreeting || pkt[0] != kProtocolVersion) return 0;
    Cursor c(pkt);
    c.skip(1);
    Bytes version = c.cstr();
    auto thread_id = static_cast<uint32_t>(le_value(c, 4));
    c.cstr();
    uint8_t caps = 0;
    c.u8(caps);

    Sink& o = out();
    o.put("Handshake <proto ");
    o.num(kProtocolVersion);
    o.put(" ver ");
    o.escaped(version);
    o.put(" thd ");
    o.snum(static_cast<int32_t>(thread_id));
    o.put("> ");
    if (op.verbose) unmask_caps(caps);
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
        flags = static_cast<uint32_t>(le_value(c, 2));
        max_pkt = static_cast<uint32_t>(le_value(c, 3));
    } else {
        flags = static_cast<uint32_t>(le_value(c, 4));
        max_pkt = static_cast<uint32_t>(le_value(c, 4));
        c.skip(24);
    }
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
