// The table of tracked client connections, each known by its client end
// (address and port); the server end is the configured port.
#pragma once

#include <cstdint>

#include "conn/record.h"

namespace dbtrawl {

constexpr int kMaxTags = 100;

// Puts every slot in its starting state.
void init_tags();
// Finds the connection's record, claiming the first free slot for a new one;
// null when the table is full.
conn_tag* get_tag(uint32_t ip, uint16_t port);
// Finds the connection's record without claiming a slot.
conn_tag* find_tag(uint32_t ip, uint16_t port);
// Releases one record (null: nothing happens). Its buffers stay with the
// slot for the next connection to reuse; nothing else of this one does.
void remove_tag(conn_tag* t);
// Releases every record and its buffers.
void free_tags();

} // namespace dbtrawl
