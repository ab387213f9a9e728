// Numbers of the MySQL protocol that more than one stage reads: command
// bytes, the markers that open replies, capability and status bits, and the
// column type that stands for an unknown one.
#pragma once

#include <cstdint>

namespace dbtrawl {

// Client commands: the first byte of a command packet.
enum : uint16_t {
    COM_SLEEP = 0,
    COM_QUIT = 1,
    COM_INIT_DB = 2,
    COM_QUERY = 3,
    COM_FIELD_LIST = 4,
    COM_CREATE_DB = 5,
    COM_DROP_DB = 6,
    COM_REFRESH = 7,
    COM_SHUTDOWN = 8,
    COM_STATISTICS = 9,
    COM_PROCESS_INFO = 10,
    COM_CONNECT = 11,
    COM_KILL = 12,
    COM_DEBUG = 13,
    COM_PING = 14,
    COM_TIME = 15,
    COM_DELAYED_INSERT = 16,
    COM_CHANGE_USER = 17,
    COM_BINLOG_DUMP = 18,
    COM_REGISTER_SLAVE = 21,
    COM_PREPARE = 22,
    COM_EXECUTE = 23,
    COM_LONG_DATA = 24,
    COM_CLOSE_STMT = 25,
    COM_RESET_STMT = 26,
    COM_SET_OPTION = 27,
    COM_FETCH = 28,
    // MySQL's dump by GTID set.
    COM_BINLOG_DUMP_GTID = 30,
    COM_RESET_CONNECTION = 31,
    COM_STMT_BULK_EXECUTE = 250,
};

// The only protocol version whose greeting this program reads.
constexpr uint8_t kProtocolVersion = 10;

// First bytes of server replies. An OK opens with 0x00; 0xfe opens an End
// (and, with CLIENT_DEPRECATE_EOF, the OK that replaces it) and an
// authentication switch request; 0xfb opens a LOAD DATA LOCAL INFILE request
// and marks a NULL value in a text row.
constexpr uint8_t kOkMarker = 0x00;
constexpr uint8_t kAuthMoreMarker = 0x01;
constexpr uint8_t kNullMarker = 0xfb;
constexpr uint8_t kInfileMarker = 0xfb;
constexpr uint8_t kEndMarker = 0xfe;
constexpr uint8_t kAuthSwitchMarker = 0xfe;
constexpr uint8_t kErrorMarker = 0xff;
// Semi-synchronous replication marks the binlog events of its stream, and the
// replica's acknowledgements of them, with 0xef.
constexpr uint8_t kSemiSyncMarker = 0xef;

// Capability bits of the login that change what later packets look like.
// The upper 32 bits hold MariaDB's extended capabilities.
enum : uint64_t {
    CLIENT_LONG_PASSWORD = 0x00000001,
    CLIENT_CONNECT_WITH_DB = 0x00000008,
    CLIENT_COMPRESS = 0x00000020,
    CLIENT_PROTOCOL_41 = 0x00000200,
    CLIENT_SSL = 0x00000800,
    CLIENT_SECURE_CONNECTION = 0x00008000,
    CLIENT_PLUGIN_AUTH = 0x00080000,
    CLIENT_PLUGIN_AUTH_LENENC_CLIENT_DATA = 0x00200000,
    CLIENT_SESSION_TRACK = 0x00800000,
    CLIENT_DEPRECATE_EOF = 0x01000000,
    CLIENT_OPTIONAL_RESULTSET_METADATA = 0x02000000,
    CLIENT_ZSTD_COMPRESSION_ALGORITHM = 0x04000000,
    CLIENT_QUERY_ATTRIBUTES = 0x08000000,
    MARIADB_CLIENT_PROGRESS = 1ULL << 32,
    MARIADB_CLIENT_EXTENDED_METADATA = 1ULL << 35,
    MARIADB_CLIENT_CACHE_METADATA = 1ULL << 36,
};

// Server status bits that the decoding reads.
enum : uint16_t {
    SERVER_MORE_RESULTS_EXISTS = 0x0008,
    SERVER_SESSION_STATE_CHANGED = 0x4000,
};

// MySQL keeps the type code 243 for an invalid type; no server sends it for a
// column. It stands for a column whose definition was not seen or was cut
// short, so that binary rows stop at that column instead of reading a value
// of a width guessed from nothing.
constexpr uint8_t kTypeUnknown = 243;

// The statement id -1 of an execute stands for the one prepared last:
// MariaDB's execute-direct sends a prepare and its execute together, before
// the prepare reply names the statement.
constexpr uint32_t kLastPrepared = 0xffffffff;

} // namespace dbtrawl
