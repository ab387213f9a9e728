#include "framing/framing.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "conn/context.h"
#include "conn/prefix.h"
#include "decode/protocol.h"
#include "framing/inflate.h"
#include "log/notes.h"
#include "log/querylog.h"
#include "options/options.h"
#include "output/sink.h"
#include "state/state.h"
#include "wire/wire.h"

namespace dbtrawl {

void trim_partial(Context& ctx, conn_tag& t) {
    size_t& held = ctx.partial_held;
    for (Direction& d : t.dirs) {
        d.framing.frag.trim(held);
        d.framing.zfrag.trim(held);
        d.framing.whole.trim(held);
    }
}

namespace {

// A compressed packet's header: 3-byte payload length, sequence id, and the
// 3-byte length of the payload inflated (0 for a payload sent as it is).
constexpr size_t kCompressedHeader = 7;

// TLS records: content types 20 to 23 (cipher change, alert, handshake,
// application data), versions 3.0 (SSL 3) to 3.4, and at most 2^14 bytes of
// plaintext plus 2048 of cipher overhead.
constexpr uint8_t kTlsFirstType = 0x14;
constexpr uint8_t kTlsLastType = 0x17;
constexpr uint8_t kTlsMajor = 0x03;
constexpr uint8_t kTlsLastMinor = 0x04;
constexpr size_t kTlsRecordHeader = 5;
constexpr size_t kTlsMaxRecord = (1 << 14) + 2048;

// Where the output of one segment stands: its first packet or mark shares
// the line of the segment's prefix, every further one takes a line of its
// own that begins with a tab (with --prefix-all, with the prefix again).
struct Line {
    conn_tag& t;
    // The direction of the segment's bytes.
    uint8_t dir = 0;
    // Capture time of the segment.
    int64_t time = 0;
    bool need_tab = false;
    // The mark of skipped bytes is shown once per segment.
    bool skipped = false;
    // Bytes left unfinished by a record released within the segment.
    bool unfinished = false;
};

void continue_line(Context& ctx, const Line& line) {
    if (ctx.op.prefix_all) {
        print_prefix(ctx, line.t.client, line.dir, line.time);
    } else {
        ctx.out.put('\t');
    }
}

void begin_item(Context& ctx, Line& line) {
    if (line.need_tab) continue_line(ctx, line);
}

void end_item(Context& ctx, Line& line) {
    ctx.out.put('\n');
    line.need_tab = true;
}

bool over_budget(Context& ctx) {
    return ctx.partial_held > kPartialBudget;
}

// Each direction frames its own bytes: both sides may send at once.
Framing& framing_of(Line& line) {
    return line.t.dir(line.dir).framing;
}

// The length of every piece but the last of a packet of 16 MiB or more.
constexpr uint32_t kMaxPiece = 0xffffff;

// Keeps what the data leaves of a MySQL packet, to be joined to what comes next.
void save_partial(Context& ctx, conn_tag& t, Bytes data, size_t offset, Line& line) {
    // A record released by a quit command earlier in this segment belongs to
    // nobody: what its client left unfinished must not reach the next one.
    if (released(t)) {
        line.unfinished = true;
        return;
    }
    const size_t left = data.size() - offset;
    const size_t claimed = left >= 4 ? 4 + size_t{G3(data.subspan(offset))} : 0;
    size_t& held = ctx.partial_held;
    framing_of(line).frag.keep(data, offset, held);
    if (left >= 4 && over_budget(ctx)) {
        // Too much is waiting already: give this packet up, but keep the
        // stream in step by skipping the rest of it as it arrives.
        framing_of(line).skip_bytes = static_cast<uint32_t>(claimed - left);
        framing_of(line).frag.release(held);
        begin_item(ctx, line);
        ctx.out.put("::FRAGMENT DROPPED::");
        end_item(ctx, line);
    }
}

// Passes over the bytes of a dropped packet.
Bytes skip_dropped(Context& ctx, Bytes data, Line& line) {
    uint32_t& skip = framing_of(line).skip_bytes;
    size_t n = std::min<size_t>(skip, data.size());
    skip -= static_cast<uint32_t>(n);
    if (!line.skipped) {
        line.skipped = true;
        begin_item(ctx, line);
        ctx.out.put("::FRAGMENT SKIPPED::");
        end_item(ctx, line);
    }
    return data.subspan(n);
}

// Joins one piece of a long packet; true when it was the last one and the
// whole body waits in the direction's buffer. A packet too long for the
// memory budget is given up, and its pieces are passed over to its end.
bool join_piece(Context& ctx, Bytes body, uint8_t id, Line& line) {
    Framing& f = framing_of(line);
    size_t& held = ctx.partial_held;
    if (!f.in_run) {
        f.in_run = true;
        f.run_dropped = false;
        f.whole_id = id;
        f.whole.keep(body, 0, held);
    } else if (!f.run_dropped) {
        f.whole.append(body, held);
    }
    if (!f.run_dropped && over_budget(ctx)) {
        f.whole.release(held);
        f.run_dropped = true;
        begin_item(ctx, line);
        ctx.out.put("::FRAGMENT DROPPED::");
        end_item(ctx, line);
    }
    if (body.size() == kMaxPiece) return false;
    f.in_run = false;
    return !f.run_dropped;
}

void print_header(Context& ctx, uint8_t id, uint64_t len) {
    Sink& o = ctx.out;
    // The query log's modes drop the packets' lines: the two numbers of
    // every packet cost them more than their own line a command.
    if (o.discarding()) return;
    o.put("ID ");
    o.num(id);
    o.put(" len ");
    o.num(len);
    o.put(' ');
}

// Cuts a stretch of the MySQL packet stream into packets and dispatches
// them, the first joined to what an earlier stretch left unfinished, and
// keeps what this one leaves. A packet that changes the transport (the
// client asks for TLS, or a login that agreed on compression ends) stops
// the framing: the bytes behind it are returned, being no plain packets.
Bytes frame_packets(Context& ctx, conn_tag& t, Bytes data, Line& line, int& result) {
    Framing& f = framing_of(line);
    if (f.skip_bytes > 0 && !data.empty()) data = skip_dropped(ctx, data, line);
    if (data.empty()) return {};
    if (f.frag.pending()) data = f.frag.join(data, ctx.partial_held);
    const bool was_compressed = t.transport.compressed;
    // Every packet of the stretch goes on as this one value, its fields
    // those of the packet in hand.
    Packet p{ctx, t, sender(t, line.dir), 0, Event::none, line.time, {}, &consumers_for(ctx.op)};
    size_t offset = 0;
    while (offset < data.size()) {
        Bytes rest = data.subspan(offset);
        const uint32_t len = G3(rest);
        if (rest.size() < 4 || 4 + size_t{len} > rest.size()) {
            save_partial(ctx, t, data, offset, line);
            return {};
        }
        const uint8_t id = rest[3];
        ctx.total_mysql_pkts += 1;
        ctx.total_mysql_bytes += len + 4;
        (line.dir == ORIGIN_CLIENT ? ctx.summary.client_bytes : ctx.summary.server_bytes) +=
            len + 4;
        offset += 4 + size_t{len};
        Bytes body = rest.subspan(4, len);
        uint8_t shown_id = id;
        if (len == kMaxPiece || f.in_run) {
            // A piece of a packet of 16 MiB or more: the body is joined and
            // decoded once its last piece (shorter than 0xffffff) is in.
            if (!join_piece(ctx, body, id, line)) continue;
            shown_id = f.whole_id;
            body = f.whole.bytes();
            f.whole.drop();
        }
        begin_item(ctx, line);
        if (!ctx.op.no_mysql_hdrs) print_header(ctx, shown_id, body.size());
        p.id = shown_id;
        p.body = body;
        if (const int r = parse_pkt(p); r != 0) result = r;
        end_item(ctx, line);
        if (t.transport.tls || t.transport.compressed != was_compressed)
            return data.subspan(offset);
    }
    return {};
}

// The first connection seen in TLS: standard error says once why its lines
// show no more than lengths.
void note_tls(Context& ctx) {
    if (ctx.tls_noted) return;
    ctx.tls_noted = true;
    if (!ctx.op.key_logs.empty()) {
        note(ctx, std::string("a connection switched to TLS: its contents cannot be "
                              "decoded, no secrets for it in the key log <") +
                      ctx.op.key_logs + ">");
        return;
    }
    note(ctx, "a connection switched to TLS: its contents cannot be decoded <connect "
              "without TLS to watch it: mariadb --skip-ssl, mysql --ssl-mode=DISABLED>");
}

// One line in place of bytes that are not decoded: TLS records, or the rest
// of a compressed stream that could not be followed.
void opaque_line(Context& ctx, conn_tag& t, size_t n, Line& line) {
    Sink& o = ctx.out;
    const bool tls = t.transport.tls;
    if (tls) {
        note_tls(ctx);
        note_tls_bytes(ctx, t, line.dir, n, line.time);
    }
    begin_item(ctx, line);
    o.put(tls ? "TLS data, " : "Compressed data, ");
    o.num(n);
    o.put(tls ? " bytes" : " bytes (not decoded)");
    end_item(ctx, line);
}

// From a compressed stream that cannot be followed nothing more is decoded:
// what waits in either layer is given up, and the line says why.
void begin_broken(Context& ctx, conn_tag& t, Line& line) {
    t.transport.broken = true;
    framing_of(line).drop();
    begin_item(ctx, line);
    ctx.out.put("Compressed stream broken: ");
}

void report_inflate(Context& ctx, conn_tag& t, const Inflated& r, size_t payload, uint32_t expected,
                    Line& line) {
    Sink& o = ctx.out;
    begin_broken(ctx, t, line);
    switch (r.status) {
    case INFLATE_NO_MEMORY:
        o.put("no memory to inflate ");
        o.num(expected);
        o.put(" bytes");
        break;
    case INFLATE_WRONG_LENGTH:
        o.put("a payload inflates to ");
        if (r.produced > expected) {
            o.put("more than ");
            o.num(expected);
        } else {
            o.num(r.produced);
        }
        o.put(" bytes, its header says ");
        o.num(expected);
        break;
    default:
        o.put("a payload of ");
        o.num(payload);
        o.put(" bytes does not inflate");
        break;
    }
    end_item(ctx, line);
}

// Keeps what the data leaves of a compressed packet.
void save_compressed(Context& ctx, conn_tag& t, Bytes data, size_t offset, Line& line) {
    const size_t left = data.size() - offset;
    const size_t claimed =
        left >= kCompressedHeader ? kCompressedHeader + size_t{G3(data.subspan(offset))} : 0;
    size_t& held = ctx.partial_held;
    framing_of(line).zfrag.keep(data, offset, held);
    if (left >= kCompressedHeader && over_budget(ctx)) {
        // Skipping the packet would not help: the MySQL packets it holds
        // would be lost, and with them the place where the next one begins.
        framing_of(line).zfrag.release(held);
        begin_broken(ctx, t, line);
        ctx.out.put("no room to hold a compressed packet of ");
        ctx.out.num(claimed);
        ctx.out.put(" bytes");
        end_item(ctx, line);
    }
}

// Cuts a segment of a compressed connection into compressed packets, joined
// to the one that an earlier segment left unfinished, and frames what each
// holds as the MySQL packet stream.
void frame_compressed(Context& ctx, conn_tag& t, Bytes data, Line& line, int& result) {
    if (framing_of(line).zfrag.pending())
        data = framing_of(line).zfrag.join(data, ctx.partial_held);
    const bool zstd = agreed(t, CLIENT_ZSTD_COMPRESSION_ALGORITHM);
    size_t offset = 0;
    while (offset < data.size()) {
        Bytes rest = data.subspan(offset);
        const uint32_t len = G3(rest);
        if (rest.size() < kCompressedHeader || kCompressedHeader + size_t{len} > rest.size()) {
            save_compressed(ctx, t, data, offset, line);
            return;
        }
        const uint32_t inflated_len = G3(rest.subspan(4));
        Bytes payload = rest.subspan(kCompressedHeader, len);
        offset += kCompressedHeader + size_t{len};
        Bytes plain = payload;
        if (len == 0) {
            // Nothing inside: no MySQL packet to frame, but still its line.
            begin_item(ctx, line);
            ctx.out.put("Empty compressed packet");
            end_item(ctx, line);
            continue;
        }
        if (inflated_len != 0) {
            const Inflated r = inflate_payload(ctx, payload, inflated_len, zstd);
            if (r.status != INFLATE_OK) {
                report_inflate(ctx, t, r, payload.size(), inflated_len, line);
                return;
            }
            plain = r.data;
        }
        const size_t undecoded = frame_packets(ctx, t, plain, line, result).size();
        // After a quit the rest is nobody's.
        if (released(t)) return;
        if (t.transport.tls) {
            opaque_line(ctx, t, undecoded + (data.size() - offset), line);
            return;
        }
    }
}

bool tls_header_at(Bytes b, size_t at) {
    const size_t n = std::min(b.size() - at, size_t{3});
    if (n >= 1 && (b[at] < kTlsFirstType || b[at] > kTlsLastType)) return false;
    if (n >= 2 && b[at + 1] != kTlsMajor) return false;
    return n < 3 || b[at + 2] <= kTlsLastMinor;
}

// A capture that began after a connection switched to TLS shows its first
// segment as TLS records. Taken as such when the segment is a run of
// well-formed record headers and lengths, the last record possibly going on
// in later segments: a MySQL packet's 3-byte length would have to be one of
// a handful of values, and every later header of the run as right, to be
// mistaken for one. Being wrong here costs the decoding of one connection
// picked up in mid-conversation; being wrong the other way would frame a
// TLS connection's bytes as MySQL packets for as long as it lasts.
bool starts_as_tls(const conn_tag& t, uint8_t dir, Bytes data) {
    if (t.last_origin != 0 || t.state != STATE_NOT_CONNECTED || t.dir(dir).framing.frag.pending() ||
        data.size() < kTlsRecordHeader)
        return false;
    size_t at = 0;
    while (at < data.size()) {
        if (!tls_header_at(data, at)) return false;
        if (data.size() - at < kTlsRecordHeader) return true;
        const size_t len = size_t{data[at + 3]} << 8 | data[at + 4];
        if (len == 0 || len > kTlsMaxRecord) return false;
        at += kTlsRecordHeader + len;
    }
    return true;
}

} // namespace

int multi_pkts(Context& ctx, conn_tag& t, uint8_t dir, Bytes data, int64_t time) {
    return multi_pkts(ctx, t, dir, data, time, nullptr);
}

int multi_pkts(Context& ctx, conn_tag& t, uint8_t dir, Bytes data, int64_t time,
               std::vector<uint8_t>* after) {
    Transport& transport = t.transport;
    Line line{t, dir, time};
    Framing& f = framing_of(line);
    if (!transport.tls && starts_as_tls(t, dir, data)) transport.tls = true;
    if (transport.tls || transport.broken) {
        f.frag.drop();
        opaque_line(ctx, t, data.size(), line);
        return PKT_UNHANDLED;
    }
    if (f.frag.pending() || f.zfrag.pending() || f.in_run) {
        ctx.out.put('\n');
        continue_line(ctx, line);
        ctx.out.put("::FRAGMENT START::\n");
        continue_line(ctx, line);
    }
    int result = PKT_UNHANDLED;
    if (transport.compressed) {
        frame_compressed(ctx, t, data, line, result);
    } else {
        Bytes rest = frame_packets(ctx, t, data, line, result);
        if (!rest.empty() && transport.tls && after != nullptr) {
            // The rest may lie in the join buffer, which is let go below.
            after->assign(rest.begin(), rest.end());
        } else if (!rest.empty() && transport.tls) {
            opaque_line(ctx, t, rest.size(), line);
        } else if (!rest.empty()) {
            // Compressed packets follow the login's OK within the segment.
            // Their bytes may lie in the record's join buffer, which framing
            // them reuses: they move to the compressed layer's own first.
            f.zfrag.keep(rest, 0, ctx.partial_held);
            frame_compressed(ctx, t, {}, line, result);
        }
    }
    trim_inflate(ctx);
    const bool pending = f.frag.pending() || f.zfrag.pending() || f.in_run;
    if (pending || line.unfinished) {
        begin_item(ctx, line);
        ctx.out.put("::FRAGMENT END::");
        end_item(ctx, line);
    }
    // Every segment's line is ended, whatever it held.
    if (!line.need_tab) ctx.out.put('\n');
    trim_partial(ctx, t);
    return pending || line.unfinished || f.skip_bytes > 0 ? PKT_FRAGMENTED : result;
}

} // namespace dbtrawl
