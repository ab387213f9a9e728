// A connection's TLS: records cut from each direction's bytes, the hellos
// read in the clear, then the protected records opened with keys derived
// from the key log's secrets.
#include <algorithm>
#include <cstring>

#include "tls/crypto.h"
#include "tls/tls.h"
#include "wire/wire.h"

namespace dbtrawl::tls {
namespace {

constexpr size_t kHeaderSize = 5;
// The largest record TLS 1.2 allows (2^14 plus its expansion); TLS 1.3's
// are smaller.
constexpr size_t kMaxRecordBody = (1u << 14) + 2048;
// Handshake messages read here (hellos, Finished, KeyUpdate) are small; a
// longer one of those types is skipped like the certificates are.
constexpr uint32_t kMaxKeptMessage = 1u << 16;

constexpr uint8_t kChangeCipherSpec = 20;
constexpr uint8_t kHandshake = 22;
constexpr uint8_t kApplicationData = 23;

constexpr uint8_t kClientHello = 1;
constexpr uint8_t kServerHello = 2;
constexpr uint8_t kFinished = 20;
constexpr uint8_t kKeyUpdate = 24;

constexpr uint16_t kTls12 = 0x0303;
constexpr uint16_t kTls13 = 0x0304;
constexpr uint16_t kExtEncryptThenMac = 22;
constexpr uint16_t kExtSupportedVersions = 43;

// A HelloRetryRequest is a ServerHello with this random (RFC 8446 4.1.3).
constexpr Random kRetryRandom = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                 0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

bool wanted_message(uint8_t type) {
    return type == kClientHello || type == kServerHello || type == kFinished || type == kKeyUpdate;
}

size_t record_body_size(Bytes header) {
    return static_cast<size_t>(header[3]) << 8 | header[4];
}

bool header_valid(Bytes header) {
    return header[0] >= kChangeCipherSpec && header[0] <= kApplicationData && header[1] == 3 &&
           record_body_size(header) <= kMaxRecordBody;
}

uint32_t message_length(Bytes header) {
    Cursor c(header.subspan(1, 3));
    uint32_t len = 0;
    c.u24be(len);
    return len;
}

template <typename V>
void release(V& v) {
    wipe(v.data(), v.size());
    V().swap(v);
}

} // namespace

struct DirState {
    std::vector<uint8_t> rec;  // the record in hand: header and as much of its body as came
    std::vector<uint8_t> msg;  // a handshake message in hand (header and body)
    uint32_t msg_skip = 0;     // bytes of a message not kept still to pass
    std::vector<uint8_t> held; // records waiting for keys: header, body
    size_t held_pos = 0;       // where the first of them starts
    RecordKeys keys;
    bool keyed = false;
    Secret traffic;           // TLS 1.3: the secret of the keys in use
    bool application = false; // TLS 1.3: past its Finished
    bool encrypted = false;   // TLS 1.2: past its ChangeCipherSpec
    bool lost = false;        // the rest is passed over

    bool holding() const { return held_pos < held.size(); }

    DirState() = default;
    DirState(const DirState&) = delete;
    DirState& operator=(const DirState&) = delete;
    ~DirState() { wipe(traffic.bytes.data(), traffic.bytes.size()); }
};

struct SessionState {
    std::array<DirState, 2> dirs;
    Random client_random{};
    Random server_random{};
    bool have_client_random = false;
    bool hello_done = false; // the ServerHello (not a HelloRetryRequest) went by
    uint16_t version = 0;
    uint16_t suite = 0;
    const SuiteInfo* info = nullptr;
    bool encrypt_then_mac = false;
    bool reported_decrypting = false;
    bool reported_no_secrets = false;
    uint64_t tried_generation = 0;
    // Where the records of a side that the delivery takes no plaintext of
    // are decrypted.
    Plaintext scratch;

    DirState& dir(Side s) { return dirs[static_cast<size_t>(s)]; }
    const Env* env = nullptr;

