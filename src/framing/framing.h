// Framing: cuts the payload of each segment into protocol packets, joining a
// packet split over segments, and hands each packet to the dispatcher. The
// compressed protocol's packets are joined and inflated here as well, so
// that the dispatcher sees the same plain packets either way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "conn/context.h"
#include "conn/record.h"
#include "output/sink.h"

namespace dbtrawl {

// Packets in progress are kept whole (up to the protocol's 16 MiB), but all
// connections together hold at most this much memory in them and in
// segments held early (counted with what keeping those costs): past it, the
// packet that would grow the total is dropped and its remaining bytes
// skipped, and held segments are let go.
constexpr size_t kPartialBudget = 64 << 20;

// Cuts the payload of one segment of the connection, in direction dir and
// captured at time, into protocol packets and dispatches them; a PKT_
// result.
int multi_pkts(Context& ctx, conn_tag& t, uint8_t dir, Bytes data, int64_t time);
// The same; bytes behind a switch to TLS within data (a ClientHello sent
// with the SSL request) are copied to after instead of shown, for the
// connection's TLS session to take.
int multi_pkts(Context& ctx, conn_tag& t, uint8_t dir, Bytes data, int64_t time,
               std::vector<uint8_t>* after);

// Gives back a connection's large partial-packet buffers when nothing waits
// in them.
void trim_partial(Context& ctx, conn_tag& t);

} // namespace dbtrawl
