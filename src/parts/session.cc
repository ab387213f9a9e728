#include "parts/session.h"

#include <new>

namespace dbtrawl {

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
    // A statement's id is in the table once at most.
    if (StmtColumns& s = table->stmts[table->last_found]; s.last_use != 0 && s.id == id) {
        s.last_use = ++table->clock;
        return &s;
    }
    StmtColumns* oldest = &table->stmts[0];
    for (StmtColumns& s : table->stmts) {
        if (s.last_use != 0 && s.id == id) {
            s.last_use = ++table->clock;
            table->last_found = static_cast<uint8_t>(&s - table->stmts.data());
            return &s;
        }
        if (s.last_use < oldest->last_use) oldest = &s;
    }
    if (!create) return nullptr;
    *oldest = StmtColumns{};
    oldest->id = id;
    oldest->last_use = ++table->clock;
    table->last_found = static_cast<uint8_t>(oldest - table->stmts.data());
    return oldest;
}

void Statements::forget(uint32_t id) {
    if (!table) return;
    for (StmtColumns& s : table->stmts)
        if (s.last_use != 0 && s.id == id) s.last_use = 0;
}

} // namespace dbtrawl
