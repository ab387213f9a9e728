// Client commands: one command byte, then an argument whose form depends on
// the command (none, a text, a small integer, or the fields of COM_EXECUTE).
#include <algorithm>
#include <new>
#include <string>

#include "conn/context.h"
#include "conn/table.h"
#include "decode/decode.h"
#include "decode/facts.h"

namespace dbtrawl {

const std::array<std::string_view, 30> command_name{
    "SLEEP",       "QUIT",       "INIT_DB",     "QUERY",          "FIELD_LIST",     "CREATE_DB",
    "DROP_DB",     "REFRESH",    "SHUTDOWN",    "STATISTICS",     "PROCESSLIST",    "CONNECT",
    "KILL",        "DEBUG",      "PING",        "TIME",           "DELAYED_INSERT", "CHANGE_USER",
    "Binlog Dump", "Table Dump", "Connect Out", "Register Slave", "PREPARE",        "EXECUTE",
    "LONG_DATA",   "CLOSE_STMT", "RESET_STMT",  "Set option",     "FETCH",          "Error",
};

namespace {

// The commands each decoder serves; which of them a row of the Sleep state
// serves, its condition says.
constexpr std::array<uint16_t, 4> kBareCommands{COM_QUIT, COM_STATISTICS, COM_DEBUG, COM_PING};
constexpr std::array<uint16_t, 6> kTextCommands{COM_INIT_DB,   COM_QUERY,   COM_FIELD_LIST,
                                                COM_CREATE_DB, COM_DROP_DB, COM_PREPARE};
constexpr std::array<uint16_t, 4> kIntCommands{COM_KILL, COM_CLOSE_STMT, COM_REFRESH, COM_SHUTDOWN};

// An integer argument has 1 to 4 bytes.
constexpr size_t kMaxIntCommand = 5;

// The flag of COM_EXECUTE that says a parameter count follows (MySQL 8).
constexpr uint8_t kParameterCountAvailable = 0x08;

template <size_t N>
bool serves(const std::array<uint16_t, N>& commands, uint8_t command) {
    return std::find(commands.begin(), commands.end(), command) != commands.end();
}

} // namespace

std::string_view logged_prefix(uint8_t kind) {
    return kind == kLoginCommand || kind == kTlsCommand ? "" : "COM_";
}

std::string_view logged_word(uint8_t kind) {
    if (kind == kLoginCommand) return "LOGIN";
    return kind == kTlsCommand ? "TLS" : command_text(kind);
}

void count_command(Context& ctx, uint8_t kind) {
    Summary& s = ctx.summary;
    if (s.commands[kind]++ == 0)
        s.names[kind] = std::string(logged_prefix(kind)).append(logged_word(kind));
}

// Every command decoded counts in the summary, also those no reply answers
// (a quit, closing a statement), which the log has no line for.
Command* note_command(Context& ctx, conn_tag& t, uint8_t kind, std::string_view text) {
    if (!ctx.op.log) return nullptr;
    count_command(ctx, kind);
    Command& c = t.pipeline.next.renew();
    c.kind = kind;
    // A client that pipelines many long statements would have them all held
    // whole until their replies come: past a few waiting, one is held as
    // long as the packet view shows it.
    const size_t longest =
        t.pipeline.sent.size() < kMaxWholeWaiting ? kMaxLoggedStatement : kMaxShown;
    c.text_cut = text.size() > longest;
    thread_local std::string decoded;
    c.text.assign(to_utf8(t.encoding.set, text.substr(0, longest), decoded));
    return &c;
}

Command* note_statement_command(Context& ctx, conn_tag& t, uint8_t kind, uint32_t stmt) {
    Command* c = note_command(ctx, t, kind);
    if (c == nullptr) return nullptr;
    c->stmt_id = stmt;
    c->has_stmt = true;
    // Execute-direct: the statement is the one whose prepare went just before.
    if (stmt == kLastPrepared && !t.pipeline.sent.empty() &&
        t.pipeline.sent.back().kind == COM_PREPARE) {
        c->text = t.pipeline.sent.back().text;
        return c;
    }
    const StmtColumns* s = t.statements.find(stmt == kLastPrepared ? t.prepared.stmt : stmt, false);
    if (s != nullptr) c->text = s->text;
    return c;
}

int pkt_com_x(const Packet& p) {
    const Bytes pkt = p.body;
    if (pkt.size() > 1 || !serves(kBareCommands, pkt[0])) return 0;
    CommandFact f;
    f.command = pkt[0];
    consumers(p).command(p, f);
    if (pkt[0] == COM_QUIT) remove_tag(p.ctx, &p.conn);
    return 1;
}

// The column pattern that follows the table name of COM_FIELD_LIST is left
// out.
int pkt_com_x_string(const Packet& p) {
    const Bytes pkt = p.body;
    if (pkt.size() == 1 || !serves(kTextCommands, pkt[0])) return 0;
    CommandFact f;
    f.command = pkt[0];
    f.arg = CommandFact::Arg::text;
    f.text = get_arg(pkt, f.cut);
    f.whole = whole_arg(pkt);
    Charset set = Charset::as_bytes;
    if (pkt[0] == COM_QUERY && charset_statement(f.whole, set)) ask_for_charset(p.conn, set);
    consumers(p).command(p, f);
    return 1;
}

// COM_KILL and COM_CLOSE_STMT carry a 4-byte id, COM_REFRESH one flag byte,
// COM_SHUTDOWN one level byte (none for the default level, 0); any width
// from 1 to 4 bytes is read as a little-endian integer.
int pkt_com_x_int(const Packet& p) {
    const Bytes pkt = p.body;
    if ((pkt.size() == 1 && pkt[0] != COM_SHUTDOWN) || pkt.size() > kMaxIntCommand ||
        !serves(kIntCommands, pkt[0]))
        return 0;
    Cursor c(pkt);
    c.skip(1);
    CommandFact f;
    f.command = pkt[0];
    f.arg = CommandFact::Arg::number;
    f.number = c.uint_partial(c.remaining());
    consumers(p).command(p, f);
    // A closed statement's columns are not needed any more.
    if (pkt[0] == COM_CLOSE_STMT) p.conn.statements.forget(static_cast<uint32_t>(f.number));
    return 1;
}

// COM_EXECUTE: 4-byte statement id, flags byte, 4-byte iteration count, then
// the parameters, which are not shown. A packet cut short is still shown,
// its missing bytes counting as zero. With query attributes (MySQL 8) the
// flag PARAMETER_COUNT_AVAILABLE says that the number of parameters follows,
// the statement's and the attributes' together: it is shown.
int pkt_stmt_execute(const Packet& p) {
    const Bytes pkt = p.body;
    if (pkt[0] != COM_EXECUTE) return 0;
    Cursor c(pkt);
    c.skip(1);
    ExecuteFact f;
    f.stmt = static_cast<uint32_t>(c.uint_partial(4));
    c.u8(f.flags);
    f.iterations = static_cast<uint32_t>(c.uint_partial(4));
    f.named = agreed(p.conn, CLIENT_QUERY_ATTRIBUTES);
    f.counted = f.named && (f.flags & kParameterCountAvailable) != 0 && c.lenenc(f.params);
    f.values = c.rest();
    p.conn.result.exec_stmt = f.stmt;
    consumers(p).execute(p, f);
    return 1;
}

namespace {

// How the commands beyond the first table carry their argument.
using Arg = ExtraArg;

struct ExtraCommand {
    uint8_t command;
    Arg arg;
};

constexpr std::array<ExtraCommand, 7> kExtraCommands{{
    {COM_PROCESS_INFO, Arg::none},
    {COM_LONG_DATA, Arg::long_data},
    {COM_RESET_STMT, Arg::stmt},
    {COM_SET_OPTION, Arg::option},
    {COM_FETCH, Arg::fetch},
    {COM_RESET_CONNECTION, Arg::none},
    {COM_STMT_BULK_EXECUTE, Arg::bulk},
}};

} // namespace

std::string_view command_text(uint8_t command) {
    if (command < command_name.size()) return command_name[command];
    switch (command) {
    case COM_BINLOG_DUMP_GTID:
        return "Binlog Dump GTID";
    case COM_RESET_CONNECTION:
        return "RESET_CONNECTION";
    default:
        return "STMT_BULK_EXECUTE";
    }
}

namespace {

// Lengths each argument form allows: a statement id alone takes 4 bytes, an
// option 2, a fetch a statement id and a row count; a long data chunk and a
// bulk execute carry more after their fixed part.
bool length_fits(Arg arg, size_t len) {
    switch (arg) {
    case Arg::none:
        return len == 1;
    case Arg::stmt:
        return len == 5;
    case Arg::option:
        return len == 3;
    case Arg::fetch:
        return len == 9;
    case Arg::long_data:
    case Arg::bulk:
        return len >= 7;
    }
    return false;
}

// The rows a cursor fetches are the statement's own columns. Of a statement
// whose prepare reply was not seen nothing is known, not even the count:
// its rows stop at their first value, as rows of unknown types do.
void use_statement_columns(conn_tag& t, uint32_t stmt) {
    const StmtColumns* s = t.statements.find(stmt, false);
    if (!t.field_info) t.field_info.reset(new (std::nothrow) FieldInfo{});
    if (!t.field_info) {
        t.result.n_fields = 0;
        return;
    }
    if (s == nullptr) {
        t.field_info->type.fill(kTypeUnknown);
        t.result.n_fields = 0;
        t.result.fields_seen = 0;
        return;
    }
    *t.field_info = s->info;
    t.result.n_fields = s->n_columns;
    t.result.fields_seen = s->n_columns;
}

} // namespace

int pkt_com_extra(const Packet& p) {
    const Bytes pkt = p.body;
    const ExtraCommand* cmd = nullptr;
    for (const ExtraCommand& e : kExtraCommands)
        if (e.command == pkt[0]) cmd = &e;
    if (cmd == nullptr || !length_fits(cmd->arg, pkt.size())) return 0;

    Cursor c(pkt);
    c.skip(1);
    ExtraCommandFact f;
    f.command = cmd->command;
    f.arg = cmd->arg;
    switch (cmd->arg) {
    case Arg::none:
        break;
    case Arg::stmt:
        c.u32(f.stmt);
        break;
    case Arg::long_data:
        c.u32(f.stmt);
        c.u16(f.param);
        f.data = c.remaining();
        break;
    case Arg::option:
        c.u16(f.option);
        break;
    case Arg::fetch:
        c.u32(f.stmt);
        c.u32(f.rows);
        break;
    case Arg::bulk:
        c.u32(f.stmt);
        break;
    }
    consumers(p).extra_command(p, f);
    // A reset connection has closed every prepared statement; the rows a
    // fetch or a bulk execute brings are the statement's.
    if (cmd->command == COM_RESET_CONNECTION) p.conn.statements.clear();
    if (cmd->arg == Arg::fetch || cmd->arg == Arg::bulk) p.conn.result.exec_stmt = f.stmt;
    if (cmd->arg == Arg::fetch) use_statement_columns(p.conn, f.stmt);
    return 1;
}

// COM_CHANGE_USER: the user and NUL, the authentication data (a length byte
// and its bytes from 4.1 on, else a NUL-terminated text), the database and
// NUL, then character set, plugin name and attributes. An authentication
// exchange follows as after a login.
int pkt_change_user(const Packet& p) {
    const Bytes pkt = p.body;
    if (pkt[0] != COM_CHANGE_USER || pkt.size() < 2) return 0;
    Cursor c(pkt);
    c.skip(1);
    Bytes user = c.cstr();
    const bool secure = !p.conn.login.caps_known || agreed(p.conn, CLIENT_SECURE_CONNECTION);
    if (secure) {
        c.counted();
    } else {
        c.cstr();
    }
    Bytes db = c.cstr();
    // The collation its OK makes current, then the plugin whose data the
    // client sent.
    uint16_t collation = 0;
    if (c.u16(collation)) ask_for_charset(p.conn, charset_of_collation(collation));
    const bool plugin = !p.conn.login.caps_known || agreed(p.conn, CLIENT_PLUGIN_AUTH);
    use_auth_plugin(p.conn, plugin ? c.cstr() : Bytes{});
    p.conn.login.auth_pending = true;
    consumers(p).change_user(p, ChangeUserFact{user, db});
    return 1;
}

} // namespace dbtrawl
