// The handler contract between the state table and the decoders: the events
// a row of the table stands for, which the dispatcher puts into the packet
// it hands the row's condition and handler, the packet, and the form of a
// handler.
#pragma once

#include <cstdint>

#include "decode/protocol.h"
#include "output/sink.h"

namespace dbtrawl {

// The kind of packet a row of the state table expects. A client command is
// one kind: the row carries the command byte it serves beside the event, so
// that a command needs no event of its own.
enum class Event : uint8_t {
    // No row has been tried on the connection yet.
    none,
    command,
    // Kinds of server reply, and the client's login reply.
    end,
    num_fields,
    error,
    one_string,
    row,
    field,
    ok,
    client_handshake,
    server_handshake,
    field_list,
    end_multi,
    stmt_meta,
    stmt_param,
    pong,
    num_fields_bin,
    field_bin,
    // A column count with no definitions and no End after it: rows follow
    // at once (cached metadata with CLIENT_DEPRECATE_EOF).
    num_fields_no_defs,
    // The last column definition when no End follows it (CLIENT_DEPRECATE_EOF).
    field_last,
    field_bin_last,
    // The authentication exchange: the server's switch request (0xfe and a
    // plugin name) or more data (0x01), and the client's answer.
    auth_switch,
    auth_more,
    auth_data,
    // LOAD DATA LOCAL INFILE: the server's request (0xfb and a file name) and
    // the client's file data.
    infile_request,
    infile_data,
    // The last definition after a prepare reply, and its End, when nothing
    // else of that reply follows: the next reply is another command's.
    stmt_def_last,
    stmt_end_last,
    // A prepare reply that no definitions follow.
    stmt_meta_bare,
    // The binary result's column count with no definitions and no End after
    // it, whose rows are read by the executed statement's recorded columns.
    num_fields_bin_no_defs,
    // A row right after a column count that left the definitions out, with
    // no End between them (MySQL 8's optional metadata may send one or not).
    row_no_defs,
    // After a dump command: a binlog event from the server, and the
    // replica's acknowledgement of one (semi-synchronous replication).
    binlog_event,
    semi_sync_ack,
    // An OK answering one statement of several (a multi-statement query, a
    // procedure) with the next one's result still to come.
    ok_multi,
    // A short End of the server that arrives while the connection waits for
    // a command.
    end_in_sleep,
};
constexpr int kNumEvents = static_cast<int>(Event::end_in_sleep) + 1;

struct conn_tag;
struct Context;
struct Consumers;

// One whole protocol packet as framing hands it on: the capture context it
// is decoded in (its options, its sink, its counters), the connection it
// belongs to (whose protocol session the decoders read and advance), which
// way it went, its sequence id, the event of the state table's row that is
// trying it, its capture time, its body (never empty), and those who take
// the facts its handler reports (decode/facts.h), chosen by whoever hands
// the packet on: the decoders below the query log do not name its notes.
struct Packet {
    Context& ctx;
    conn_tag& conn;
    uint8_t dir = 0;
    uint8_t id = 0;
    Event event = Event::none;
    int64_t time = 0;
    Bytes body;
    const Consumers* consumers = nullptr;
};

// A handler takes one packet and returns nonzero when it accepts it, having
// reported what it read to the consumers (the packet view prints it without
// ending the line), or 0 when it rejects it, having reported and changed
// nothing. Whether its row applies at all (the login's
// capabilities, the direction, where in a reply the connection is, a command
// row's byte) the row's condition has decided before the call; the handler
// checks the shape of its packet.
using handler_fn = int (*)(const Packet& p);

} // namespace dbtrawl
