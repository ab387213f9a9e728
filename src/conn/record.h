// The record of one client connection: what the decoding of its traffic
// carries from one packet to the next. The fields at the top are the
// framing and state machine's own; everything the login, prepared
// statements, the transport, pipelining and the packets in progress add is
// grouped in small parts, each reset as a whole, so that releasing a record
// cannot miss a field.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "conn/partial.h"

namespace dbtrawl {

// Direction of a segment.
enum : uint8_t { ORIGIN_SERVER = 1, ORIGIN_CLIENT = 2 };

// The state of a record that holds no conversation (STATE_NOT_CONNECTED).
constexpr uint16_t kStateNotConnected = 12;

// Column types and flags of the binary result set being read.
struct FieldInfo {
    std::array<uint8_t, 256> type{};
    std::array<uint16_t, 256> flags{};
    bool operator==(const FieldInfo&) const = default;
};

// What the login agreed: valid once greeting and login reply were seen.
struct Login {
    uint64_t server_caps = 0;
    bool server_caps_seen = false;
    bool caps_known = false;
    uint64_t caps = 0;
    // A login or COM_CHANGE_USER whose authentication exchange is not over.
    bool auth_pending = false;
    bool operator==(const Login&) const = default;
};

// The result set being read, beyond its column count and types.
struct Result {
    // Column definitions seen so far.
    uint16_t defs_seen = 0;
    // The statement of the last COM_EXECUTE or COM_FETCH, whose rows these are.
    uint32_t exec_stmt = 0;
    bool operator==(const Result&) const = default;
};

// The reply to COM_PREPARE whose parameter and column definitions follow.
struct Prepared {
    uint32_t stmt = 0;
    uint16_t params = 0;
    uint16_t columns = 0;
    uint16_t defs_seen = 0;
    bool active = false;
    bool operator==(const Prepared&) const = default;
};

// The transport after the login: TLS once the client asked for it (its bytes
// are no MySQL packets), compressed packets once the login that agreed on
// CLIENT_COMPRESS has ended with its OK, and a compressed stream that could
// not be followed, whose later segments are shown by their size alone.
struct Transport {
    bool tls = false;
    bool compressed = false;
    bool broken = false;
    bool operator==(const Transport&) const = default;
};

// Replies still owed to commands the client sent before the answer to an
// earlier one began (pipelining): the states they lead to, in order.
struct Pipeline {
    std::array<uint8_t, 8> owed{};
    uint8_t n_owed = 0;
    // Fingerprint of the client's last command, which tells a retransmission
    // (the same command again) from a pipelined one.
    uint32_t last_command = 0;
    bool operator==(const Pipeline&) const = default;
};

// Column types of one prepared statement, so that the rows of its executes
// can be read when the server sends no column definitions with them.
struct StmtColumns {
    uint32_t id = 0;
    uint16_t n_columns = 0;
    uint32_t last_use = 0; // 0 marks a free entry
    FieldInfo info;
    bool operator==(const StmtColumns&) const = default;
};

// At most this many statements are remembered per connection; the one used
// longest ago makes room for a new one.
constexpr size_t kMaxStmts = 32;
struct StmtTable {
    std::array<StmtColumns, kMaxStmts> stmts;
    uint32_t clock = 0;
    bool operator==(const StmtTable&) const = default;
};

// The prepared statements of a connection, allocated when it first prepares.
struct Statements {
    std::unique_ptr<StmtTable> table;
    // The recorded columns of a statement, or null; create makes an entry.
    StmtColumns* find(uint32_t id, bool create);
    void forget(uint32_t id);
    // Forgets every statement; the allocation stays for reuse.
    void clear() {
        if (table) *table = StmtTable{};
    }
};

// What framing keeps between the segments of a stream: the unfinished MySQL
// packet, the unfinished compressed packet, and what is still to come of a
// packet that was dropped for want of memory.
struct Framing {
    PartialPacket frag;
    PartialPacket zfrag;
    uint32_t skip_bytes = 0;
    // Nothing waits any more; the buffers stay for reuse.
    void drop() {
        frag.drop();
        zfrag.drop();
        skip_bytes = 0;
    }
    bool operator==(const Framing&) const = default;
};

struct conn_tag {
    uint32_t ip = 0;   // client address, network byte order; 0 marks a free slot
    uint16_t port = 0; // client port, network byte order
    uint8_t origin = 0;
    uint8_t pkt_id = 0;
    uint8_t last_origin = 0;
    uint8_t last_pkt_id = 0;
    uint16_t state = kStateNotConnected;
    uint16_t event = 0;
    uint32_t n_fields = 0;
    std::unique_ptr<FieldInfo> field_info;
    uint16_t fields_seen = 0;

    Framing framing;
    Login login;
    Result result;
    Prepared prepared;
    Transport transport;
    Pipeline pipeline;
    Statements statements;
};

// The record of the segment in hand, set by frame decoding for every segment
// and read by the dispatcher and every decoder. One per thread: a capture
// decoded on several threads gives each its own.
extern thread_local constinit conn_tag* tag;

// True when the login of the connection agreed on the capability.
inline bool agreed(const conn_tag& t, uint64_t cap) {
    return t.login.caps_known && (t.login.caps & cap) != 0;
}

} // namespace dbtrawl
