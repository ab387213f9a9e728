// Query attributes (MySQL 8.0.23 on, CLIENT_QUERY_ATTRIBUTES): named values
// a client sends along with a query, a trace id say. COM_QUERY then carries,
// after its command byte, the number of attributes and the number of
// attribute sets (length-encoded; always one set); when there are attributes,
// their NULL bitmap, a byte 1 (their types follow), each one's type (the type
// code, then 0x80 for unsigned) and name (length-encoded), and the values of
// those not NULL in the binary protocol's forms; then the query text to the
// end of the packet.
#include "decode/decode.h"
#include "decode/facts.h"

namespace dbtrawl {

namespace {

// Each attribute takes at least its two type bytes and its name's length.
constexpr uint64_t kMinAttribute = 3;
constexpr uint8_t kTypesFollow = 1;

struct Attributes {
    uint64_t count = 0;
    // Read to its end: the query text follows.
    bool whole = false;
};

// A length-encoded name, whole or not at all.
bool read_name(Cursor& c, Bytes& name) {
    uint64_t len = 0;
    if (!c.lenenc(len)) return false;
    name = c.bytes(len);
    return name.size() == len;
}

// Reads one value and, with print set, shows it, or "?" for one that stops
// the reading; true when the reading can go on after it.
bool take_value(Context& ctx, Cursor& c, uint16_t type, bool print) {
    Param p;
    const bool read = read_param(c, static_cast<uint8_t>(type), static_cast<uint8_t>(type >> 8), p);
    if (!print) return read;
    if (!read) {
        ctx.out.put('?');
    } else if (p.kind == Param::Kind::null) {
        ctx.out.put("NULL");
    } else {
        print_wire_value(ctx.out,
                         Bytes(reinterpret_cast<const uint8_t*>(p.text.data()), p.text.size()),
                         false, ValueShape{Charset::as_bytes, ctx.op.redact});
    }
    return read;
}

// Reads the attributes from their count on; with print set, shows them as
// "name=value, name=NULL". Where the reading stops (the packet ends, a type
// of a width the program cannot tell) "?" stands for what could not be read,
// and nothing after it can be found, the query text neither.
Attributes walk_attributes(Context& ctx, Cursor& c, bool print) {
    Attributes a;
    uint64_t sets = 0;
    uint8_t types = 0;
    Bytes bitmap;
    const bool head = c.lenenc(a.count) && c.lenenc(sets);
    if (head && a.count == 0) {
        a.whole = true;
        return a;
    }
    // A count the packet cannot hold is no count.
    const bool fits = head && a.count <= c.remaining() / kMinAttribute;
    if (fits) bitmap = c.bytes((a.count + 7) / 8);
    if (!fits || c.is_short() || !c.u8(types) || types != kTypesFollow) {
        if (print) ctx.out.put('?');
        return a;
    }
    // The types and names come first, then the values.
    Cursor names = c;
    Bytes name;
    for (uint64_t i = 0; i < a.count; ++i)
        if (!c.skip(2) || !read_name(c, name)) {
            if (print) ctx.out.put('?');
            return a;
        }
    for (uint64_t i = 0; i < a.count; ++i) {
        uint16_t type = 0;
        names.u16(type);
        read_name(names, name);
        if (print) {
            if (i > 0) ctx.out.put(", ");
            ctx.out.escaped(name);
            ctx.out.put('=');
        }
        if (null_bit(bitmap, i)) {
            if (print) ctx.out.put("NULL");
            continue;
        }
        if (!take_value(ctx, c, type, print)) return a;
    }
    a.whole = true;
    return a;
}

} // namespace

// "COM_QUERY: SELECT 1 <attributes trace_id=4bf92f35>": the text as a query
// without attributes shows it, then the attributes. When they cannot be
// read through, the text's start is unknown and only they are shown.
int pkt_query_attributes(const Packet& p) {
    const Bytes pkt = p.body;
    if (pkt[0] != COM_QUERY || pkt.size() == 1) return 0;
    Cursor to_text(pkt);
    to_text.skip(1);
    Cursor list = to_text;
    const Attributes a = walk_attributes(p.ctx, to_text, false);
    bool cut = false;
    const std::string_view query = a.whole ? arg_text(to_text.rest(), cut) : std::string_view{};
    QueryAttributesFact f;
    f.query = query;
    f.cut = cut;
    f.whole = a.whole;
    if (a.whole) f.whole_query = as_text(to_text.rest());
    Charset set = Charset::as_bytes;
    if (charset_statement(f.whole_query, set)) ask_for_charset(p.conn, set);
    f.count = a.count;
    f.attributes = list.rest();
    consumers(p).query_attributes(p, f);
    return 1;
}

void print_query_attributes(const Packet& p, const QueryAttributesFact& f) {
    Sink& o = p.ctx.out;
    o.put("COM_QUERY: ");
    o.escaped(shown_command_text(p, COM_QUERY, f.query));
    if (f.cut) o.put(kTruncMark);
    if (f.whole && f.count == 0) return;
    if (f.whole) o.put(' ');
    o.put("<attributes ");
    Cursor list(f.attributes);
    walk_attributes(p.ctx, list, true);
    o.put('>');
}

} // namespace dbtrawl
