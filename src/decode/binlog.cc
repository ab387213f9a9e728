// Replication on the client port: a replica registers (COM_REGISTER_SLAVE)
// and asks for the binlog (COM_BINLOG_DUMP, or MySQL's COM_BINLOG_DUMP_GTID);
// the server then streams binlog events, one a packet, until an End or an
// Error. With semi-synchronous replication the replica acknowledges the
// events the server asks it to.
#include <algorithm>
#include <array>
#include <string>
#include <zlib.h>

#include "decode/decode.h"
#include "decode/facts.h"
#include "text/shown.h"

namespace dbtrawl {

namespace {

// Every event opens with a header: timestamp (4), type (1), server id (4),
// event size (4, the header included), the binlog position after the event
// (4) and flags (2).
constexpr size_t kEventHeader = 19;
constexpr size_t kChecksumWidth = 4;
// The events the server makes up for the stream (the ROTATE it opens with,
// heartbeats) are in no binlog file.
constexpr uint16_t kArtificialEvent = 0x0020;
// A dump that ends at the end of the binlog with an End, instead of waiting
// for more events.
constexpr uint16_t kDumpNonBlocking = 0x0001;
// MariaDB sends its ANNOTATE_ROWS events only to a replica that asks so in
// COM_BINLOG_DUMP; in MySQL's COM_BINLOG_DUMP_GTID the bit says the dump
// goes by position.
constexpr uint16_t kDumpAnnotateRows = 0x0002;
// MySQL's COM_BINLOG_DUMP_GTID says how it names where the dump starts: by
// file and position, or by the replica's GTID set, which follows.
constexpr uint16_t kDumpThroughPosition = 0x0002;
constexpr uint16_t kDumpThroughGtid = 0x0004;
// A FORMAT_DESCRIPTION event ends with the checksum algorithm (0 none,
// 1 CRC32) and 4 checksum bytes, whatever the algorithm.
constexpr size_t kFormatTrailer = 1 + kChecksumWidth;
constexpr uint8_t kChecksumCrc32 = 1;
// Its server version is a NUL-padded field of 50 bytes after the binlog
// version.
constexpr size_t kServerVersionWidth = 50;

enum : uint8_t {
    EV_QUERY = 2,
    EV_ROTATE = 4,
    EV_FORMAT_DESCRIPTION = 15,
    EV_XID = 16,
    EV_TABLE_MAP = 19,
    EV_HEARTBEAT = 27,
    EV_ROWS_QUERY = 29,
    EV_GTID = 33,
    EV_ANNOTATE_ROWS = 160,
    EV_BINLOG_CHECKPOINT = 161,
    EV_MARIADB_GTID = 162,
    EV_GTID_LIST = 163,
    EV_QUERY_COMPRESSED = 165,
};

struct EventName {
    uint8_t type;
    std::string_view name;
};

// MySQL's and MariaDB's event types (MariaDB's from 160 on).
constexpr std::array<EventName, 55> kEventNames{{
    {0, "UNKNOWN"},
    {1, "START_V3"},
    {2, "QUERY"},
    {3, "STOP"},
    {4, "ROTATE"},
    {5, "INTVAR"},
    {6, "LOAD"},
    {7, "SLAVE"},
    {8, "CREATE_FILE"},
    {9, "APPEND_BLOCK"},
    {10, "EXEC_LOAD"},
    {11, "DELETE_FILE"},
    {12, "NEW_LOAD"},
    {13, "RAND"},
    {14, "USER_VAR"},
    {15, "FORMAT_DESCRIPTION"},
    {16, "XID"},
    {17, "BEGIN_LOAD_QUERY"},
    {18, "EXECUTE_LOAD_QUERY"},
    {19, "TABLE_MAP"},
    {20, "PRE_GA_WRITE_ROWS"},
    {21, "PRE_GA_UPDATE_ROWS"},
    {22, "PRE_GA_DELETE_ROWS"},
    {23, "WRITE_ROWS_V1"},
    {24, "UPDATE_ROWS_V1"},
    {25, "DELETE_ROWS_V1"},
    {26, "INCIDENT"},
    {27, "HEARTBEAT"},
    {28, "IGNORABLE"},
    {29, "ROWS_QUERY"},
    {30, "WRITE_ROWS"},
    {31, "UPDATE_ROWS"},
    {32, "DELETE_ROWS"},
    {33, "GTID"},
    {34, "ANONYMOUS_GTID"},
    {35, "PREVIOUS_GTIDS"},
    {36, "TRANSACTION_CONTEXT"},
    {37, "VIEW_CHANGE"},
    {38, "XA_PREPARE"},
    {39, "PARTIAL_UPDATE_ROWS"},
    {40, "TRANSACTION_PAYLOAD"},
    {41, "HEARTBEAT_V2"},
    {42, "GTID_TAGGED"},
    {160, "ANNOTATE_ROWS"},
    {161, "BINLOG_CHECKPOINT"},
    {162, "GTID"},
    {163, "GTID_LIST"},
    {164, "START_ENCRYPTION"},
    {165, "QUERY_COMPRESSED"},
    {166, "WRITE_ROWS_COMPRESSED_V1"},
    {167, "UPDATE_ROWS_COMPRESSED_V1"},
    {168, "DELETE_ROWS_COMPRESSED_V1"},
    {169, "WRITE_ROWS_COMPRESSED"},
    {170, "UPDATE_ROWS_COMPRESSED"},
    {171, "DELETE_ROWS_COMPRESSED"},
}};

void print_event_type(Context& ctx, uint8_t type) {
    Sink& o = ctx.out;
    for (const EventName& e : kEventNames) {
        if (e.type == type) {
            o.put(e.name);
            return;
        }
    }
    o.put("type ");
    o.num(type);
}

struct EventHeader {
    uint8_t type = 0;
    uint32_t server = 0;
    uint32_t size = 0;
    uint32_t next_pos = 0;
    uint16_t flags = 0;
};

EventHeader read_header(Bytes event) {
    EventHeader h;
    Cursor c(event);
    c.skip(4); // timestamp
    c.u8(h.type);
    c.u32(h.server);
    c.u32(h.size);
    c.u32(h.next_pos);
    c.u16(h.flags);
    return h;
}

// The event a stream packet holds: after the 0x00, and with semi-synchronous
// replication after 0xef and a flag byte (1: acknowledge this event). As
// 0xef may just as well be the low byte of an event's timestamp, the event's
// own size tells which.
struct StreamEvent {
    Bytes event;
    bool semi_sync = false;
    bool ack_asked = false;
};

bool size_fits(Bytes event) {
    return event.size() >= kEventHeader && read_header(event).size == event.size();
}

bool read_stream_event(Bytes pkt, StreamEvent& e) {
    if (pkt[0] != kOkMarker || pkt.size() < 1 + kEventHeader) return false;
    const Bytes plain = pkt.subspan(1);
    if (pkt[1] == kSemiSyncMarker && pkt.size() >= 3 + kEventHeader) {
        const Bytes marked = pkt.subspan(3);
        if (size_fits(marked) || !size_fits(plain)) {
            e = {marked, true, pkt[2] != 0};
            return true;
        }
    }
    e = {plain, false, false};
    return true;
}

bool checksum_matches(Bytes event) {
    if (event.size() < kEventHeader + kChecksumWidth) return false;
    const size_t covered = event.size() - kChecksumWidth;
    Cursor c(event.subspan(covered));
    uint32_t sum = 0;
    c.u32(sum);
    return crc32_z(0, event.data(), covered) == sum;
}

// Whether the event ends with a CRC32. The FORMAT_DESCRIPTION event says it
// for the events after it: its checksum algorithm, which the CRC32 that
// follows it confirms (a server older than checksums sends neither). The
// events before it (the stream's first, made-up ROTATE) carry one when the
// replica said it can take them (SET @master_binlog_checksum): their own
// checksum tells.
bool carries_checksum(Binlog& b, const EventHeader& h, Bytes event) {
    if (h.type == EV_FORMAT_DESCRIPTION) {
        const bool crc = event.size() >= kEventHeader + kFormatTrailer &&
                         event[event.size() - kFormatTrailer] == kChecksumCrc32 &&
                         checksum_matches(event);
        b.checksum = crc ? BinlogChecksum::crc32 : BinlogChecksum::none;
        return crc;
    }
    if (b.checksum == BinlogChecksum::unknown) return checksum_matches(event);
    return b.checksum == BinlogChecksum::crc32;
}

void print_event_header(Context& ctx, const EventHeader& h, const StreamEvent& e) {
    Sink& o = ctx.out;
    o.put("Binlog ");
    print_event_type(ctx, h.type);
    o.put(" <server ");
    o.num(h.server);
    o.put(", pos ");
    o.num(h.next_pos);
    o.put(", ");
    o.num(h.size);
    o.put(h.size == 1 ? " byte" : " bytes");
    if (h.flags & kArtificialEvent) o.put(", artificial");
    if (e.semi_sync) o.put(e.ack_asked ? ", semi-sync, ack asked" : ", semi-sync");
    o.put('>');
}

// A statement, cut, escaped and shown as a command's text is (its secrets
// too; the event's own character set is not read: its bytes are shown).
void print_statement(Context& ctx, Bytes text) {
    bool cut = false;
    thread_local std::string scratch;
    ctx.out.escaped(shown_statement(ctx.op, Charset::as_bytes, arg_text(text, cut), scratch));
    if (cut) ctx.out.put(kTruncMark);
}

// A file name and a position, "binlog.000002 at 4".
void print_file_at(Context& ctx, Bytes file, uint64_t pos) {
    Sink& o = ctx.out;
    if (!file.empty()) {
        o.escaped(file);
        o.put(' ');
    }
    o.put("at ");
    o.num(pos);
}

// QUERY: thread id (4), execution time (4), schema length (1), error code
// (2), status variables' length (2), the status variables, the schema and a
// NUL, then the statement to the end. QUERY_COMPRESSED's statement is
// compressed: its schema alone is shown.
void print_query(Context& ctx, Bytes body, bool compressed) {
    Cursor c(body);
    c.skip(8);
    uint8_t schema_len = 0;
    c.u8(schema_len);
    c.skip(2);
    uint16_t vars_len = 0;
    c.u16(vars_len);
    c.skip(vars_len);
    const Bytes schema = c.bytes(schema_len);
    c.skip(1);
    Sink& o = ctx.out;
    if (!schema.empty()) {
        o.put(' ');
        o.escaped(schema);
    }
    if (compressed) return;
    o.put(schema.empty() ? " " : ": ");
    print_statement(ctx, c.rest());
}

// TABLE_MAP: table id (6), flags (2), then the schema and the table, each a
// counted text and a NUL.
void print_table_map(Context& ctx, Bytes body) {
    Cursor c(body);
    c.skip(8);
    const Bytes schema = c.counted();
    c.skip(1);
    const Bytes table = c.counted();
    Sink& o = ctx.out;
    o.put(' ');
    o.escaped(schema);
    o.put('.');
    o.escaped(table);
}

// ROTATE: the position (8) in the next file, then its name to the end.
void print_rotate(Context& ctx, Bytes body) {
    Cursor c(body);
    uint64_t pos = 0;
    c.u64(pos);
    ctx.out.put(' ');
    print_file_at(ctx, c.rest(), pos);
}

// MariaDB's GTID: sequence number (8), domain (4), flags; the GTID reads
// domain-server-sequence, the server being the event's.
void print_mariadb_gtid(Context& ctx, Bytes body, uint32_t server) {
    Cursor c(body);
    uint64_t seq = 0;
    uint32_t domain = 0;
    c.u64(seq);
    c.u32(domain);
    Sink& o = ctx.out;
    o.put(' ');
    o.num(domain);
    o.put('-');
    o.num(server);
    o.put('-');
    o.num(seq);
}

// MariaDB's GTID_LIST: a count (4, its top 4 bits flags), then that many
// domain (4), server (4), sequence number (8).
void print_gtid_list(Context& ctx, Bytes body) {
    Cursor c(body);
    uint32_t count = 0;
    c.u32(count);
    count &= 0x0fffffff;
    Sink& o = ctx.out;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t domain = 0;
        uint32_t server = 0;
        uint64_t seq = 0;
        c.u32(domain);
        c.u32(server);
        if (!c.u64(seq)) break;
        o.put(i == 0 ? ' ' : ',');
        o.num(domain);
        o.put('-');
        o.num(server);
        o.put('-');
        o.num(seq);
    }
}

// MySQL's GTID: flags (1), the source's UUID (16), the transaction number (8).
void print_mysql_gtid(Context& ctx, Bytes body) {
    Cursor c(body);
    c.skip(1);
    const Bytes uuid = c.bytes(16);
    uint64_t gno = 0;
    if (!c.u64(gno)) return;
    Sink& o = ctx.out;
    o.put(' ');
    for (size_t i = 0; i < uuid.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) o.put('-');
        o.hex2(uuid[i]);
    }
    o.put(':');
    o.num(gno);
}

