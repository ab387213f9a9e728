// The server's short replies: OK, End, Error, the single-string reply, the
// column count that opens a result set and the reply to COM_PREPARE.
#include <new>

#include "capture/capture.h"
#include "decode/decode.h"
#include "state/state.h"

namespace dbtrawl {

namespace {

constexpr uint8_t kEndMarker = 0xfe;
constexpr uint8_t kErrorMarker = 0xff;
// Server status bit: another result set follows this one.
constexpr uint16_t kStatusMoreResults = 0x0008;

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

// The little-endian value of the next n bytes. When the packet ends first the
// bytes it holds make the low part and the missing ones count as zero, as in
// the other wire readers.
uint64_t le_value(Cursor& c, size_t n) {
    Bytes b = c.bytes(n);
    uint64_t v = 0;
    for (size_t i = 0; i < b.size(); ++i)
        v |= static_cast<uint64_t>(b[i]) << (8 * i);
    return v;
}

// A length-encoded integer. 0xff encodes no value; like the plain one-byte
// forms it is shown as the byte itself.
uint64_t lenenc_value(Cursor& c) {
    uint8_t prefix = 0;
    c.u8(prefix);
    switch (prefix) {
    case 0xfc:
        return le_value(c, 2);
    case 0xfd:
        return le_value(c, 3);
    case 0xfe:
        return le_value(c, 8);
    default:
        return prefix;
    }
}

} // namespace

// OK: field count 0, affected rows and insert id (length-encoded), status
// word, warning count (not sent by 4.0 servers), then after one byte the
// message. When the length-encoded fields run past the end of the packet,
// what they hold is shown, every field the packet lacks counts as 0 and no
// message part is printed.
int pkt_ok(Bytes pkt) {
    if (pkt[0] == kEndMarker || pkt.size() < (op.v40 ? kMinOk40 : kMinOk)) return 0;
    Cursor c(pkt);
    uint8_t fields = 0;
    c.u8(fields);
    uint64_t affected = lenenc_value(c);
    uint64_t insert_id = lenenc_value(c);
    auto status = static_cast<uint16_t>(le_value(c, 2));
    auto warnings = op.v40 ? uint16_t{0} : static_cast<uint16_t>(le_value(c, 2));

    Sink& o = out();
    o.put("OK <fields ");
    o.num(fields);
    o.put(" affected rows ");
    o.num(affected);
    o.put(" insert id ");
    o.num(insert_id);
    o.put(" warnings ");
    o.num(warnings);
    o.put("> ");
    if (op.verbose) unmask_status(status);
    if (c.skip(1)) {
        o.put(" (");
        o.escaped(c.rest());
        o.put(')');
    }
    return 1;
}

// End: 0xfe alone (before 4.1), or with the warning count and status word.
// A reply of 2 to 4 bytes is shown from the bytes it holds, the missing ones
// counting as zero.
int pkt_end(Bytes pkt) {
    if (pkt.size() > kMaxEnd || pkt[0] != kEndMarker) return 0;
    Sink& o = out();
    if (pkt.size() == 1) {
        o.put("End ");
        return 1;
    }
    Cursor c(pkt);
    c.skip(1);
    auto warnings = static_cast<uint16_t>(le_value(c, 2));
    auto status = static_cast<uint16_t>(le_value(c, 2));
    const bool more = (status & kStatusMoreResults) != 0;
    // Among rows, an End announcing another result set belongs to the row
    // that leads back to the result state, not to the one that ends the query.
    const bool in_rows = tag->state == STATE_TXT_ROW || tag->state == STATE_BIN_ROW;
    if (in_rows && more && tag->event != EVENT_END_MULTI) return 0;

    o.put("End ");
    if (more) o.put("Multi-Result ");
    o.put("<warnings ");
    o.num(warnings);
    o.put("> ");
    if (op.verbose) unmask_status(status);
    return 1;
}

// Error: 0xff, 2-byte error number, from 4.1 on the SQL state ('#' and five
// characters), then the message. Whatever the packet holds of each part is
// shown; a part it lacks prints empty.
int pkt_error(Bytes pkt) {
    if (pkt[0] != kErrorMarker) return 0;
    Cursor c(pkt);
    c.skip(1);
    auto number = static_cast<uint16_t>(le_value(c, 2));
    Bytes sql_state = op.v40 ? Bytes{} : c.bytes(kSqlStateWidth);
    Bytes message = c.bytes(kMaxErrorMessage);

    Sink& o = out();
    o.put("Error ");
    o.num(number);
    o.put(" (");
    o.escaped(sql_state);
    o.put("): ");
    o.escaped(message);
    return 1;
}

// The reply to COM_STATISTICS: the whole packet is one text.
int pkt_string(Bytes pkt) {
    if (pkt.size() == 1) return 0;
    out().escaped(pkt);
    return 1;
}

// Column count: a one-byte packet. The prefixes 0xfc to 0xfe announce value
// bytes that a one-byte packet cannot hold, so the byte itself is shown: it
// is also the count the connection keeps for the rows that follow.
int pkt_n_fields(Bytes pkt) {
    if (pkt.size() > 1) return 0;
    const uint8_t count = pkt[0];
    Sink& o = out();
    o.num(count);
    o.put(" Fields");
    tag->n_fields = count;
    tag->fields_seen = 0;
    // One buffer per connection, reused by every later result set. Should the
    // allocation fail, the column decoders find none and record nothing.
    if (!tag->field_info) tag->field_info.reset(new (std::nothrow) FieldInfo{});
    return 1;
}

// COM_PREPARE reply: status byte, 4-byte statement id, 2-byte column count,
// 2-byte parameter count, filler, 2-byte warning count.
int pkt_stmt_meta(Bytes pkt) {
    if (pkt.size() != kStmtPrepareOk) return 0;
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

    Sink& o = out();
    o.put("Statement ID ");
    o.num(stmt_id);
    o.put(" <");
    o.num(params);
    o.put(" params ");
    o.num(columns);
    o.put(" columns ");
    o.num(warnings);
    o.put(" warnings>");
    return 1;
}

} // namespace dbtrawl
