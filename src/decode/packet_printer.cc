// The packet view: each fact the decoders report printed as its packet's
// line, without ending the line.
#include <array>
#include <string>
#include <string_view>

#include "decode/decode.h"
#include "decode/facts.h"

namespace dbtrawl {

namespace {

// Kinds of session state change in an OK reply (CLIENT_SESSION_TRACK).
constexpr std::array<std::string_view, 6> kSessionTrackNames{
    "variable",          "schema", "state changed", "gtids", "transaction characteristics",
    "transaction state",
};

// " <session schema shop, variable autocommit=OFF>": each change is a kind
// byte and a length-encoded block holding its values.
void print_session_state(Context& ctx, Bytes changes) {
    Sink& o = ctx.out;
    Cursor c(changes);
    o.put(" <session ");
    for (bool first = true; !c.at_end(); first = false) {
        uint8_t kind = 0;
        c.u8(kind);
        Cursor data(c.lenenc_str());
        if (!first) o.put(", ");
        if (kind >= kSessionTrackNames.size()) {
            o.put("kind ");
            o.num(kind);
            continue;
        }
        o.put(kSessionTrackNames[kind]);
        if (kind == 0) {
            o.put(' ');
            o.escaped(data.lenenc_str());
            o.put('=');
            o.escaped(data.lenenc_str());
        } else if (kind == 3) {
            data.skip(1); // encoding of the set, always 0
            o.put(' ');
            o.escaped(data.lenenc_str());
        } else if (kind != 2) {
            o.put(' ');
            o.escaped(data.lenenc_str());
        }
    }
    o.put('>');
}

void print_ok(const Packet& p, const OkFact& f) {
    Sink& o = p.ctx.out;
    o.put("OK <fields ");
    o.num(f.fields);
    o.put(" affected rows ");
    o.num(f.affected);
    o.put(" insert id ");
    o.num(f.insert_id);
    o.put(" warnings ");
    o.num(f.warnings);
    o.put("> ");
    if (p.ctx.op.verbose) unmask_status(p.ctx, f.status);
    if (!f.has_message) return;
    o.put(" (");
    o.escaped(f.message);
    o.put(')');
    if (f.has_changes) print_session_state(p.ctx, f.changes);
}

void print_end(const Packet& p, const EndFact& f) {
    Sink& o = p.ctx.out;
    o.put("End ");
    if (f.bare) return;
    if (f.status & SERVER_MORE_RESULTS_EXISTS) o.put("Multi-Result ");
    o.put("<warnings ");
    o.num(f.warnings);
    o.put("> ");
    if (p.ctx.op.verbose) unmask_status(p.ctx, f.status);
}

void print_error(const Packet& p, const ErrorFact& f) {
    Sink& o = p.ctx.out;
    o.put("Error ");
    o.num(f.number);
    o.put(" (");
    o.escaped(f.sql_state);
    o.put("): ");
    o.escaped(f.message);
}

void print_command(const Packet& p, const CommandFact& f) {
    Sink& o = p.ctx.out;
    o.put("COM_");
    o.put(command_name[f.command]);
    if (f.arg == CommandFact::Arg::none) return;
    o.put(": ");
    if (f.arg == CommandFact::Arg::number) {
        o.num(f.number);
        return;
    }
    o.escaped(shown_command_text(p, f.command, f.text));
    if (f.cut) o.put(kTruncMark);
}

// The parameters are not shown; with query attributes (MySQL 8) the count of
// them is, when the execute gives it.
void print_execute(const Packet& p, const ExecuteFact& f) {
    Sink& o = p.ctx.out;
    o.put("COM_EXECUTE Statement ID ");
    o.num(f.stmt);
    o.put(" <iteration ");
    o.num(f.iterations);
    if (f.counted) {
        o.put(" params ");
        o.num(f.params);
    }
    o.put('>');
}

void print_statement(Context& ctx, uint32_t id) {
    ctx.out.put(" Statement ID ");
    ctx.out.num(id);
}

void print_extra_command(const Packet& p, const ExtraCommandFact& f) {
    Sink& o = p.ctx.out;
    o.put("COM_");
    o.put(command_text(f.command));
    switch (f.arg) {
    case ExtraArg::none:
        break;
    case ExtraArg::stmt:
        o.put(": ");
        o.num(f.stmt);
        break;
    case ExtraArg::long_data:
        print_statement(p.ctx, f.stmt);
        o.put(" <param ");
        o.num(f.param);
        o.put(", ");
        o.num(f.data);
        o.put(" bytes>");
        break;
    case ExtraArg::option:
        o.put(": ");
        if (f.option <= 1) {
            o.put(f.option == 0 ? "MULTI_STATEMENTS_ON" : "MULTI_STATEMENTS_OFF");
        } else {
            o.num(f.option);
        }
        break;
    case ExtraArg::fetch:
        print_statement(p.ctx, f.stmt);
        o.put(" <rows ");
        o.num(f.rows);
        o.put('>');
        break;
    case ExtraArg::bulk:
        print_statement(p.ctx, f.stmt);
        break;
    }
}

// A result set or prepare reply whose definitions MySQL 8's optional
// metadata leaves out.
constexpr std::string_view kNoMetadata = " (no metadata)";

void print_column_count(const Packet& p, const ColumnCountFact& f) {
    Sink& o = p.ctx.out;
    o.num(f.count);
    o.put(" Fields");
    if (!f.defs_follow) o.put(f.optional ? kNoMetadata : " (metadata cached)");
}

// The names in UTF-8 from the connection's character set.
void print_names(const Packet& p, const std::array<Bytes, 3>& names) {
    Sink& o = p.ctx.out;
    const Charset set = p.conn.encoding.set;
    thread_local std::string decoded;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) o.put('.');
        if (set == Charset::as_bytes) {
            o.escaped(names[i]);
        } else {
            o.escaped(to_utf8(set, as_text(names[i]), decoded));
        }
    }
}

