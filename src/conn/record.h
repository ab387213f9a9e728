// The record of one client connection: what the decoding of its traffic
// carries from one packet to the next. It composes the parts that each
// layer defines and owns beside its code (the stream's and framing's state
// of each direction, the resync after a gap, the protocol session, the query
// log's notes, the table's slot), each reset as a whole, so that releasing a
// record cannot miss a field.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "parts/framing_state.h"
#include "parts/notes.h"
#include "parts/resync.h"
#include "parts/session.h"
#include "parts/stream_state.h"
#include "parts/tls_state.h"

namespace dbtrawl {

// Direction of a segment.
enum : uint8_t { ORIGIN_SERVER = 1, ORIGIN_CLIENT = 2 };

// The kind of packet the state table's row being tried expects; the decoders
// name the kinds (decode/events.h). Its none, 0, is a fresh record's.
enum class Event : uint8_t;

// The client end of a connection, which names it: an IPv4 or IPv6 address
// and the TCP port, both as they stand in the frame (network byte order).
struct ClientAddr {
    bool v6 = false;
    std::array<uint8_t, 16> addr{}; // IPv4: the first 4 bytes, the rest 0
    uint16_t port = 0;
    // Compared on every segment: as two words, not byte by byte.
    bool operator==(const ClientAddr& o) const {
        uint64_t a[2];
        uint64_t b[2];
        std::memcpy(a, addr.data(), sizeof a);
        std::memcpy(b, o.addr.data(), sizeof b);
        return port == o.port && v6 == o.v6 && a[0] == b[0] && a[1] == b[1];
    }
};

// The state of a record that holds no conversation (STATE_NOT_CONNECTED).
constexpr uint16_t kStateNotConnected = 12;

// What one direction of a connection keeps: its stream, its framing and
// where it stands after a gap.
struct Direction {
    Stream stream;
    Framing framing;
    Resync resync;
    bool operator==(const Direction&) const = default;
};

struct conn_tag;

// The record's place in the table: when the connection was last seen (in
// capture time, microseconds) and its neighbours in the table's list from
// the most recently seen to the least.
struct Slot {
    bool used = false;
    // Nothing but the handshake's segments has been seen (a SYN that may go
    // nowhere): a full table gives such a record up first.
    bool handshake_only = false;
    int64_t last_seen = 0;
    conn_tag* newer = nullptr;
    conn_tag* older = nullptr;
    // Neighbours among the handshake-only records, oldest claimed first.
    conn_tag* next_handshake = nullptr;
    conn_tag* prev_handshake = nullptr;
};

struct conn_tag {
    // The connection's client end; a free record's is 0.0.0.0.
    ClientAddr client;
    // The state machine's: the state, and who sent the last packet handled
    // (0: nobody the direction rules can go by).
    uint16_t state = kStateNotConnected;
    uint8_t last_origin = 0;
    // Per direction, the server's first (ORIGIN_SERVER - 1), then the
    // client's: the stream, framing, the resync after a gap.
    std::array<Direction, 2> dirs;
    // The protocol session (parts/session.h); the column types of the
    // result set being read are a buffer kept for the next one.
    Login login;
    Result result;
    std::unique_ptr<FieldInfo> field_info;
    Prepared prepared;
    Transport transport;
    TlsFollow tls;
    Binlog binlog;
    Encoding encoding;
    Statements statements;
    // The query log's notes (parts/notes.h).
    Pipeline pipeline;
    Session session;
    Slot slot;

    Direction& dir(uint8_t way) { return dirs[way == ORIGIN_SERVER ? 0 : 1]; }
    const Direction& dir(uint8_t way) const { return dirs[way == ORIGIN_SERVER ? 0 : 1]; }
};

// True once the record was released (by a quit command, say) within the
// segment in hand: it belongs to nobody, and nothing of the segment's rest
// may stay in it. The client 0.0.0.0 is never tracked, so its record counts
// as released too: no record in the table's use is.
inline bool released(const conn_tag& t) {
    return !t.slot.used;
}

// Who sent a packet of the direction: nobody once the record was released
// within the segment, so that what follows a quit in it is no part of any
// conversation.
inline uint8_t sender(const conn_tag& t, uint8_t dir) {
    return released(t) ? 0 : dir;
}

// True when the login of the connection agreed on the capability.
inline bool agreed(const conn_tag& t, uint64_t cap) {
    return t.login.caps_known && (t.login.caps & cap) != 0;
}

} // namespace dbtrawl
