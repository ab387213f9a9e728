// The authentication exchange, LOAD DATA LOCAL INFILE and MariaDB's progress
// reports: the conversations between a command and its final reply.
#include "decode/decode.h"
#include "decode/facts.h"

namespace dbtrawl {

namespace {

constexpr uint16_t kProgressCode = 0xffff;

// The messages of caching_sha2_password and sha256_password.
constexpr uint8_t kFastAuthOk = 0x03;
constexpr uint8_t kFullAuthNeeded = 0x04;
constexpr uint8_t kCachingKeyRequest = 0x02;
constexpr uint8_t kSha256KeyRequest = 0x01;

void report(const Packet& p, AuthFact::Kind kind, size_t length, Bytes plugin = {}) {
    consumers(p).auth(p, AuthFact{kind, plugin, length});
}

} // namespace

// 0xfe, the plugin name and NUL, then the plugin's data. A bare 0xfe is the
// 4.1 server's request to use the old password scheme. A request told by
// its shape where the login or COM_CHANGE_USER was not seen starts the
// exchange as they do.
int pkt_auth_switch(const Packet& p) {
    const Bytes pkt = p.body;
    if (pkt[0] != kAuthSwitchMarker) return 0;
    p.conn.login.auth_pending = true;
    Cursor c(pkt);
    c.skip(1);
    if (c.at_end()) {
        report(p, AuthFact::Kind::switch_to_old_password, 0);
        return 1;
    }
    const Bytes plugin = c.cstr();
    use_auth_plugin(p.conn, plugin);
    report(p, AuthFact::Kind::switch_request, c.remaining(), plugin);
    return 1;
}

// 0x01 and data of the plugin in use (a nonce, a public key, a status byte).
int pkt_auth_more(const Packet& p) {
    const Bytes pkt = p.body;
    if (pkt[0] != kAuthMoreMarker) return 0;
    report(p, AuthFact::Kind::more_data, pkt.size() - 1);
    return 1;
}

int pkt_auth_data(const Packet& p) {
    report(p, AuthFact::Kind::data, p.body.size());
    return 1;
}

void use_auth_plugin(conn_tag& t, Bytes name) {
    const std::string_view plugin = as_text(name);
    if (plugin == "caching_sha2_password") {
        t.login.plugin = AuthPlugin::caching_sha2;
    } else if (plugin == "sha256_password") {
        t.login.plugin = AuthPlugin::sha256;
    } else {
        t.login.plugin = AuthPlugin::other;
    }
    t.login.step = AuthStep::scramble;
}

// caching_sha2_password's more data holds one byte after a scramble, the
// result of the fast authentication: 3, the scramble matched the server's
// cache and an OK follows; 4, the server wants the whole password. Without
// TLS the client then asks for the server's RSA public key (2, or 1 with
// sha256_password, which never tries the fast way) and gets it as more data
// in PEM text, or encrypts the password with a key it has, and sends it.
// Only lengths are shown: the key is public, but nothing of a password is.
int pkt_sha256_more(const Packet& p) {
    const Bytes pkt = p.body;
    if (pkt[0] != kAuthMoreMarker || pkt.size() < 2) return 0;
    Login& login = p.conn.login;
    if (pkt.size() == 2) {
        if (pkt[1] != kFastAuthOk && pkt[1] != kFullAuthNeeded) return 0;
        if (pkt[1] == kFullAuthNeeded) login.step = AuthStep::full_auth;
        report(p,
               pkt[1] == kFastAuthOk ? AuthFact::Kind::fast_auth_ok
                                     : AuthFact::Kind::full_auth_needed,
               1);
        return 1;
    }
    login.step = AuthStep::key_sent;
    report(p, AuthFact::Kind::public_key, pkt.size() - 1);
    return 1;
}

// A caching_sha2_password client answers a switch request with a scramble,
// which shows as any authentication data; the password only once the server
// has asked for it. sha256_password has no scramble: whatever its client
// sends but the key request is the password (encrypted: in the clear it
// travels only inside TLS).
int pkt_sha256_data(const Packet& p) {
    const Bytes pkt = p.body;
    const Login& login = p.conn.login;
    const uint8_t request =
        login.plugin == AuthPlugin::caching_sha2 ? kCachingKeyRequest : kSha256KeyRequest;
    if (pkt.size() == 1 && pkt[0] == request) {
        report(p, AuthFact::Kind::public_key_request, 1);
        return 1;
    }
    const bool password = login.plugin == AuthPlugin::sha256 || login.step != AuthStep::scramble;
    // One byte is no encrypted password (an empty one is a lone NUL).
    if (!password || pkt.size() == 1) return 0;
    report(p, AuthFact::Kind::encrypted_password, pkt.size());
    return 1;
}

// 0xfb and the name of the file the statement asked for.
int pkt_infile_request(const Packet& p) {
    const Bytes pkt = p.body;
    if (pkt[0] != kInfileMarker || pkt.size() < 2) return 0;
    consumers(p).infile(p, InfileFact{true, pkt.subspan(1), pkt.size() - 1});
    return 1;
}

int pkt_infile_data(const Packet& p) {
    consumers(p).infile(p, InfileFact{false, {}, p.body.size()});
    return 1;
}

// 0xff, the code 0xffff, then a 1, the stage and the number of stages, the
// progress in thousandths of a percent (3 bytes) and the stage's name. Only a
// login that agreed on MARIADB_CLIENT_PROGRESS gets them; a code of 0xffff
// is no error of any server, so it is also taken as one when the login was
// not seen.
bool is_progress_report(const conn_tag& t, Bytes pkt) {
    if (pkt.size() < 3 || pkt[0] != kErrorMarker || (pkt[1] | pkt[2] << 8) != kProgressCode)
        return false;
    return !t.login.caps_known || agreed(t, MARIADB_CLIENT_PROGRESS);
}

void print_progress_report(Context& ctx, Bytes pkt) {
    Cursor c(pkt);
    c.skip(4);
    uint8_t stage = 0;
    uint8_t stages = 0;
    c.u8(stage);
    c.u8(stages);
    auto progress = static_cast<uint32_t>(c.uint_partial(3));
    Bytes name = c.lenenc_str();
    Sink& o = ctx.out;
    o.put("Progress <stage ");
    o.num(stage);
    o.put(" of ");
    o.num(stages);
    o.put(' ');
    o.num(progress / 1000);
    o.put('.');
    o.num_pad(progress % 1000, 3);
    o.put("%> ");
    o.escaped(name);
}

} // namespace dbtrawl
