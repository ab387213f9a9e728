// Column definitions and the rows of text result sets.
#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

#include "capture/capture.h"
#include "decode/decode.h"
#include "state/state.h"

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

// MySQL keeps 243 for an invalid type; no server sends it for a column. A
// definition cut short is recorded with it so that binary rows stop at that
// column instead of reading its value with a width guessed from nothing.
constexpr uint8_t kTypeUnreadable = 243;

constexpr uint16_t kMaxRecorded = 256;

// A value is shown up to 4095 bytes; the mark and the NUL follow them.
constexpr size_t kMaxShown = 4095;
constexpr std::string_view kTruncMark = "::TRUNC::";
std::array<uint8_t, kMaxShown + kTruncMark.size() + 1> col_data;

struct Definition {
    std::array<Bytes, 3> names;
    uint32_t size = 0;
    uint8_t type = 0;
    uint16_t flags = 0;
    bool whole = false;
};

// Servers from 4.1 on: catalog, database, table, physical table, column and
// physical column names, then a fixed part led by its own length byte.
Definition read_definition(Bytes pkt) {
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

int pkt_field(Bytes pkt) {
    // 0xfe where a definition would start is the End reply after the last one.
    if (peek(Cursor(pkt)) == 0xfe) return 0;
    Definition d = op.v40 ? read_definition_v40(pkt) : read_definition(pkt);

    // Only binary result sets need the types: their rows carry no lengths of
    // their own for fixed-width values.
    if (tag->event == EVENT_FIELD_BIN && tag->field_info && tag->fields_seen < kMaxRecorded) {
        tag->field_info->type[tag->fields_seen] = d.whole ? d.type : kTypeUnreadable;
        tag->field_info->flags[tag->fields_seen] = d.whole ? d.flags : 0;
        ++tag->fields_seen;
    }

    Sink& o = out();
    o.put("Field: ");
    o.escaped(d.names[0]);
    o.put('.');
    o.escaped(d.names[1]);
    o.put('.');
    o.escaped(d.names[2]);
    if (!d.whole) {
        o.put(' ');
        o.put(kTruncMark);
        return 1;
    }
    o.put(" <type ");
    o.put(get_field_type(d.type));
    o.put(" (");
    o.num(d.type);
    o.put(") size ");
    o.num(d.size);
    o.put('>');
    return 1;
}

void print_row_value(Bytes value, bool cut) {
    size_t n = std::min(value.size(), kMaxShown);
    std::copy_n(value.begin(), n, col_data.begin());
    if (cut || value.size() > kMaxShown) {
        std::copy(kTruncMark.begin(), kTruncMark.end(),
                  col_data.begin() + static_cast<std::ptrdiff_t>(n));
        n += kTruncMark.size();
    }
    col_data[n] = 0;
    Sink& o = out();
    o.put(' ');
    // A NUL in the value ends its text, hiding the mark when it comes first.
    o.escaped(Bytes(col_data.data(), n));
    o.put(" |");
}

int pkt_row(Bytes pkt) {
    // An End reply: the 5-byte form, or the bare 0xfe of 4.0 servers. Any
    // other length is a row whose first value has an 8-byte length.
    if (peek(Cursor(pkt)) == 0xfe && (pkt.size() == 5 || pkt.size() == 1)) return 0;

    Sink& o = out();
    o.put("||");
    // A text row has no column count: its values run to the packet's end.
    Cursor c(pkt);
    while (!c.at_end()) {
        uint8_t prefix = peek(c);
        // 0xff encodes no length; the row then takes the last length decoded.
        size_t width = lenenc_width(decode_len(c.rest()));
        if (width > c.remaining()) {
            print_row_value({}, true);
            break;
        }
        c.skip(width);
        if (prefix == 0xfb) {
            o.put(" NULL |");
            continue;
        }
        uint64_t len = decoded_len;
        Bytes value = c.bytes(len);
        print_row_value(value, value.size() < len);
    }
    o.put('|');
    return 1;
}

} // namespace dbtrawl
