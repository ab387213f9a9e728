#include "connection/tls_follow.h"

#include <fcntl.h>
#include <string>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "conn/context.h"
#include "conn/prefix.h"
#include "decrypted/decrypted.h"
#include "framing/framing.h"
#include "options/options.h"
#include "output/sink.h"
#include "parts/notes.h"
#include "state/state.h"

namespace dbtrawl {

namespace {

// A live capture reads the key logs again at most this often while a
// connection's records wait for secrets, and gives such a connection up
// when that many reads did not bring them (a few seconds at least).
constexpr int64_t kReadEvery = 5000;
constexpr uint16_t kMaxReads = 600;

struct KeyLogs {
    std::unique_ptr<tls::KeyLog> keys = std::make_unique<tls::KeyLog>();
    std::vector<int> fds;
    std::string names;
    // Set by the reading thread at a capture's first secrets, which may
    // come after decoding threads started.
    std::atomic<bool> embedded{false};
    bool grow = false;
    std::atomic<int64_t> last_read{0};
    // Decoding threads look secrets up while a live capture's thread may
    // be adding the lines it read since.
    std::shared_mutex lock;
};

KeyLogs& logs() {
    static KeyLogs k;
    return k;
}

void add_name(const std::string& name) {
    KeyLogs& k = logs();
    if (!k.names.empty()) k.names += ", ";
    k.names += name;
}

bool read_whole(int fd, const std::string& path, std::string& why) {
    if (logs().keys->read_new(fd)) return true;
    why = path + ": " + std::strerror(errno);
    return false;
}

// What one call into the session gave: the plaintext of each side, which
// the session decrypts into, and its reports in order.
struct Results {
    std::array<tls::Plaintext, 2> plain;
    std::vector<tls::Event> events;
    // Points into this very value: made once per thread, never moved.
    const tls::Delivery delivery{{&plain[0], &plain[1]},
                                 [this](const tls::Event& e) { events.push_back(e); }};
    void clear() {
        for (auto& p : plain)
            p.clear();
        events.clear();
    }
};

Results& results() {
    static thread_local Results r;
    return r;
}

tls::Side side_of(uint8_t dir) {
    return dir == ORIGIN_CLIENT ? tls::Side::client : tls::Side::server;
}

uint8_t dir_of(tls::Side side) {
    return side == tls::Side::client ? ORIGIN_CLIENT : ORIGIN_SERVER;
}

tls::Env env_for(Context& ctx) {
    const size_t held = ctx.partial_held;
    const size_t room = held < kPartialBudget ? kPartialBudget - held : 0;
    return tls::Env{*logs().keys, results().delivery, std::min<size_t>(room, 1 << 20)};
}

// The session's held bytes, counted in the memory budget as they change.
void count_held(Context& ctx, conn_tag& t) {
    size_t& held = ctx.partial_held;
    const auto now = static_cast<uint32_t>(t.tls.session.held_bytes());
    held = held - std::min<size_t>(held, t.tls.counted) + now;
    t.tls.counted = now;
}

// The connection shows as it would without a key log.
void give_up(Context& ctx, conn_tag& t) {
    if (writing_decrypted()) tls_opaque(ctx, t.client);
    t.tls.mode = TlsMode::opaque;
    t.tls.session = tls::Session{};
    count_held(ctx, t);
}

// The session's records became the plain stream: the query log's record
// of an encrypted session gives way to the commands it carries.
void begin_decrypting(Context& ctx, conn_tag& t, const tls::Event& e, int64_t time) {
    t.tls.mode = TlsMode::decrypting;
    t.transport.tls = false;
    if (writing_decrypted()) tls_decrypted(t.client);
    // The SSL request stood for the login reply, which comes now, inside.
    t.state = STATE_CLIENT_HANDSHAKE;
    t.last_origin = ORIGIN_SERVER;
    Fifo<Command>& sent = t.pipeline.sent;
    if (!sent.empty() && sent.back().kind == kTlsCommand) sent.pop_back();
    if (!ctx.op.verbose) return;
    Sink& o = ctx.out;
    print_prefix(ctx, t.client, dir_of(e.side), time);
    o.put(tls::version_name(t.tls.session.version()));
    o.put(' ');
    o.put(tls::suite_name(t.tls.session.suite()));
    o.put(", decrypted\n");
}

// A record failed authentication: what the direction sends from here is
// passed over, as after a gap.
void mark_bad_record(Context& ctx, conn_tag& t, tls::Side side, int64_t time) {
    const uint8_t dir = dir_of(side);
    print_prefix(ctx, t.client, dir, time);
    ctx.out.put("::TLS RECORD FAILS AUTHENTICATION: the rest of this side passed over::\n");
    t.dir(dir).framing.drop();
    t.last_origin = 0;
    t.pipeline = Pipeline{};
}

bool settles_without_secrets(tls::Report r) {
    return r == tls::Report::unsupported || r == tls::Report::not_tls ||
           r == tls::Report::held_over;
}

void take_events(Context& ctx, conn_tag& t, int64_t time) {
    for (const tls::Event& e : results().events) {
        if (e.what == tls::Report::decrypting && t.tls.mode == TlsMode::following) {
            begin_decrypting(ctx, t, e, time);
        } else if (e.what == tls::Report::bad_record) {
            mark_bad_record(ctx, t, e.side, time);
        } else if (settles_without_secrets(e.what) && t.tls.mode == TlsMode::following) {
            give_up(ctx, t);
            return;
        }
    }
}

// A file's key logs are whole from the start: a ClientHello whose random
// none of them names will never be decrypted.
void settle_known_randoms(Context& ctx, conn_tag& t) {
    if (t.tls.mode != TlsMode::following || logs().grow) return;
    const tls::Random* r = t.tls.session.client_random();
    if (r != nullptr && logs().keys->find(*r) == nullptr) give_up(ctx, t);
}

// Live capture: the key logs' new lines, read now and then while the
// session's records wait for them; a connection whose secrets do not come
// in time is given up.
void read_new_secrets(Context& ctx, conn_tag& t, int64_t time) {
    KeyLogs& k = logs();
    TlsFollow& f = t.tls;
    if (!k.grow || f.mode != TlsMode::following || !f.session.waiting()) return;
    int64_t last = k.last_read.load();
    if (time - last < kReadEvery || !k.last_read.compare_exchange_strong(last, time)) return;
    bool moved = false;
    {
        std::unique_lock lock(k.lock);
        const uint64_t before = k.keys->generation();
        for (int fd : k.fds)
            static_cast<void>(k.keys->read_new(fd));
        moved = k.keys->generation() != before;
    }
    // The session looks again when it is next given bytes.
    if (!moved && ++f.reads > kMaxReads) give_up(ctx, t);
}

void show_segment(Context& ctx, conn_tag& t, uint8_t dir, const StreamBytes& b) {
    auto& plain = results().plain[dir == ORIGIN_CLIENT ? 0 : 1];
    print_prefix(ctx, t.client, dir, b.time);
    if (ctx.op.net_hdrs) print_net_hdrs(ctx, b.ip_len, b.ip_id, b.seq, b.ack);
    if (plain.empty() || released(t)) {
        ctx.out.put("TLS data, ");
        ctx.out.num(b.bytes.size());
        ctx.out.put(" bytes\n");
        return;
    }
    // The framing may print and reuse nothing of this buffer: it is set
    // apart while framed, and comes back empty to serve the next call.
    tls::Plaintext text;
    std::swap(text, plain);
    if (writing_decrypted()) write_bytes(ctx, t.client, dir, text.bytes(), b.time);
    multi_pkts(ctx, t, dir, text.bytes(), b.time);
    text.clear();
    if (plain.empty()) std::swap(plain, text);
}

} // namespace

bool open_key_logs(const std::vector<std::string>& paths, std::string& why) {
    KeyLogs& k = logs();
    for (const std::string& path : paths) {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            why = path + ": " + std::strerror(errno);
            return false;
        }
        k.fds.push_back(fd);
        add_name(path);
        if (!read_whole(fd, path, why)) return false;
    }
    // A file read will not grow: a last line without its newline is whole.
    if (!k.grow) k.keys->finish();
    return true;
}

