// The rows of binary result sets (answers to COM_EXECUTE), shown as the text
// protocol would show the same values.
#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <string_view>

#include "decode/decode.h"
#include "decode/facts.h"

namespace dbtrawl {

namespace {

constexpr uint16_t kUnsignedFlag = 0x20;

// How a value of each column type travels in a binary row.
enum class Binary : uint8_t {
    unknown, // a width the program cannot tell: the row is shown up to it
    number,
    real,
    year,
    date,
    datetime,
    time,
    string, // a length-encoded string
    null,   // the NULL type: no bytes at all
};

struct BinaryType {
    Binary kind = Binary::unknown;
    uint8_t width = 0; // for number, real and year
};

constexpr std::array<BinaryType, 256> kBinaryTypes = [] {
    std::array<BinaryType, 256> t{};
    t[1] = {Binary::number, 1};
    t[2] = {Binary::number, 2};
    t[3] = {Binary::number, 4};
    t[8] = {Binary::number, 8};
    // int24 travels in four bytes, as a long int does.
    t[9] = {Binary::number, 4};
    t[4] = {Binary::real, 4};
    t[5] = {Binary::real, 8};
    t[13] = {Binary::year, 2};
    t[10] = {Binary::date, 0};
    t[7] = {Binary::datetime, 0};
    t[12] = {Binary::datetime, 0};
    t[11] = {Binary::time, 0};
    t[6] = {Binary::null, 0};
    // Decimals, bits, JSON, enums, sets, blobs, strings and geometries all
    // travel as their text or bytes behind a length.
    t[0] = t[15] = t[16] = {Binary::string, 0};
    for (size_t code = 245; code <= 255; ++code)
        t[code] = {Binary::string, 0};
    return t;
}();

// Writes the counted string of a converter: text bytes from out[1] on, then
// the length byte at out[0]. Text beyond the buffer is dropped, which the
// widest value of each converter never needs.
class Text {
  public:
    explicit Text(Converted out) : out_(out) {}

    void put(std::string_view s) {
        for (char ch : s) {
            if (n_ + 1 < out_.size()) out_[++n_] = static_cast<uint8_t>(ch);
        }
    }
    void num(uint64_t v, int width = 0) {
        char tmp[24];
        auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
        for (auto digits = r.ptr - tmp; digits < width; ++digits)
            put("0");
        put(std::string_view(tmp, static_cast<size_t>(r.ptr - tmp)));
    }
    void snum(int64_t v) {
        char tmp[24];
        auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
        put(std::string_view(tmp, static_cast<size_t>(r.ptr - tmp)));
    }
    int done() {
        out_[0] = static_cast<uint8_t>(n_);
        return static_cast<int>(n_ + 1);
    }