    void bytes_in(Side side, Bytes bytes);
    void record(Side side, Bytes header, Bytes body);
    bool is_protected(const DirState& d, uint8_t type) const;
    void protected_record(Side side, Bytes header, Bytes body);
    void hold(Side side, Bytes header, Bytes body);
    void drain(Side side);
    void note_waiting();
    bool ready(Side side);
    bool key_tls13_dir(Side side, const Secrets& s);
    void open(Side side, Bytes header, Bytes body);
    void handshake(Side side, Bytes data);
    void message(Side side, uint8_t type, Bytes body);
    void client_hello(Bytes body);
    void server_hello(Bytes body);
    void lose(Side side, Report why, uint64_t bytes = 0, bool in_record = false);
    void report(Report what, Side side, uint64_t bytes = 0, bool in_record = false) const;
    size_t held_total() const;
};

void SessionState::report(Report what, Side side, uint64_t bytes, bool in_record) const {
    if (env->out.report) env->out.report(Event{what, side, version, suite, bytes, in_record});
}

void SessionState::lose(Side side, Report why, uint64_t bytes, bool in_record) {
    DirState& d = dir(side);
    if (d.lost) return;
    report(why, side, bytes, in_record);
    d.lost = true;
    release(d.rec);
    release(d.msg);
    release(d.held);
    d.held_pos = 0;
    d.keys.clear();
    d.keyed = false;
    wipe(d.traffic.bytes.data(), d.traffic.bytes.size());
}

size_t SessionState::held_total() const {
    size_t n = 0;
    for (const DirState& d : dirs)
        n += d.held.size() - d.held_pos;
    return n;
}

void SessionState::bytes_in(Side side, Bytes bytes) {
    DirState& d = dir(side);
    while (!bytes.empty() && !d.lost) {
        // A whole record in the bytes at hand is taken where it lies.
        if (d.rec.empty() && bytes.size() >= kHeaderSize) {
            const Bytes header = bytes.first(kHeaderSize);
            if (!header_valid(header)) return lose(side, Report::not_tls);
            const size_t whole = kHeaderSize + record_body_size(header);
            if (bytes.size() >= whole) {
                record(side, header, bytes.subspan(kHeaderSize, whole - kHeaderSize));
                bytes = bytes.subspan(whole);
                continue;
            }
        }
        size_t need = kHeaderSize - std::min(kHeaderSize, d.rec.size());
        if (need == 0) need = kHeaderSize + record_body_size(d.rec) - d.rec.size();
        const size_t n = std::min(need, bytes.size());
        d.rec.insert(d.rec.end(), bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(n));
        bytes = bytes.subspan(n);
        if (d.rec.size() == kHeaderSize && !header_valid(d.rec)) return lose(side, Report::not_tls);
        if (d.rec.size() >= kHeaderSize && d.rec.size() == kHeaderSize + record_body_size(d.rec)) {
            std::vector<uint8_t> whole;
            whole.swap(d.rec);
            const Bytes all(whole);
            record(side, all.first(kHeaderSize), all.subspan(kHeaderSize));
            if (!d.lost && d.rec.empty()) {
                // The buffer serves the next record cut short too.
                whole.clear();
                d.rec.swap(whole);
            }
        }
    }
}

bool SessionState::is_protected(const DirState& d, uint8_t type) const {
    if (version == kTls12 && hello_done) return d.encrypted;
    // TLS 1.3 (or a version not yet known): application data records are
    // the protected ones; the rest of the records are the hellos and the
    // compatibility ChangeCipherSpec.
    return type == kApplicationData;
}

void SessionState::record(Side side, Bytes header, Bytes body) {
    DirState& d = dir(side);
    const uint8_t type = header[0];
    if (is_protected(d, type)) return protected_record(side, header, body);
    if (type == kChangeCipherSpec) {
        if (version == kTls12 && hello_done) d.encrypted = true;
        return;
    }
    if (type == kHandshake) handshake(side, body);
    // Alerts in the clear end the handshake; nothing to decrypt follows.
}

void SessionState::protected_record(Side side, Bytes header, Bytes body) {
    DirState& d = dir(side);
    if (!d.holding() && ready(side)) return open(side, header, body);
    hold(side, header, body);
}

void SessionState::hold(Side side, Bytes header, Bytes body) {
    DirState& d = dir(side);
    if (held_total() + header.size() + body.size() > env->hold_limit)
        return lose(side, Report::held_over, held_total());
    d.held.insert(d.held.end(), header.begin(), header.end());
    d.held.insert(d.held.end(), body.begin(), body.end());
}

// Said once: the caller tells the user, and counts held_bytes() from now on.
void SessionState::note_waiting() {
    if (reported_no_secrets || !hello_done) return;
    for (Side s : {Side::client, Side::server}) {
        if (!dir(s).holding()) continue;
        reported_no_secrets = true;
        return report(Report::no_secrets, s, held_total());
    }
}

void SessionState::drain(Side side) {
    DirState& d = dir(side);
    while (d.holding() && !d.lost && ready(side)) {
        const uint8_t* p = d.held.data() + d.held_pos;
        const Bytes header(p, kHeaderSize);
        const size_t size = record_body_size(header);
        d.held_pos += kHeaderSize + size;
        open(side, header, Bytes(p + kHeaderSize, size));
    }
    if (!d.lost && !d.holding()) {
        release(d.held);
        d.held_pos = 0;
    }
}

bool SessionState::key_tls13_dir(Side side, const Secrets& s) {
    DirState& d = dir(side);
    const bool client = side == Side::client;
    const Secret& secret = d.application ? (client ? s.client_app : s.server_app)
                                         : (client ? s.client_hs : s.server_hs);
    if (!secret.known()) return false;
    d.traffic = secret;
    d.keyed = key_tls13(d.keys, *info, d.traffic.view());
    return d.keyed;
}

// Whether the direction's next protected record can be opened: the suite
// is known and the key log has the secret it needs.
bool SessionState::ready(Side side) {
    DirState& d = dir(side);
    if (d.keyed) return true;
    if (!hello_done || info == nullptr || !have_client_random) return false;
    const Secrets* s = env->keys.find(client_random);
    if (s == nullptr) return false;
    if (info->tls13) return key_tls13_dir(side, *s);
    if (!s->master.known()) return false;
    DirState& c = dir(Side::client);
    DirState& v = dir(Side::server);
    c.keyed = v.keyed = key_tls12(c.keys, v.keys, *info, s->master.view(), client_random,
                                  server_random, encrypt_then_mac);
    return d.keyed;
}

void SessionState::open(Side side, Bytes header, Bytes body) {
    DirState& d = dir(side);
    Plaintext* given = env->out.plain[static_cast<size_t>(side)];
    Plaintext& into = given != nullptr ? *given : scratch;
    uint8_t type = 0;
    Bytes text;
    if (!open_record(d.keys, header, body, into, text, type)) return lose(side, Report::bad_record);
    if (!reported_decrypting) {
        reported_decrypting = true;
        report(Report::decrypting, side);
    }
    // The record's plaintext lies where the side's next bytes go: kept
    // there when it is the application's, read there when it is the
    // handshake's (no room is asked for meanwhile).
    if (type == kApplicationData) {
        if (given != nullptr) into.grow(text.size());
    } else if (type == kHandshake) {
        handshake(side, text);
    }
    // Alerts (close_notify) end the direction by themselves. The plaintext
    // is the application's, shown as it is: no key material to wipe.
}

// Handshake messages may span records and records may hold several; only
// those of the types read here are kept whole.
void SessionState::handshake(Side side, Bytes data) {
    DirState& d = dir(side);
    while (!data.empty() && !d.lost) {
        if (d.msg_skip > 0) {
            const size_t n = std::min<size_t>(d.msg_skip, data.size());
            d.msg_skip -= static_cast<uint32_t>(n);
            data = data.subspan(n);
            continue;
        }
        if (d.msg.size() < 4) {
            const size_t n = std::min(4 - d.msg.size(), data.size());
            d.msg.insert(d.msg.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(n));
            data = data.subspan(n);
            if (d.msg.size() < 4) continue;
            const uint32_t len = message_length(d.msg);
            if (!wanted_message(d.msg[0]) || len > kMaxKeptMessage) {
                d.msg_skip = len;
                d.msg.clear();
                continue;
            }
        }
        const size_t need = 4 + message_length(d.msg) - d.msg.size();
        const size_t n = std::min(need, data.size());
        d.msg.insert(d.msg.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(n));
        data = data.subspan(n);
        if (n == need) {
            message(side, d.msg[0], Bytes(d.msg).subspan(4));
            d.msg.clear();
        }
    }
}

void SessionState::message(Side side, uint8_t type, Bytes body) {
    DirState& d = dir(side);
    if (type == kClientHello && side == Side::client) return client_hello(body);
    if (type == kServerHello && side == Side::server) return server_hello(body);
    if (info == nullptr || !info->tls13 || !d.keyed) return;
    if (type == kFinished && !d.application) {
        // The direction's next records are under its application secret.
        d.application = true;
        d.keyed = false;
        d.keys.clear();
    } else if (type == kKeyUpdate && d.application) {
        d.keyed = next_secret_tls13(*info, d.traffic) && key_tls13(d.keys, *info, d.traffic.view());
        if (!d.keyed) lose(side, Report::bad_record);
    }
}

void SessionState::client_hello(Bytes body) {
    // The second ClientHello after a HelloRetryRequest keeps the random.
    if (have_client_random) return;
    Cursor c(body);
    c.skip(2); // legacy_version
    const Bytes random = c.bytes(32);
    if (c.is_short()) return;
    std::copy(random.begin(), random.end(), client_random.begin());
    have_client_random = true;
}

void SessionState::server_hello(Bytes body) {
    if (hello_done) return;
    Cursor c(body);
    uint16_t legacy_version = 0;
    c.u16be(legacy_version);
    const Bytes random = c.bytes(32);
    const Bytes session_id = c.counted();
    uint16_t chosen = 0;
    uint8_t compression = 0;
    c.u16be(chosen);
    c.u8(compression);
    static_cast<void>(session_id);
    if (c.is_short()) return;
    uint16_t negotiated = legacy_version;
    bool etm = false;
    uint16_t ext_total = 0;
    if (c.u16be(ext_total)) {
        Cursor ext(c.bytes(ext_total));
        while (ext.remaining() >= 4) {
            uint16_t type = 0;
            uint16_t len = 0;
            ext.u16be(type);
            ext.u16be(len);
            Cursor data(ext.bytes(len));
            if (type == kExtSupportedVersions) data.u16be(negotiated);
            if (type == kExtEncryptThenMac) etm = true;
        }
    }
    // A HelloRetryRequest names the suite but not yet the keys: the
    // ServerHello that counts follows the client's second ClientHello.
    if (std::equal(random.begin(), random.end(), kRetryRandom.begin())) return;
    std::copy(random.begin(), random.end(), server_random.begin());
    version = negotiated;
    suite = chosen;
    encrypt_then_mac = etm;
    hello_done = true;
    info = find_suite(chosen);
    if (info != nullptr && info->tls13 != (version == kTls13)) info = nullptr;
    if (version != kTls12 && version != kTls13) info = nullptr;
    report(Report::agreed, Side::server);
    if (info == nullptr) {
        lose(Side::client, Report::unsupported);
        lose(Side::server, Report::unsupported);
    }
}

// ---------------------------------------------------------------------------

uint8_t* Plaintext::room(size_t n) {
    if (capacity_ - size_ < n) {
        const size_t want = std::max(size_ + n, 2 * capacity_);
        auto bigger = std::make_unique_for_overwrite<uint8_t[]>(want);
        if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
        data_ = std::move(bigger);
        capacity_ = want;
    }
    return data_.get() + size_;
}

void Plaintext::append(Bytes b) {
    if (b.empty()) return;
    std::memcpy(room(b.size()), b.data(), b.size());
    grow(b.size());
}

Session::Session() = default;
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

void Session::on_bytes(Side side, Bytes bytes, int64_t /*time*/, const Env& env) {
    if (!s_) s_ = std::make_unique<SessionState>();
    // retry lets go of the environment it was given: set it after.
    if (waiting() && env.keys.generation() != s_->tried_generation) retry(env);
    s_->env = &env;
    s_->bytes_in(side, bytes);
    // A hello may have given what held records of either side waited for.
    for (Side s : {Side::client, Side::server})
        if (s_->dir(s).holding()) s_->drain(s);
    s_->note_waiting();
    // Only a session that waits looks at the key log's moves.
    if (waiting()) s_->tried_generation = env.keys.generation();
    s_->env = nullptr;
}

void Session::on_gap(Side side, uint64_t n, int64_t /*time*/, const Env& env) {
    if (!s_) s_ = std::make_unique<SessionState>();
    s_->env = &env;
    const bool in_record = !s_->dir(side).rec.empty();
    s_->lose(side, Report::gap, n, in_record);
    s_->env = nullptr;
}

void Session::retry(const Env& env) {
    if (!s_) return;
    s_->env = &env;
    for (Side s : {Side::client, Side::server})
        if (s_->dir(s).holding()) s_->drain(s);
    s_->tried_generation = env.keys.generation();
    s_->env = nullptr;
}

bool Session::consults_keys() const {
    if (!s_) return true;
    // A side keyed for good: TLS 1.2's keys, or TLS 1.3's application keys
    // (its handshake keys give way to them at its Finished).
    for (const DirState& d : s_->dirs)
        if (!d.lost && !(d.keyed && (!s_->info->tls13 || d.application))) return true;
    return false;
}

bool Session::waiting() const {
    return s_ && (s_->dirs[0].holding() || s_->dirs[1].holding());
}

size_t Session::held_bytes() const {
    if (!s_) return 0;
    size_t n = 0;
    for (const DirState& d : s_->dirs)
        n += d.rec.capacity() + d.msg.capacity() + d.held.capacity();
    return n;
}

const Random* Session::client_random() const {
    return s_ && s_->have_client_random ? &s_->client_random : nullptr;
}

uint16_t Session::version() const {
    return s_ ? s_->version : 0;
}
uint16_t Session::suite() const {
    return s_ ? s_->suite : 0;
}

std::string_view version_name(uint16_t version) {
    switch (version) {
    case 0x0301:
        return "TLS 1.0";
    case 0x0302:
        return "TLS 1.1";
    case kTls12:
        return "TLS 1.2";
    case kTls13:
        return "TLS 1.3";
    default:
        return "TLS";
    }
}

std::string_view suite_name(uint16_t suite) {
    const SuiteInfo* s = find_suite(suite);
    return s == nullptr ? std::string_view() : s->name;
}

bool suite_supported(uint16_t suite) {
    return find_suite(suite) != nullptr;
}

} // namespace dbtrawl::tls
