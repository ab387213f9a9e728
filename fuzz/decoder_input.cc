#include "decoder_input.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "decode/decode.h"
#include "state/state.h"

namespace dbtrawl::fuzz {

namespace {

struct RowRef {
    uint16_t state;
    size_t row;
};

const std::vector<RowRef>& rows() {
    static const std::vector<RowRef> all = [] {
        std::vector<RowRef> v;
        for (uint16_t s = 0; s < kNumStates; ++s)
            for (size_t r = 0; r < state_map[s].rows.size(); ++r)
                v.push_back({s, r});
        return v;
    }();
    return all;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "decoder contract broken: %s\n", what);
    std::abort();
}

void expect(bool ok, const char* what) {
    if (!ok) fail(what);
}

bool within(Bytes part, Bytes whole) {
    if (part.empty()) return true;
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

// What a refusing row must leave as it found it: the whole record, every
// part of it compared as a whole.
struct Snapshot {
    uint8_t last_origin;
    uint16_t state;
    std::optional<FieldInfo> info;
    ClientAddr client;
    std::array<Direction, 2> dirs;
    Login login;
    Result result;
    Prepared prepared;
    Transport transport;
    Binlog binlog;
    Pipeline pipeline;
    std::optional<StmtTable> statements;

    static Snapshot of(const conn_tag& t) {
        Snapshot s{t.last_origin, t.state,    std::nullopt, t.client, t.dirs,     t.login,
                   t.result,      t.prepared, t.transport,  t.binlog, t.pipeline, std::nullopt};
        if (t.field_info) s.info = *t.field_info;
        if (t.statements.table) s.statements = *t.statements.table;
        return s;
    }
    bool operator==(const Snapshot&) const = default;
};

// The converters write a counted text: its length byte, then printable text.
void check_converted(int n, const uint8_t* buf) {
    expect(n >= 1 && static_cast<size_t>(n) <= kConvertedMax, "converted length out of range");
    expect(buf[0] == n - 1, "length byte of converted text");
    for (int i = 1; i < n; ++i)
        expect(buf[i] >= 0x20 && buf[i] < 0x7f, "converted text not printable");
}

void run_cursor(Bytes ops, Bytes body) {
    Cursor c(body);
    for (uint8_t op : ops) {
        size_t n = op >> 4;
        uint8_t v8;
        uint16_t v16;
        uint32_t v32;
        uint64_t v64;
        Bytes got;
        switch (op & 0x0f) {
        case 0:
            c.skip(n);
            break;
        case 1:
            c.u8(v8);
            break;
        case 2:
            c.u16(v16);
            break;
        case 3:
            c.u24(v32);
            break;
        case 4:
            c.u32(v32);
            break;
        case 5:
            c.u64(v64);
            break;
        case 6:
            got = c.bytes(n);
            break;
        case 7:
            got = c.cstr();
            break;
        case 8:
            got = c.counted();
            break;
        default:
            c.lenenc(v64);
            break;
        }
        expect(within(got, body), "cursor read outside its bytes");
        expect(c.pos() <= body.size(), "cursor past the end");
        expect(c.remaining() == body.size() - c.pos(), "cursor remaining");
        expect(c.rest().size() == c.remaining(), "cursor rest");
        expect(c.at_end() == (c.remaining() == 0), "cursor at end");
    }
}

int number_width(uint8_t flags) {
    static constexpr int kWidths[] = {1, 2, 4, 8};
    return kWidths[(flags & DF_SIZE) >> 5];
}

void run_helper(size_t which, const DecoderCase& c, Bytes body) {
    TestContext& tc = fuzz_context();
    auto buf = std::make_unique<uint8_t[]>(kConvertedMax);
    Converted conv(buf.get(), kConvertedMax);
    const bool alt = (c.flags & DF_ALT) != 0;
    switch (which) {
    case ROW_VALUE:
        print_row_value(tc.out, body, alt, ValueShape{Charset::as_bytes, tc.op.redact});
        break;
    case CONVERT_NUMBER:
        check_converted(convert_binary_number(body, c.n_fields, number_width(c.flags), conv),
                        buf.get());
        break;
    case CONVERT_FLOAT:
        check_converted(convert_binary_float(body, (c.flags & 0x20) ? 8 : 4, conv), buf.get());
        break;
    case CONVERT_YEAR:
        check_converted(convert_binary_year(body, conv), buf.get());
        break;
    case CONVERT_DATE:
        check_converted(convert_binary_date(body, conv), buf.get());
        break;
    case CONVERT_DATETIME:
        check_converted(convert_binary_datetime(body, conv), buf.get());
        break;
    case CONVERT_TIME:
        check_converted(convert_binary_time(body, conv), buf.get());
        break;
    case DECODE_LEN: {
        uint64_t value = 0;
        int code = decode_len(body, value);
        expect(code == 0 || code == 1 || code == 2 || code == 3 || code == 8, "size code");
        expect(G3(body) <= 0xffffff, "3-byte integer");
        break;
    }
    case LENENC_STR: {
        Cursor cur(body);
        const Bytes s = cur.lenenc_str();
        expect(within(s, body), "counted string longer than its bytes");
        break;
    }
    case GET_ARG: {
        bool cut = false;
        std::string_view arg = get_arg(body, cut);
        expect(arg.size() <= 4095 && arg.size() < body.size(), "argument length");
        expect(!cut || arg.size() == 4095, "argument cut short of the limit");
        if (!body.empty() && body[0] == COM_FIELD_LIST)
            expect(arg.find('\0') == std::string_view::npos, "table name holds a NUL");
        break;
    }
    case DUMP:
        dump_pkt(fuzz_context().out, body, alt);
        break;
    case FLAG_LISTS: {
        uint32_t caps = 0;
        std::memcpy(&caps, body.data(), std::min<size_t>(body.size(), sizeof caps));
        unmask_status(tc.ctx, c.n_fields);
        unmask_caps(tc.ctx, caps);
        break;
    }
    default: {
        Bytes ops(reinterpret_cast<const uint8_t*>(c.columns.data()), c.columns.size() * 3);
        run_cursor(ops, body);
        break;
    }
    }
}

// The login seen before the packet: what the connection agreed on.
void log_in(conn_tag& t, Bytes greeting, Bytes login) {
    if (!greeting.empty())
        pkt_handshake_server(
            fuzz_context().packet(t, ORIGIN_SERVER, 0, Event::server_handshake, greeting));
    if (!login.empty())
        pkt_handshake_client(
            fuzz_context().packet(t, ORIGIN_CLIENT, 0, Event::client_handshake, login));
    take_output();
}

} // namespace

ByteVec encode(const DecoderCase& c) {
    ByteVec v{c.selector,
              c.flags,
              static_cast<uint8_t>(c.n_fields),
              static_cast<uint8_t>(c.n_fields >> 8),
              c.fields_seen,
              static_cast<uint8_t>(c.columns.size())};
    for (size_t i = 0; i < c.columns.size() && i < 255; ++i)
        v.insert(v.end(), c.columns[i].begin(), c.columns[i].end());
    if (c.flags & DF_LOGIN) {
        for (const ByteVec* part : {&c.greeting, &c.login}) {
            v.push_back(static_cast<uint8_t>(part->size()));
            v.push_back(static_cast<uint8_t>(part->size() >> 8));
            v.insert(v.end(), part->begin(), part->end());
        }
    }
    v.insert(v.end(), c.body.begin(), c.body.end());
    return v;
}

size_t decoder_targets() {
    return rows().size() + kHelpers;
}

size_t table_rows() {
    return rows().size();
}

uint8_t helper_selector(Helper h) {
    return static_cast<uint8_t>(rows().size() + h);
}

Outcome run_decoder_input(const uint8_t* data, size_t size) {
    TestContext& tc = fuzz_context();
    Input in(data, size);
    DecoderCase c;
    c.selector = in.u8();
    c.flags = in.u8();
    c.n_fields = in.u16();
    c.fields_seen = in.u8();
    c.columns.resize(in.u8());
    for (auto& col : c.columns) {
        Bytes b = in.take(3);
        std::copy(b.begin(), b.end(), col.begin());
    }
    Bytes greeting, login;
    if (c.flags & DF_LOGIN) {
        greeting = in.take(in.u16());
        login = in.take(in.u16());
    }
    // The body is the end of the input, so a read past it meets the
    // sanitizer's red zone.
    Bytes body = in.rest();
    if (body.empty()) return Outcome::no_packet;

    fresh_state();
    tc.op.verbose = (c.flags & DF_VERBOSE) != 0;
    tc.op.v40 = (c.flags & DF_V40) != 0;
    conn_tag* tag = get_tag(tc.ctx, 0x0700000a, 0xb09c);
    if (c.flags & DF_LOGIN) log_in(*tag, greeting, login);

    size_t which = c.selector % decoder_targets();
    if (which >= rows().size()) {
        run_helper(which - rows().size(), c, body);
        check_terminal_safe(take_output());
        return Outcome::accepted;
    }

    const RowRef ref = rows()[which];
    const state_row& row = state_map[ref.state].rows[ref.row];
    const uint8_t dir = (c.flags & DF_FROM_SERVER) ? ORIGIN_SERVER : ORIGIN_CLIENT;
    tag->state = ref.state;
    tag->result.n_fields = c.n_fields;
    tag->result.fields_seen = c.fields_seen;
    if (c.flags & DF_FIELD_INFO) {
        tag->field_info = std::make_unique<FieldInfo>();
        for (size_t i = 0; i < c.columns.size(); ++i) {
            tag->field_info->type[i] = c.columns[i][0];
            tag->field_info->flags[i] =
                static_cast<uint16_t>(c.columns[i][1] | c.columns[i][2] << 8);
        }
    }
    const Snapshot before = Snapshot::of(*tag);

    // The row as the dispatcher tries it: its condition, then its handler.
    Packet p = fuzz_context().packet(*tag, dir, 0, row.event, body);
    int accepted = try_row(row, p);

    std::string text = take_output();
    if (!accepted) {
        expect(text.empty(), "a refusing row printed");
        expect(before == Snapshot::of(*tag), "a refusing row changed the connection");
        return Outcome::rejected;
    }
    check_terminal_safe(text);
    expect(text.find('\n') == std::string::npos, "a handler ended the line");
    return Outcome::accepted;
}

} // namespace dbtrawl::fuzz