// FORMAT_DESCRIPTION: binlog version (2), the server's version, and whether
// the events after it carry checksums.
void print_format_description(Context& ctx, Bytes body, const Binlog& b) {
    Cursor c(body);
    c.skip(2);
    Cursor version(c.bytes(kServerVersionWidth));
    Sink& o = ctx.out;
    o.put(' ');
    o.escaped(version.cstr());
    o.put(b.checksum == BinlogChecksum::crc32 ? ", checksum CRC32" : ", no checksum");
}

void print_event_body(Context& ctx, Binlog& b, const EventHeader& h, Bytes body) {
    Sink& o = ctx.out;
    Cursor c(body);
    switch (h.type) {
    case EV_QUERY:
    case EV_QUERY_COMPRESSED:
        print_query(ctx, body, h.type == EV_QUERY_COMPRESSED);
        break;
    case EV_ANNOTATE_ROWS:
        o.put(' ');
        print_statement(ctx, body);
        break;
    case EV_ROWS_QUERY:
        // A length byte that holds only the low bits of the length.
        c.skip(1);
        o.put(' ');
        print_statement(ctx, c.rest());
        break;
    case EV_TABLE_MAP:
        print_table_map(ctx, body);
        break;
    case EV_ROTATE:
        print_rotate(ctx, body);
        break;
    case EV_MARIADB_GTID:
        print_mariadb_gtid(ctx, body, h.server);
        break;
    case EV_GTID_LIST:
        print_gtid_list(ctx, body);
        break;
    case EV_GTID:
        print_mysql_gtid(ctx, body);
        break;
    case EV_XID: {
        uint64_t xid = 0;
        if (!c.u64(xid)) break;
        o.put(" xid ");
        o.num(xid);
        break;
    }
    case EV_BINLOG_CHECKPOINT: {
        uint32_t len = 0;
        c.u32(len);
        o.put(' ');
        o.escaped(c.bytes(len));
        break;
    }
    case EV_HEARTBEAT:
        // The name of the binlog file the position is in.
        o.put(' ');
        o.escaped(body);
        break;
    case EV_FORMAT_DESCRIPTION:
        print_format_description(ctx, body, b);
        break;
    default:
        break;
    }
}

