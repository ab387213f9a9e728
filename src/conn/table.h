// The table of tracked client connections, each known by its client end
// (address and port; IPv4 and IPv6 clients are apart); the server end is the
// configured port. A hash table finds a connection without a walk over the
// others; it holds up to the configured number of connections, and when it
// is full a connection idle for a minute of capture time makes room for a
// new one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <vector>

#include "conn/record.h"

namespace dbtrawl {

// Above a server's default max_connections (151) and most real ones; the
// records come as connections do, so a large limit costs nothing at start.
constexpr uint32_t kDefaultMaxConnections = 10000;
constexpr uint32_t kMaxMaxConnections = 1000000;
// A connection of a full table that no segment of has been seen for this
// long (capture time, microseconds) is released to make room.
constexpr int64_t kIdleRelease = 60 * 1000000LL;

struct ClientHash {
    size_t operator()(const ClientAddr& a) const;
};

// Where the streams of a connection released lately had got to: a segment
// of it that comes late (a retransmission after the quit or the FIN) is
// known for one and not taken for a new connection.
struct ClosedStreams {
    std::array<bool, 2> started{};
    std::array<uint32_t, 2> next_seq{};
    int64_t closed_at = 0;
    // A decrypted TLS connection's: its peers close the TLS session (their
    // close_notify alerts) after the quit.
    bool tls = false;
};
// How long (capture time, microseconds) and how many are remembered.
constexpr int64_t kClosedMemory = 60 * 1000000LL;
constexpr size_t kMaxClosed = 65536;

struct ConnTable {
    // Records never move, so a pointer to one stays valid until it is
    // released; released ones wait in free for reuse, with their buffers.
    std::deque<conn_tag> records;
    std::vector<conn_tag*> free;
    std::unordered_map<ClientAddr, conn_tag*, ClientHash> index;
    // The records in use, from the one seen last to the one seen longest ago.
    // A segment most often belongs to the connection of the one before it:
    // the newest is tried before the hash.
    conn_tag* newest = nullptr;
    conn_tag* oldest = nullptr;
    // The records that hold nothing but a handshake, the one claimed first
    // at the head: a SYN flood or a scan must not lock real connections out.
    conn_tag* first_handshake = nullptr;
    conn_tag* last_handshake = nullptr;
    // The client 0.0.0.0 is never tracked: each of its segments gets this
    // record afresh.
    conn_tag nobody;
    std::unordered_map<ClientAddr, ClosedStreams, ClientHash> closed;
    std::deque<std::pair<ClientAddr, int64_t>> closed_order;
};

struct Context;

// Puts the table in its starting state.
void init_tags(Context& ctx);
// Finds the connection's record, claiming one for a new connection (seen at
// capture time now); null when the table is full, no record holds only a
// handshake and no connection is idle.
conn_tag* get_tag(Context& ctx, const ClientAddr& client, int64_t now);
// The record that get_tag would release to make room for the client (the
// table is full, none holds only a handshake, and the connection idle
// longest has been idle long enough), or null: the caller ends that
// connection first.
conn_tag* idle_in_the_way(Context& ctx, const ClientAddr& client, int64_t now);
// The same as get_tag for a segment of the handshake: a record it claims holds nothing
// but the handshake until carries_data says otherwise.
conn_tag* get_handshake_tag(Context& ctx, const ClientAddr& client, int64_t now);
// The connection's segment in hand carries data: its record is a real
// connection's, no longer given up for a new one.
void carries_data(Context& ctx, conn_tag& t);
// The same for an IPv4 client, at capture time 0.
conn_tag* get_tag(Context& ctx, uint32_t ip, uint16_t port);
// Finds the connection's record without claiming one.
conn_tag* find_tag(Context& ctx, const ClientAddr& client);
conn_tag* find_tag(Context& ctx, uint32_t ip, uint16_t port);
// Notes a segment of the connection at capture time now.
void touch(Context& ctx, conn_tag& t, int64_t now);
// Releases one record (null: nothing happens). Its buffers stay for the
// next connection to reuse; nothing else of this one does.
void remove_tag(Context& ctx, conn_tag* t);
// Releases every record and its buffers.
void free_tags(Context& ctx);
// The streams of a connection released lately, or null; forget drops them
// (the client opened a new connection).
const ClosedStreams* closed_streams(Context& ctx, const ClientAddr& client, int64_t now);
void forget_closed(Context& ctx, const ClientAddr& client);
// Connections tracked now.
size_t tags_in_use(Context& ctx);

// The client end of an IPv4 client.
ClientAddr ipv4_client(uint32_t ip, uint16_t port);

} // namespace dbtrawl
