// The record of one client connection: what the decoding of its traffic
// carries from one packet to the next. The fields at the top are the
// framing and state machine's own; everything the login, prepared
// statements, the transport, pipelining and the packets in progress add is
// grouped in small parts, each reset as a whole, so that releasing a record
// cannot miss a field.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "conn/fifo.h"
#include "conn/on_demand.h"
#include "conn/partial.h"
#include "connection/resync.h"
#include "stream/held.h"

namespace dbtrawl {

// Direction of a segment.
enum : uint8_t { ORIGIN_SERVER = 1, ORIGIN_CLIENT = 2 };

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

// Column types and flags of the binary result set being read.
struct FieldInfo {
    std::array<uint8_t, 256> type{};
    std::array<uint16_t, 256> flags{};
    bool operator==(const FieldInfo&) const = default;
};

// The authentication plugins whose exchange messages have names of their
// own: MySQL 8's caching_sha2_password and sha256_password, which send the
// password RSA-encrypted when the connection has no TLS.
enum class AuthPlugin : uint8_t { other, caching_sha2, sha256 };
// How far such an exchange has come: the server has asked for the whole
// password, or has sent its public key; the client's next data is then the
// encrypted password (before, a scramble).
enum class AuthStep : uint8_t { scramble, full_auth, key_sent };

// What the login agreed: valid once greeting and login reply were seen.
struct Login {
    uint64_t server_caps = 0;
    bool server_caps_seen = false;
    bool caps_known = false;
    uint64_t caps = 0;
    // A login or COM_CHANGE_USER whose authentication exchange is not over.
    bool auth_pending = false;
    AuthPlugin plugin = AuthPlugin::other;
    AuthStep step = AuthStep::scramble;
    // The client's login reply was seen.
    bool reply_seen = false;
    bool operator==(const Login&) const = default;
};

// The result set being read, beyond its column count and types.
struct Result {
    // Column definitions seen so far.
    uint16_t defs_seen = 0;
    // The statement of the last COM_EXECUTE or COM_FETCH, whose rows these are.
    uint32_t exec_stmt = 0;
    // The column count said no definitions follow: the rows come next, after
    // an End or without one.
    bool defs_left_out = false;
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

// The binlog stream after a dump command: whether its events end with a
// CRC32 checksum, which its FORMAT_DESCRIPTION event says; before that event
// comes, each event's own checksum tells.
enum class BinlogChecksum : uint8_t { unknown, none, crc32 };
struct Binlog {
    BinlogChecksum checksum = BinlogChecksum::unknown;
    bool operator==(const Binlog&) const = default;
};

// Replies still owed to commands the client sent before the answer to an
// earlier one began (pipelining): the states they lead to, in order, one
// byte each. A batch of executes sends hundreds of commands before the
// first reply, a client that writes all its queries before reading
// thousands; the queue is allocated when a connection first pipelines.
constexpr size_t kMaxOwed = 16384;
// No command noted yet.
constexpr uint8_t COM_NONE = 0xfe;

// One command (or the login) and what its reply said, as the query log
// shows it. The texts are kept only when the log is asked for.
constexpr uint8_t kLoginCommand = 0xff;
// A connection's encrypted session after its switch to TLS, which carries
// no command that can be read: one record stands for all of it.
constexpr uint8_t kTlsCommand = 0xfd;
constexpr size_t kMaxLoggedText = 4096;
// At most this many parameter values of an execute are logged.
constexpr size_t kMaxLoggedParams = 256;
// One parameter value of an execute: SQL NULL, a number (integers, reals,
// years) or a text (strings, bytes, dates and times, as the rows show them).
struct Param {
    enum class Kind : uint8_t { null, number, text };
    Kind kind = Kind::null;
    std::string text;
    bool operator==(const Param&) const = default;
};
struct Command {
    int64_t sent = 0; // capture time of the segment that completed it
    uint8_t kind = COM_NONE;
    std::string text;
    uint32_t stmt_id = 0;
    bool has_stmt = false;
    // An execute's parameter values, when the packet carries them all
    // readably; cut after kMaxLoggedParams.
    std::vector<Param> params;
    bool has_params = false;
    bool params_cut = false;
    // The reply.
    bool ok = false;
    bool has_rows = false;
    bool error = false;
    uint64_t rows = 0;
    uint64_t affected = 0;
    uint64_t insert_id = 0;
    uint16_t warnings = 0;
    uint16_t error_code = 0;
    std::string sql_state;
    std::string error_text;
    uint64_t bytes_out = 0;
    // What the client sent in it (only a TLS session's record counts it).
    uint64_t bytes_in = 0;
    // Who sent it, in which database (a login: as whom it logs in).
    std::string user;
    std::string db;
    // Capture time of the reply's last packet so far.
    int64_t last_reply = 0;
    // The user and database a COM_CHANGE_USER or COM_INIT_DB makes current
    // once its OK comes.
    std::string new_user;
    std::string new_db;
    bool operator==(const Command&) const = default;
};

// Who the connection is logged in as and its database, as the login, the
// changes of database and user, and the server's session state say.
struct Session {
    bool known = false;
    std::string user;
    std::string db;
    bool operator==(const Session&) const = default;
};

struct Pipeline {
    Fifo<uint8_t> owed;
    // The state awaits the reply owed to a pipelined command whose turn has
    // come, and none of it has come yet.
    bool turn_waiting = false;
    // The commands (and the login) whose replies are not over, oldest
    // first: each reply is timed and logged against its own; next is the
    // one being decoded (made for the query log).
    Fifo<Command> sent;
    OnDemand<Command> next;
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
    // The prepared text, for the query log.
    std::string text;
    // For the parameter values in the query log: their count, their types
    // (type byte and flag byte each) as the last execute that bound them
    // sent them, and whether a value went ahead as long data, so that the
    // next execute does not carry it.
    uint16_t n_params = 0;
    std::string param_types;
    bool long_data = false;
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
struct conn_tag;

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

// What one direction of a connection keeps: its stream, its framing and
// where it stands after a gap.
struct Direction {
    Stream stream;
    Framing framing;
    Resync resync;
    bool operator==(const Direction&) const = default;
};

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
    uint32_t ip = 0;   // client address, network byte order; 0 marks a free slot
    uint16_t port = 0; // client port, network byte order
    uint8_t last_origin = 0;
    uint16_t state = kStateNotConnected;
    uint32_t n_fields = 0;
    std::unique_ptr<FieldInfo> field_info;
    uint16_t fields_seen = 0;

    ClientAddr client;
    // Server's direction first (ORIGIN_SERVER - 1), then the client's.
    std::array<Direction, 2> dirs;
    Login login;
    Result result;
    Prepared prepared;
    Transport transport;
    Binlog binlog;
    Pipeline pipeline;
    Session session;
    Statements statements;
    Slot slot;

    Direction& dir(uint8_t way) { return dirs[way == ORIGIN_SERVER ? 0 : 1]; }
    const Direction& dir(uint8_t way) const { return dirs[way == ORIGIN_SERVER ? 0 : 1]; }
};

// True once the record was released (by a quit command, say) within the
// segment in hand: it belongs to nobody, and nothing of the segment's rest
// may stay in it. The client 0.0.0.0 is never tracked, so its record counts
// as released too.
inline bool released(const conn_tag& t) {
    return t.ip == 0 && !t.client.v6;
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
