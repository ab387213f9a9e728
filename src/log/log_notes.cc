// The query log's notes: what each fact the decoders report says about the
// command being answered and the connection's user and database. Nothing
// here formats the packet's text; the log, the JSON log and the digest
// print from the notes.
#include <algorithm>
#include <string>

#include "decode/decode.h"
#include "decode/facts.h"
#include "log/notes.h"

namespace dbtrawl {

namespace {

// The command the reply in hand answers. The notes take facts in the log
// modes alone, so the log is on whenever they run.
Command* answered(conn_tag& t) {
    return t.pipeline.sent.empty() ? nullptr : &t.pipeline.sent.front();
}

// An OK makes the user and database of a login, COM_CHANGE_USER or
// COM_INIT_DB current.
void note_session_change(conn_tag& t, const Command& c) {
    if (c.kind == COM_INIT_DB) {
        t.session.db = c.new_db;
        t.session.db_known = true;
    } else if (c.kind == COM_CHANGE_USER || c.kind == kLoginCommand) {
        t.session.known = true;
        t.session.db_known = true;
        t.session.user = c.new_user;
        t.session.db = c.new_db;
    }
}

// An OK's change of schema says which database is current now.
void note_schema_changes(conn_tag& t, Bytes changes) {
    constexpr uint8_t kSchema = 1;
    for_each_state_change(changes, kSchema, [&t](Cursor& data) {
        t.session.db.assign(as_text(data.lenenc_str()));
        t.session.db_known = true;
    });
}

// Each statement of a multi-statement query ends with its own OK: the
// command's record counts what they all changed.
void note_ok(const Packet& p, const OkFact& f) {
    if (Command* noted = answered(p.conn)) {
        noted->ok = true;
        noted->affected += f.affected;
        if (f.insert_id != 0) noted->insert_id = f.insert_id;
        noted->warnings = f.warnings;
        note_session_change(p.conn, *noted);
    }
    if (f.has_changes) note_schema_changes(p.conn, f.changes);
}

void note_end(const Packet& p, const EndFact& f) {
    if (Command* c = answered(p.conn)) {
        c->warnings = f.warnings;
        c->ended = true;
    }
}

void note_error(const Packet& p, const ErrorFact& f) {
    Command* noted = answered(p.conn);
    if (noted == nullptr) return;
    noted->error = true;
    noted->error_code = f.number;
    noted->sql_state.assign(as_text(f.sql_state.empty() ? f.sql_state : f.sql_state.subspan(1)));
    noted->error_text.assign(as_text(f.message));
}

// How an execute carries its parameters. With query attributes (MySQL 8)
// each type is followed by a name, and when the execute says how many
// values it carries, the attributes' come after the statement's own.
struct ParamLayout {
    bool named = false;
    uint64_t sent = 0;
};

// The types of the values sent (two bytes each, then a name when named);
// those of the statement's own n parameters are kept.
bool read_param_types(Cursor& c, const ParamLayout& layout, size_t n, std::string& kept) {
    kept.clear();
    for (uint64_t i = 0; i < layout.sent; ++i) {
        const Bytes type = c.bytes(2);
        if (type.size() < 2) return false;
        if (i < n) kept.append(reinterpret_cast<const char*>(type.data()), type.size());
        uint64_t name = 0;
        if (layout.named && (!c.lenenc(name) || !c.skip(name))) return false;
    }
    return true;
}

// The parameters of COM_EXECUTE: a NULL bitmap, the new-params-bound flag,
// the types (two bytes each) when it is set, then the values of those not
// NULL. The types of an execute that does not send them are those of the
// last one that did; a value sent ahead as long data is not in the packet.
void note_execute_params(Cursor c, StmtColumns& s, Command& noted, const ParamLayout& layout) {
    const bool long_data = s.long_data;
    s.long_data = false;
    const size_t n = s.n_params;
    if (n == 0 || layout.sent < n || layout.sent > c.remaining()) return;
    Bytes nulls = c.bytes((layout.sent + 7) / 8);
    uint8_t bound = 0;
    if (nulls.size() * 8 < layout.sent || !c.u8(bound)) return;
    if (bound == 1) {
        std::string types;
        if (!read_param_types(c, layout, n, types)) return;
        s.param_types = std::move(types);
    }
    if (s.param_types.size() != 2 * n || long_data) return;
    const size_t shown = std::min(n, kMaxLoggedParams);
    noted.params.resize(shown);
    for (size_t i = 0; i < shown; ++i) {
        if (null_bit(nulls, i)) continue;
        const auto type = static_cast<uint8_t>(s.param_types[2 * i]);
        const auto flag = static_cast<uint8_t>(s.param_types[2 * i + 1]);
        if (!read_param(c, type, flag, noted.params[i])) {
            noted.params.clear();
            return;
        }
    }
    noted.has_params = true;
    noted.params_cut = shown < n;
}

void note_plain_command(const Packet& p, const CommandFact& f) {
    switch (f.arg) {
    case CommandFact::Arg::none:
        note_command(p.ctx, p.conn, f.command);
        break;
    case CommandFact::Arg::text:
        if (Command* c = note_command(p.ctx, p.conn, f.command, f.whole);
            c != nullptr && f.command == COM_INIT_DB)
            c->new_db = f.text;
        break;
    case CommandFact::Arg::number:
        note_command(p.ctx, p.conn, f.command, std::to_string(f.number));
        break;
    }
}

// The query log, the JSON log and the slow log show an execute's
// parameter values, unless redacted; the digest and the metrics read none.
bool params_shown(const Options& op) {
    return (op.queries || op.json || op.slowlog) && !op.redact;
}

void note_execute(const Packet& p, const ExecuteFact& f) {
    conn_tag& t = p.conn;
    Command* noted = note_statement_command(p.ctx, t, COM_EXECUTE, f.stmt);
    if (noted == nullptr || !params_shown(p.ctx.op)) return;
    const uint32_t id = f.stmt == kLastPrepared ? t.prepared.stmt : f.stmt;
    if (StmtColumns* s = t.statements.find(id, false))
        note_execute_params(Cursor(f.values), *s, *noted,
                            {f.named, f.counted ? f.params : s->n_params});
}

// A statement's data sent ahead of its execute (COM_LONG_DATA) is not in the
// execute's packet: its parameters cannot be logged.
void note_extra_command(const Packet& p, const ExtraCommandFact& f) {
    conn_tag& t = p.conn;
    if (f.arg == ExtraArg::none || f.arg == ExtraArg::option) {
        note_command(p.ctx, t, f.command);
        return;
    }
    note_statement_command(p.ctx, t, f.command, f.stmt);
    if (f.arg != ExtraArg::long_data) return;
    if (StmtColumns* s = t.statements.find(f.stmt, false)) s->long_data = true;
}

void note_change_user(const Packet& p, const ChangeUserFact& f) {
    if (Command* noted = note_command(p.ctx, p.conn, COM_CHANGE_USER, as_text(f.user))) {
        noted->new_user = as_text(f.user);
        noted->new_db = as_text(f.db);
    }
}

void note_column_count(const Packet& p, const ColumnCountFact& /*f*/) {
    if (Command* c = answered(p.conn)) c->has_rows = true;
}

// The log shows the names of no column, only how many a reply without
// rows (COM_FIELD_LIST's) defined.
void note_column(const Packet& p, const ColumnFact& /*f*/) {
    if (Command* c = answered(p.conn); c != nullptr && c->columns < UINT16_MAX) ++c->columns;
}

// The query log counts rows and shows none of their values.
void note_row(const Packet& p, const RowFact& /*f*/) {
    if (Command* c = answered(p.conn)) {
        c->has_rows = true;
        ++c->rows;
    }
}

// The statement's text, for the log lines of its executes.
void note_prepare_ok(const Packet& p, const PrepareOkFact& f) {
    Command* noted = answered(p.conn);
    if (noted == nullptr) return;
    StmtColumns* s = p.conn.statements.find(f.stmt, false);
    if (s == nullptr) return;
    s->text = noted->text;
    noted->stmt_id = f.stmt;
    noted->has_stmt = true;
}

// A switch to TLS stands for the whole encrypted session.
void note_login(const Packet& p, const LoginFact& f) {
    if (f.ssl_request) {
        note_command(p.ctx, p.conn, kTlsCommand);
        return;
    }
    if (Command* noted = note_command(p.ctx, p.conn, kLoginCommand)) {
        noted->new_user = as_text(f.user);
        noted->new_db = as_text(f.db);
    }
}

void note_attributed_query(const Packet& p, const QueryAttributesFact& f) {
    note_command(p.ctx, p.conn, COM_QUERY, f.whole_query);
}

void note_register_replica(const Packet& p, const RegisterReplicaFact& /*f*/) {
    note_command(p.ctx, p.conn, COM_REGISTER_SLAVE);
}

// The dump command with its file and position.
void note_binlog_dump(const Packet& p, const BinlogDumpFact& f) {
    std::string text(as_text(f.file));
    if (!text.empty()) text += ' ';
    text += "at " + std::to_string(f.pos);
    note_command(p.ctx, p.conn, f.command, text);
}

// The log shows no event of the stream, nor the replica's answers.
void note_binlog_event(const Packet& /*p*/, const BinlogEventFact& /*f*/) {}
void note_semi_sync_ack(const Packet& /*p*/, const SemiSyncAckFact& /*f*/) {}

// Of the greeting the log keeps the connection id, which the server's own
// logs (SHOW PROCESSLIST, KILL, the slow log) name the connection by.
void note_greeting(const Packet& p, const GreetingFact& f) {
    p.conn.session.thread_id = f.thread_id;
    p.conn.session.thread_known = true;
}

// The server's statistics are one text, shown by its length.
void note_statistics(const Packet& p, const StatisticsFact& f) {
    if (Command* c = answered(p.conn)) {
        c->has_text = true;
        c->text_bytes = static_cast<uint32_t>(f.text.size());
    }
}

// Nor the authentication exchange, nor a file sent for LOAD DATA LOCAL.
void note_auth(const Packet& /*p*/, const AuthFact& /*f*/) {}
void note_infile(const Packet& /*p*/, const InfileFact& /*f*/) {}

} // namespace

const Consumers kLogNotes{
    .ok = note_ok,
    .end = note_end,
    .error = note_error,
    .command = note_plain_command,
    .execute = note_execute,
    .extra_command = note_extra_command,
    .change_user = note_change_user,
    .column_count = note_column_count,
    .column = note_column,
    .text_row = note_row,
    .binary_row = note_row,
    .prepare_ok = note_prepare_ok,
    .greeting = note_greeting,
    .login = note_login,
    .statistics = note_statistics,
    .query_attributes = note_attributed_query,
    .register_replica = note_register_replica,
    .binlog_dump = note_binlog_dump,
    .binlog_event = note_binlog_event,
    .semi_sync_ack = note_semi_sync_ack,
    .auth = note_auth,
    .infile = note_infile,
};

} // namespace dbtrawl
