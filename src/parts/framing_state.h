// What framing keeps of each direction of a connection between its
// segments.
#pragma once

#include <cstdint>

#include "parts/partial.h"

namespace dbtrawl {

// What framing keeps between the segments of a stream: the unfinished MySQL
// packet, the unfinished compressed packet, and what is still to come of a
// packet that was dropped for want of memory.
struct Framing {
    PartialPacket frag;
    PartialPacket zfrag;
    uint32_t skip_bytes = 0;
    // A packet of 16 MiB or more comes as a run of pieces of 0xffffff bytes
    // and a shorter last one; the body joined so far, and the sequence id
    // of its first piece.
    PartialPacket whole;
    uint8_t whole_id = 0;
    bool in_run = false;
    // The run was too long for the memory budget: its pieces are passed over.
    bool run_dropped = false;
    // Nothing waits any more; the buffers stay for reuse.
    void drop() {
        frag.drop();
        zfrag.drop();
        whole.drop();
        in_run = false;
        run_dropped = false;
        skip_bytes = 0;
    }
    bool operator==(const Framing&) const = default;
};

} // namespace dbtrawl
