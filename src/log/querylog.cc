#include "log/querylog.h"

#include <algorithm>
#include <memory>
#include <string>

#include "digest/digest.h"

#include "conn/context.h"
#include "conn/prefix.h"
#include "decode/decode.h"
#include "options/options.h"
#include "output/sink.h"

namespace dbtrawl {

namespace {

void print_name(uint8_t kind) {
    Sink& o = out();
    if (kind == kLoginCommand) {
        o.put("LOGIN");
        return;
    }
    o.put("COM_");
    o.put(command_text(kind));
}

void print_unknown_or(const std::string& s) {
    if (s.empty()) {
        out().put('?');
    } else {
        out().escaped(s);
    }
}

void print_ms(int64_t us) {
    Sink& o = out();
    o.num(static_cast<uint64_t>(us / 1000));
    o.put('.');
    o.num_pad(static_cast<uint64_t>(us % 1000), 3);
}

void print_outcome(const Command& c) {
    Sink& o = out();
    if (c.error) {
        o.put("error ");
        o.num(c.error_code);
        o.put(" (");
        o.escaped(c.sql_state);
        o.put(") ");
        o.escaped(c.error_text);
    } else if (c.kind == COM_PREPARE && c.has_stmt) {
        o.put("statement ");
        o.num(c.stmt_id);
    } else if (c.has_rows) {
        o.put("rows ");
        o.num(c.rows);
    } else {
        o.put("affected rows ");
        o.num(c.affected);
        o.put(" insert id ");
        o.num(c.insert_id);
        o.put(" warnings ");
        o.num(c.warnings);
    }
}

void print_line(const conn_tag& t, const Command& c, int64_t end, bool answered) {
    // Nothing of a reply came before the next command or the end.
    if (answered && c.bytes_out == 0) answered = false;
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
    if (!c.text.empty()) {
        o.put(": ");
        o.escaped(c.text);
    }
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

} // namespace

// A statement's fingerprint goes into the profile; commands without a text
// are profiled by their name.
void profile(const Command& c, int64_t took) {
    Context& x = ctx();
    if (!x.digest) x.digest = std::make_unique<Digest>();
    thread_local std::string shape;
    std::string_view text = c.text;
    std::string name;
    if (text.empty()) {
        name = c.kind == kLoginCommand ? "LOGIN" : "COM_" + std::string(command_text(c.kind));
        text = name;
    }
    fingerprint(text, shape);
    x.digest->add(shape, text, static_cast<uint64_t>(std::max<int64_t>(0, took)), c.rows, c.error);
}

void log_command(const conn_tag& t, const Command& c, int64_t end) {
    if (op.queries) print_line(t, c, end, true);
    if (op.digest && c.bytes_out > 0) profile(c, end - c.sent);
}

void log_unanswered(conn_tag& t) {
    for (const Command& c : t.pipeline.sent)
        if (op.queries) print_line(t, c, 0, false);
    t.pipeline.sent.clear();
}

void log_all_unanswered() {
    for (conn_tag& t : ctx().table.records)
        if (t.slot.used) log_unanswered(t);
}

} // namespace dbtrawl
