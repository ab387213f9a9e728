// A connection's road from its segments to its packets: the stream layer
// puts each direction in order and reports ordered bytes and gaps to the
// connection's sink here, which frames the bytes and decides, in one place,
// what a gap means: the packet in progress is lost (framing), the bytes
// after it are passed over until a packet surely begins (resync), the
// direction rules no longer know who spoke last and the replies owed are
// forgotten (state), and so are the commands waiting for them (the query
// log).
#pragma once

#include <cstdint>

#include "conn/context.h"
#include "conn/record.h"
#include "stream/stream.h"

namespace dbtrawl {

// Takes one segment of the connection through its streams to framing.
void connection_segment(Context& ctx, conn_tag& t, const TcpSegment& s);

// The connection ends at capture time now (an RST, both FINs, the idle
// release, the end of the capture): what its streams still hold is
// delivered (a hole in front of it shown as lost) and what waits for a
// reply logged.
void end_connection(Context& ctx, conn_tag& t, int64_t now);

// The same, and its record is free for the next client, whether or not a
// quit command was seen.
void close_connection(Context& ctx, conn_tag& t, int64_t now);

// A connection ends as TCP ends it: when both sides' FINs have been reached
// in sequence order (after one side's FIN the other may still send, and its
// bytes are still this connection's), or at once on an RST. Closes it when
// its segment s did so.
void end_if_over(Context& ctx, conn_tag& t, const TcpSegment& s);

// The record of a new connection (of a SYN: one that holds nothing but a
// handshake until data comes); null when the table is full. A full table
// makes room with a connection idle long enough, which ends like any other:
// its held bytes are delivered and its unanswered commands logged.
conn_tag* claim_tag(Context& ctx, const ClientAddr& client, int64_t now, bool handshake);

// The capture is over, its last frame captured at now: every connection
// still tracked ends, what its streams hold delivered (a hole in front of it
// shown as lost) and what waits for a reply logged.
void end_connections(Context& ctx, int64_t now);

} // namespace dbtrawl
