#include "stream/stream.h"

#include <algorithm>

#include "conn/context.h"
#include "conn/prefix.h"
#include "framing/framing.h"
#include "options/options.h"

namespace dbtrawl {

namespace {

// Sequence numbers wrap at 2^32: a comes before b when the distance from b
// forward to a is more than half the space.
int32_t distance(uint32_t from, uint32_t to) {
    return static_cast<int32_t>(to - from);
}

uint8_t other(uint8_t origin) {
    return origin == ORIGIN_SERVER ? ORIGIN_CLIENT : ORIGIN_SERVER;
}

// A run of ordered bytes to deliver (a segment, or what is new of it), and
// what the capture cut off its end.
struct Piece {
    StreamBytes run;
    uint32_t cut = 0;
};

// Bytes the capture will never deliver: the stream moves past them and the
// connection is told.
void take_gap(Context& ctx, conn_tag& t, uint8_t origin, uint32_t n, int64_t time) {
    t.dir(origin).stream.next_seq += n;
    on_gap(ctx, t, origin, n, time);
}

// Frames a piece that starts at the expected number; bytes the capture cut
// off its end are a gap.
void deliver(Context& ctx, conn_tag& t, uint8_t origin, const Piece& p) {
    t.dir(origin).stream.next_seq += static_cast<uint32_t>(p.run.bytes.size());
    on_bytes(ctx, t, origin, p.run);
    if (!released(t) && p.cut > 0) take_gap(ctx, t, origin, p.cut, p.run.time);
}

// Delivers the held segments that the expected number has reached, each
// shown at the time it arrived.
void deliver_held(Context& ctx, conn_tag& t, uint8_t origin) {
    Stream& st = t.dir(origin).stream;
    while (!st.held.empty() && !released(t)) {
        const int64_t ahead = st.held.first_ahead(st.next_seq);
        if (ahead > 0) return;
        HeldSegment h = st.held.take_first(ctx.partial_held);
        const auto old = static_cast<size_t>(-ahead);
        // Another segment brought these bytes already.
        if (old >= h.bytes.size()) continue;
        const Bytes bytes(h.bytes.data(), h.bytes.size());
        const StreamBytes run{bytes.subspan(old), h.time, st.next_seq, h.ack, h.ip_len, h.ip_id};
        deliver(ctx, t, origin, Piece{run, h.cut});
    }
}

// The bytes in front of the first held segment are lost: a gap up to it,
// then what is held is delivered.
void close_first_hole(Context& ctx, conn_tag& t, uint8_t origin, int64_t now) {
    Stream& st = t.dir(origin).stream;
    const int64_t hole = st.held.first_ahead(st.next_seq);
    if (hole > 0) take_gap(ctx, t, origin, static_cast<uint32_t>(hole), now);
    deliver_held(ctx, t, origin);
}

// Held segments already hold every byte of the piece.
bool held_already(Stream& st, const Piece& p) {
    return st.held.holds(st.next_seq, p.run.seq, p.run.bytes.size());
}

void hold(Context& ctx, conn_tag& t, uint8_t origin, const Piece& p) {
    Stream& st = t.dir(origin).stream;
    HeldSegment h;
    h.seq = p.run.seq;
    h.bytes.assign(p.run.bytes.begin(), p.run.bytes.end());
    h.ip_len = p.run.ip_len;
    h.ip_id = p.run.ip_id;
    h.ack = p.run.ack;
    h.cut = p.cut;
    h.time = p.run.time;
    st.held.hold(st.next_seq, std::move(h), ctx.partial_held);
    while (!st.held.empty() && !released(t) &&
           (st.held.cost() > kHeldLimit || ctx.partial_held > kPartialBudget))
        close_first_hole(ctx, t, origin, p.run.time);
}

// The peer acknowledged bytes of the direction up to ack: those the capture
// has not seen by now (none of them held) it never will.
void check_ack(Context& ctx, conn_tag& t, uint8_t origin, uint32_t ack, int64_t now) {
    Stream& st = t.dir(origin).stream;
    if (!st.started) return;
    // The FIN's own sequence number is no byte: acknowledging it says that
    // the bytes in front of it came.
    if (st.fin_seen && distance(st.fin_seq, ack) > 0) ack = st.fin_seq;
    while (!released(t) && distance(st.next_seq, ack) > 0) {
        uint32_t hole = ack - st.next_seq;
        if (!st.held.empty())
            hole = std::min(hole, static_cast<uint32_t>(st.held.first_ahead(st.next_seq)));
        if (hole > 0) take_gap(ctx, t, origin, hole, now);
        deliver_held(ctx, t, origin);
        if (hole == 0 && (st.held.empty() || st.held.first_ahead(st.next_seq) > 0)) return;
    }
}

// The direction's FIN is at seq: the stream ends there, once every byte in
// front of it has come (a FIN behind a hole waits like data).
void note_fin(Stream& st, uint32_t seq) {
    if (st.fin_seen) return;
    st.fin_seen = true;
    st.fin_seq = seq;
}

// The stream has come to its FIN: the direction is over, and the FIN's
// sequence number is taken, so that its acknowledgement shows no hole.
void reach_fin(Context& ctx, conn_tag& t, uint8_t origin, int64_t now) {
    Stream& st = t.dir(origin).stream;
    if (released(t) || !st.fin_seen || st.ended || distance(st.next_seq, st.fin_seq) > 0) return;
    st.ended = true;
    if (st.next_seq == st.fin_seq) st.next_seq += 1;
    on_end(ctx, t, origin, now);
}

// The segment's own sequence numbers: its FIN, then its payload, framed,
// held or dropped.
void take_segment(Context& ctx, conn_tag& t, const TcpSegment& s) {
    Stream& st = t.dir(s.origin).stream;
    uint32_t seq = s.seq;
    if (s.flags & TH_SYN) {
        // The SYN takes one sequence number; the data begins after it.
        seq = s.seq + 1;
        st.started = true;
        st.next_seq = seq;
    }
    if (!st.started && (!s.payload.empty() || (s.flags & TH_FIN))) {
        st.started = true;
        st.next_seq = seq;
    }
    const auto len = static_cast<uint32_t>(s.payload.size());
    if (s.flags & TH_FIN) note_fin(st, seq + len + s.cut);
    if (s.payload.empty()) return;
    Piece p{StreamBytes{s.payload, s.time, seq, s.ack, s.ip_len, s.ip_id}, s.cut};
    const int32_t ahead = distance(st.next_seq, seq);
    if (ahead < 0) {
        const auto old = static_cast<uint32_t>(-static_cast<int64_t>(ahead));
        if (old >= len) return show_retransmission(ctx, t.client, s);
        // Only the bytes not delivered before are new.
        p.run.bytes = s.payload.subspan(old);
        p.run.seq = st.next_seq;
    } else if (ahead > 0) {
        // A copy of a segment that came early is a retransmission too.
        if (held_already(st, p)) return show_retransmission(ctx, t.client, s);
        return hold(ctx, t, s.origin, p);
    }
    deliver(ctx, t, s.origin, p);
    deliver_held(ctx, t, s.origin);
}

// A line of a segment's own: what it is and how many bytes it carries.
void show_segment(Context& ctx, const ClientAddr& client, const TcpSegment& s,
                  std::string_view what) {
    Sink& o = ctx.out;
    print_prefix(ctx, client, s.origin, s.time);
    if (ctx.op.net_hdrs) print_net_hdrs(ctx, s.ip_len, s.ip_id, s.seq, s.ack);
    o.put(what);
    o.num(s.payload.size());
    o.put(" bytes\n");
}

} // namespace

void show_retransmission(Context& ctx, const ClientAddr& client, const TcpSegment& s) {
    if (ctx.op.tcp_ctrl) show_segment(ctx, client, s, "TCP retransmission, ");
}

void show_closing_tls(Context& ctx, const ClientAddr& client, const TcpSegment& s) {
    show_segment(ctx, client, s, "TLS data, ");
}

bool is_late_segment(const ClosedStreams& closed, const TcpSegment& s) {
    const size_t i = s.origin == ORIGIN_SERVER ? 0 : 1;
    if (!closed.started[i] || s.payload.empty()) return false;
    const auto end = static_cast<uint32_t>(s.seq + s.payload.size());
    const int32_t past = distance(closed.next_seq[i], end);
    return past <= 0 && past > -kLateWindow;
}

void print_net_hdrs(Context& ctx, uint16_t ip_len, uint16_t ip_id, uint32_t seq, uint32_t ack) {
    Sink& o = ctx.out;
    o.put("(IP len ");
    o.num(ip_len);
    o.put(" id ");
    o.num(ip_id);
    o.put(" TCP seq ");
    o.num(seq);
    o.put(" ack ");
    o.num(ack);
    o.put(") ");
}

void stream_segment(Context& ctx, conn_tag& t, const TcpSegment& s) {
    if (s.flags & TH_ACK) {
        check_ack(ctx, t, other(s.origin), s.ack, s.time);
        reach_fin(ctx, t, other(s.origin), s.time);
    }
    if (released(t)) return;
    take_segment(ctx, t, s);
    reach_fin(ctx, t, s.origin, s.time);
}

bool streams_ended(const conn_tag& t) {
    return t.dirs[0].stream.ended && t.dirs[1].stream.ended;
}

void stream_end(Context& ctx, conn_tag& t, int64_t now) {
    for (uint8_t origin : {ORIGIN_SERVER, ORIGIN_CLIENT}) {
        Stream& st = t.dir(origin).stream;
        while (!st.held.empty() && !released(t))
            close_first_hole(ctx, t, origin, now);
        if (released(t)) return;
        if (st.ended) continue;
        // What was missing in front of the FIN never came.
        const int32_t hole = st.fin_seen ? distance(st.next_seq, st.fin_seq) : 0;
        if (hole > 0) take_gap(ctx, t, origin, static_cast<uint32_t>(hole), now);
        st.ended = true;
        on_end(ctx, t, origin, now);
    }
}

} // namespace dbtrawl