void print_column(const Packet& p, const ColumnFact& f) {
    Sink& o = p.ctx.out;
    o.put("Field: ");
    print_names(p, f.names);
    if (!f.whole) {
        o.put(' ');
        o.put(kTruncMark);
        return;
    }
    o.put(" <type ");
    o.put(get_field_type(f.type));
    o.put(" (");
    o.num(f.type);
    o.put(") size ");
    o.num(f.size);
    if (!f.type_name.empty()) {
        o.put(" data type ");
        o.escaped(f.type_name);
    }
    if (!f.format_name.empty()) {
        o.put(" format ");
        o.escaped(f.format_name);
    }
    o.put('>');
}

void print_prepare_ok(const Packet& p, const PrepareOkFact& f) {
    Sink& o = p.ctx.out;
    o.put("Statement ID ");
    o.num(f.stmt);
    o.put(" <");
    o.num(f.params);
    o.put(" params ");
    o.num(f.columns);
    o.put(" columns ");
    o.num(f.warnings);
    o.put(" warnings>");
    if (f.left_out) o.put(kNoMetadata);
}

void print_attributed_query(const Packet& p, const QueryAttributesFact& f) {
    print_query_attributes(p, f);
}

} // namespace

const Consumers kPacketPrinter{
    .ok = print_ok,
    .end = print_end,
    .error = print_error,
    .command = print_command,
    .execute = print_execute,
    .extra_command = print_extra_command,
    .change_user = print_change_user,
    .column_count = print_column_count,
    .column = print_column,
    .text_row = print_text_row,
    .binary_row = print_binary_row,
    .prepare_ok = print_prepare_ok,
    .greeting = print_greeting,
    .login = print_login,
    .statistics = print_statistics,
    .query_attributes = print_attributed_query,
    .register_replica = print_register_replica,
    .binlog_dump = print_binlog_dump,
    .binlog_event = print_binlog_event,
    .semi_sync_ack = print_semi_sync_ack,
    .auth = print_auth,
    .infile = print_infile,
};

} // namespace dbtrawl