void add_capture_secrets(tls::Bytes block, bool little_endian) {
    KeyLogs& k = logs();
    // Secrets in the middle of a file come while decoding threads look
    // secrets up.
    std::unique_lock lock(k.lock);
    if (!tls::read_decryption_secrets_block(block, little_endian, *k.keys) || k.embedded) return;
    add_name("the capture's own secrets");
    k.embedded = true;
}

void set_key_logs_grow(bool grow) {
    logs().grow = grow;
}

const char* key_log_names() {
    const KeyLogs& k = logs();
    return k.names.empty() ? nullptr : k.names.c_str();
}

void close_key_logs(Context& ctx) {
    KeyLogs& k = logs();
    k.keys->finish();
    if (k.keys->malformed() > 0)
        note(ctx, std::to_string(k.keys->malformed()) +
                      " lines of the key log are no TLS secrets: passed over <" + k.names +
                      ": each line is LABEL CLIENT_RANDOM SECRET, both in hex>");
    for (int fd : k.fds)
        close(fd);
    k.fds.clear();
    k.keys = std::make_unique<tls::KeyLog>();
    k.names.clear();
    k.embedded = false;
    k.grow = false;
}

bool following_tls() {
    const KeyLogs& k = logs();
    return !k.fds.empty() || k.embedded;
}

bool follows_tls_next(const conn_tag& t) {
    return following_tls() && t.tls.mode == TlsMode::off;
}

void begin_tls(conn_tag& t) {
    if (follows_tls_next(t)) t.tls.mode = TlsMode::following;
}

bool tls_bytes(Context& ctx, conn_tag& t, uint8_t dir, const StreamBytes& b) {
    TlsFollow& f = t.tls;
    if (f.mode != TlsMode::following && f.mode != TlsMode::decrypting) return false;
    results().clear();
    read_new_secrets(ctx, t, b.time);
    if (f.mode == TlsMode::opaque) return false;
    {
        // A live capture's thread may be adding secrets: a session that may
        // look them up waits for it.
        std::shared_lock lock(logs().lock, std::defer_lock);
        if (f.session.consults_keys()) lock.lock();
        f.session.on_bytes(side_of(dir), b.bytes, b.time, env_for(ctx));
    }
    count_held(ctx, t);
    take_events(ctx, t, b.time);
    settle_known_randoms(ctx, t);
    if (f.mode == TlsMode::opaque) return false;
    const uint8_t other = dir == ORIGIN_CLIENT ? ORIGIN_SERVER : ORIGIN_CLIENT;
    if (!results().plain[other == ORIGIN_CLIENT ? 0 : 1].empty()) {
        // Held records of the other side that secrets just opened.
        StreamBytes held{{}, b.time};
        show_segment(ctx, t, other, held);
    }
    show_segment(ctx, t, dir, b);
    return true;
}

void tls_gap(Context& ctx, conn_tag& t, uint8_t dir, uint32_t n, int64_t time) {
    TlsFollow& f = t.tls;
    if (f.mode != TlsMode::following && f.mode != TlsMode::decrypting) return;
    results().clear();
    {
        std::shared_lock lock(logs().lock);
        f.session.on_gap(side_of(dir), n, time, env_for(ctx));
    }
    count_held(ctx, t);
    take_events(ctx, t, time);
}

} // namespace dbtrawl
