#include "log/querylog.h"

#include <algorithm>
#include <arpa/inet.h>
#include <ctime>
#include <memory>
#include <string>

#include <re2/re2.h>

#include "digest/digest.h"
#include "log/slowlog.h"

#include "conn/context.h"
#include "conn/prefix.h"
#include "decode/decode.h"
#include "options/options.h"
#include "output/sink.h"

namespace dbtrawl {

namespace {

// A command's name in the log: "COM_" and the command, "LOGIN", or "TLS"
// for an encrypted session; its characters need no escapes, in text or in
// JSON.
std::string_view name_prefix(uint8_t kind) {
    return kind == kLoginCommand || kind == kTlsCommand ? "" : "COM_";
}

std::string_view name_word(uint8_t kind) {
    if (kind == kLoginCommand) return "LOGIN";
    return kind == kTlsCommand ? "TLS" : command_text(kind);
}

void print_name(uint8_t kind) {
    out().put(name_prefix(kind));
    out().put(name_word(kind));
}

void print_unknown_or(const std::string& s) {
    if (s.empty()) {
        out().put('?');
    } else {
        out().escaped(s);
    }
}

// The affected rows beside rows or an error: the OKs of the statements of
// a multi-statement query that changed something.
bool affected_besides(const Command& c) {
    return c.affected > 0 && (c.has_rows || c.error);
}

// The rows and affected rows of the result sets before the Error that
// ended a command: "rows 1, affected rows 2, error ...".
void print_error(const Command& c) {
    Sink& o = out();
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

void print_outcome(const Command& c) {
    Sink& o = out();
    if (c.error) {
        print_error(c);
    } else if (c.kind == COM_PREPARE && c.has_stmt) {
        o.put("statement ");
        o.num(c.stmt_id);
    } else if (c.has_rows) {
        o.put("rows ");
        o.num(c.rows);
        if (affected_besides(c)) {
            o.put(", affected rows ");
            o.num(c.affected);
        }
    } else {
        o.put("affected rows ");
        o.num(c.affected);
        o.put(" insert id ");
        o.num(c.insert_id);
        o.put(" warnings ");
        o.num(c.warnings);
    }
}

// A text parameter in single quotes, a quote inside it as \'.
void print_quoted(std::string_view s) {
    Sink& o = out();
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
void print_params(const Command& c) {
    Sink& o = out();
    o.put(" <params");
    for (size_t i = 0; i < c.params.size(); ++i) {
        const Param& p = c.params[i];
        o.put(i == 0 ? " " : ", ");
        if (p.kind == Param::Kind::null) {
            o.put("NULL");
        } else if (p.kind == Param::Kind::number) {
            o.escaped(p.text);
        } else {
            print_quoted(p.text);
        }
    }
    if (c.params_cut) o.put(", ...");
    o.put('>');
}

// An encrypted session: what it carried each way and how long it lasted,
// "<encrypted, client 517 bytes, server 1320 bytes, took 20.118 ms>".
void print_tls_session(const Command& c, int64_t end) {
    Sink& o = out();
    o.put(" <encrypted, client ");
    o.num(c.bytes_in);
    o.put(" bytes, server ");
    o.num(c.bytes_out);
    o.put(" bytes, took ");
    print_ms(end - c.sent);
    o.put(" ms>\n");
}

void print_line(const conn_tag& t, const Command& c, int64_t end, bool answered) {
    Sink::Kept kept(out());
    Sink& o = out();
    print_time(c.sent);
    print_client(t.client);
    o.put(' ');
    print_unknown_or(c.user);
    o.put('@');
    print_unknown_or(c.db);
    o.put(' ');
    print_name(c.kind);
    if (c.kind == kTlsCommand) {
        print_tls_session(c, end);
        return;
    }
    if (!c.text.empty()) {
        o.put(": ");
        o.escaped(c.text);
    }
    if (c.has_params) print_params(c);
    o.put(" <");
    if (!answered) {
        o.put("unanswered>\n");
        return;
    }
    print_outcome(c);
    o.put(", ");
    o.num(c.bytes_out);
    o.put(" bytes, took ");
    print_ms(end - c.sent);
    o.put(" ms>\n");
}

// JSON (--json): one object a line, its strings as put_json_string writes
// them, so that every line parses.
void json_string(std::string_view s) {
    put_json_string(out(), s);
}

void json_field(const char* name, std::string_view value) {
    out().put(",\"");
    out().put(name);
    out().put("\":");
    json_string(value);
}

void json_number(const char* name, uint64_t value) {
    out().put(",\"");
    out().put(name);
    out().put("\":");
    out().num(value);
}

// A number as the server's conversion wrote it is a JSON number, unless it
// is not one (a float's "inf" or "nan"): then it is a string.
bool json_number_text(std::string_view s) {
    if (s.empty() || !(s[0] == '-' || (s[0] >= '0' && s[0] <= '9'))) return false;
    return s.find_first_not_of("0123456789-+.eE") == std::string_view::npos;
}

// "params":[5012,"abc",null]; "params_cut":true when more were not logged.
void json_params(const Command& c) {
    Sink& o = out();
    o.put(",\"params\":[");
    for (size_t i = 0; i < c.params.size(); ++i) {
        const Param& p = c.params[i];
        if (i) o.put(',');
        if (p.kind == Param::Kind::null) {
            o.put("null");
        } else if (p.kind == Param::Kind::number && json_number_text(p.text)) {
            o.put(p.text);
        } else {
            json_string(p.text);
        }
    }
    o.put(']');
    if (c.params_cut) o.put(",\"params_cut\":true");
}

void json_time(int64_t us) {
    out().put("{\"ts\":\"");
    put_iso_time(out(), us);
    out().put('"');
}

// "10.0.0.7:40112", "[2001:db8::7]:40112": digits, dots and colons, which
// need no escapes.
void json_client(const ClientAddr& a) {
    Sink& o = out();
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

void json_line(const conn_tag& t, const Command& c, int64_t end, bool answered) {
    Sink::Kept kept(out());
    json_time(c.sent);
    json_client(t.client);
    if (!c.user.empty()) json_field("user", c.user);
    if (!c.db.empty()) json_field("db", c.db);
    out().put(",\"command\":\"");
    print_name(c.kind);
    out().put('"');
    if (!c.text.empty()) json_field("query", c.text);
    if (c.has_stmt) json_number("stmt_id", c.stmt_id);
    if (c.has_params) json_params(c);
    if (c.kind == kTlsCommand) {
        json_number("bytes_in", c.bytes_in);
    } else if (!answered) {
        out().put(",\"unanswered\":true}\n");
        return;
    }
    if (c.has_rows) json_number("rows", c.rows);
    if (c.ok && ((!c.has_rows && !c.error) || affected_besides(c))) {
        json_number("affected_rows", c.affected);
        json_number("insert_id", c.insert_id);
    }
    if (c.error) {
        json_number("error_code", c.error_code);
        json_field("sql_state", c.sql_state);
        json_field("error", c.error_text);
    } else if (c.kind != kTlsCommand) {
        json_number("warnings", c.warnings);
    }
    json_number("bytes_out", c.bytes_out);
    json_number("duration_us", static_cast<uint64_t>(std::max<int64_t>(0, end - c.sent)));
    out().put("}\n");
}

// A statement's fingerprint goes into the profile; commands without a text
// are profiled by their name.
void profile(const Command& c, int64_t took) {
    Context& x = ctx();
    if (!x.digest) x.digest = std::make_unique<Digest>();
    thread_local std::string shape;
    std::string_view text = c.text;
    std::string name;
    if (text.empty()) {
        name = std::string(name_prefix(c.kind)) + std::string(name_word(c.kind));
        text = name;
    }
    fingerprint(text, shape);
    x.digest->add(shape, text, static_cast<uint64_t>(std::max<int64_t>(0, took)), c.rows, c.error,
                  {c.sent, c.user, c.db});
}

bool wanted(const Command& c, int64_t took, bool answered) {
    if (op.slow_us > 0 && (!answered || took < op.slow_us)) return false;
    return !op.match ||
           re2::RE2::PartialMatch(re2::StringPiece(c.text.data(), c.text.size()), *op.match);
}

} // namespace

bool set_match(const char* pattern, std::string& error) {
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

void log_command(const conn_tag& t, const Command& c, int64_t end) {
    const bool answered = has_answer(c);
    if (!wanted(c, end - c.sent, answered)) return;
    if (op.queries) print_line(t, c, end, answered);
    if (op.json) json_line(t, c, end, answered);
    // An encrypted session is no statement; the slow log, like the server's,
    // shows what was answered.
    if (!answered || c.kind == kTlsCommand) return;
    if (op.slowlog) slowlog_entry(t, c, end);
    if (op.digest) profile(c, end - c.sent);
}

void log_unanswered(conn_tag& t) {
    for (const Command& c : t.pipeline.sent) {
        // An encrypted session is shown once, when its connection ends.
        if (c.kind == kTlsCommand) {
            log_command(t, c, std::max(c.last_reply, c.sent));
            continue;
        }
        if (!wanted(c, 0, false)) continue;
        if (op.queries) print_line(t, c, 0, false);
        if (op.json) json_line(t, c, 0, false);
    }
    t.pipeline.sent.clear();
}

void note_tls_bytes(conn_tag& t, uint8_t dir, size_t n, int64_t now) {
    if (!op.log) return;
    Fifo<Command>& sent = t.pipeline.sent;
    if (sent.empty() || sent.back().kind != kTlsCommand) {
        Command& c = sent.emplace_back();
        c.kind = kTlsCommand;
        c.sent = now;
    }
    Command& c = sent.back();
    (dir == ORIGIN_CLIENT ? c.bytes_in : c.bytes_out) += n;
    c.last_reply = now;
}

} // namespace dbtrawl
