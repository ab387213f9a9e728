// The query log's notes: what each fact the decoders report says about the
// command being answered and the connection's user and database. Nothing
// here formats the packet's text; the log, the JSON log and the digest
// print from the notes.
#include "decode/decode.h"
#include "decode/facts.h"

namespace dbtrawl {

namespace {

// An OK makes the user and database of a login, COM_CHANGE_USER or
// COM_INIT_DB current.
void note_session_change(conn_tag& t, const Command& c) {
    if (c.kind == COM_INIT_DB) {
        t.session.db = c.new_db;
    } else if (c.kind == COM_CHANGE_USER || c.kind == kLoginCommand) {
        t.session.known = true;
        t.session.user = c.new_user;
        t.session.db = c.new_db;
    }
}

// The session state changes of an OK (a kind byte and a length-encoded
// block each): a change of schema says which database is current now.
void note_schema_changes(conn_tag& t, Bytes changes) {
    constexpr uint8_t kSchema = 1;
    Cursor c(changes);
    while (!c.at_end()) {
        uint8_t kind = 0;
        c.u8(kind);
        Cursor data(c.lenenc_str());
        if (kind == kSchema) t.session.db.assign(as_text(data.lenenc_str()));
    }
}

// Each statement of a multi-statement query ends with its own OK: the
// command's record counts what they all changed.
void note_ok(const Packet& p, const OkFact& f) {
    if (Command* noted = answering(p.conn)) {
        noted->ok = true;
        noted->affected += f.affected;
        if (f.insert_id != 0) noted->insert_id = f.insert_id;
        noted->warnings = f.warnings;
        note_session_change(p.conn, *noted);
    }
    if (f.has_changes) note_schema_changes(p.conn, f.changes);
}

void note_end(const Packet& p, const EndFact& f) {
    if (Command* c = answering(p.conn)) c->warnings = f.warnings;
}

void note_error(const Packet& p, const ErrorFact& f) {
    Command* noted = answering(p.conn);
    if (noted == nullptr) return;
    noted->error = true;
    noted->error_code = f.number;
    noted->sql_state.assign(as_text(f.sql_state.empty() ? f.sql_state : f.sql_state.subspan(1)));
    noted->error_text.assign(as_text(f.message));
}

} // namespace

const Consumers kLogNotes{note_ok, note_end, note_error};

} // namespace dbtrawl
