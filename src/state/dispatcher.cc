#include "capture/capture.h"
#include "decode/decode.h"
#include "state/state.h"

namespace dbtrawl {

namespace {

// One pass over the rows of the connection's state; true when a handler
// accepted the packet (the state has then moved on).
bool try_rows(conn_tag& t, Bytes pkt) {
    Sink& o = out();
    if (op.show_state) {
        o.put("state '");
        o.put(state_name[t.state]);
        o.put("' ");
    }
    const state_entry& e = state_map[t.state];
    for (size_t i = 0; i < e.n_events; ++i) {
        const state_row& r = e.rows[i];
        t.event = r.event;
        if (r.handler(pkt)) {
            t.state = r.next_state;
            return true;
        }
    }
    return false;
}

// Keeps the connection in step with the client: a command (client packet
// with sequence id 0) is decoded in Sleep whatever reply was still expected,
// and a second client packet in a row outside Sleep is a retransmission.
void apply_direction_rules(conn_tag& t) {
    if (t.last_origin == ORIGIN_CLIENT && t.origin == ORIGIN_CLIENT && t.state != STATE_SLEEP) {
        out().put("::RETRANSMIT:: ");
        t.state = STATE_SLEEP;
    }
    if (t.origin == ORIGIN_CLIENT && t.pkt_id == 0) t.state = STATE_SLEEP;
}

// Picks the conversation up from a server packet: a greeting starts a login,
// anything else is skipped until the client's next command.
int resync_server(conn_tag& t, Bytes pkt) {
    const state_row& greeting = state_map[STATE_NOT_CONNECTED].rows[0];
    if (greeting.handler(pkt)) {
        t.state = greeting.next_state;
        return PKT_HANDLED;
    }
    out().put("Waiting for server to finish response... ");
    dump_pkt(pkt, false);
    t.state = STATE_SLEEP;
    t.last_origin = 0;
    return PKT_UNHANDLED;
}

} // namespace

int parse_pkt(Bytes pkt) {
    conn_tag& t = *tag;
    if (op.dump) {
        dump_pkt(pkt, true);
        return PKT_HANDLED;
    }
    // An Error ends whatever was going on, in any state and from either side.
    if (pkt[0] == 0xff) {
        pkt_error(pkt);
        t.state = STATE_SLEEP;
        return PKT_HANDLED;
    }
    // A new command ends whatever the definitions of a prepare reply still owed.
    if (t.origin == ORIGIN_CLIENT && t.pkt_id == 0) t.prep_active = false;
    bool retry = false;
    bool rules = t.last_origin != 0;
    for (;;) {
        if (rules) {
            apply_direction_rules(t);
            if (try_rows(t, pkt)) return PKT_HANDLED;
            out().put("::Unhandled Event:: ");
            if (retry) {
                out().put("Client pkt has no valid handler ");
                dump_pkt(pkt, true);
                return PKT_UNHANDLED;
            }
            retry = true;
        }
        if (t.origin == ORIGIN_SERVER) return resync_server(t, pkt);
        t.state = pkt.size() == 1 && pkt[0] == COM_STATISTICS ? STATE_ONE_STRING : STATE_SLEEP;
        rules = true;
    }
}

} // namespace dbtrawl