// The flags of a dump command, after its fields; those that only say what
// its fields hold (known) are left out.
void print_dump_flags(Context& ctx, uint16_t flags, uint16_t known, bool annotations) {
    Sink& o = ctx.out;
    if (flags & kDumpNonBlocking) o.put(", non-blocking");
    if (annotations) o.put(", annotate rows");
    if (const unsigned rest = flags & ~unsigned{known}) {
        o.put(", flags ");
        o.num(rest);
    }
}

} // namespace

// COM_REGISTER_SLAVE: server id (4), host, user and password (each a length
// byte and text), port (2), then replication rank (4) and master id (4). The
// password is never shown.
int pkt_register_slave(const Packet& p) {
    const Bytes pkt = p.body;
    if (pkt[0] != COM_REGISTER_SLAVE) return 0;
    Cursor c(pkt);
    c.skip(1);
    uint32_t server = 0;
    uint16_t port = 0;
    c.u32(server);
    const Bytes host = c.counted();
    const Bytes user = c.counted();
    c.counted();
    if (!c.u16(port)) return 0;
    consumers(p).register_replica(p, RegisterReplicaFact{server, host, user, port});
    return 1;
}

void print_register_replica(const Packet& p, const RegisterReplicaFact& f) {
    Sink& o = p.ctx.out;
    o.put("COM_Register Slave <server ");
    o.num(f.server);
    if (!f.host.empty()) {
        o.put(", host ");
        o.escaped(f.host);
    }
    if (!f.user.empty()) {
        o.put(", user ");
        o.escaped(f.user);
    }
    o.put(", port ");
    o.num(f.port);
    o.put('>');
}

