// The protocol state machine: states, events, the handler contract, the
// state table and the dispatcher.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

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
};
constexpr int kNumStates = 19;

// States in which the client sends several packets in a row that are no
// commands (authentication data, file data): the direction rules that keep
// the conversation in step with the client's commands stand aside.
constexpr bool state_takes_client_data(uint16_t s) {
    return s == STATE_AUTH_REPLY || s == STATE_INFILE_DATA;
}
extern const std::array<std::string_view, kNumStates> state_name;

// Client commands: the command byte doubles as the event number.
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
    COM_PREPARE = 22,
    COM_EXECUTE = 23,
    COM_LONG_DATA = 24,
    COM_CLOSE_STMT = 25,
    COM_RESET_STMT = 26,
    COM_SET_OPTION = 27,
    COM_FETCH = 28,
    COM_RESET_CONNECTION = 31,
    COM_STMT_BULK_EXECUTE = 250,
};

// Kinds of server reply, and the client's login reply.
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
};

// Results of the dispatcher and of framing.
enum : int { PKT_HANDLED = 1, PKT_UNHANDLED = 2, PKT_FRAGMENTED = 4 };

// A handler takes one packet body (never empty) and returns nonzero when it
// accepts it, having printed its text without ending the line, or 0 when it
// rejects it, having printed and changed nothing.
using handler_fn = int (*)(Bytes pkt);

struct state_row {
    uint8_t event;
    handler_fn handler;
    uint8_t next_state;
};

constexpr int kMaxRows = 24;
struct state_entry {
    uint8_t n_events;
    std::array<state_row, kMaxRows> rows;
};
extern const std::array<state_entry, kNumStates> state_map;

// Decodes one complete packet of the current connection (tag).
int parse_pkt(Bytes pkt);

} // namespace dbtrawl
