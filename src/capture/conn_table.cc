#include <new>

#include "capture/capture.h"
#include "capture/compress.h"
#include "state/state.h"

namespace dbtrawl {

std::array<conn_tag, kMaxTags> tags;
conn_tag* tag = nullptr;

namespace {

void clear_identity(conn_tag& t) {
    t.ip = 0;
    t.port = 0;
    t.origin = 0;
    t.pkt_id = 0;
    t.last_origin = 0;
    t.last_pkt_id = 0;
    t.state = STATE_NOT_CONNECTED;
    t.server_caps = 0;
    t.server_caps_seen = false;
    t.caps_known = false;
    t.caps = 0;
    t.prep_active = false;
    t.exec_stmt = 0;
    t.skip_bytes = 0;
    t.tls = false;
    t.compressed = false;
    t.zfrag_pending = false;
    t.zbroken = false;
    t.auth_pending = false;
    t.n_owed = 0;
    t.last_command = 0;
    // A new connection in the slot must not find the old one's statements.
    if (t.stmts) *t.stmts = StmtTable{};
}

} // namespace

void init_tags() {
    for (conn_tag& t : tags)
        t.state = STATE_NOT_CONNECTED;
}

conn_tag* find_tag(uint32_t ip, uint16_t port) {
    for (conn_tag& t : tags)
        if (t.ip != 0 && t.ip == ip && t.port == port) return &t;
    return nullptr;
}

conn_tag* get_tag(uint32_t ip, uint16_t port) {
    conn_tag* free_slot = nullptr;
    for (conn_tag& t : tags) {
        if (t.ip == 0) {
            if (free_slot == nullptr) free_slot = &t;
            continue;
        }
        if (t.ip == ip && t.port == port) return &t;
    }
    if (free_slot == nullptr) return nullptr;
    free_slot->ip = ip;
    free_slot->port = port;
    return free_slot;
}

void remove_tag(conn_tag* t) {
    if (t == nullptr) return;
    clear_identity(*t);
    // A partial packet left by this client must not be joined onto the first
    // segment of the next client that takes the slot; the buffer stays for reuse.
    t->frag_pending = 0;
}

void free_tags() {
    for (conn_tag& t : tags) {
        std::vector<uint8_t>().swap(t.frag);
        std::vector<uint8_t>().swap(t.zfrag);
        t.field_info.reset();
        t.stmts.reset();
        clear_identity(t);
        t.frag_pending = 0;
    }
    release_inflate();
}

StmtColumns* find_stmt(conn_tag& t, uint32_t id, bool create) {
    if (!t.stmts) {
        if (!create) return nullptr;
        t.stmts.reset(new (std::nothrow) StmtTable{});
        if (!t.stmts) return nullptr;
    }
    StmtTable& table = *t.stmts;
    // Ages are relative: on the rare wrap of the clock every entry starts even.
    if (table.clock == UINT32_MAX) {
        table.clock = 1;
        for (StmtColumns& s : table.stmts)
            if (s.last_use != 0) s.last_use = 1;
    }
    StmtColumns* oldest = &table.stmts[0];
    for (StmtColumns& s : table.stmts) {
        if (s.last_use != 0 && s.id == id) {
            s.last_use = ++table.clock;
            return &s;
        }
        if (s.last_use < oldest->last_use) oldest = &s;
    }
    if (!create) return nullptr;
    *oldest = StmtColumns{};
    oldest->id = id;
    oldest->last_use = ++table.clock;
    return oldest;
}

void forget_stmt(conn_tag& t, uint32_t id) {
    if (!t.stmts) return;
    for (StmtColumns& s : t.stmts->stmts)
        if (s.last_use != 0 && s.id == id) s.last_use = 0;
}

} // namespace dbtrawl
