#include "conn/table.h"

#include <algorithm>
#include <new>

#include "conn/context.h"

namespace dbtrawl {

thread_local constinit conn_tag* tag = nullptr;

namespace {

// A released record holds no conversation; what its parts knew of the old
// one is forgotten, while the buffers stay for the next occupant.
void release(conn_tag& t) {
    t.ip = 0;
    t.port = 0;
    t.origin = 0;
    t.pkt_id = 0;
    t.last_origin = 0;
    t.last_pkt_id = 0;
    t.state = kStateNotConnected;
    t.framing.drop();
    t.login = Login{};
    t.result = Result{};
    t.prepared = Prepared{};
    t.transport = Transport{};
    t.pipeline = Pipeline{};
    // A new connection in the slot must not find the old one's statements.
    t.statements.clear();
}

} // namespace

void init_tags() {
    for (conn_tag& t : ctx().tags)
        t.state = kStateNotConnected;
}

conn_tag* find_tag(uint32_t ip, uint16_t port) {
    for (conn_tag& t : ctx().tags)
        if (t.ip != 0 && t.ip == ip && t.port == port) return &t;
    return nullptr;
}

conn_tag* get_tag(uint32_t ip, uint16_t port) {
    conn_tag* free_slot = nullptr;
    for (conn_tag& t : ctx().tags) {
        if (t.ip == 0) {
            if (free_slot == nullptr) free_slot = &t;
            continue;
        }
        if (t.ip == ip && t.port == port) return &t;
    }
    if (free_slot == nullptr) return nullptr;
    Context& c = ctx();
    c.slots_used = std::max(c.slots_used, static_cast<size_t>(free_slot - c.tags.data()) + 1);
    free_slot->ip = ip;
    free_slot->port = port;
    return free_slot;
}

void remove_tag(conn_tag* t) {
    if (t != nullptr) release(*t);
}

void free_tags() {
    Context& c = ctx();
    // Slots past the last one claimed since the previous reset are still as
    // that reset left them.
    for (size_t i = 0; i < c.slots_used; ++i) {
        c.tags[i] = conn_tag{};
    }
    c.slots_used = 0;
    c.partial_held = 0;
    c.inflater.reset();
}

StmtColumns* Statements::find(uint32_t id, bool create) {
    if (!table) {
        if (!create) return nullptr;
        table.reset(new (std::nothrow) StmtTable{});
        if (!table) return nullptr;
    }
    // Ages are relative: on the rare wrap of the clock every entry starts even.
    if (table->clock == UINT32_MAX) {
        table->clock = 1;
        for (StmtColumns& s : table->stmts)
            if (s.last_use != 0) s.last_use = 1;
    }
    StmtColumns* oldest = &table->stmts[0];
    for (StmtColumns& s : table->stmts) {
        if (s.last_use != 0 && s.id == id) {
            s.last_use = ++table->clock;
            return &s;
        }
        if (s.last_use < oldest->last_use) oldest = &s;
    }
    if (!create) return nullptr;
    *oldest = StmtColumns{};
    oldest->id = id;
    oldest->last_use = ++table->clock;
    return oldest;
}

void Statements::forget(uint32_t id) {
    if (!table) return;
    for (StmtColumns& s : table->stmts)
        if (s.last_use != 0 && s.id == id) s.last_use = 0;
}

} // namespace dbtrawl
