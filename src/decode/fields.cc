// Column definitions and the rows of text result sets.
#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

#include "decode/decode.h"
#include "decode/facts.h"
#include "options/options.h"

namespace dbtrawl {

constexpr std::array<std::string_view, 17> field_type_names{
    "decimal",  "tiny int",  "short int", "long int", "float", "double",
    "NULL",     "timestamp", "longlong",  "int24",    "date",  "time",
    "datetime", "year",      "newdate",   "varchar",  "bit",
};

namespace {

// The types at the top of the code range, from 246 on.
constexpr uint8_t kFirstHighType = 246;
constexpr std::array<std::string_view, 10> kHighTypeNames{
    "new decimal", "enum", "set",        "tiny BLOB", "medium BLOB",
    "long BLOB",   "BLOB", "var string", "string",    "geometry",
};

constexpr uint16_t kMaxRecorded = 256;

using Definition = ColumnFact;

// The fixed part after the names always announces its own 12 bytes.
constexpr uint8_t kFixedPartLength = 0x0c;

// MariaDB's extended metadata: a length-encoded block between the physical
// column name and the fixed part, of (key byte, length-encoded value) pairs.
// When the login was not seen, a block is there without doubt when the byte
// after the names is not the fixed part's length but the byte past the block
// it would announce is.
bool has_extended_metadata(const conn_tag& t, Cursor c) {
    if (agreed(t, MARIADB_CLIENT_EXTENDED_METADATA)) return true;
    if (t.login.caps_known) return false;
    Bytes rest = c.rest();
    return !rest.empty() && rest[0] != kFixedPartLength && size_t{1} + rest[0] < rest.size() &&
           rest[size_t{1} + rest[0]] == kFixedPartLength;
}

void read_extended_metadata(Cursor& c, Definition& d) {
    Cursor block(c.lenenc_str());
    while (!block.at_end()) {
        uint8_t key = 0;
        block.u8(key);
        Bytes value = block.lenenc_str();
        if (key == 0) d.type_name = value;
        if (key == 1) d.format_name = value;
    }
}

// Servers from 4.1 on: catalog, database, table, physical table, column and
// physical column names, then a fixed part led by its own length byte.
Definition read_definition(const conn_tag& t, Bytes pkt) {
    Definition d;
    Cursor c(pkt);
    // The catalog is always "def" in this layout: its length byte and three
    // letters are passed over without a look.
    c.skip(4);
    d.names[0] = c.counted();
    d.names[1] = c.counted();
    c.counted();
    d.names[2] = c.counted();
    c.counted();
    if (has_extended_metadata(t, c)) read_extended_metadata(c, d);
    c.skip(1 + 2);
    c.u32(d.size);
    c.u8(d.type);
    c.u16(d.flags);
    d.whole = !c.is_short();
    return d;
}

// 4.0 servers: table and column names, then size, type and flags, each behind
// a length byte that the widths make redundant.
Definition read_definition_v40(Bytes pkt) {
    Definition d;
    Cursor c(pkt);
    d.names[1] = c.counted();
    d.names[2] = c.counted();
    c.skip(1);
    c.u24(d.size);
    c.skip(1);
    c.u8(d.type);
    c.skip(1);
    uint8_t flags = 0;
    c.u8(flags);
    d.flags = flags;
    d.whole = !c.is_short();
    return d;
}

// The byte at the cursor, left unread; 0 at the end.
uint8_t peek(Cursor c) {
    uint8_t b = 0;
    c.u8(b);
    return b;
}

} // namespace

std::string_view get_field_type(uint8_t type) {
    if (type < field_type_names.size()) return field_type_names[type];
    if (type >= kFirstHighType) return kHighTypeNames[type - kFirstHighType];
    return "unknown";
}

namespace {

bool binary_event(Event event) {
    return event == Event::field_bin || event == Event::field_bin_last;
}

// The definitions of a result set, as opposed to those of COM_FIELD_LIST and
// of a prepare reply.
bool result_event(Event event) {
    return event == Event::field || event == Event::field_last || binary_event(event);
}

void record_column(FieldInfo& info, size_t column, const Definition& d) {
    if (column >= info.type.size()) return;
    info.type[column] = d.whole ? d.type : kTypeUnknown;
    info.flags[column] = d.whole ? d.flags : 0;
}

// Keeps the types of a result set's columns: binary rows carry no lengths of
// their own for fixed-width values. The rows of a later execute whose
// definitions the server leaves out are read by the statement's copy.
void record_result_column(conn_tag& t, Event event, const Definition& d) {
    if (!binary_event(event) || !t.field_info || t.result.fields_seen >= kMaxRecorded) return;
    record_column(*t.field_info, t.result.fields_seen, d);
    if (StmtColumns* s = t.statements.find(executed_stmt(t), true)) {
        record_column(s->info, t.result.fields_seen, d);
        s->n_columns = static_cast<uint16_t>(std::min<uint32_t>(t.result.n_fields, UINT16_MAX));
    }
    ++t.result.fields_seen;
}

// The definitions after a prepare reply: its parameters, then its columns.
void record_prepared_column(conn_tag& t, Event event, const Definition& d) {
    const bool after_prepare =
        event == Event::stmt_param || event == Event::field_list || event == Event::stmt_def_last;
    Prepared& p = t.prepared;
    if (!p.active || !after_prepare || p.defs_seen >= p.params + p.columns) return;
    size_t index = p.defs_seen++;
    if (index < p.params) return;
    if (StmtColumns* s = t.statements.find(p.stmt, false))
        record_column(s->info, index - p.params, d);
}

} // namespace

int pkt_field(const Packet& p) {
    const Bytes pkt = p.body;
    // 0xfe where a definition would start is the End reply after the last one.
    if (peek(Cursor(pkt)) == kEndMarker) return 0;
    conn_tag& t = p.conn;
    Definition d = p.ctx.op.v40 ? read_definition_v40(pkt) : read_definition(t, pkt);
    if (result_event(p.event)) ++t.result.defs_seen;
    record_result_column(t, p.event, d);
    record_prepared_column(t, p.event, d);

    consumers(p).column(p, d);
    return 1;
}

namespace {

// Shared by both printers below, and kept inline in the row's: it runs for
// every value of every row.
// A value that is not shown as its bytes: by its length (--redact), or
// decoded from its character set.
void put_other_value(Sink& o, Bytes value, bool cut, ValueShape shape) {
    if (shape.redact) {
        o.put('<');
        o.num(value.size());
        o.put(cut ? " bytes so far>" : " bytes>");
        return;
    }
    thread_local std::string decoded;
    o.escaped(to_utf8(shape.set, as_text(value.first(std::min(value.size(), kMaxShown))), decoded));
    if (cut || value.size() > kMaxShown) o.put(kTruncMark);
}

inline void put_wire_value(Sink& o, Bytes value, bool cut, ValueShape shape) {
    if (shape.set != Charset::as_bytes || shape.redact) [[unlikely]]
        return put_other_value(o, value, cut, shape);
    Bytes shown = value.first(std::min(value.size(), kMaxShown));
    o.escaped(shown);
    if (cut || value.size() > kMaxShown) o.put(kTruncMark);
}

} // namespace

void print_wire_value(Sink& o, Bytes value, bool cut, ValueShape shape) {
    put_wire_value(o, value, cut, shape);
}

void print_row_value(Sink& o, Bytes value, bool cut, ValueShape shape) {
    o.put(' ');
    put_wire_value(o, value, cut, shape);
    o.put(" |");
}

int pkt_row(const Packet& p) {
    const Bytes pkt = p.body;
    // An End reply: the 5-byte form, or the bare 0xfe of 4.0 servers. Any
    // other length is a row whose first value has an 8-byte length.
    if (peek(Cursor(pkt)) == kEndMarker &&
        (pkt.size() == 5 || pkt.size() == 1 || is_eof_ok(p.conn, pkt)))
        return 0;

    consumers(p).text_row(p, RowFact{pkt});
    return 1;
}

// A text row has no column count: its values run to the packet's end.
void print_text_row(const Packet& p, const RowFact& f) {
    Sink& o = p.ctx.out;
    const ValueShape shape = value_shape(p);
    o.put("||");
    Cursor c(f.values);
    // 0xff encodes no length; the row then takes the last length decoded in
    // it (none: 0).
    uint64_t len = 0;
    while (!c.at_end()) {
        uint8_t prefix = peek(c);
        size_t width = lenenc_width(decode_len(c.rest(), len));
        if (width > c.remaining()) {
            print_row_value(o, {}, true, shape);
            break;
        }
        c.skip(width);
        if (prefix == kNullMarker) {
            o.put(" NULL |");
            continue;
        }
        Bytes value = c.bytes(len);
        print_row_value(o, value, value.size() < len, shape);
    }
    o.put('|');
}

} // namespace dbtrawl
