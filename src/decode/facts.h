// What the decoders report: one small value a message, read from the packet
// and handed to the consumers. The packet printer turns each fact into the
// packet's line; the query log's notes take what they need of the same fact
// (counts, codes, names) without formatting any text of the packet. Texts
// from the wire stay views into the packet's body, valid during the call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "conn/context.h"
#include "decode/events.h"
#include "options/options.h"
#include "wire/wire.h"

namespace dbtrawl {

// OK: the counts it carries and its message; with CLIENT_SESSION_TRACK, the
// session state changes the server reports.
struct OkFact {
    uint8_t fields = 0;
    uint64_t affected = 0;
    uint64_t insert_id = 0;
    uint16_t status = 0;
    uint16_t warnings = 0;
    bool has_message = false;
    Bytes message;
    bool has_changes = false;
    Bytes changes;
};

// End (or the OK that replaces one): bare is the 0xfe byte alone.
struct EndFact {
    bool bare = false;
    uint16_t warnings = 0;
    uint16_t status = 0;
};

// Error: its number, its SQL state as sent ('#' and five characters, empty
// before 4.1) and its message (cut at the longest shown).
struct ErrorFact {
    uint16_t number = 0;
    Bytes sql_state;
    Bytes message;
};

// A client command of the first table with no argument, a text (a query, a
// database, a table) or a number (a connection or statement id, a flag).
// A text is cut at the longest shown.
struct CommandFact {
    enum class Arg : uint8_t { none, text, number };
    uint8_t command = 0;
    Arg arg = Arg::none;
    std::string_view text;
    bool cut = false;
    // The whole text, for the query log.
    std::string_view whole;
    uint64_t number = 0;
};

// COM_EXECUTE: the statement, its flags and iteration count, the count of
// parameters when the execute gives it (query attributes), and where the
// parameters begin, with the layout they follow.
struct ExecuteFact {
    uint32_t stmt = 0;
    uint8_t flags = 0;
    uint32_t iterations = 0;
    bool counted = false;
    uint64_t params = 0;
    bool named = false;
    Bytes values;
};

// The commands beyond the first table, by how they carry their argument.
enum class ExtraArg : uint8_t { none, stmt, long_data, option, fetch, bulk };
struct ExtraCommandFact {
    uint8_t command = 0;
    ExtraArg arg = ExtraArg::none;
    uint32_t stmt = 0;
    // COM_LONG_DATA: the parameter and the bytes of data after it.
    uint16_t param = 0;
    uint64_t data = 0;
    uint16_t option = 0;
    uint32_t rows = 0;
};

// COM_CHANGE_USER: as whom, in which database.
struct ChangeUserFact {
    Bytes user;
    Bytes db;
};

// The column count that opens a result set: whether the definitions follow
// (caching or optional metadata may leave them out) and whether the login
// agreed on optional metadata.
struct ColumnCountFact {
    uint64_t count = 0;
    bool defs_follow = true;
    bool optional = false;
};

// A column definition: catalog-less names (schema, table, column), and when
// the packet holds it whole, the type, the display size and MariaDB's
// extended type names.
struct ColumnFact {
    std::array<Bytes, 3> names;
    uint32_t size = 0;
    uint8_t type = 0;
    uint16_t flags = 0;
    bool whole = false;
    Bytes type_name;
    Bytes format_name;
};

// A row: its values as sent; a binary row's begin with the NULL bitmap
// after the 0x00 byte, and are read by the result set's recorded columns.
struct RowFact {
    Bytes values;
};

// The reply to COM_PREPARE: the statement and the counts of its parameters,
// columns and warnings; left_out when the definitions do not follow.
struct PrepareOkFact {
    uint32_t stmt = 0;
    uint16_t params = 0;
    uint16_t columns = 0;
    uint16_t warnings = 0;
    bool left_out = false;
};

// The server's greeting: its version text, the connection's thread id and
// the capabilities it offers.
struct GreetingFact {
    Bytes version;
    uint32_t thread_id = 0;
    uint64_t caps = 0;
};

// The reply to COM_STATISTICS: one text.
struct StatisticsFact {
    Bytes text;
};

// The client's login reply, or its request to switch to TLS first: the
// capabilities it asks for, its largest packet, which authentication it
// answers with, as whom and in which database it logs in (has_user and
// has_db say whether the packet reaches them).
struct LoginFact {
    bool ssl_request = false;
    uint32_t flags = 0;
    uint32_t max_pkt = 0;
    bool new_auth = false;
    bool has_user = false;
    Bytes user;
    bool has_db = false;
    Bytes db;
};

// COM_QUERY with query attributes (MySQL 8): the text (empty when the
// attributes cannot be read through, which hides where it starts), and the
// attributes, from their count on.
struct QueryAttributesFact {
    std::string_view query;
    bool cut = false;
    bool whole = false;
    // The whole text, for the query log.
    std::string_view whole_query;
    uint64_t count = 0;
    Bytes attributes;
};

// Replication. COM_REGISTER_SLAVE: the replica's server id, host, user
// and port (never its password).
struct RegisterReplicaFact {
    uint32_t server = 0;
    Bytes host;
    Bytes user;
    uint16_t port = 0;
};

// COM_BINLOG_DUMP or COM_BINLOG_DUMP_GTID: from which file and position,
// for which server, with which flags; MySQL's GTID form may carry a GTID
// set (its length).
struct BinlogDumpFact {
    uint8_t command = 0;
    uint32_t server = 0;
    uint16_t flags = 0;
    Bytes file;
    uint64_t pos = 0;
    bool has_set = false;
    uint32_t set_len = 0;
};

// One binlog event of the stream, the packet as sent; and the replica's
// acknowledgement of a position (semi-synchronous replication).
struct BinlogEventFact {
    Bytes packet;
};
struct SemiSyncAckFact {
    uint64_t pos = 0;
    Bytes file;
};

// A message of the authentication exchange, which shows no secret: only
// the plugin a switch request names and the lengths of the data. The
// messages of caching_sha2_password and sha256_password are named.
struct AuthFact {
    enum class Kind : uint8_t {
        switch_to_old_password,
        switch_request,
        more_data,
        data,
        fast_auth_ok,
        full_auth_needed,
        public_key,
        public_key_request,
        encrypted_password,
    };
    Kind kind = Kind::data;
    Bytes plugin;
    size_t length = 0;
};

// LOAD DATA LOCAL INFILE: the server's request for a file (its name), or
// the client's file data (its length).
struct InfileFact {
    bool request = false;
    Bytes file;
    size_t length = 0;
};

// Those who take the facts: one function a kind of fact, each with the
// packet it was read from (its connection, direction and time).
struct Consumers {
    void (*ok)(const Packet& p, const OkFact& f);
    void (*end)(const Packet& p, const EndFact& f);
    void (*error)(const Packet& p, const ErrorFact& f);
    void (*command)(const Packet& p, const CommandFact& f);
    void (*execute)(const Packet& p, const ExecuteFact& f);
    void (*extra_command)(const Packet& p, const ExtraCommandFact& f);
    void (*change_user)(const Packet& p, const ChangeUserFact& f);
    void (*column_count)(const Packet& p, const ColumnCountFact& f);
    void (*column)(const Packet& p, const ColumnFact& f);
    void (*text_row)(const Packet& p, const RowFact& f);
    void (*binary_row)(const Packet& p, const RowFact& f);
    void (*prepare_ok)(const Packet& p, const PrepareOkFact& f);
    void (*greeting)(const Packet& p, const GreetingFact& f);
    void (*login)(const Packet& p, const LoginFact& f);
    void (*statistics)(const Packet& p, const StatisticsFact& f);
    void (*query_attributes)(const Packet& p, const QueryAttributesFact& f);
    void (*register_replica)(const Packet& p, const RegisterReplicaFact& f);
    void (*binlog_dump)(const Packet& p, const BinlogDumpFact& f);
    void (*binlog_event)(const Packet& p, const BinlogEventFact& f);
    void (*semi_sync_ack)(const Packet& p, const SemiSyncAckFact& f);
    void (*auth)(const Packet& p, const AuthFact& f);
    void (*infile)(const Packet& p, const InfileFact& f);
};

// The packet view prints each packet's line; the query log, the JSON log
// and the digest read the query log's notes (log/notes.h), which print
// nothing. A handler reports to those its packet names.
extern const Consumers kPacketPrinter;
inline const Consumers& consumers(const Packet& p) {
    return *p.consumers;
}

} // namespace dbtrawl
