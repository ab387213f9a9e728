#include "log/querylog.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "digest/digest.h"
#include "log/slowlog.h"
#include "metrics/metrics.h"

#include "conn/context.h"
#include "conn/prefix.h"
#include "decode/decode.h"
#include "options/options.h"
#include "output/sink.h"
#include "text/shown.h"

namespace dbtrawl {

namespace {

void print_name(Context& ctx, uint8_t kind) {
    ctx.out.put(logged_prefix(kind));
    ctx.out.put(logged_word(kind));
}

// "app@shop", "app@" in no database, "?" for what is not known (a
// connection picked up after its login); an unknown user is "?" whatever
// else is known.
void print_who(Sink& o, const Command& c) {
    if (c.user_known && !c.user.empty()) {
        o.escaped(c.user);
    } else {
        o.put('?');
    }
    o.put('@');
    if (c.db_known) {
        o.escaped(c.db);
    } else {
        o.put('?');
    }
}

// "thd 8", the server's Id of the connection; "thd ?" when the capture
// missed its greeting.
void print_thread(Sink& o, const conn_tag& t) {
    o.put(" thd ");
    if (t.session.thread_known) {
        o.num(t.session.thread_id);
    } else {
        o.put('?');
    }
}

// A login (also COM_CHANGE_USER's) that its OK ends: it says nothing of
// rows.
bool logged_in(const Command& c) {
    return c.ok && !c.error && (c.kind == kLoginCommand || c.kind == COM_CHANGE_USER);
}

// The affected rows beside rows or an error: the OKs of the statements of
// a multi-statement query that changed something.
bool affected_besides(const Command& c) {
    return c.affected > 0 && (c.has_rows || c.error);
}

// The rows and affected rows of the result sets before the Error that
// ended a command: "rows 1, affected rows 2, error ...".
void print_error(Context& ctx, const Command& c) {
    Sink& o = ctx.out;
    if (c.has_rows) {
        o.put("rows ");
        o.num(c.rows);
        o.put(", ");
    }
    if (affected_besides(c)) {
        o.put("affected rows ");
        o.num(c.affected);
        o.put(", ");
    }
    o.put("error ");
    o.num(c.error_code);
    o.put(" (");
    o.escaped(c.sql_state);
    o.put(") ");
    o.escaped(c.error_text);
}

void print_outcome(Context& ctx, const Command& c) {
    Sink& o = ctx.out;
    if (c.error) {
        print_error(ctx, c);
    } else if (logged_in(c)) {
        o.put("ok");
    } else if (c.kind == COM_PREPARE && c.has_stmt) {
        o.put("statement ");
        o.num(c.stmt_id);
    } else if (c.has_text) {
        o.put("text ");
        o.num(c.text_bytes);
        o.put(" bytes");
    } else if (c.has_rows) {
        o.put("rows ");
        o.num(c.rows);
        if (affected_besides(c)) {
            o.put(", affected rows ");
            o.num(c.affected);
        }
    } else if (!c.ok && c.columns > 0) {
        o.put("columns ");
        o.num(c.columns);
    } else if (!c.ok && c.ended) {
        o.put("end warnings ");
        o.num(c.warnings);
    } else {
        o.put("affected rows ");
        o.num(c.affected);
        o.put(" insert id ");
        o.num(c.insert_id);
        o.put(" warnings ");
        o.num(c.warnings);
    }
}

// An execute's parameter values are left out of a redacted log.
bool shows_params(const Options& op, const Command& c) {
    return c.has_params && !op.redact;
}

// A text parameter in single quotes, a quote inside it as \'.
void print_quoted(Context& ctx, std::string_view s) {
    Sink& o = ctx.out;
    o.put('\'');
    for (size_t at = 0;;) {
        const size_t quote = s.find('\'', at);
        o.escaped(s.substr(at, quote - at));
        if (quote == std::string_view::npos) break;
        o.put("\\'");
        at = quote + 1;
    }
    o.put('\'');
}

// " <params 5012, 'abc', NULL>", with "..." after the last one logged.
void print_params(Context& ctx, const Command& c) {
    Sink& o = ctx.out;
    o.put(" <params");
    for (size_t i = 0; i < c.params.size(); ++i) {
        const Param& p = c.params[i];
        o.put(i == 0 ? " " : ", ");
        if (p.kind == Param::Kind::null) {
            o.put("NULL");
        } else if (p.kind == Param::Kind::number) {
            o.escaped(p.text);
        } else {
            print_quoted(ctx, p.text);
        }
    }
    if (c.params_cut) o.put(", ...");
    o.put('>');
}

// An encrypted session: what it carried each way and how long it lasted,
// "<encrypted, client 517 bytes, server 1320 bytes, took 20.118 ms>".
void print_tls_session(Context& ctx, const Command& c, int64_t end) {
    Sink& o = ctx.out;
    o.put(" <encrypted, client ");
    o.num(c.bytes_in);
    o.put(" bytes, server ");
    o.num(c.bytes_out);
    o.put(" bytes, took ");
    print_ms(o, end - c.sent);
    o.put(" ms>\n");
}

void print_line(Context& ctx, const conn_tag& t, const Command& c, int64_t end, bool answered) {
    Sink::Kept kept(ctx.out);
    Sink& o = ctx.out;
    print_time(o, ctx.op.time, c.sent);
    print_client(o, t.client);
    print_thread(o, t);
    o.put(' ');
    print_who(o, c);
    o.put(' ');
    print_name(ctx, c.kind);
    if (c.kind == kTlsCommand) {
        print_tls_session(ctx, c, end);
        return;
    }
    if (!c.text.empty()) {
        o.put(": ");
        o.escaped(shown_text(ctx.op, c));
        if (c.text_cut) o.put(kTruncMark);
    }
    if (shows_params(ctx.op, c)) print_params(ctx, c);
    o.put(" <");
    if (!answered) {
        o.put("unanswered>\n");
        return;
    }
    print_outcome(ctx, c);
    o.put(", ");
    o.num(c.bytes_out);
    o.put(" bytes, took ");
    print_ms(o, end - c.sent);
    o.put(" ms>\n");
}

// JSON (--json): one object a line, its strings as put_json_string writes
// them, so that every line parses.
void json_string(Context& ctx, std::string_view s) {
    put_json_string(ctx.out, s);
}

void json_field(Context& ctx, std::string_view name, std::string_view value) {
    ctx.out.put(",\"");
    ctx.out.put(name);
    ctx.out.put("\":");
    json_string(ctx, value);
}

void json_number(Context& ctx, std::string_view name, uint64_t value) {
    ctx.out.put(",\"");
    ctx.out.put(name);
    ctx.out.put("\":");
    ctx.out.num(value);
}

// A number as the server's conversion wrote it is a JSON number, unless it
// is not one (a float's "inf" or "nan"): then it is a string.
bool json_number_text(std::string_view s) {
    if (s.empty() || !(s[0] == '-' || (s[0] >= '0' && s[0] <= '9'))) return false;
    return s.find_first_not_of("0123456789-+.eE") == std::string_view::npos;
}

// "params":[5012,"abc",null]; "params_cut":true when more were not logged.
void json_params(Context& ctx, const Command& c) {
    Sink& o = ctx.out;
    o.put(",\"params\":[");
    for (size_t i = 0; i < c.params.size(); ++i) {
        const Param& p = c.params[i];
        if (i) o.put(',');
        if (p.kind == Param::Kind::null) {
            o.put("null");
        } else if (p.kind == Param::Kind::number && json_number_text(p.text)) {
            o.put(p.text);
        } else {
            json_string(ctx, p.text);
        }
    }
    o.put(']');
    if (c.params_cut) o.put(",\"params_cut\":true");
}

void json_time(Context& ctx, int64_t us) {
    ctx.out.put("{\"ts\":\"");
    put_iso_time(ctx.out, us);
    ctx.out.put('"');
}

// "10.0.0.7:40112", "[2001:db8::7]:40112": digits, dots and colons, which
// need no escapes.
void json_client(Context& ctx, const ClientAddr& a) {
    Sink& o = ctx.out;
    o.put(",\"client\":\"");
    if (a.v6) {
        char text[INET6_ADDRSTRLEN] = "";
        inet_ntop(AF_INET6, a.addr.data(), text, sizeof text);
        o.put('[');
        o.put(text);
        o.put(']');
    } else {
        for (size_t i = 0; i < 4; ++i) {
            if (i) o.put('.');
            o.num(a.addr[i]);
        }
    }
    o.put(':');
    o.num(static_cast<uint16_t>(a.port >> 8 | a.port << 8));
    o.put('"');
}

void json_line(Context& ctx, const conn_tag& t, const Command& c, int64_t end, bool answered) {
    Sink::Kept kept(ctx.out);
    json_time(ctx, c.sent);
    json_client(ctx, t.client);
    if (t.session.thread_known) json_number(ctx, "thread_id", t.session.thread_id);
    if (c.user_known && !c.user.empty()) json_field(ctx, "user", c.user);
    if (c.db_known && c.db.empty()) {
        ctx.out.put(",\"db\":null");
    } else if (c.db_known) {
        json_field(ctx, "db", c.db);
    }
    ctx.out.put(",\"command\":\"");
    print_name(ctx, c.kind);
    ctx.out.put('"');
    if (!c.text.empty()) json_field(ctx, "query", shown_text(ctx.op, c));
    if (c.text_cut) ctx.out.put(",\"query_cut\":true");
    if (c.has_stmt) json_number(ctx, "stmt_id", c.stmt_id);
    if (shows_params(ctx.op, c)) json_params(ctx, c);
    if (c.kind == kTlsCommand) {
        json_number(ctx, "bytes_in", c.bytes_in);
    } else if (!answered) {
        ctx.out.put(",\"unanswered\":true}\n");
        return;
    }
    if (c.has_rows) json_number(ctx, "rows", c.rows);
    if (c.has_text) json_number(ctx, "text_bytes", c.text_bytes);
    if (!c.ok && !c.has_rows && c.columns > 0) json_number(ctx, "columns", c.columns);
    if (logged_in(c)) {
        ctx.out.put(",\"ok\":true");
    } else if (c.ok && ((!c.has_rows && !c.error) || affected_besides(c))) {
        json_number(ctx, "affected_rows", c.affected);
        json_number(ctx, "insert_id", c.insert_id);
    }
    if (c.error) {
        json_number(ctx, "error_code", c.error_code);
        json_field(ctx, "sql_state", c.sql_state);
        json_field(ctx, "error", c.error_text);
    } else if (c.kind != kTlsCommand) {
        json_number(ctx, "warnings", c.warnings);
    }
    json_number(ctx, "bytes_out", c.bytes_out);
    json_number(ctx, "duration_us", static_cast<uint64_t>(std::max<int64_t>(0, end - c.sent)));
    ctx.out.put("}\n");
}

// A statement's fingerprint goes into the profile; commands without a text
// are profiled by their name.
void profile(Context& ctx, const Command& c, int64_t took) {
    Context& x = ctx;
    if (!x.digest) x.digest = std::make_unique<Digest>();
    std::string_view text = c.text;
    std::string name;
    if (text.empty()) {
        name = std::string(logged_prefix(c.kind)) + std::string(logged_word(c.kind));
        text = name;
    }
    const std::string_view shape = x.digest->shape_of(text);
    x.digest->add(shape, name.empty() ? shown_text(ctx.op, c) : text,
                  static_cast<uint64_t>(std::max<int64_t>(0, took)), c.rows, c.error,
                  {c.sent, c.user, c.db});
}

bool one_of(const std::vector<std::string>& names, bool known, const std::string& name) {
    return names.empty() || (known && std::find(names.begin(), names.end(), name) != names.end());
}

// The one place that decides which commands the log, the JSON log, the
// digest and every other reader of the records get: each filter given must
// hold. An unknown user or database is none that --user or --db names.
bool wanted(const Options& op, const Command& c, int64_t took, bool answered) {
    if (op.slow_us > 0 && (!answered || took < op.slow_us)) return false;
    if (op.errors_only && !c.error) return false;
    if (op.commands.any() && !op.commands.test(c.kind)) return false;
    if (!one_of(op.users, c.user_known, c.user) || !one_of(op.dbs, c.db_known, c.db)) return false;
    return !op.match ||
           re2::RE2::PartialMatch(re2::StringPiece(c.text.data(), c.text.size()), *op.match);
}

// The summary counts every failure the capture saw, whatever the filters
// (the commands themselves as they are decoded).
void count_failure(Context& ctx, const Command& c) {
    if (!c.error) return;
    Summary& s = ctx.summary;
    ++s.errors[c.error_code];
    if (c.kind == kLoginCommand || c.kind == COM_CHANGE_USER) ++s.failed_logins;
}

// The names --command takes are those the log prints, with or without
// "COM_", in any case, '_' for a blank ("binlog_dump").
bool same_name(std::string_view given, std::string_view name) {
    if (given.size() != name.size()) return false;
    for (size_t i = 0; i < given.size(); ++i) {
        const auto a = static_cast<unsigned char>(given[i] == '_' ? ' ' : given[i]);
        const auto b = static_cast<unsigned char>(name[i] == '_' ? ' ' : name[i]);
        if (std::tolower(a) != std::tolower(b)) return false;
    }
    return true;
}

bool names_kind(std::string_view given, uint8_t kind) {
    const std::string_view word = logged_word(kind);
    const std::string_view prefix = logged_prefix(kind);
    if (same_name(given, word)) return true;
    return given.size() > prefix.size() && same_name(given.substr(0, prefix.size()), prefix) &&
           same_name(given.substr(prefix.size()), word);
}

} // namespace

bool add_command_filter(Options& op, std::string_view name) {
    bool found = false;
    for (unsigned kind = 0; kind < op.commands.size(); ++kind) {
        if (!names_kind(name, static_cast<uint8_t>(kind))) continue;
        op.commands.set(kind);
        found = true;
    }
    return found;
}

std::string_view shown_text(const Options& op, const Command& c) {
    thread_local std::string scratch;
    // A command on a prepared statement (execute, fetch, reset) shows the
    // prepared text.
    if (c.kind == COM_QUERY || c.kind == COM_PREPARE || c.has_stmt)
        return shown_statement(op, Charset::as_bytes, c.text, scratch);
    return c.text;
}

bool set_match(Options& op, const char* pattern, std::string& error) {
    re2::RE2::Options options;
    options.set_log_errors(false);
    auto re = std::make_shared<const re2::RE2>(pattern, options);
    if (!re->ok()) {
        error = re->error();
        return false;
    }
    op.match = std::move(re);
    return true;
}

namespace {

// Nothing of a reply came before the next command or the end. An
// encrypted session is what it carried, whatever that was.
bool has_answer(const Command& c) {
    return c.bytes_out > 0 || c.kind == kTlsCommand;
}

} // namespace

void log_command(Context& ctx, const conn_tag& t, const Command& c, int64_t end) {
    const bool answered = has_answer(c);
    count_failure(ctx, c);
    if (!wanted(ctx.op, c, end - c.sent, answered)) return;
    if (ctx.op.queries) print_line(ctx, t, c, end, answered);
    if (ctx.op.json) json_line(ctx, t, c, end, answered);
    // An encrypted session is no statement; the slow log, like the server's,
    // shows what was answered.
    if (!answered || c.kind == kTlsCommand) return;
    if (ctx.op.slowlog) slowlog_entry(ctx, t, c, end);
    if (ctx.op.digest) profile(ctx, c, end - c.sent);
    metrics_command(ctx, t, c, end - c.sent);
}

void log_unanswered(Context& ctx, conn_tag& t) {
    for (const Command& c : t.pipeline.sent) {
        // An encrypted session is shown once, when its connection ends.
        if (c.kind == kTlsCommand) {
            log_command(ctx, t, c, std::max(c.last_reply, c.sent));
            continue;
        }
        if (!wanted(ctx.op, c, 0, false)) continue;
        if (ctx.op.queries) print_line(ctx, t, c, 0, false);
        if (ctx.op.json) json_line(ctx, t, c, 0, false);
    }
    t.pipeline.sent.clear();
}

void log_waiting_commands(Context& ctx) {
    if (!ctx.op.log) return;
    for (conn_tag& t : ctx.table.records)
        if (t.slot.used) log_unanswered(ctx, t);
}

void note_tls_bytes(Context& ctx, conn_tag& t, uint8_t dir, size_t n, int64_t now) {
    if (!ctx.op.log) return;
    Fifo<Command>& sent = t.pipeline.sent;
    if (sent.empty() || sent.back().kind != kTlsCommand) {
        count_command(ctx, kTlsCommand);
        Command& c = sent.emplace_back();
        c.kind = kTlsCommand;
        c.sent = now;
    }
    Command& c = sent.back();
    (dir == ORIGIN_CLIENT ? c.bytes_in : c.bytes_out) += n;
    c.last_reply = now;
}

} // namespace dbtrawl
