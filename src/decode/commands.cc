// Client commands: one command byte, then an argument whose form depends on
// the command (none, a text, a small integer, or the fields of COM_EXECUTE).
#include <algorithm>
#include <new>
#include <string>

#include "conn/table.h"
#include "decode/decode.h"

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

void print_command(uint8_t command) {
    Sink& o = out();
    o.put("COM_");
    o.put(command_name[command]);
}

} // namespace

Command* note_command(conn_tag& t, uint8_t kind, std::string_view text) {
    if (!op.log) return nullptr;
    Command& c = t.pipeline.next.get();
    c = Command{};
    c.kind = kind;
    c.text.assign(text.substr(0, kMaxLoggedText));
    return &c;
}

Command* note_statement_command(conn_tag& t, uint8_t kind, uint32_t stmt) {
    Command* c = note_command(t, kind);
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

namespace {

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

} // namespace

int pkt_com_x(const Packet& p) {
    const Bytes pkt = p.body;
    if (pkt.size() > 1 || !serves(kBareCommands, pkt[0])) return 0;
    print_command(pkt[0]);
    note_command(p.conn, pkt[0]);
    if (pkt[0] == COM_QUIT) remove_tag(&p.conn);
    return 1;
}

// The column pattern that follows the table name of COM_FIELD_LIST is left
// out.
int pkt_com_x_string(const Packet& p) {
    const Bytes pkt = p.body;
    if (pkt.size() == 1 || !serves(kTextCommands, pkt[0])) return 0;
    print_command(pkt[0]);
    Sink& o = out();
    o.put(": ");
    bool cut = false;
    const std::string_view arg = get_arg(pkt, cut);
    o.escaped(arg);
    if (cut) o.put(kTruncMark);
    if (Command* c = note_command(p.conn, pkt[0], arg); c != nullptr && pkt[0] == COM_INIT_DB)
        c->new_db = arg;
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
    print_command(pkt[0]);
    Sink& o = out();
    o.put(": ");
    uint64_t value = c.uint_partial(c.remaining());
    o.num(value);
    if (op.log) note_command(p.conn, pkt[0], std::to_string(value));
    // A closed statement's columns are not needed any more.
    if (pkt[0] == COM_CLOSE_STMT) p.conn.statements.forget(static_cast<uint32_t>(value));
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
    auto stmt_id = static_cast<uint32_t>(c.uint_partial(4));
    uint8_t flags = 0;
    c.u8(flags);
    auto iterations = static_cast<uint32_t>(c.uint_partial(4));
    uint64_t params = 0;
    const bool named = agreed(p.conn, CLIENT_QUERY_ATTRIBUTES);
    const bool counted = named && (flags & kParameterCountAvailable) != 0 && c.lenenc(params);
    p.conn.result.exec_stmt = stmt_id;
    if (Command* noted = note_statement_command(p.conn, COM_EXECUTE, stmt_id)) {
        const uint32_t id = stmt_id == kLastPrepared ? p.conn.prepared.stmt : stmt_id;
        if (StmtColumns* s = p.conn.statements.find(id, false))
            note_execute_params(c, *s, *noted, {named, counted ? params : s->n_params});
    }

    print_command(COM_EXECUTE);
    Sink& o = out();
    o.put(" Statement ID ");
    o.num(stmt_id);
    o.put(" <iteration ");
    o.num(iterations);
    if (counted) {
        o.put(" params ");
        o.num(params);
    }
    o.put('>');
    return 1;
}

namespace {

// How the commands beyond the first table carry their argument.
enum class Arg : uint8_t { none, stmt, long_data, option, fetch, bulk };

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

void print_statement(uint32_t id) {
    out().put(" Statement ID ");
    out().num(id);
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
    uint32_t stmt = 0;
    if (cmd->arg == Arg::none || cmd->arg == Arg::option) {
        note_command(p.conn, cmd->command);
    } else {
        Cursor id = c;
        uint32_t noted = 0;
        id.u32(noted);
        note_statement_command(p.conn, cmd->command, noted);
    }
    Sink& o = out();
    o.put("COM_");
    o.put(command_text(cmd->command));
    switch (cmd->arg) {
    case Arg::none:
        // A reset connection has closed every prepared statement.
        if (cmd->command == COM_RESET_CONNECTION) p.conn.statements.clear();
        break;
    case Arg::stmt:
        c.u32(stmt);
        o.put(": ");
        o.num(stmt);
        break;
    case Arg::long_data: {
        uint16_t param = 0;
        c.u32(stmt);
        c.u16(param);
        if (op.log) {
            if (StmtColumns* s = p.conn.statements.find(stmt, false)) s->long_data = true;
        }
        print_statement(stmt);
        o.put(" <param ");
        o.num(param);
        o.put(", ");
        o.num(c.remaining());
        o.put(" bytes>");
        break;
    }
    case Arg::option: {
        uint16_t option = 0;
        c.u16(option);
        o.put(": ");
        if (option <= 1) {
            o.put(option == 0 ? "MULTI_STATEMENTS_ON" : "MULTI_STATEMENTS_OFF");
        } else {
            o.num(option);
        }
        break;
    }
    case Arg::fetch: {
        uint32_t rows = 0;
        c.u32(stmt);
        c.u32(rows);
        p.conn.result.exec_stmt = stmt;
        use_statement_columns(p.conn, stmt);
        print_statement(stmt);
        o.put(" <rows ");
        o.num(rows);
        o.put('>');
        break;
    }
    case Arg::bulk:
        c.u32(stmt);
        p.conn.result.exec_stmt = stmt;
        print_statement(stmt);
        break;
    }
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
    // The character set, then the plugin whose data the client sent.
    c.skip(2);
    const bool plugin = !p.conn.login.caps_known || agreed(p.conn, CLIENT_PLUGIN_AUTH);
    use_auth_plugin(p.conn, plugin ? c.cstr() : Bytes{});
    p.conn.login.auth_pending = true;
    if (Command* noted = note_command(p.conn, COM_CHANGE_USER, as_text(user))) {
        noted->new_user = as_text(user);
        noted->new_db = as_text(db);
    }

    Sink& o = out();
    o.put("COM_CHANGE_USER: user ");
    o.escaped(user);
    o.put(" db ");
    o.escaped(db);
    return 1;
}

} // namespace dbtrawl
