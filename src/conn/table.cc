#include "conn/table.h"

#include <cstring>
#include <new>

#include "conn/context.h"
#include "options/options.h"

namespace dbtrawl {

size_t ClientHash::operator()(const ClientAddr& a) const {
    // The address as two words and the port, mixed by multiplication with
    // odd constants: cheap on every segment, and every input bit reaches
    // the high bits that pick the bucket.
    uint64_t w[2];
    std::memcpy(w, a.addr.data(), sizeof w);
    uint64_t h = (w[0] ^ (uint64_t{a.port} << 48) ^ (a.v6 ? 1 : 0)) * 0x9e3779b97f4a7c15ULL;
    h = (h ^ (h >> 32) ^ w[1]) * 0xc2b2ae3d27d4eb4fULL;
    return static_cast<size_t>(h ^ (h >> 29));
}

ClientAddr ipv4_client(uint32_t ip, uint16_t port) {
    ClientAddr a;
    std::memcpy(a.addr.data(), &ip, 4);
    a.port = port;
    return a;
}

namespace {

uint32_t ipv4_of(const ClientAddr& a) {
    uint32_t ip = 0;
    if (!a.v6) std::memcpy(&ip, a.addr.data(), 4);
    return ip;
}

bool is_nobody(const ClientAddr& a) {
    return !a.v6 && ipv4_of(a) == 0;
}

void unlink(ConnTable& table, conn_tag& t) {
    Slot& s = t.slot;
    (s.newer ? s.newer->slot.older : table.newest) = s.older;
    (s.older ? s.older->slot.newer : table.oldest) = s.newer;
    s.newer = s.older = nullptr;
}

void link_newest(ConnTable& table, conn_tag& t) {
    t.slot.older = table.newest;
    t.slot.newer = nullptr;
    if (table.newest) table.newest->slot.newer = &t;
    table.newest = &t;
    if (!table.oldest) table.oldest = &t;
}

void link_handshake(ConnTable& table, conn_tag& t) {
    Slot& s = t.slot;
    s.handshake_only = true;
    s.prev_handshake = table.last_handshake;
    s.next_handshake = nullptr;
    (table.last_handshake ? table.last_handshake->slot.next_handshake : table.first_handshake) = &t;
    table.last_handshake = &t;
}

void unlink_handshake(ConnTable& table, conn_tag& t) {
    Slot& s = t.slot;
    if (!s.handshake_only) return;
    (s.prev_handshake ? s.prev_handshake->slot.next_handshake : table.first_handshake) =
        s.next_handshake;
    (s.next_handshake ? s.next_handshake->slot.prev_handshake : table.last_handshake) =
        s.prev_handshake;
    s.prev_handshake = s.next_handshake = nullptr;
    s.handshake_only = false;
}

// A released record holds no conversation; what its parts knew of the old
// one is forgotten, while the buffers stay for the next occupant.
void release(Context& ctx, conn_tag& t) {
    t.last_origin = 0;
    t.state = kStateNotConnected;
    t.client = ClientAddr{};
    size_t& held = ctx.partial_held;
    for (Direction& d : t.dirs) {
        d.framing.drop();
        d.stream.held.clear(held);
        d.stream = Stream{};
        d.resync = Resync{};
    }
    t.login = Login{};
    t.result = Result{};
    t.prepared = Prepared{};
    t.transport = Transport{};
    held -= std::min<size_t>(held, t.tls.counted);
    t.tls = TlsFollow{};
    t.binlog = Binlog{};
    t.encoding = Encoding{};
    t.session = Session{};
    t.pipeline = Pipeline{};
    // A new connection in the slot must not find the old one's statements.
    t.statements.clear();
}

void occupy(conn_tag& t, const ClientAddr& client) {
    t.client = client;
}

// Takes a record in use from its connection for a new one.
conn_tag* give_up(Context& ctx, ConnTable& table, conn_tag& t) {
    table.index.erase(t.client);
    unlink(table, t);
    unlink_handshake(table, t);
    release(ctx, t);
    return &t;
}

// The connection that a full table gives up for a new one when no record
// holds only a handshake: the one idle longest, once idle long enough.
conn_tag* idle_record(Context& ctx, const ConnTable& table, int64_t now) {
    if (!table.free.empty() || table.records.size() < ctx.op.max_connections ||
        table.first_handshake != nullptr)
        return nullptr;
    conn_tag* idle = table.oldest;
    return idle == nullptr || now - idle->slot.last_seen < kIdleRelease ? nullptr : idle;
}

// A record for a new connection: a released one, a new one while the table
// has room, the oldest that holds nothing but a handshake (it has lost
// nothing yet, and a real connection it stood for is picked up from its
// first data), or the one idle longest when it has been idle long enough.
conn_tag* claim(Context& ctx, ConnTable& table, int64_t now) {
    if (!table.free.empty()) {
        conn_tag* t = table.free.back();
        table.free.pop_back();
        return t;
    }
    if (table.records.size() < ctx.op.max_connections) return &table.records.emplace_back();
    if (table.first_handshake != nullptr) return give_up(ctx, table, *table.first_handshake);
    conn_tag* idle = idle_record(ctx, table, now);
    return idle == nullptr ? nullptr : give_up(ctx, table, *idle);
}

conn_tag* find_or_claim(Context& ctx, const ClientAddr& client, int64_t now, bool handshake) {
    ConnTable& table = ctx.table;
    if (is_nobody(client)) {
        release(ctx, table.nobody);
        return &table.nobody;
    }
    if (conn_tag* t = find_tag(ctx, client)) {
        touch(ctx, *t, now);
        return t;
    }
    conn_tag* t = claim(ctx, table, now);
    if (t == nullptr) return nullptr;
    occupy(*t, client);
    ++ctx.summary.connections;
    t->slot.used = true;
    t->slot.last_seen = now;
    link_newest(table, *t);
    if (handshake) link_handshake(table, *t);
    table.index.emplace(client, t);
    return t;
}

} // namespace

void init_tags(Context& ctx) {
    ConnTable& table = ctx.table;
    table.nobody = conn_tag{};
}

conn_tag* find_tag(Context& ctx, const ClientAddr& client) {
    const ConnTable& table = ctx.table;
    if (table.newest != nullptr && table.newest->client == client) return table.newest;
    auto it = table.index.find(client);
    return it == table.index.end() ? nullptr : it->second;
}

conn_tag* find_tag(Context& ctx, uint32_t ip, uint16_t port) {
    return find_tag(ctx, ipv4_client(ip, port));
}

void touch(Context& ctx, conn_tag& t, int64_t now) {
    if (!t.slot.used) return;
    ConnTable& table = ctx.table;
    t.slot.last_seen = now;
    if (table.newest == &t) return;
    unlink(table, t);
    link_newest(table, t);
}

conn_tag* get_tag(Context& ctx, const ClientAddr& client, int64_t now) {
    return find_or_claim(ctx, client, now, false);
}

conn_tag* get_handshake_tag(Context& ctx, const ClientAddr& client, int64_t now) {
    return find_or_claim(ctx, client, now, true);
}

void carries_data(Context& ctx, conn_tag& t) {
    unlink_handshake(ctx.table, t);
}

conn_tag* get_tag(Context& ctx, uint32_t ip, uint16_t port) {
    return get_tag(ctx, ipv4_client(ip, port), 0);
}

conn_tag* idle_in_the_way(Context& ctx, const ClientAddr& client, int64_t now) {
    if (is_nobody(client) || find_tag(ctx, client) != nullptr) return nullptr;
    return idle_record(ctx, ctx.table, now);
}

namespace {

void remember_streams(ConnTable& table, const conn_tag& t) {
    while (table.closed.size() >= kMaxClosed && !table.closed_order.empty()) {
        auto it = table.closed.find(table.closed_order.front().first);
        if (it != table.closed.end() && it->second.closed_at == table.closed_order.front().second)
            table.closed.erase(it);
        table.closed_order.pop_front();
    }
    ClosedStreams c;
    for (size_t i = 0; i < 2; ++i) {
        c.started[i] = t.dirs[i].stream.started;
        c.next_seq[i] = t.dirs[i].stream.next_seq;
    }
    c.closed_at = t.slot.last_seen;
    c.tls = t.tls.mode == TlsMode::decrypting;
    table.closed[t.client] = c;
    table.closed_order.emplace_back(t.client, c.closed_at);
}

} // namespace

const ClosedStreams* closed_streams(Context& ctx, const ClientAddr& client, int64_t now) {
    ConnTable& table = ctx.table;
    if (table.closed.empty()) return nullptr;
    // Entries older than the memory are dropped, oldest first; one of a
    // client closed again since stays.
    while (!table.closed_order.empty() && now - table.closed_order.front().second > kClosedMemory) {
        auto it = table.closed.find(table.closed_order.front().first);
        if (it != table.closed.end() && it->second.closed_at == table.closed_order.front().second)
            table.closed.erase(it);
        table.closed_order.pop_front();
    }
    auto it = table.closed.find(client);
    return it == table.closed.end() ? nullptr : &it->second;
}

void forget_closed(Context& ctx, const ClientAddr& client) {
    ctx.table.closed.erase(client);
}

void remove_tag(Context& ctx, conn_tag* t) {
    if (t == nullptr) return;
    ConnTable& table = ctx.table;
    if (t->slot.used) {
        remember_streams(table, *t);
        table.index.erase(t->client);
        unlink(table, *t);
        unlink_handshake(table, *t);
        t->slot.used = false;
        table.free.push_back(t);
    }
    release(ctx, *t);
}

void free_tags(Context& c) {
    c.table.index.clear();
    c.table.free.clear();
    c.table.records.clear();
    c.table.newest = c.table.oldest = nullptr;
    c.table.first_handshake = c.table.last_handshake = nullptr;
    c.table.nobody = conn_tag{};
    c.table.closed.clear();
    c.table.closed_order.clear();
    c.partial_held = 0;
    c.inflater.reset();
}

size_t tags_in_use(Context& ctx) {
    return ctx.table.index.size();
}

} // namespace dbtrawl
