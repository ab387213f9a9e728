// What one direction of a connection keeps after it lost bytes: they begin
// nowhere certain, so they are passed over (and counted) until a point where
// a packet surely begins, which resume marks. The connection decides this
// (connection/connection.h); the stream layer only reports the gap.
#pragma once

#include <cstdint>

namespace dbtrawl {

struct Resync {
    bool skipping = false;
    bool resume = false;
    uint64_t skipped = 0;
    bool operator==(const Resync&) const = default;
};

} // namespace dbtrawl
