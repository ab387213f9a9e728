#include <algorithm>

#include "conn/context.h"
#include "conn/prefix.h"
#include "decode/decode.h"
#include "log/querylog.h"
#include "options/options.h"
#include "state/state.h"
#include "wire/wire.h"

namespace dbtrawl {

namespace {

// One pass over the rows of the connection's state; true when a handler
// accepted the packet (the state has then moved on).
bool try_rows(Packet& p) {
    conn_tag& t = p.conn;
    if (p.ctx.op.show_state) {
        Sink& o = p.ctx.out;
        o.put("state '");
        o.put(state_map[t.state].name);
        o.put("' ");
    }
    for (const state_row& r : state_map[t.state].rows) {
        if (try_row(r, p)) {
            t.state = r.next_state;
            return true;
        }
    }
    return false;
}

// Keeps the connection in step with the client: a command (client packet
// with sequence id 0) is decoded in Sleep whatever reply was still expected,
// and a second client packet in a row outside Sleep is a retransmission,
// unless it is a different command sent before the first one's reply
// (pipelined). Authentication and file data come as several client packets
// in a row; the sequence ids of a long file wrap round to 0.
void apply_direction_rules(const Packet& p, bool pipelined, bool repeated) {
    conn_tag& t = p.conn;
    if (is_stream_ack(t.state, p.body)) return;
    if (t.last_origin == ORIGIN_CLIENT && p.dir == ORIGIN_CLIENT && t.state != STATE_SLEEP &&
        !state_takes_client_data(t.state)) {
        if (!pipelined || repeated) p.ctx.out.put("::RETRANSMIT:: ");
        t.state = STATE_SLEEP;
    }
    if (p.dir == ORIGIN_CLIENT && p.id == 0 && t.state != STATE_INFILE_DATA) t.state = STATE_SLEEP;
}

// Enough of a command to tell the same command sent again from another one.
uint32_t fingerprint(Bytes pkt) {
    uint32_t h = 2166136261u ^ static_cast<uint32_t>(pkt.size());
    for (uint8_t b : pkt.first(std::min<size_t>(pkt.size(), 256)))
        h = (h ^ b) * 16777619u;
    return h;
}

// The server is behind the client: the reply the state awaits has not begun
// (the last packet was the client's, or a finished reply handed over to the
// next command owed one), or further replies are owed behind the one that
// is coming.
bool server_behind(const conn_tag& t) {
    const Pipeline& p = t.pipeline;
    return t.last_origin == ORIGIN_CLIENT || p.turn_waiting || !p.owed.empty();
}

// A command sent while replies to the ones before it are still owed. The
// stream layer has removed TCP's retransmissions, so the same command again
// is a command of its own.
bool is_pipelined(const Packet& p) {
    const conn_tag& t = p.conn;
    return p.dir == ORIGIN_CLIENT && p.id == 0 && server_behind(t) && t.state != STATE_SLEEP &&
           t.state != STATE_NOT_CONNECTED && t.state != STATE_CLIENT_HANDSHAKE &&
           !state_takes_client_data(t.state) && !is_stream_ack(t.state, p.body) &&
           t.pipeline.owed.size() < kMaxOwed;
}

// The server answers commands in order: once a reply is over, the next one
// belongs to the oldest command still owed an answer.
void next_owed_reply(conn_tag& t, uint8_t dir) {
    Fifo<uint8_t>& owed = t.pipeline.owed;
    if (t.state != STATE_SLEEP || owed.empty() || dir != ORIGIN_SERVER) return;
    t.state = owed.front();
    owed.pop_front();
    t.pipeline.turn_waiting = true;
}

// Picks the conversation up from a server packet: a greeting starts a login,
// a switch request an authentication exchange; anything else is skipped
// until the client's next command.
int resync_server(Packet& p) {
    conn_tag& t = p.conn;
    for (const state_row& r : resync_rows) {
        if (try_row(r, p)) {
            t.state = r.next_state;
            return PKT_HANDLED;
        }
    }
    p.ctx.out.put("Waiting for server to finish response... ");
    dump_pkt(p.ctx.out, p.body, false);
    t.state = STATE_SLEEP;
    t.last_origin = 0;
    t.pipeline.owed.clear();
    t.pipeline.sent.clear();
    t.pipeline.turn_waiting = false;
    return PKT_UNHANDLED;
}

// Response times: a command (or the login reply) that a reply will answer
// notes its time; the server's packet that ends a reply shows the time
// since its command's.
bool awaits_reply(uint16_t state) {
    return state != STATE_SLEEP && state != STATE_NOT_CONNECTED && !state_takes_client_data(state);
}

// A command that is not pipelined comes after the replies to the ones
// before it (a reply that ends without returning to Sleep, a cursor's
// result set say, ends so): they are logged as they stand.
void settle_queue(Context& ctx, conn_tag& t) {
    for (const Command& c : t.pipeline.sent)
        if (ctx.op.log) log_command(ctx, t, c, c.last_reply);
    t.pipeline.sent.clear();
}

// The packet the handler accepted is a command (or the login reply), which
// a reply will answer.
bool is_command(const Packet& p) {
    return p.dir == ORIGIN_CLIENT && p.event != Event::semi_sync_ack &&
           (p.id == 0 || p.event == Event::client_handshake);
}

void queue_command(const Packet& p, bool fresh, bool pipelined) {
    conn_tag& t = p.conn;
    if (fresh && !pipelined) settle_queue(p.ctx, t);
    if (!fresh || !awaits_reply(t.state) || t.pipeline.sent.size() >= kMaxOwed) return;
    t.pipeline.next.take_to(t.pipeline.sent);
    Command& c = t.pipeline.sent.back();
    c.sent = p.time;
    if (!p.ctx.op.log) return;
    // An encrypted session counts its records alone.
    if (c.kind != kTlsCommand) c.bytes_in = p.body.size() + 4;
    const bool login = c.kind == kLoginCommand;
    c.user = login ? c.new_user : t.session.user;
    c.db = login ? c.new_db : t.session.db;
    c.user_known = login || t.session.known;
    c.db_known = login || t.session.db_known;
}

void note_reply_end(Context& ctx, conn_tag& t, int64_t now) {
    Fifo<Command>& sent = t.pipeline.sent;
    if (sent.empty()) return;
    const int64_t took = now - sent.front().sent;
    if (ctx.op.log) log_command(ctx, t, sent.front(), now);
    sent.pop_front();
    // The query log's modes drop the packet's line.
    if (ctx.op.time == Options::Time::none || ctx.out.discarding()) return;
    ctx.out.put(" (took ");
    print_ms(ctx.out, took);
    ctx.out.put(" ms)");
}

// A client packet whose sequence id is not 0 is no command: it answers a
// request of the server. Outside the states that expect the answer, the
// packet that asked was not seen.
bool answers_unseen_request(const Packet& p) {
    const conn_tag& t = p.conn;
    return p.dir == ORIGIN_CLIENT && p.id != 0 && t.state != STATE_CLIENT_HANDSHAKE &&
           !state_takes_client_data(t.state) && !is_stream_ack(t.state, p.body);
}

// Such an answer is the login reply when it has its place and shape (the
// greeting was lost), and the client's authentication data while an
// authentication is going on (the switch request was lost): their rows
// decode them, showing nothing secret. True when the state was set so.
bool place_answer(const Packet& p) {
    conn_tag& t = p.conn;
    if (!answers_unseen_request(p)) return false;
    if (p.id == 1 && looks_like_login_reply(p.ctx, p.body)) {
        t.state = STATE_CLIENT_HANDSHAKE;
        return true;
    }
    if (!t.login.auth_pending) return false;
    t.state = STATE_AUTH_REPLY;
    return true;
}

// Once a handler has accepted the packet: a pipelined command's reply waits
// its turn, and a finished reply hands over to the next one owed.
int accepted(const Packet& p, bool pipelined, uint16_t owed_state, bool fresh) {
    conn_tag& t = p.conn;
    if (is_command(p)) queue_command(p, fresh, pipelined);
    if (p.dir == ORIGIN_SERVER && t.state == STATE_SLEEP) note_reply_end(p.ctx, t, p.time);
    if (p.dir == ORIGIN_CLIENT && p.id == 0) t.pipeline.last_command = fingerprint(p.body);
    // A quit sent behind a command has released the record: nothing is owed.
    if (pipelined && !released(t)) {
        if (t.state != STATE_SLEEP) t.pipeline.owed.push_back(static_cast<uint8_t>(t.state));
        t.state = owed_state;
    }
    next_owed_reply(t, p.dir);
    return PKT_HANDLED;
}

} // namespace

int decode_packet(Packet& p) {
    conn_tag& t = p.conn;
    const Bytes pkt = p.body;
    if (p.ctx.op.dump) {
        dump_following_login(p);
        return PKT_HANDLED;
    }
    // Only servers send Errors: a client packet that starts with 0xff (the
    // capabilities of a login reply, authentication or file data) is
    // decoded by the rows of its state.
    const bool error = p.dir == ORIGIN_SERVER && pkt[0] == kErrorMarker;
    // MariaDB's progress reports look like Errors but change nothing.
    if (error && is_progress_report(t, pkt)) {
        print_progress_report(p.ctx, pkt);
        return PKT_HANDLED;
    }
    // Any other packet of the server begins the reply whose turn has come.
    if (p.dir == ORIGIN_SERVER) t.pipeline.turn_waiting = false;
    // An Error ends whatever was going on, in any state.
    if (error) {
        pkt_error(p);
        if (t.state != STATE_SLEEP) note_reply_end(p.ctx, t, p.time);
        t.state = STATE_SLEEP;
        next_owed_reply(t, p.dir);
        return PKT_HANDLED;
    }
    // A new command ends whatever the definitions of a prepare reply still
    // owed, and an authentication whose OK the capture lost.
    if (p.dir == ORIGIN_CLIENT && p.id == 0) {
        t.prepared.active = false;
        t.login.auth_pending = false;
    }
    if (place_answer(p) && try_rows(p)) return accepted(p, false, t.state, true);
    const bool pipelined = is_pipelined(p);
    const bool repeated = pipelined && fingerprint(pkt) == t.pipeline.last_command;
    const uint16_t owed_state = t.state;
    // The same command again before its reply answers to the first one's time.
    const bool fresh = pipelined || t.last_origin != ORIGIN_CLIENT || t.state == STATE_SLEEP ||
                       state_takes_client_data(t.state);
    bool retry = false;
    bool rules = t.last_origin != 0;
    for (;;) {
        if (rules) {
            apply_direction_rules(p, pipelined, repeated);
            if (try_rows(p)) return accepted(p, pipelined, owed_state, fresh);
            p.ctx.out.put("::Unhandled Event:: ");
            if (retry) {
                p.ctx.out.put("Client pkt has no valid handler ");
                dump_pkt(p.ctx.out, pkt, true);
                return PKT_UNHANDLED;
            }
            retry = true;
        }
        if (p.dir == ORIGIN_SERVER) return resync_server(p);
        t.state = pkt.size() == 1 && pkt[0] == COM_STATISTICS ? STATE_ONE_STRING : STATE_SLEEP;
        rules = true;
    }
}

} // namespace dbtrawl
