// Where a connection begins and ends: the record a segment claims for a new
// client, and its release when TCP ends the connection or the capture ends.
#pragma once

#include <cstdint>

#include "conn/record.h"

namespace dbtrawl {

// Ends the connection when its segment with these flags closed it.
void end_if_over(conn_tag& t, uint8_t flags);
// The record of a new connection (handshake: of a SYN); null when the table
// is full.
conn_tag* claim_tag(const ClientAddr& client, int64_t now, bool handshake);
// The capture is over: every connection still tracked ends, what its
// streams hold delivered (a hole in front of it shown as lost) and what
// waits for a reply logged.
void end_connections();

} // namespace dbtrawl