// COM_BINLOG_DUMP: position (4), flags (2), server id (4), then the binlog
// file's name to the end (empty when a MariaDB replica asks by GTID, which it
// has set in @slave_connect_state before).
int pkt_binlog_dump(const Packet& p) {
    const Bytes pkt = p.body;
    if (pkt[0] != COM_BINLOG_DUMP) return 0;
    Cursor c(pkt);
    c.skip(1);
    uint32_t pos = 0;
    uint16_t flags = 0;
    uint32_t server = 0;
    c.u32(pos);
    c.u16(flags);
    if (!c.u32(server)) return 0;
    // The stream that answers it starts with its own FORMAT_DESCRIPTION.
    p.conn.binlog = Binlog{};
    BinlogDumpFact f;
    f.command = COM_BINLOG_DUMP;
    f.server = server;
    f.flags = flags;
    f.file = c.rest();
    f.pos = pos;
    consumers(p).binlog_dump(p, f);
    return 1;
}

// MySQL's COM_BINLOG_DUMP_GTID: flags (2), server id (4), the file name's
// length (4) and the name, position (8), then with kDumpThroughGtid the GTID
// set's length (4) and the set, shown by its length.
int pkt_binlog_dump_gtid(const Packet& p) {
    const Bytes pkt = p.body;
    if (pkt[0] != COM_BINLOG_DUMP_GTID) return 0;
    Cursor c(pkt);
    c.skip(1);
    uint16_t flags = 0;
    uint32_t server = 0;
    uint32_t name_len = 0;
    uint64_t pos = 0;
    c.u16(flags);
    c.u32(server);
    c.u32(name_len);
    const Bytes file = c.bytes(name_len);
    if (!c.u64(pos)) return 0;
    uint32_t set_len = 0;
    const bool has_set = (flags & kDumpThroughGtid) != 0 && c.u32(set_len);
    p.conn.binlog = Binlog{};
    BinlogDumpFact f;
    f.command = COM_BINLOG_DUMP_GTID;
    f.server = server;
    f.flags = flags;
    f.file = file;
    f.pos = pos;
    f.has_set = has_set;
    f.set_len = set_len;
    consumers(p).binlog_dump(p, f);
    return 1;
}

