// What the stream layer keeps of each direction of a connection: where its
// bytes stand in sequence order, the segments that came early and its FIN.
#pragma once

#include <cstdint>

#include "parts/held.h"

namespace dbtrawl {

// One direction of the TCP connection, put in sequence order.
struct Stream {
    // The next sequence number expected: known from the SYN, else from the
    // first segment with payload seen.
    bool started = false;
    uint32_t next_seq = 0;
    // Segments that came early.
    HeldSegments held;
    // The direction's FIN: its sequence number once a segment carried it,
    // and whether the stream has reached it (every byte in front of it came
    // or was taken for lost). The FIN takes one sequence number of its own.
    bool fin_seen = false;
    uint32_t fin_seq = 0;
    bool ended = false;
    bool operator==(const Stream&) const = default;
};

} // namespace dbtrawl
