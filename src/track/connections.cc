#include "track/connections.h"

#include "conn/context.h"
#include "framing/framing.h"
#include "log/querylog.h"
#include "stream/stream.h"

namespace dbtrawl {

namespace {

// The connection is over: what its streams still hold is delivered, what
// waits for a reply is logged, and its record is free for the next client,
// whether or not a quit command was seen.
void close_connection(conn_tag& t) {
    tag = &t;
    stream_end(t);
    log_unanswered(t);
    remove_tag(&t);
    trim_partial(t);
}

} // namespace

// A connection ends as TCP ends it: when both sides' FINs have been reached
// in sequence order (after one side's FIN the other may still send, and
// its bytes are still this connection's), or at once on an RST.
void end_if_over(conn_tag& t, uint8_t flags) {
    if (released(t)) return;
    if ((flags & TH_RST) || streams_ended(t)) close_connection(t);
}

// The record of a new connection (of a SYN: one that holds nothing but a
// handshake until data comes). A full table makes room with a connection
// idle long enough, which ends like any other: its held bytes
// are delivered and its unanswered commands logged.
conn_tag* claim_tag(const ClientAddr& client, int64_t now, bool handshake) {
    if (conn_tag* idle = idle_in_the_way(client, now)) close_connection(*idle);
    return handshake ? get_handshake_tag(client, now) : get_tag(client, now);
}

void end_connections() {
    for (conn_tag& t : ctx().table.records) {
        if (!t.slot.used) continue;
        tag = &t;
        stream_end(t);
        log_unanswered(t);
    }
}

} // namespace dbtrawl
