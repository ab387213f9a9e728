// The protocol session of a connection: what the decoders carry from one
// packet to the next about the conversation itself (the login and what it
// agreed, the transport, the result set being read, the prepared statements
// and the binlog stream). Each part is reset as a whole.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "text/charset.h"

namespace dbtrawl {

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
    // The column count, and the columns whose types are recorded so far.
    uint32_t n_fields = 0;
    uint16_t fields_seen = 0;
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

// The character set the client's texts come in: the login reply's
// collation, then what SET NAMES (and the like) or COM_CHANGE_USER asked
// for, once their OK comes, or what the server's session state reports.
struct Encoding {
    Charset set = Charset::as_bytes;
    bool asking = false;
    Charset asked = Charset::as_bytes;
    bool operator==(const Encoding&) const = default;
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
    // The entry found last, tried first: an execute and its reply look
    // their statement up several times, and every entry passed over in a
    // search of the table is a cache line of its own. Only a hint: it
    // takes no part in what the table holds.
    uint8_t last_found = 0;
    static_assert(kMaxStmts <= 256);
    bool operator==(const StmtTable& o) const { return stmts == o.stmts && clock == o.clock; }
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

} // namespace dbtrawl
