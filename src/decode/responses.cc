// The server's short replies: OK, End, Error, the single-string reply, the
// column count that opens a result set and the reply to COM_PREPARE.
#include <algorithm>
#include <array>
#include <new>
#include <string_view>

#include "decode/decode.h"
#include "decode/facts.h"
#include "options/options.h"

namespace dbtrawl {

namespace {

// Shortest OK replies: field count, affected rows, insert id and status,
// then the warning count from 4.1 on.
constexpr size_t kMinOk = 7;
constexpr size_t kMinOk40 = 5;
// An End reply is the marker, optionally followed by the warning count and
// the status word; anything longer is a row or a definition.
constexpr size_t kMaxEnd = 5;
// The SQL state that 4.1 servers put after the error number: '#' and five
// characters.
constexpr size_t kSqlStateWidth = 6;
// The longest error message shown; longer ones are cut.
constexpr size_t kMaxErrorMessage = 254;
constexpr size_t kStmtPrepareOk = 12;

} // namespace

namespace {

// The server's session state (a kind byte and a length-encoded block each)
// names the client's character set among the system variables it tracks
// (MariaDB does by default): a variable's block holds its name and value.
void follow_client_charset(conn_tag& t, Bytes changes) {
    constexpr uint8_t kSystemVariable = 0;
    for_each_state_change(changes, kSystemVariable, [&t](Cursor& data) {
        const std::string_view name = as_text(data.lenenc_str());
        if (name == "character_set_client")
            t.encoding.set = charset_named(as_text(data.lenenc_str()));
    });
}

// What a statement or COM_CHANGE_USER asked for is current once its OK
// comes; an Error leaves the set as it was.
void settle_charset(conn_tag& t, bool ok) {
    if (ok && t.encoding.asking) t.encoding.set = t.encoding.asked;
    t.encoding.asking = false;
}

} // namespace

// After a login that agreed on compression (zlib, or zstd with MySQL 8)
// every packet after its OK travels compressed.
void end_authentication(conn_tag& t) {
    if (!t.login.auth_pending) return;
    t.login.auth_pending = false;
    if (agreed(t, CLIENT_COMPRESS) || agreed(t, CLIENT_ZSTD_COMPRESSION_ALGORITHM))
        t.transport.compressed = true;
}

// OK: field count 0, affected rows and insert id (length-encoded), status
// word, warning count (not sent by 4.0 servers), then after one byte the
// message. When the length-encoded fields run past the end of the packet,
// what they hold is shown, every field the packet lacks counts as 0 and no
// message part is printed.
int pkt_ok(const Packet& p) {
    const Bytes pkt = p.body;
    if (pkt[0] == kEndMarker || pkt.size() < (p.ctx.op.v40 ? kMinOk40 : kMinOk)) return 0;
    Cursor c(pkt);
    OkFact f;
    c.u8(f.fields);
    f.affected = c.lenenc_partial();
    f.insert_id = c.lenenc_partial();
    f.status = static_cast<uint16_t>(c.uint_partial(2));
    f.warnings = p.ctx.op.v40 ? uint16_t{0} : static_cast<uint16_t>(c.uint_partial(2));
    if (agreed(p.conn, CLIENT_SESSION_TRACK)) {
        // The message is a length-encoded string, and the session state
        // changes the server reports follow it.
        f.has_message = !c.at_end();
        if (f.has_message) f.message = c.lenenc_str();
        f.has_changes = f.has_message && (f.status & SERVER_SESSION_STATE_CHANGED) && !c.at_end();
        if (f.has_changes) f.changes = c.lenenc_str();
    } else if (c.skip(1)) {
        f.has_message = true;
        f.message = c.rest();
    }
    consumers(p).ok(p, f);
    settle_charset(p.conn, true);
    if (f.has_changes) follow_client_charset(p.conn, f.changes);
    end_authentication(p.conn);
    return 1;
}

bool is_eof_ok(const conn_tag& t, Bytes pkt) {
    return agreed(t, CLIENT_DEPRECATE_EOF) && pkt[0] == kEndMarker && pkt.size() >= kMinOk &&
           pkt.size() < 0xffffff;
}

namespace {

struct EndReply {
    uint16_t warnings = 0;
    uint16_t status = 0;
};

// End: 0xfe alone (before 4.1), or with the warning count and status word.
// A reply of 2 to 4 bytes is read from the bytes it holds, the missing ones
// counting as zero. With CLIENT_DEPRECATE_EOF an OK reply whose first byte is
// 0xfe takes the End's place. False for any other packet.
bool read_end(const conn_tag& t, Bytes pkt, EndReply& e) {
    if (pkt[0] != kEndMarker) return false;
    Cursor c(pkt);
    c.skip(1);
    if (pkt.size() <= kMaxEnd) {
        e.warnings = static_cast<uint16_t>(c.uint_partial(2));
        e.status = static_cast<uint16_t>(c.uint_partial(2));
        return true;
    }
    if (!is_eof_ok(t, pkt)) return false;
    c.lenenc_partial();
    c.lenenc_partial();
    e.status = static_cast<uint16_t>(c.uint_partial(2));
    e.warnings = static_cast<uint16_t>(c.uint_partial(2));
    return true;
}

} // namespace

bool end_announces_more(const conn_tag& t, Bytes pkt) {
    EndReply e;
    return read_end(t, pkt, e) && (e.status & SERVER_MORE_RESULTS_EXISTS) != 0;
}

bool ok_announces_more(const Packet& p) {
    const Bytes pkt = p.body;
    if (pkt[0] != kOkMarker || pkt.size() < (p.ctx.op.v40 ? kMinOk40 : kMinOk)) return false;
    Cursor c(pkt);
    c.skip(1);
    c.lenenc_partial();
    c.lenenc_partial();
    return (c.uint_partial(2) & SERVER_MORE_RESULTS_EXISTS) != 0;
}

// The OK that replaces an End is shown as the End it replaces.
int pkt_end(const Packet& p) {
    EndReply e;
    if (!read_end(p.conn, p.body, e)) return 0;
    consumers(p).end(p, EndFact{p.body.size() == 1, e.warnings, e.status});
    return 1;
}

// Error: 0xff, 2-byte error number, from 4.1 on the SQL state ('#' and five
// characters), then the message. Whatever the packet holds of each part is
// shown; a part it lacks prints empty.
int pkt_error(const Packet& p) {
    const Bytes pkt = p.body;
    if (pkt[0] != kErrorMarker) return 0;
    Cursor c(pkt);
    c.skip(1);
    ErrorFact f;
    f.number = static_cast<uint16_t>(c.uint_partial(2));
    f.sql_state = p.ctx.op.v40 ? Bytes{} : c.bytes(kSqlStateWidth);
    f.message = c.bytes(kMaxErrorMessage);
    consumers(p).error(p, f);
    settle_charset(p.conn, false);
    return 1;
}

// The reply to COM_STATISTICS: the whole packet is one text.
int pkt_string(const Packet& p) {
    const Bytes pkt = p.body;
    if (pkt.size() == 1) return 0;
    consumers(p).statistics(p, StatisticsFact{pkt});
    return 1;
}

namespace {

// When the server left the definitions out (cached metadata), the rows of an
// execute are read by the columns its statement's prepare reply announced.
void load_statement_columns(conn_tag& t, Event event) {
    if (!t.field_info) return;
    const bool binary = event == Event::num_fields_bin || event == Event::num_fields_bin_no_defs;
    const StmtColumns* s = binary ? t.statements.find(executed_stmt(t), false) : nullptr;
    t.field_info->type.fill(kTypeUnknown);
    if (s != nullptr) *t.field_info = s->info;
    t.result.fields_seen = static_cast<uint16_t>(std::min<uint32_t>(t.result.n_fields, 256));
}

} // namespace

// Column count: a one-byte packet. The prefixes 0xfc to 0xfe announce value
// bytes that a one-byte packet cannot hold, so the byte itself is shown: it
// is also the count the connection keeps for the rows that follow.
//
// With MariaDB's metadata caching the count is followed by one byte that
// says whether column definitions follow (1) or were left out (0). A 2-byte
// packet of a count below 251 and a 0 or 1 can be nothing else, so it is
// taken as such also when the login was not seen. MySQL 8's optional
// metadata has the same byte: 0 when the client asked for none.
int pkt_n_fields(const Packet& p) {
    const Bytes pkt = p.body;
    uint64_t count = pkt[0];
    bool defs_follow = true;
    const bool optional = agreed(p.conn, CLIENT_OPTIONAL_RESULTSET_METADATA);
    if (pkt.size() > 1) {
        const bool caching =
            agreed(p.conn, MARIADB_CLIENT_CACHE_METADATA) || optional ||
            (!p.conn.login.caps_known && pkt.size() == 2 && pkt[0] < 0xfb && pkt[1] <= 1);
        if (!caching) return 0;
        Cursor c(pkt);
        if (pkt[0] == kNullMarker || pkt[0] == kErrorMarker || !c.lenenc(count) ||
            c.remaining() != 1 || pkt.back() > 1)
            return 0;
        defs_follow = pkt.back() == 1;
    }

    consumers(p).column_count(p, ColumnCountFact{count, defs_follow, optional});
    p.conn.result.n_fields = static_cast<uint32_t>(std::min<uint64_t>(count, UINT32_MAX));
    p.conn.result.fields_seen = 0;
    p.conn.result.defs_seen = 0;
    p.conn.result.defs_left_out = !defs_follow;
    // One buffer per connection, reused by every later result set. Should the
    // allocation fail, the column decoders find none and record nothing.
    if (!p.conn.field_info) p.conn.field_info.reset(new (std::nothrow) FieldInfo{});
    if (!defs_follow) load_statement_columns(p.conn, p.event);
    return 1;
}

// Without definitions and without End replies the rows follow at once. A
// packet of another shape is refused by the decoder whatever this says.
bool count_leads_to_rows(const Packet& p) {
    return p.body.size() > 1 && p.body.back() == 0 && agreed(p.conn, CLIENT_DEPRECATE_EOF);
}

namespace {

// MySQL 8's optional metadata adds a byte to the prepare reply: whether the
// definitions follow (1) or are left out (0).
bool has_metadata_byte(const conn_tag& t, Bytes pkt) {
    return agreed(t, CLIENT_OPTIONAL_RESULTSET_METADATA) && pkt.size() == kStmtPrepareOk + 1 &&
           pkt.back() <= 1;
}

bool is_prepare_reply(const conn_tag& t, Bytes pkt) {
    return pkt.size() == kStmtPrepareOk || has_metadata_byte(t, pkt);
}

bool definitions_left_out(const conn_tag& t, Bytes pkt) {
    return has_metadata_byte(t, pkt) && pkt.back() == 0;
}

} // namespace

bool is_bare_prepare_reply(const conn_tag& t, Bytes pkt) {
    return is_prepare_reply(t, pkt) &&
           ((pkt[5] | pkt[6] | pkt[7] | pkt[8]) == 0 || definitions_left_out(t, pkt));
}

// COM_PREPARE reply: status byte, 4-byte statement id, 2-byte column count,
// 2-byte parameter count, filler, 2-byte warning count, and with MySQL 8's
// optional metadata the metadata byte.
int pkt_stmt_meta(const Packet& p) {
    const Bytes pkt = p.body;
    if (!is_prepare_reply(p.conn, pkt)) return 0;
    const bool left_out = definitions_left_out(p.conn, pkt);
    Cursor c(pkt);
    uint32_t stmt_id = 0;
    uint16_t columns = 0;
    uint16_t params = 0;
    uint16_t warnings = 0;
    c.skip(1);
    c.u32(stmt_id);
    c.u16(columns);
    c.u16(params);
    c.skip(1);
    c.u16(warnings);
    // The definitions that follow, parameters first, give the statement's
    // column types for the rows of its executes.
    p.conn.prepared = Prepared{stmt_id, params, columns, 0, params + columns > 0 && !left_out};
    if (StmtColumns* s = p.conn.statements.find(stmt_id, true)) {
        s->n_columns = columns;
        s->n_params = params;
        s->info.type.fill(kTypeUnknown);
    }

    consumers(p).prepare_ok(p, PrepareOkFact{stmt_id, params, columns, warnings, left_out});
    return 1;
}

} // namespace dbtrawl
