// The capture front end: options, the table of tracked client connections,
// frame decoding and the cutting of TCP payloads into protocol packets.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "output/sink.h"

namespace dbtrawl {

// The options record, set at start-up and read everywhere after.
struct Options {
    bool port_given : 1 = false;
    bool verbose : 1 = false;
    bool tcp_ctrl : 1 = false;
    bool net_hdrs : 1 = false;
    bool no_mysql_hdrs : 1 = false;
    bool show_state : 1 = false;
    bool dump : 1 = false;
    bool v40 : 1 = false;
    uint16_t port_num = 3306;
};
extern Options op;

// Direction of a segment.
enum : uint8_t { ORIGIN_SERVER = 1, ORIGIN_CLIENT = 2 };

// Column types and flags of the binary result set being read.
struct FieldInfo {
    std::array<uint8_t, 256> type{};
    std::array<uint16_t, 256> flags{};
};

// Capability bits of the login that change what later packets look like.
// The upper 32 bits hold MariaDB's extended capabilities.
enum : uint64_t {
    CLIENT_LONG_PASSWORD = 0x00000001,
    CLIENT_COMPRESS = 0x00000020,
    CLIENT_PROTOCOL_41 = 0x00000200,
    CLIENT_SSL = 0x00000800,
    CLIENT_SESSION_TRACK = 0x00800000,
    CLIENT_DEPRECATE_EOF = 0x01000000,
    CLIENT_ZSTD_COMPRESSION_ALGORITHM = 0x04000000,
    MARIADB_CLIENT_PROGRESS = 1ULL << 32,
    MARIADB_CLIENT_EXTENDED_METADATA = 1ULL << 35,
    MARIADB_CLIENT_CACHE_METADATA = 1ULL << 36,
};

// Column types of one prepared statement, so that the rows of its executes
// can be read when the server sends no column definitions with them.
struct StmtColumns {
    uint32_t id = 0;
    uint16_t n_columns = 0;
    uint32_t last_use = 0; // 0 marks a free entry
    FieldInfo info;
};

// At most this many statements are remembered per connection; the one used
// longest ago makes room for a new one.
constexpr size_t kMaxStmts = 32;
struct StmtTable {
    std::array<StmtColumns, kMaxStmts> stmts;
    uint32_t clock = 0;
};

// What the decoding of one client connection carries from packet to packet.
struct conn_tag {
    uint32_t ip = 0;   // client address, network byte order; 0 marks a free slot
    uint16_t port = 0; // client port, network byte order
    uint8_t origin = 0;
    uint8_t pkt_id = 0;
    uint8_t last_origin = 0;
    uint8_t last_pkt_id = 0;
    uint16_t state = 0;
    uint16_t event = 0;
    uint8_t frag_pending = 0;
    std::vector<uint8_t> frag; // saved partial packet, header included
    // Bytes still to come of a packet that was dropped for want of memory.
    uint32_t skip_bytes = 0;
    uint32_t n_fields = 0;
    std::unique_ptr<FieldInfo> field_info;
    uint16_t fields_seen = 0;

    // What the login agreed: valid once greeting and login reply were seen.
    uint64_t server_caps = 0;
    bool server_caps_seen = false;
    bool caps_known = false;
    uint64_t caps = 0;
    // Column definitions seen in the current result set.
    uint16_t defs_seen = 0;
    // The prepared statement whose definitions follow its prepare reply.
    uint32_t prep_stmt = 0;
    uint16_t prep_params = 0;
    uint16_t prep_columns = 0;
    uint16_t prep_defs_seen = 0;
    bool prep_active = false;
    // The statement of the last COM_EXECUTE, whose rows are being read.
    uint32_t exec_stmt = 0;
    // The transport after the login: TLS once the client asked for it (its
    // bytes are no MySQL packets), compressed packets once the login that
    // agreed on CLIENT_COMPRESS has ended with its OK.
    bool tls = false;
    bool compressed = false;
    // The compressed layer: a partial compressed packet (header included)
    // kept across segments, and a stream that could not be followed, whose
    // later segments are shown by their size alone.
    bool zfrag_pending = false;
    bool zbroken = false;
    std::vector<uint8_t> zfrag;
    // A login or COM_CHANGE_USER whose authentication exchange is not over.
    bool auth_pending = false;
    // Replies still owed to commands the client sent before the answer to an
    // earlier one began (pipelining): the states they lead to, in order.
    std::array<uint8_t, 8> owed{};
    uint8_t n_owed = 0;
    // Fingerprint of the client's last command, which tells a retransmission
    // (the same command again) from a pipelined one.
    uint32_t last_command = 0;
    std::unique_ptr<StmtTable> stmts;
};

// True when the login of the connection agreed on the capability.
inline bool agreed(const conn_tag& t, uint64_t cap) {
    return t.caps_known && (t.caps & cap) != 0;
}

// The statement whose rows are being read. The id -1 stands for the one
// prepared last: MariaDB's execute-direct sends a prepare and its execute
// together, before the prepare reply names the statement.
constexpr uint32_t kLastPrepared = 0xffffffff;
inline uint32_t executed_stmt(const conn_tag& t) {
    return t.exec_stmt == kLastPrepared ? t.prep_stmt : t.exec_stmt;
}

// The recorded columns of a statement, or null; create makes an entry.
StmtColumns* find_stmt(conn_tag& t, uint32_t id, bool create);
void forget_stmt(conn_tag& t, uint32_t id);

constexpr int kMaxTags = 100;
extern std::array<conn_tag, kMaxTags> tags;
// The record of the segment in hand.
extern conn_tag* tag;

void init_tags();
// Finds the connection's record, claiming the first free slot for a new one;
// null when the table is full.
conn_tag* get_tag(uint32_t ip, uint16_t port);
// Finds the connection's record without claiming a slot.
conn_tag* find_tag(uint32_t ip, uint16_t port);
void remove_tag(conn_tag* t);
void free_tags();

// Counters of complete protocol packets and their bytes, headers included.
// 64 bits: a busy server sends 4 GiB in well under a minute.
extern uint64_t total_mysql_pkts;
extern uint64_t total_mysql_bytes;
void print_stats();

// Largest frame the program captures and decodes.
constexpr uint32_t kSnapLen = 262144;

// Link types that frame decoding understands (libpcap DLT_ numbers).
bool link_type_supported(int dlt);
void set_link_type(int dlt);
// Decodes one captured frame: bytes are the captured bytes, wire_len its
// length on the wire.
void proc_frame(Bytes frame, uint32_t wire_len);

// Cuts one segment's payload into protocol packets and dispatches them.
int multi_pkts(Bytes data);

// Packets in progress are kept whole (up to the protocol's 16 MiB), but all
// connections together hold at most this much of them: past it, the packet
// that would grow the total is dropped and its remaining bytes skipped.
constexpr size_t kPartialBudget = 64 << 20;
// A connection keeps a buffer this large for reuse; a larger one, needed only
// for a long packet, is given back once that packet is done.
constexpr size_t kPartialKeep = 256 << 10;
// Gives back a connection's large partial-packet buffer when nothing waits in it.
void trim_partial(conn_tag& t);

// Forgets every connection and the counters: the state at program start.
void reset_capture_state();

} // namespace dbtrawl
