// The protocol state machine: states, the state table and the dispatcher.
// The events and the handler contract it shares with the decoders are in
// decode/events.h.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "conn/context.h"
#include "conn/record.h"
#include "decode/events.h"
#include "log/querylog.h"
#include "output/sink.h"

namespace dbtrawl {

enum : uint16_t {
    STATE_ONE_STRING = 0,
    STATE_OK = 1,
    STATE_FIELD_LIST = 2,
    STATE_SLEEP = 3,
    STATE_FIELD = 4,
    STATE_FIELD_BIN = 5,
    STATE_TXT_RS = 6,
    STATE_BIN_RS = 7,
    STATE_END = 8,
    STATE_ERROR = 9,
    STATE_TXT_ROW = 10,
    STATE_BIN_ROW = 11,
    STATE_NOT_CONNECTED = 12,
    STATE_CLIENT_HANDSHAKE = 13,
    STATE_COM_PONG = 14,
    STATE_STMT_META = 15,
    STATE_STMT_PARAM = 16,
    // The client's answer to a request of the authentication exchange.
    STATE_AUTH_REPLY = 17,
    // The file of a LOAD DATA LOCAL INFILE, sent by the client.
    STATE_INFILE_DATA = 18,
    // After a dump command: the server streams binlog events.
    STATE_BINLOG = 19,
};
constexpr int kNumStates = STATE_BINLOG + 1;
static_assert(STATE_NOT_CONNECTED == kStateNotConnected);

// In a binlog stream the replica sends nothing but acknowledgements of
// semi-synchronous replication (0xef first, which opens no command), each
// with sequence id 0: they neither start a command nor end the stream.
inline bool is_stream_ack(uint16_t s, Bytes pkt) {
    return s == STATE_BINLOG && pkt[0] == kSemiSyncMarker;
}

// Results of the dispatcher and of framing.
enum : int { PKT_HANDLED = 1, PKT_UNHANDLED = 2, PKT_FRAGMENTED = 4 };

// When a row applies, beyond its handler's own check of the packet's shape:
// the packet holds the row's event when it is asked. Null: always.
using condition_fn = bool (*)(const Packet& p);

// A row: its event, and for a command the byte it serves; the state the
// handler's acceptance leads to; the handler and the row's condition (the
// three bytes first, so a row takes 24).
struct state_row {
    Event event;
    uint8_t command;
    uint8_t next_state;
    handler_fn handler;
    condition_fn when = nullptr;
};

// A state: its number (its place in the table), its name as --state prints
// it, its rows, tried in order, and whether the client sends several packets
// in a row in it that are no commands (authentication data, file data), so
// that the direction rules that keep the conversation in step with the
// client's commands stand aside.
struct state_entry {
    uint16_t state;
    std::string_view name;
    std::span<const state_row> rows;
    bool takes_client_data = false;
};
extern const std::array<state_entry, kNumStates> state_map;
// The rows tried on a server packet that the connection's state has no row
// for, where the conversation is picked up again.
extern const std::span<const state_row> resync_rows;

inline bool state_takes_client_data(uint16_t s) {
    return state_map[s].takes_client_data;
}

// Tries one row on the packet as the dispatcher does: a command row serves
// its own byte only; then its event into the packet, its condition, then
// its handler. Nonzero when the handler accepted the packet; the state is
// left to the caller.
inline int try_row(const state_row& r, Packet& p) {
    if (r.event == Event::command && p.body[0] != r.command) return 0;
    p.event = r.event;
    if (r.when != nullptr && !r.when(p)) return 0;
    return r.handler(p);
}

// Decodes one complete packet (its body not empty) of its connection by
// the rows of its state.
int decode_packet(Packet& p);

// Decodes one complete packet of its connection; 0 for a packet without a
// body, which no decoder takes. The query log counts it in the reply it
// belongs to, and the next packet's direction rules see a packet handled.
// Once a packet has released the record (a quit), the packets after it in
// the segment go no way (p.dir 0): they are no part of any conversation.
inline int parse_pkt(Packet& p) {
    note_reply_packet(p.ctx, p.conn, p.dir, p.body.size(), p.time);
    if (p.body.empty()) {
        Sink& o = p.ctx.out;
        o.put("ID ");
        o.num(p.id);
        o.put(" Zero-length MySQL packet ");
        return 0;
    }
    const int result = decode_packet(p);
    if (released(p.conn)) p.dir = 0;
    if (result == PKT_HANDLED) p.conn.last_origin = p.dir;
    return result;
}

} // namespace dbtrawl