void print_binlog_dump(const Packet& p, const BinlogDumpFact& f) {
    Sink& o = p.ctx.out;
    const bool gtid = f.command == COM_BINLOG_DUMP_GTID;
    o.put(gtid ? "COM_Binlog Dump GTID <server " : "COM_Binlog Dump <server ");
    o.num(f.server);
    o.put(", ");
    print_file_at(p.ctx, f.file, f.pos);
    if (f.has_set) {
        o.put(", gtid set ");
        o.num(f.set_len);
        o.put(f.set_len == 1 ? " byte" : " bytes");
    }
    if (gtid) {
        print_dump_flags(p.ctx, f.flags, kDumpNonBlocking | kDumpThroughPosition | kDumpThroughGtid,
                         false);
    } else {
        print_dump_flags(p.ctx, f.flags, kDumpNonBlocking | kDumpAnnotateRows,
                         (f.flags & kDumpAnnotateRows) != 0);
    }
    o.put('>');
}

// One binlog event of the stream: 0x00 (and the semi-synchronous header),
// the event's header, its body, and a CRC32 when the stream has checksums.
int pkt_binlog_event(const Packet& p) {
    StreamEvent e;
    if (!read_stream_event(p.body, e)) return 0;
    consumers(p).binlog_event(p, BinlogEventFact{p.body});
    return 1;
}

// The stream's checksums are known from its FORMAT_DESCRIPTION, which only
// the packet view reads.
void print_binlog_event(const Packet& p, const BinlogEventFact& f) {
    StreamEvent e;
    read_stream_event(f.packet, e);
    const EventHeader h = read_header(e.event);
    Bytes event = e.event;
    if (h.size >= kEventHeader && h.size < event.size()) event = event.first(h.size);
    const bool crc =
        carries_checksum(p.conn.binlog, h, event) && event.size() >= kEventHeader + kChecksumWidth;
    const Bytes body =
        event.subspan(kEventHeader, event.size() - kEventHeader - (crc ? kChecksumWidth : 0));
    print_event_header(p.ctx, h, e);
    print_event_body(p.ctx, p.conn.binlog, h, body);
}

// The replica's acknowledgement: 0xef, the position (8) and the file's name.
int pkt_semi_sync_ack(const Packet& p) {
    const Bytes pkt = p.body;
    if (pkt[0] != kSemiSyncMarker || pkt.size() < 9) return 0;
    Cursor c(pkt);
    c.skip(1);
    uint64_t pos = 0;
    c.u64(pos);
    consumers(p).semi_sync_ack(p, SemiSyncAckFact{pos, c.rest()});
    return 1;
}

void print_semi_sync_ack(const Packet& p, const SemiSyncAckFact& f) {
    p.ctx.out.put("Semi-sync ack <");
    print_file_at(p.ctx, f.file, f.pos);
    p.ctx.out.put('>');
}

} // namespace dbtrawl
