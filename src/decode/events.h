// The handler contract between the state table and the decoders: the events
// a row of the table stands for, which the dispatcher puts into the packet
// it hands the row's condition and handler, the packet, and the form of a
// handler.
#pragma once

#include <cstdint>

#include "decode/protocol.h"
#include "output/sink.h"

namespace dbtrawl {

// Client commands are events too: the command byte doubles as the event
// number (COM_ in decode/protocol.h). Kinds of server reply, and the
// client's login reply:
enum : uint16_t {
    EVENT_END = 30,
    EVENT_NUM_FIELDS = 31,
    EVENT_ERROR = 32,
    EVENT_ONE_STRING = 33,
    EVENT_ROW = 34,
    EVENT_FIELD = 35,
    EVENT_OK = 36,
    EVENT_CLIENT_HANDSHAKE = 37,
    EVENT_SERVER_HANDSHAKE = 38,
    EVENT_FIELD_LIST = 39,
    EVENT_END_MULTI = 40,
    EVENT_STMT_META = 41,
    EVENT_STMT_PARAM = 42,
    EVENT_PONG = 43,
    EVENT_NUM_FIELDS_BIN = 44,
    EVENT_FIELD_BIN = 45,
    // A column count with no definitions and no End after it: rows follow
    // at once (cached metadata with CLIENT_DEPRECATE_EOF).
    EVENT_NUM_FIELDS_NO_DEFS = 46,
    // The last column definition when no End follows it (CLIENT_DEPRECATE_EOF).
    EVENT_FIELD_LAST = 47,
    EVENT_FIELD_BIN_LAST = 48,
    // The authentication exchange: the server's switch request (0xfe and a
    // plugin name) or more data (0x01), and the client's answer.
    EVENT_AUTH_SWITCH = 49,
    EVENT_AUTH_MORE = 50,
    EVENT_AUTH_DATA = 51,
    // LOAD DATA LOCAL INFILE: the server's request (0xfb and a file name) and
    // the client's file data.
    EVENT_INFILE_REQUEST = 52,
    EVENT_INFILE_DATA = 53,
    // The last definition after a prepare reply, and its End, when nothing
    // else of that reply follows: the next reply is another command's.
    EVENT_STMT_DEF_LAST = 54,
    EVENT_STMT_END_LAST = 55,
    // A prepare reply that no definitions follow.
    EVENT_STMT_META_BARE = 56,
    // Commands whose byte is no event number of its own (31 and 250 are taken
    // or out of range), and the commands that came with them.
    EVENT_COM_PROCESS_INFO = 57,
    EVENT_COM_LONG_DATA = 58,
    EVENT_COM_RESET_STMT = 59,
    EVENT_COM_SET_OPTION = 60,
    EVENT_COM_FETCH = 61,
    EVENT_COM_RESET_CONNECTION = 62,
    EVENT_COM_STMT_BULK_EXECUTE = 63,
    EVENT_COM_CHANGE_USER = 64,
    // The binary result's column count with no definitions and no End after
    // it, whose rows are read by the executed statement's recorded columns.
    EVENT_NUM_FIELDS_BIN_NO_DEFS = 65,
    // A row right after a column count that left the definitions out, with
    // no End between them (MySQL 8's optional metadata may send one or not).
    EVENT_ROW_NO_DEFS = 66,
    // COM_BINLOG_DUMP_GTID, whose byte 30 is EVENT_END's number.
    EVENT_COM_BINLOG_DUMP_GTID = 67,
    // After a dump command: a binlog event from the server, and the
    // replica's acknowledgement of one (semi-synchronous replication).
    EVENT_BINLOG_EVENT = 68,
    EVENT_SEMI_SYNC_ACK = 69,
    // An OK answering one statement of several (a multi-statement query, a
    // procedure) with the next one's result still to come.
    EVENT_OK_MULTI = 70,
};

struct conn_tag;

// One whole protocol packet as framing hands it on: the connection it
// belongs to (whose protocol session the decoders read and advance), which
// way it went, its sequence id, the event of the state table's row that is
// trying it, its capture time and its body (never empty).
struct Packet {
    conn_tag& conn;
    uint8_t dir = 0;
    uint8_t id = 0;
    uint16_t event = 0;
    int64_t time = 0;
    Bytes body;
};

// A handler takes one packet and returns nonzero when it accepts it, having
// printed its text without ending the line, or 0 when it rejects it, having
// printed and changed nothing. Whether its row applies at all (the login's
// capabilities, the direction, where in a reply the connection is) the
// row's condition has decided before the call; the handler checks the shape
// of its packet.
using handler_fn = int (*)(const Packet& p);

} // namespace dbtrawl