  private:
    Converted out_;
    size_t n_ = 0;
};

// The fields of a date, date-time or time value, all read from the bytes its
// length byte L says it has; the fields past them read as zero.
struct Temporal {
    uint8_t len = 0;
    Cursor fields{Bytes{}};
};

Temporal open_temporal(Bytes value) {
    Cursor c(value);
    Temporal t;
    c.u8(t.len);
    t.fields = Cursor(c.bytes(t.len));
    return t;
}

void put_date(Text& t, Cursor& f) {
    uint16_t year = 0;
    uint8_t month = 0, day = 0;
    f.u16(year);
    f.u8(month);
    f.u8(day);
    t.num(year, 4);
    t.put("-");
    t.num(month, 2);
    t.put("-");
    t.num(day, 2);
}

void put_clock(Text& t, uint64_t hours, uint8_t minutes, uint8_t seconds) {
    t.num(hours, 2);
    t.put(":");
    t.num(minutes, 2);
    t.put(":");
    t.num(seconds, 2);
}

void put_time_of_day(Text& t, Cursor& f) {
    uint8_t hour = 0, minute = 0, second = 0;
    f.u8(hour);
    f.u8(minute);
    f.u8(second);
    t.put(" ");
    put_clock(t, hour, minute, second);
}

void put_micro(Text& t, Cursor& f) {
    uint32_t micro = 0;
    f.u32(micro);
    t.put(".");
    t.num(micro, 6);
}

// The byte at the cursor, left unread; 0 at the end.
uint8_t peek(Cursor c) {
    uint8_t b = 0;
    c.u8(b);
    return b;
}

void print_cut(Sink& o) {
    print_row_value(o, {}, true, ValueShape{});
}

// One value of the binary protocol as read: its text (a converted number,
// real, year, date or time) or its bytes (a string), and whether it was
// whole; or why there is none.
struct Value {
    enum class Kind : uint8_t { unknown, null, cut, converted, bytes };
    Kind kind = Kind::unknown;
    Bytes shown;
    bool whole = true;
};

Value cut_value() {
    Value v;
    v.kind = Value::Kind::cut;
    return v;
}

// A length-encoded string, as its bytes.
Value read_binary_string(Cursor& c) {
    if (c.at_end()) return cut_value();
    // 0xff encodes no length at all, so nothing tells where the value ends.
    if (peek(c) == 0xff) return {};
    uint64_t len = 0;
    if (!c.lenenc(len)) return cut_value();
    Bytes value = c.bytes(len);
    return {Value::Kind::bytes, value, value.size() == len};
}

// Reads the value of one column (or parameter) of the given type and moves
// past its bytes; converted values are written to text.
Value read_binary_value(Cursor& c, BinaryType type, uint16_t flags, Converted text) {
    switch (type.kind) {
    case Binary::unknown:
        return {};
    case Binary::null: {
        Value v;
        v.kind = Value::Kind::null;
        return v;
    }
    case Binary::string:
        return read_binary_string(c);
    case Binary::number:
    case Binary::real:
    case Binary::year: {
        Bytes value = c.bytes(type.width);
        if (value.size() < type.width) return cut_value();
        if (type.kind == Binary::number) {
            convert_binary_number(value, flags, type.width, text);
        } else if (type.kind == Binary::real) {
            convert_binary_float(value, type.width, text);
        } else {
            convert_binary_year(value, text);
        }
        break;
    }
    case Binary::date:
    case Binary::datetime:
    case Binary::time: {
        Bytes at = c.rest();
        uint8_t len = 0;
        if (!c.u8(len) || c.bytes(len).size() < len) return cut_value();
        Bytes value = at.first(size_t{1} + len);
        if (type.kind == Binary::date) {
            convert_binary_date(value, text);
        } else if (type.kind == Binary::datetime) {
            convert_binary_datetime(value, text);
        } else {
            convert_binary_time(value, text);
        }
        break;
    }
    }
    return {Value::Kind::converted, Bytes(text.data() + 1, text[0])};
}

// Prints the value of one non-NULL column and moves past its bytes; false
// when the row cannot go on after it (a width unknown, or the packet ends).
bool print_binary_value(Sink& o, Cursor& c, BinaryType type, uint16_t flags, ValueShape shape) {
    std::array<uint8_t, kConvertedMax> text{};
    const Value v = read_binary_value(c, type, flags, text);
    switch (v.kind) {
    case Value::Kind::unknown:
        return false;
    case Value::Kind::null:
        o.put(" NULL |");
        return true;
    case Value::Kind::cut:
        print_cut(o);
        return false;
    case Value::Kind::converted:
    case Value::Kind::bytes:
        break;
    }
    print_row_value(o, v.shown, !v.whole, shape);
    return v.whole;
}

// A parameter's flag byte marks an unsigned integer.
constexpr uint8_t kUnsignedParam = 0x80;

} // namespace

bool read_param(Cursor& c, uint8_t type, uint8_t flag, Param& p) {
    std::array<uint8_t, kConvertedMax> text{};
    const BinaryType binary = kBinaryTypes[type];
    const uint16_t flags = (flag & kUnsignedParam) != 0 ? kUnsignedFlag : 0;
    const Value v = read_binary_value(c, binary, flags, text);
    const bool number =
        binary.kind == Binary::number || binary.kind == Binary::real || binary.kind == Binary::year;
    switch (v.kind) {
    case Value::Kind::unknown:
    case Value::Kind::cut:
        return false;
    case Value::Kind::null:
        p = Param{};
        return true;
    case Value::Kind::converted:
    case Value::Kind::bytes:
        break;
    }
    p.kind = number ? Param::Kind::number : Param::Kind::text;
    const Bytes kept = v.shown.first(std::min(v.shown.size(), kMaxLoggedText));
    p.text.assign(reinterpret_cast<const char*>(kept.data()), kept.size());
    return v.whole;
}

int convert_binary_number(Bytes value, uint16_t flags, int size, Converted out) {
    Cursor c(value);
    uint64_t v = 0;
    int width = 8;
    if (size == 1) {
        uint8_t w = 0;
        c.u8(w);
        v = w;
        width = 1;
    } else if (size == 2) {
        uint16_t w = 0;
        c.u16(w);
        v = w;
        width = 2;
    } else if (size == 4) {
        uint32_t w = 0;
        c.u32(w);
        v = w;
        width = 4;
    } else {
        c.u64(v);
    }
    Text t(out);
    if (flags & kUnsignedFlag) {
        t.num(v);
    } else {
        // Two's complement of the value's own width: move its sign bit to the
        // top and shift back, which carries the sign down.
        int shift = 64 - 8 * width;
        t.snum(static_cast<int64_t>(v << shift) >> shift);
    }
    return t.done();
}

int convert_binary_float(Bytes value, int size, Converted out) {
    Cursor c(value);
    char tmp[32];
    std::to_chars_result r{};
    if (size == 4) {
        uint32_t bits = 0;
        c.u32(bits);
        r = std::to_chars(tmp, tmp + sizeof tmp, std::bit_cast<float>(bits));
    } else {
        uint64_t bits = 0;
        c.u64(bits);
        r = std::to_chars(tmp, tmp + sizeof tmp, std::bit_cast<double>(bits));
    }
    Text t(out);
    t.put(std::string_view(tmp, static_cast<size_t>(r.ptr - tmp)));
    return t.done();
}

int convert_binary_year(Bytes value, Converted out) {
    Cursor c(value);
    uint16_t year = 0;
    c.u16(year);
    Text t(out);
    t.num(year, 4);
    return t.done();
}

int convert_binary_date(Bytes value, Converted out) {
    Temporal v = open_temporal(value);
    Text t(out);
    put_date(t, v.fields);
    if (v.len == 7) put_time_of_day(t, v.fields);
    return t.done();
}

int convert_binary_datetime(Bytes value, Converted out) {
    Temporal v = open_temporal(value);
    Text t(out);
    put_date(t, v.fields);
    // The server leaves out a zero time (length 4, or 0 for the zero date),
    // which the text protocol shows all the same.
    if (v.len >= 7) {
        put_time_of_day(t, v.fields);
    } else {
        t.put(" ");
        put_clock(t, 0, 0, 0);
    }
    if (v.len >= 11) put_micro(t, v.fields);
    return t.done();
}

int convert_binary_time(Bytes value, Converted out) {
    Temporal v = open_temporal(value);
    uint8_t negative = 0, hour = 0, minute = 0, second = 0;
    uint16_t days = 0;
    v.fields.u8(negative);
    v.fields.u16(days);
    v.fields.skip(2);
    v.fields.u8(hour);
    v.fields.u8(minute);
    v.fields.u8(second);
    Text t(out);
    if (negative != 0) t.put("-");
    // Days beyond the 16 bits of the count, and hours beyond 16 bits, wrap.
    put_clock(t, static_cast<uint16_t>(hour + 24U * days), minute, second);
    if (v.len >= 12) put_micro(t, v.fields);
    return t.done();
}

int pkt_binary_row(const Packet& p) {
    const Bytes pkt = p.body;
    Cursor c(pkt);
    uint8_t mark = 0;
    if (!c.u8(mark) || mark != 0x00) return 0;

    consumers(p).binary_row(p, RowFact{c.rest()});
    return 1;
}

void print_binary_row(const Packet& p, const RowFact& f) {
    const conn_tag& t = p.conn;
    Cursor c(f.values);
    uint32_t n = t.result.n_fields;
    // The first two bits of the NULL bitmap belong to no column.
    Bytes bitmap = c.bytes((size_t{n} + 9) / 8);
    const FieldInfo* info = t.field_info.get();

    Sink& o = p.ctx.out;
    const ValueShape shape = value_shape(p);
    o.put("||");
    for (size_t col = 0; col < n; ++col) {
        size_t bit = col + 2;
        if (bit / 8 >= bitmap.size()) {
            print_cut(o);
            break;
        }
        if (null_bit(bitmap, bit)) {
            o.put(" NULL |");
            continue;
        }
        // Without recorded types no value's width is known.
        BinaryType type;
        uint16_t flags = 0;
        if (info != nullptr && col < info->type.size()) {
            type = kBinaryTypes[info->type[col]];
            flags = info->flags[col];
        }
        if (!print_binary_value(o, c, type, flags, shape)) break;
    }
    o.put('|');
}

} // namespace dbtrawl
