#include "decode/decode.h"
#include "state/state.h"

namespace dbtrawl {

const std::array<std::string_view, kNumStates> state_name{
    "One String",    "OK",
    "Field List",    "Sleep",
    "Field (txt)",   "Field (bin)",
    "Result (txt)",  "Result (bin)",
    "End",           "Error",
    "Row (txt)",     "Row (bin)",
    "Not Connected", "Client handshake",
    "COM_PONG",      "Stmt Meta",
    "Stmt Param",    "Auth reply",
    "Infile data",
};

namespace {

template <typename... Rows>
constexpr state_entry entry(Rows... rows) {
    return state_entry{static_cast<uint8_t>(sizeof...(Rows)), {rows...}};
}

constexpr state_row row(uint16_t event, handler_fn handler, uint16_t next) {
    return state_row{static_cast<uint8_t>(event), handler, static_cast<uint8_t>(next)};
}

} // namespace

// For each state, the packets that may come next, tried in this order; the
// first handler that accepts decides the next state.
constexpr std::array<state_entry, kNumStates> state_map{
    // STATE_ONE_STRING
    entry(row(EVENT_ONE_STRING, pkt_string, STATE_SLEEP)),
    // STATE_OK: during a login or COM_CHANGE_USER the server may ask for more
    // authentication before its OK.
    entry(row(EVENT_AUTH_SWITCH, pkt_auth_switch, STATE_AUTH_REPLY),
          row(EVENT_AUTH_MORE, pkt_auth_more, STATE_AUTH_REPLY),
          row(EVENT_OK, pkt_ok, STATE_SLEEP)),
    // STATE_FIELD_LIST
    entry(row(EVENT_FIELD_LIST, pkt_field, STATE_FIELD_LIST), row(EVENT_END, pkt_end, STATE_SLEEP)),
    // STATE_SLEEP: text-argument commands, integer-argument commands, a short
    // End arriving here (event 8 pairs with the End decoder), the commands
    // without argument, the prepared-statement commands, then the commands
    // of later servers.
    entry(row(COM_QUERY, pkt_com_x_string, STATE_TXT_RS),
          row(COM_INIT_DB, pkt_com_x_string, STATE_OK),
          row(COM_FIELD_LIST, pkt_com_x_string, STATE_FIELD_LIST),
          row(COM_CREATE_DB, pkt_com_x_string, STATE_OK),
          row(COM_DROP_DB, pkt_com_x_string, STATE_OK), row(COM_KILL, pkt_com_x_int, STATE_OK),
          row(COM_REFRESH, pkt_com_x_int, STATE_OK), row(COM_SHUTDOWN, pkt_end, STATE_END),
          row(COM_DEBUG, pkt_com_x, STATE_END), row(COM_STATISTICS, pkt_com_x, STATE_ONE_STRING),
          row(COM_PING, pkt_com_x, STATE_COM_PONG), row(COM_QUIT, pkt_com_x, STATE_NOT_CONNECTED),
          row(COM_PREPARE, pkt_com_x_string, STATE_STMT_META),
          row(COM_EXECUTE, pkt_stmt_execute, STATE_BIN_RS),
          row(COM_CLOSE_STMT, pkt_com_x_int, STATE_SLEEP),
          row(EVENT_COM_PROCESS_INFO, pkt_com_extra, STATE_TXT_RS),
          row(EVENT_COM_LONG_DATA, pkt_com_extra, STATE_SLEEP),
          row(EVENT_COM_RESET_STMT, pkt_com_extra, STATE_OK),
          row(EVENT_COM_SET_OPTION, pkt_com_extra, STATE_END),
          row(EVENT_COM_FETCH, pkt_com_extra, STATE_BIN_ROW),
          row(EVENT_COM_RESET_CONNECTION, pkt_com_extra, STATE_OK),
          row(EVENT_COM_STMT_BULK_EXECUTE, pkt_com_extra, STATE_BIN_RS),
          row(EVENT_COM_CHANGE_USER, pkt_change_user, STATE_OK)),
    // STATE_FIELD: without End replies (CLIENT_DEPRECATE_EOF) the last
    // definition itself leads to the rows.
    entry(row(EVENT_FIELD_LAST, pkt_field, STATE_TXT_ROW), row(EVENT_FIELD, pkt_field, STATE_FIELD),
          row(EVENT_END, pkt_end, STATE_TXT_ROW)),
    // STATE_FIELD_BIN
    entry(row(EVENT_FIELD_BIN_LAST, pkt_field, STATE_BIN_ROW),
          row(EVENT_FIELD_BIN, pkt_field, STATE_FIELD_BIN), row(EVENT_END, pkt_end, STATE_BIN_ROW)),
    // STATE_TXT_RS: LOAD DATA LOCAL INFILE asks for the client's file (0xfb
    // first, which no OK has); a count whose definitions were left out
    // (cached metadata, no End replies) leads to the rows at once.
    entry(row(EVENT_NUM_FIELDS, pkt_n_fields, STATE_FIELD),
          row(EVENT_INFILE_REQUEST, pkt_infile_request, STATE_INFILE_DATA),
          row(EVENT_OK, pkt_ok, STATE_SLEEP),
          row(EVENT_NUM_FIELDS_NO_DEFS, pkt_n_fields, STATE_TXT_ROW)),
    // STATE_BIN_RS
    entry(row(EVENT_NUM_FIELDS_BIN, pkt_n_fields, STATE_FIELD_BIN),
          row(EVENT_OK, pkt_ok, STATE_SLEEP),
          row(EVENT_NUM_FIELDS_NO_DEFS, pkt_n_fields, STATE_BIN_ROW)),
    // STATE_END
    entry(row(EVENT_END, pkt_end, STATE_SLEEP)),
    // STATE_ERROR: nothing leads here; the dispatcher decodes every Error itself.
    entry(row(EVENT_ERROR, pkt_error, STATE_SLEEP)),
    // STATE_TXT_ROW: an End without the more-results bit closes the result;
    // one with it is refused by the first End row and leads to the next result.
    entry(row(EVENT_ROW, pkt_row, STATE_TXT_ROW), row(EVENT_OK, pkt_ok, STATE_TXT_ROW),
          row(EVENT_END, pkt_end, STATE_SLEEP), row(EVENT_END_MULTI, pkt_end, STATE_TXT_RS)),
    // STATE_BIN_ROW
    entry(row(EVENT_ROW, pkt_binary_row, STATE_BIN_ROW), row(EVENT_OK, pkt_ok, STATE_BIN_ROW),
          row(EVENT_END, pkt_end, STATE_SLEEP)),
    // STATE_NOT_CONNECTED
    entry(row(EVENT_SERVER_HANDSHAKE, pkt_handshake_server, STATE_CLIENT_HANDSHAKE)),
    // STATE_CLIENT_HANDSHAKE
    entry(row(EVENT_CLIENT_HANDSHAKE, pkt_handshake_client, STATE_OK)),
    // STATE_COM_PONG
    entry(row(EVENT_PONG, pkt_ok, STATE_SLEEP)),
    // STATE_STMT_META: a prepare reply that no definitions follow is the
    // whole reply.
    entry(row(EVENT_STMT_META_BARE, pkt_stmt_meta, STATE_SLEEP),
          row(EVENT_STMT_META, pkt_stmt_meta, STATE_STMT_PARAM)),
    // STATE_STMT_PARAM: the last definition of the reply (no End replies), or
    // the End after the last one, ends the reply.
    entry(row(EVENT_STMT_DEF_LAST, pkt_field, STATE_SLEEP),
          row(EVENT_STMT_PARAM, pkt_field, STATE_STMT_PARAM),
          row(EVENT_STMT_END_LAST, pkt_end, STATE_SLEEP),
          row(EVENT_END, pkt_end, STATE_FIELD_LIST)),
    // STATE_AUTH_REPLY: the client's answer, or the server going on at once
    // (a fast authentication that needs no answer).
    entry(row(EVENT_AUTH_DATA, pkt_auth_data, STATE_OK), row(EVENT_OK, pkt_ok, STATE_SLEEP),
          row(EVENT_AUTH_MORE, pkt_auth_more, STATE_AUTH_REPLY),
          row(EVENT_AUTH_SWITCH, pkt_auth_switch, STATE_AUTH_REPLY)),
    // STATE_INFILE_DATA: the client's file, then the server's OK.
    entry(row(EVENT_INFILE_DATA, pkt_infile_data, STATE_INFILE_DATA),
          row(EVENT_OK, pkt_ok, STATE_SLEEP)),
};

namespace {

constexpr int total_rows() {
    int n = 0;
    for (const state_entry& e : state_map)
        n += e.n_events;
    return n;
}

constexpr bool targets_valid() {
    for (const state_entry& e : state_map) {
        if (e.n_events < 1 || e.n_events > kMaxRows) return false;
        for (int i = 0; i < e.n_events; ++i)
            if (e.rows[static_cast<size_t>(i)].next_state >= kNumStates) return false;
    }
    return true;
}

static_assert(total_rows() == 66);
static_assert(state_map[STATE_SLEEP].n_events == 23);
static_assert(state_map[STATE_TXT_ROW].n_events == 4);
static_assert(targets_valid());
// Nothing leads into the Error state.
static_assert([] {
    for (const state_entry& e : state_map)
        for (int i = 0; i < e.n_events; ++i)
            if (e.rows[static_cast<size_t>(i)].next_state == STATE_ERROR) return false;
    return true;
}());

} // namespace

} // namespace dbtrawl
