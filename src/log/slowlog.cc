// The slow query log format (log/slowlog.h says what an entry holds).
#include "log/slowlog.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <string_view>

#include "conn/context.h"
#include "decode/decode.h"
#include "log/querylog.h"
#include "options/options.h"
#include "output/sink.h"

namespace dbtrawl {

namespace {

// The commands' names as the servers' logs write them, by command byte.
constexpr std::array<std::string_view, 32> kServerNames{
    "Sleep",
    "Quit",
    "Init DB",
    "Query",
    "Field List",
    "Create DB",
    "Drop DB",
    "Refresh",
    "Shutdown",
    "Statistics",
    "Processlist",
    "Connect",
    "Kill",
    "Debug",
    "Ping",
    "Time",
    "Delayed insert",
    "Change user",
    "Binlog Dump",
    "Table Dump",
    "Connect Out",
    "Register Slave",
    "Prepare",
    "Execute",
    "Long Data",
    "Close stmt",
    "Reset stmt",
    "Set option",
    "Fetch",
    "Daemon",
    "Binlog Dump GTID",
    "Reset Connection",
};

std::string_view server_name(uint8_t kind) {
    if (kind == kLoginCommand) return "Connect";
    return kind < kServerNames.size() ? kServerNames[kind] : "Unknown";
}

// Commands whose text is SQL; an execute's is its statement's, when the
// prepare was seen.
bool has_sql(const Command& c) {
    return (c.kind == COM_QUERY || c.kind == COM_PREPARE || c.kind == COM_EXECUTE) &&
           !c.text.empty();
}

// Seconds with six decimals.
void put_seconds(Sink& o, int64_t us) {
    const auto u = static_cast<uint64_t>(std::max<int64_t>(0, us));
    o.num(u / 1000000);
    o.put('.');
    o.num_pad(u % 1000000, 6);
}

// The client's address without its port, as the server names the host.
void put_address(Sink& o, const ClientAddr& a) {
    if (a.v6) {
        char text[INET6_ADDRSTRLEN] = "";
        inet_ntop(AF_INET6, a.addr.data(), text, sizeof text);
        o.put(text);
        return;
    }
    for (size_t i = 0; i < 4; ++i) {
        if (i) o.put('.');
        o.num(a.addr[i]);
    }
}

void put_header(Sink& o, const conn_tag& t, const Command& c, int64_t end) {
    const std::string_view user = c.user.empty() ? std::string_view("?") : c.user;
    o.put("# Time: ");
    put_iso_time(o, c.sent);
    o.put("\n# User@Host: ");
    o.put(user);
    o.put('[');
    o.put(user);
    o.put("] @  [");
    put_address(o, t.client);
    o.put("]  Id: ");
    o.num(t.session.thread_known ? t.session.thread_id : 0);
    o.put("\n# Query_time: ");
    put_seconds(o, end - c.sent);
    o.put("  Lock_time: 0.000000 Rows_sent: ");
    o.num(c.rows);
    o.put("  Rows_examined: 0\n# Errno: ");
    o.num(c.error ? c.error_code : 0);
    o.put("  Bytes_sent: ");
    o.num(c.bytes_out);
    o.put("  Bytes_received: ");
    o.num(c.bytes_in);
    o.put('\n');
}

// "use db;" when the schema is not the one of the entry before: the
// server's rule. Entries of several decoding threads interleave in an
// order none of them knows, so then every entry names its schema.
void put_use(Context& ctx, Sink& o, const Command& c) {
    if (c.db.empty()) return;
    std::string& last = ctx.slowlog_db;
    if (ctx.op.threads <= 1 && last == c.db) return;
    last = c.db;
    o.put("use ");
    o.put(c.db);
    o.put(";\n");
}

// A string parameter as the server's log writes it: in single quotes, with
// the escapes of mysql_real_escape_string.
void put_quoted(Sink& o, std::string_view s) {
    o.put('\'');
    for (char ch : s) {
        switch (ch) {
        case '\0':
            o.put("\\0");
            break;
        case '\n':
            o.put("\\n");
            break;
        case '\r':
            o.put("\\r");
            break;
        case '\\':
            o.put("\\\\");
            break;
        case '\'':
            o.put("\\'");
            break;
        case '"':
            o.put("\\\"");
            break;
        case '\032':
            o.put("\\Z");
            break;
        default:
            o.put(ch);
        }
    }
    o.put('\'');
}

void put_param(Sink& o, const Param& p) {
    if (p.kind == Param::Kind::null) {
        o.put("NULL");
    } else if (p.kind == Param::Kind::number) {
        o.put(p.text);
    } else {
        put_quoted(o, p.text);
    }
}

// Where the quoted text, backquoted name or comment that starts at i ends
// (the index after it; the end of the text when it is left open); i itself
// when none starts there.
size_t skip_unplaceable(std::string_view s, size_t i) {
    const char ch = s[i];
    const auto rest = [&](std::string_view to) {
        const size_t at = s.find(to, i + 1);
        return at == std::string_view::npos ? s.size() : at + to.size();
    };
    if (ch == '\'' || ch == '"' || ch == '`') {
        for (size_t k = i + 1; k < s.size(); ++k) {
            if (s[k] == '\\' && ch != '`') {
                ++k;
            } else if (s[k] == ch) {
                if (k + 1 < s.size() && s[k + 1] == ch) {
                    ++k;
                    continue;
                }
                return k + 1;
            }
        }
        return s.size();
    }
    if (ch == '#') return rest("\n");
    if (s.substr(i, 3) == "-- ") return rest("\n");
    if (s.substr(i, 2) == "/*") return rest("*/");
    return i;
}

// The statement with the execute's values where its placeholders stand;
// the placeholders past the values logged stay as they are.
void put_with_params(Sink& o, std::string_view s, const Command& c) {
    size_t next = 0;
    size_t from = 0;
    for (size_t i = 0; i < s.size();) {
        const size_t past = skip_unplaceable(s, i);
        if (past != i) {
            i = past;
            continue;
        }
        if (s[i] == '?' && next < c.params.size()) {
            o.put(s.substr(from, i - from));
            put_param(o, c.params[next++]);
            from = i + 1;
        }
        ++i;
    }
    o.put(s.substr(from));
}

void put_statement(const Options& op, Sink& o, const Command& c) {
    if (!has_sql(c)) {
        o.put("# administrator command: ");
        o.put(server_name(c.kind));
        o.put(";\n");
        return;
    }
    // Its secrets hidden; with --redact the fingerprint, without the
    // execute's values.
    const std::string_view text = shown_text(op, c);
    if (c.kind == COM_EXECUTE && c.has_params && !op.redact) {
        put_with_params(o, text, c);
    } else {
        o.put(text);
    }
    o.put(";\n");
}

} // namespace

void slowlog_entry(Context& ctx, const conn_tag& t, const Command& c, int64_t end) {
    Sink::Kept kept(ctx.out);
    Sink& o = ctx.out;
    put_header(o, t, c, end);
    put_use(ctx, o, c);
    o.put("SET timestamp=");
    o.num(static_cast<uint64_t>(std::max<int64_t>(0, c.sent / 1000000)));
    o.put(";\n");
    put_statement(ctx.op, o, c);
}

} // namespace dbtrawl
