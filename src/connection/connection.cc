#include "connection/connection.h"

#include "conn/context.h"
#include "conn/prefix.h"
#include "conn/table.h"
#include "connection/tls_follow.h"
#include "decrypted/decrypted.h"
#include "framing/framing.h"
#include "log/querylog.h"
#include "metrics/metrics.h"
#include "options/options.h"
#include "state/state.h"

namespace dbtrawl {

namespace {

uint8_t other(uint8_t dir) {
    return dir == ORIGIN_SERVER ? ORIGIN_CLIENT : ORIGIN_SERVER;
}

void print_count_line(Context& ctx, const conn_tag& t, uint8_t dir, int64_t time, const char* lead,
                      uint64_t n, const char* tail) {
    Sink& o = ctx.out;
    print_prefix(ctx, t.client, dir, time);
    o.put(lead);
    o.num(n);
    o.put(tail);
}

void end_skipping(Context& ctx, conn_tag& t, uint8_t dir, int64_t time) {
    Resync& r = t.dir(dir).resync;
    if (r.skipped > 0) print_count_line(ctx, t, dir, time, "::SKIPPED ", r.skipped, " bytes::\n");
    r = Resync{};
}

// A client segment that begins a command: a packet with sequence id 0 where
// no packet of the client is unfinished.
bool begins_command(const conn_tag& t, Bytes bytes) {
    const Framing& f = t.dir(ORIGIN_CLIENT).framing;
    return bytes.size() >= 4 && bytes[3] == 0 && !f.frag.pending() && !f.zfrag.pending() &&
           !f.in_run && f.skip_bytes == 0;
}

// Where a direction that lost bytes takes up framing again: the server's at
// its first segment after the client's next command, the client's at its
// first segment after the server has sent something.
void mark_resume_points(conn_tag& t, uint8_t dir, bool command) {
    Resync& peer = t.dir(other(dir)).resync;
    if (peer.skipping && (dir == ORIGIN_SERVER || command)) peer.resume = true;
}

} // namespace

// Bytes of the direction that the capture will never deliver. The bytes
// after them begin nowhere certain, and the connection goes on as one
// picked up in mid-conversation.
void on_gap(Context& ctx, conn_tag& t, uint8_t dir, uint32_t n, int64_t time) {
    print_count_line(ctx, t, dir, time, "::GAP ", n, " bytes::\n");
    metrics_gap(ctx, n);
    // TLS records of a session not decrypted are not written: nor is their
    // loss.
    if (writing_decrypted() && !t.transport.tls) write_gap(t.client, dir, n);
    Direction& d = t.dir(dir);
    d.framing.drop();
    tls_gap(ctx, t, dir, n, time);
    // TLS records are shown by their size alone, and a session that lost
    // bytes passes the rest of the direction over itself: nothing to skip.
    if (!t.transport.tls && t.tls.mode != TlsMode::decrypting) {
        d.resync.skipping = true;
        d.resync.resume = false;
    }
    t.last_origin = 0;
    t.pipeline = Pipeline{};
}

// Plain bytes of the direction go to --write-decrypted as they came; the
// segment of an SSL request waits there until its connection's TLS is
// settled, and TLS shown by its size alone is left out.
void write_plain(Context& ctx, const conn_tag& t, const ClientAddr& client, uint8_t dir,
                 const StreamBytes& b, bool was_tls) {
    if (was_tls || !writing_decrypted()) return;
    if (t.transport.tls && !released(t) && t.tls.mode == TlsMode::following)
        hold_ssl_request(ctx, client, b.bytes, b.time);
    else
        write_bytes(ctx, client, dir, b.bytes, b.time);
}

// Ordered bytes of the direction: framed, or passed over after a gap.
void on_bytes(Context& ctx, conn_tag& t, uint8_t dir, const StreamBytes& b) {
    metrics_bytes(ctx, dir, b.bytes.size());
    if (tls_bytes(ctx, t, dir, b)) return;
    // The record is released within the segment at a quit, and forgets
    // whose it was.
    const ClientAddr client = t.client;
    const bool was_tls = t.transport.tls;
    Resync& r = t.dir(dir).resync;
    if (r.skipping) {
        if (!r.resume) {
            r.skipped += b.bytes.size();
            mark_resume_points(t, dir, false);
            write_plain(ctx, t, client, dir, b, was_tls);
            return;
        }
        end_skipping(ctx, t, dir, b.time);
    }
    // Only a server's stream that lost bytes waits for the client's command.
    const bool command =
        dir == ORIGIN_CLIENT && t.dir(ORIGIN_SERVER).resync.skipping && begins_command(t, b.bytes);
    print_prefix(ctx, t.client, dir, b.time);
    if (ctx.op.net_hdrs) print_net_hdrs(ctx, b.ip_len, b.ip_id, b.seq, b.ack);
    // Segments of any size are bytes of the stream: a short one may hold a
    // whole empty packet, or a header whose body comes in the next.
    const uint64_t packets = ctx.total_mysql_pkts;
    // A client may send its ClientHello in the segment of its SSL request:
    // a session that will follow the handshake takes those bytes.
    std::vector<uint8_t> hello;
    multi_pkts(ctx, t, dir, b.bytes, b.time, follows_tls_next(t) ? &hello : nullptr);
    // An SSL request among the packets framed: what follows is the TLS
    // handshake (a capture that began inside TLS has no handshake to follow).
    if (!was_tls && t.transport.tls && ctx.total_mysql_pkts != packets) begin_tls(t);
    // The SSL request waits for --write-decrypted alone, the ClientHello
    // behind it being the session's, which it takes next.
    StreamBytes request = b;
    request.bytes = b.bytes.first(b.bytes.size() - hello.size());
    write_plain(ctx, t, client, dir, request, was_tls);
    StreamBytes rest = b;
    rest.bytes = hello;
    if (!hello.empty()) tls_bytes(ctx, t, dir, rest);
    if (!released(t)) mark_resume_points(t, dir, command);
}

// A direction's stream is over: its FIN was reached, or the connection
// ends. Bytes it passed over are said, and the start of a packet header it
// left (fewer than the header's four bytes) can never be completed.
// Compressed packets and TLS records are no plain packets: their
// unfinished bytes are no header.
void on_end(Context& ctx, conn_tag& t, uint8_t dir, int64_t time) {
    Direction& d = t.dir(dir);
    if (writing_decrypted()) write_end(ctx, t.client, dir, d.stream.fin_seen, time);
    if (d.resync.skipping) end_skipping(ctx, t, dir, time);
    const Transport& tr = t.transport;
    const PartialPacket& frag = d.framing.frag;
    if (!frag.pending() || frag.size() >= 4 || tr.tls || tr.compressed || tr.broken) return;
    print_count_line(ctx, t, dir, time, "MySQL packet is too small: ", frag.size(), " bytes\n");
    d.framing.frag.drop();
}

void connection_segment(Context& ctx, conn_tag& t, const TcpSegment& s) {
    stream_segment(ctx, t, s);
}

void end_connection(Context& ctx, conn_tag& t, int64_t now) {
    stream_end(ctx, t, now);
    log_unanswered(ctx, t);
}

void close_connection(Context& ctx, conn_tag& t, int64_t now) {
    end_connection(ctx, t, now);
    remove_tag(ctx, &t);
    trim_partial(ctx, t);
}

void end_if_over(Context& ctx, conn_tag& t, const TcpSegment& s) {
    if (released(t)) return;
    if ((s.flags & TH_RST) || streams_ended(t)) close_connection(ctx, t, s.time);
}

conn_tag* claim_tag(Context& ctx, const ClientAddr& client, int64_t now, bool handshake) {
    if (conn_tag* idle = idle_in_the_way(ctx, client, now)) close_connection(ctx, *idle, now);
    return handshake ? get_handshake_tag(ctx, client, now) : get_tag(ctx, client, now);
}

void end_connections(Context& ctx, int64_t now) {
    for (conn_tag& t : ctx.table.records) {
        if (!t.slot.used) continue;
        end_connection(ctx, t, now);
    }
}

} // namespace dbtrawl
