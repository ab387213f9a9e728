// The connection handshake: the server's greeting and the client's login
// reply, each printed as one short text.
#include <algorithm>
#include <array>
#include <vector>

#include "decode/decode.h"
#include "decode/facts.h"
#include "options/options.h"
#include "text/secrets.h"

namespace dbtrawl {

namespace {

// The shortest greeting taken for one: protocol byte, version text, thread
// id, challenge and capabilities cannot fit in less.
constexpr size_t kMinGreeting = 29;
// A client's request to switch to TLS: the fixed part of a login reply alone.
constexpr size_t kSslRequest = 32;
// The reserved bytes of a 4.1 login reply that every client leaves zero
// (MariaDB's extended capabilities take the 4 after them).
constexpr size_t kReservedFrom = 9;
constexpr size_t kReservedTo = 28;
// The plugin name of a switch request, when it is told by its shape alone:
// long enough that no End or OK starting with 0xfe reads as one.
constexpr size_t kMinPluginName = 5;
constexpr size_t kMaxPluginName = 64;

} // namespace

// Greeting: protocol 10, server version and NUL, 4-byte thread id, challenge
// and NUL, then the low 16 bits of the server capabilities, the character
// set, the status word, the upper 16 bits of the capabilities, the length of
// the authentication data and 10 reserved bytes, whose last 4 hold MariaDB's
// extended capabilities when the server clears CLIENT_LONG_PASSWORD. The
// challenge is found by its NUL: 4.0 servers send 8 bytes, later ones the
// first 8 of 20.
namespace {

using Greeting = GreetingFact;

bool is_greeting(Bytes pkt) {
    return pkt.size() >= kMinGreeting && pkt[0] == kProtocolVersion;
}

Greeting read_greeting(Bytes pkt) {
    Greeting g;
    Cursor c(pkt);
    c.skip(1);
    g.version = c.cstr();
    g.thread_id = static_cast<uint32_t>(c.uint_partial(4));
    c.cstr();
    g.caps = c.uint_partial(2);
    c.skip(1 + 2);
    g.caps |= c.uint_partial(2) << 16;
    c.skip(1 + 6);
    if ((g.caps & CLIENT_LONG_PASSWORD) == 0) g.caps |= c.uint_partial(4) << 32;
    return g;
}

// A greeting starts a new login: what an earlier one agreed is over.
void start_login(conn_tag& t, uint64_t server_caps) {
    t.login = Login{};
    t.login.server_caps = server_caps;
    t.login.server_caps_seen = true;
}

// The capabilities of a 4.1 login reply. MariaDB clients put their extended
// capabilities in the last 4 reserved bytes, and say so by clearing
// CLIENT_LONG_PASSWORD.
uint64_t client_caps(Bytes pkt) {
    Cursor c(pkt);
    uint64_t flags = c.uint_partial(4);
    c.skip(4 + 1 + 19);
    uint64_t ext = c.uint_partial(4);
    return flags | ((flags & CLIENT_LONG_PASSWORD) ? 0 : ext << 32);
}

void agree(conn_tag& t, uint64_t client) {
    if (!t.login.server_caps_seen) return;
    t.login.caps = t.login.server_caps & client;
    t.login.caps_known = true;
}

// A 32-byte reply asking for CLIENT_SSL is no login: the client switches to
// TLS, and its login reply follows encrypted.
bool is_ssl_request(Context& ctx, Bytes pkt) {
    return !ctx.op.v40 && pkt.size() == kSslRequest && (client_caps(pkt) & CLIENT_SSL) != 0;
}

} // namespace

bool looks_like_login_reply(Context& ctx, Bytes pkt) {
    if (ctx.op.v40 || pkt.size() < kSslRequest || (client_caps(pkt) & CLIENT_PROTOCOL_41) == 0)
        return false;
    const Bytes reserved = pkt.subspan(kReservedFrom, kReservedTo - kReservedFrom);
    return std::all_of(reserved.begin(), reserved.end(), [](uint8_t b) { return b == 0; });
}

bool looks_like_auth_switch(Bytes pkt) {
    if (pkt[0] != kAuthSwitchMarker) return false;
    const Bytes rest = pkt.subspan(1);
    const auto end = std::find(rest.begin(), rest.end(), uint8_t{0});
    const auto length = static_cast<size_t>(end - rest.begin());
    const auto plugin_char = [](uint8_t b) {
        return (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '_';
    };
    return end != rest.end() && length >= kMinPluginName && length <= kMaxPluginName &&
           std::all_of(rest.begin(), end, plugin_char);
}

int pkt_handshake_server(const Packet& p) {
    const Bytes pkt = p.body;
    if (!is_greeting(pkt)) return 0;
    Greeting g = read_greeting(pkt);
    start_login(p.conn, g.caps);

    consumers(p).greeting(p, g);
    return 1;
}

namespace {

using Secrets = std::array<Secret, 2>;

// The challenge of a greeting: 8 bytes after the thread id and, with
// CLIENT_SECURE_CONNECTION, the rest of it after the reserved bytes, its
// length less 8 but at least 13 bytes.
Secrets greeting_secrets(Bytes pkt) {
    Secrets s;
    Cursor c(pkt);
    c.skip(1);
    c.cstr();
    c.skip(4);
    s[0].from = c.pos();
    c.skip(8);
    s[0].to = c.pos();
    c.skip(1);
    uint64_t caps = c.uint_partial(2);
    c.skip(1 + 2);
    caps |= c.uint_partial(2) << 16;
    uint8_t length = 0;
    c.u8(length);
    c.skip(10);
    if ((caps & CLIENT_SECURE_CONNECTION) == 0) return s;
    s[1].from = c.pos();
    c.skip(std::max<size_t>(13, length > 8 ? length - 8u : 0u));
    s[1].to = c.pos();
    return s;
}

// An authentication response where c stands: behind a length-encoded
// length, behind a length byte, or up to its NUL.
Secret response_at(Cursor c, bool lenenc, bool counted) {
    Secret s;
    uint64_t n = 0;
    if (lenenc) {
        c.lenenc(n);
    } else if (counted) {
        n = c.uint_partial(1);
    } else {
        s.from = c.pos();
        s.to = s.from + c.cstr().size();
        return s;
    }
    s.from = c.pos();
    c.skip(static_cast<size_t>(std::min<uint64_t>(n, c.remaining())));
    s.to = c.pos();
    return s;
}

// The login reply's response: after the fixed part and the user.
Secret login_reply_secret(Context& ctx, Bytes pkt) {
    Cursor c(pkt);
    uint64_t flags = 0;
    if (ctx.op.v40) {
        c.skip(2 + 3);
    } else {
        flags = c.uint_partial(4);
        c.skip(4 + 1 + 23);
    }
    c.cstr();
    return response_at(c, (flags & CLIENT_PLUGIN_AUTH_LENENC_CLIENT_DATA) != 0,
                       (flags & CLIENT_SECURE_CONNECTION) != 0);
}

// COM_CHANGE_USER's response: after the command byte and the user.
Secret change_user_secret(const conn_tag& t, Bytes pkt) {
    Cursor c(pkt);
    c.skip(1);
    c.cstr();
    return response_at(c, false, !t.login.caps_known || agreed(t, CLIENT_SECURE_CONNECTION));
}

// The server's data in the authentication exchange: what follows a switch
// request's plugin name or the more-data marker.
Secret exchange_secret(Bytes pkt) {
    if (pkt[0] == kAuthMoreMarker) return {1, pkt.size()};
    if (pkt[0] != kAuthSwitchMarker) return {};
    Cursor c(pkt);
    c.skip(1);
    c.cstr();
    return {c.pos(), pkt.size()};
}

// A switch request is told by its shape too, so that an exchange whose
// start the capture lost (a login reply, COM_CHANGE_USER) is still hidden.
Secrets server_secrets(conn_tag& t, Bytes pkt) {
    if (is_greeting(pkt)) {
        start_login(t, read_greeting(pkt).caps);
        return greeting_secrets(pkt);
    }
    if (!t.login.auth_pending && looks_like_auth_switch(pkt)) t.login.auth_pending = true;
    if (!t.login.auth_pending) return {};
    const Secret s = exchange_secret(pkt);
    if (pkt[0] == kOkMarker) end_authentication(t);
    if (pkt[0] == kErrorMarker) t.login.auth_pending = false;
    return {s, Secret{}};
}

// COM_REGISTER_SLAVE's password: after the server id, host and user.
Secret register_slave_secret(Bytes pkt) {
    Cursor c(pkt);
    c.skip(1 + 4);
    c.counted();
    c.counted();
    return response_at(c, false, true);
}

// A command (sequence id 0) ends any authentication whose OK the capture
// lost; COM_CHANGE_USER starts one.
Secrets command_secrets(conn_tag& t, Bytes pkt) {
    t.login.auth_pending = false;
    if (pkt[0] == COM_REGISTER_SLAVE) return {register_slave_secret(pkt), Secret{}};
    if (pkt[0] != COM_CHANGE_USER) return {};
    t.login.auth_pending = true;
    return {change_user_secret(t, pkt), Secret{}};
}

// The login reply is the client's packet 1 after the greeting (2 inside
// decrypted TLS: the SSL request was 1), or without the greeting its packet
// 1 of a login reply's shape.
bool is_login_reply(Context& ctx, const conn_tag& t, uint8_t id, Bytes pkt) {
    const uint8_t login_id = t.tls.mode == TlsMode::decrypting ? 2 : 1;
    if (t.login.reply_seen || t.transport.tls || id != login_id) return false;
    return t.login.server_caps_seen || looks_like_login_reply(ctx, pkt);
}

// While an authentication is going on, whatever the client sends but a
// command is its data.
Secrets client_secrets(Context& ctx, conn_tag& t, uint8_t id, Bytes pkt) {
    if (id == 0) return command_secrets(t, pkt);
    if (is_login_reply(ctx, t, id, pkt)) {
        if (is_ssl_request(ctx, pkt)) {
            t.transport.tls = true;
            return {};
        }
        t.login.reply_seen = true;
        if (!ctx.op.v40) agree(t, client_caps(pkt));
        t.login.auth_pending = true;
        return {login_reply_secret(ctx, pkt), Secret{}};
    }
    if (t.login.auth_pending) return {Secret{0, pkt.size()}, Secret{}};
    return {};
}

} // namespace

namespace {

// A statement's secret literals (text/secrets.h) are hidden in its dump as
// authentication data is, unless --show-secrets.
bool dump_statement(const Packet& p, const Secrets& s) {
    const uint8_t command = p.body[0];
    if (p.dir != ORIGIN_CLIENT || p.id != 0 || p.ctx.op.show_secrets ||
        (command != COM_QUERY && command != COM_PREPARE))
        return false;
    thread_local std::vector<TextSpan> found;
    thread_local std::vector<Secret> hidden;
    find_secrets(as_text(p.body.subspan(1)), found);
    if (found.empty()) return false;
    hidden.assign(s.begin(), s.end());
    for (const TextSpan& f : found)
        hidden.push_back({1 + f.at, 1 + f.at + f.len});
    dump_pkt_masked(p.ctx.out, p.body, hidden);
    return true;
}

} // namespace

void dump_following_login(const Packet& p) {
    const Secrets s = p.dir == ORIGIN_SERVER ? server_secrets(p.conn, p.body)
                                             : client_secrets(p.ctx, p.conn, p.id, p.body);
    if (!dump_statement(p, s)) dump_pkt_masked(p.ctx.out, p.body, s);
}

// Login reply. From 4.1 on: 4-byte capabilities, 4-byte maximum packet size,
// charset and 23 reserved bytes, user and NUL, the scramble (length byte and
// bytes with secure authentication, a length-encoded string with
// CLIENT_PLUGIN_AUTH_LENENC_CLIENT_DATA, else a NUL-terminated text), then the
// database and NUL when the client asks to connect with one, and the name of
// the plugin whose data it sent, with CLIENT_PLUGIN_AUTH. A 4.0 client
// sends 2-byte capabilities, a 3-byte maximum packet size and the user.
//
// The reply is never refused. A field the packet does not reach is shown as
// "(null)" (user, database) or 0 (integers, from the bytes present when it is
// cut); a text whose NUL is missing ends with the packet.
int pkt_handshake_client(const Packet& p) {
    const Bytes pkt = p.body;
    Cursor c(pkt);
    uint32_t flags = 0;
    uint32_t max_pkt = 0;
    if (p.ctx.op.v40) {
        flags = static_cast<uint32_t>(c.uint_partial(2));
        max_pkt = static_cast<uint32_t>(c.uint_partial(3));
    } else {
        flags = static_cast<uint32_t>(c.uint_partial(4));
        max_pkt = static_cast<uint32_t>(c.uint_partial(4));
        c.skip(24);
        if (is_ssl_request(p.ctx, pkt)) {
            p.conn.transport.tls = true;
            LoginFact f;
            f.ssl_request = true;
            f.flags = flags;
            consumers(p).login(p, f);
            return 1;
        }
        agree(p.conn, client_caps(pkt));
        // The collation byte after the maximum packet size: the client's
        // texts come in its character set from here on.
        constexpr size_t kCollationAt = 8;
        Cursor at(pkt);
        uint8_t collation = 0;
        if (at.skip(kCollationAt) && at.u8(collation))
            p.conn.encoding.set = charset_of_collation(collation);
    }
    p.conn.login.auth_pending = true;
    p.conn.login.reply_seen = true;
    const bool has_user = !c.at_end();
    Bytes user = c.cstr();
    const bool new_auth = (flags & CLIENT_SECURE_CONNECTION) != 0;

    bool has_db = false;
    Bytes db;
    Bytes plugin;
    if (!p.ctx.op.v40) {
        if ((flags & CLIENT_PLUGIN_AUTH_LENENC_CLIENT_DATA) != 0) {
            c.lenenc_str();
        } else if (new_auth) {
            c.counted();
        } else {
            c.cstr();
        }
        if ((flags & CLIENT_CONNECT_WITH_DB) != 0 && !c.at_end()) {
            has_db = true;
            db = c.cstr();
        }
        if ((flags & CLIENT_PLUGIN_AUTH) != 0) plugin = c.cstr();
    }
    use_auth_plugin(p.conn, plugin);

    LoginFact f;
    f.flags = flags;
    f.max_pkt = max_pkt;
    f.new_auth = new_auth;
    f.has_user = has_user;
    f.user = user;
    f.has_db = has_db;
    f.db = db;
    consumers(p).login(p, f);
    return 1;
}

} // namespace dbtrawl
