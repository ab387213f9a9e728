// The packet view: each fact the decoders report printed as its packet's
// line, without ending the line.
#include <array>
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
void print_session_state(Bytes changes) {
    Sink& o = out();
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

void print_ok(const Packet& /*p*/, const OkFact& f) {
    Sink& o = out();
    o.put("OK <fields ");
    o.num(f.fields);
    o.put(" affected rows ");
    o.num(f.affected);
    o.put(" insert id ");
    o.num(f.insert_id);
    o.put(" warnings ");
    o.num(f.warnings);
    o.put("> ");
    if (op.verbose) unmask_status(f.status);
    if (!f.has_message) return;
    o.put(" (");
    o.escaped(f.message);
    o.put(')');
    if (f.has_changes) print_session_state(f.changes);
}

void print_end(const Packet& /*p*/, const EndFact& f) {
    Sink& o = out();
    o.put("End ");
    if (f.bare) return;
    if (f.status & SERVER_MORE_RESULTS_EXISTS) o.put("Multi-Result ");
    o.put("<warnings ");
    o.num(f.warnings);
    o.put("> ");
    if (op.verbose) unmask_status(f.status);
}

void print_error(const Packet& /*p*/, const ErrorFact& f) {
    Sink& o = out();
    o.put("Error ");
    o.num(f.number);
    o.put(" (");
    o.escaped(f.sql_state);
    o.put("): ");
    o.escaped(f.message);
}

} // namespace

const Consumers kPacketPrinter{print_ok, print_end, print_error};

} // namespace dbtrawl
