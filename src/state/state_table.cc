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
    "Infile data",   "Binlog stream",
};

namespace {

constexpr state_row row(uint16_t event, handler_fn handler, uint16_t next,
                        condition_fn when = nullptr) {
    return state_row{static_cast<uint8_t>(event), static_cast<uint8_t>(next), handler, when};
}

// The command byte a row of the Sleep state serves: the event itself, or for
// the commands whose byte is no event number of its own, the byte it stands for.
constexpr uint16_t command_of(uint16_t event) {
    switch (event) {
    case EVENT_COM_PROCESS_INFO:
        return COM_PROCESS_INFO;
    case EVENT_COM_LONG_DATA:
        return COM_LONG_DATA;
    case EVENT_COM_RESET_STMT:
        return COM_RESET_STMT;
    case EVENT_COM_SET_OPTION:
        return COM_SET_OPTION;
    case EVENT_COM_FETCH:
        return COM_FETCH;
    case EVENT_COM_RESET_CONNECTION:
        return COM_RESET_CONNECTION;
    case EVENT_COM_STMT_BULK_EXECUTE:
        return COM_STMT_BULK_EXECUTE;
    case EVENT_COM_CHANGE_USER:
        return COM_CHANGE_USER;
    case EVENT_COM_BINLOG_DUMP_GTID:
        return COM_BINLOG_DUMP_GTID;
    default:
        return event;
    }
}

// The conditions of the rows. A command's row serves its own command only.
bool own_command(const Packet& p) {
    return p.body[0] == command_of(p.event);
}

// MySQL 8's query attributes come in front of every query's text once the
// login agreed on them.
bool query_with_attributes(const Packet& p) {
    const conn_tag& t = p.conn;
    return own_command(p) && agreed(t, CLIENT_QUERY_ATTRIBUTES);
}

bool from_server(const Packet& p) {
    return p.dir == ORIGIN_SERVER;
}

bool from_client(const Packet& p) {
    return p.dir == ORIGIN_CLIENT;
}

// An End of the short form (the marker, the warning count and the status
// word, 5 bytes at most) that arrives in Sleep is the server's: it pairs
// with event 8, whose command byte its own row takes. A longer packet that
// starts with 0xfe there is no End (an authentication switch, say).
constexpr size_t kMaxShortEnd = 5;

bool short_end_from_server(const Packet& p) {
    return p.dir == ORIGIN_SERVER && p.body.size() <= kMaxShortEnd;
}

// The server's requests of the authentication exchange come only while a
// login or COM_CHANGE_USER is being authenticated.
bool server_authenticating(const Packet& p) {
    const conn_tag& t = p.conn;
    return t.login.auth_pending && p.dir == ORIGIN_SERVER;
}

// The messages of caching_sha2_password and sha256_password have names.
bool sha256_plugin(const conn_tag& t) {
    return t.login.plugin != AuthPlugin::other;
}

bool server_authenticating_sha256(const Packet& p) {
    const conn_tag& t = p.conn;
    return server_authenticating(p) && sha256_plugin(t);
}

bool switch_by_shape(const Packet& p) {
    return looks_like_auth_switch(p.body);
}

bool client_answering_sha256(const Packet& p) {
    const conn_tag& t = p.conn;
    return from_client(p) && sha256_plugin(t);
}

// Without End replies (CLIENT_DEPRECATE_EOF) only the count tells which
// definition is the last one, and its own row leads to the rows.
bool last_definition(const Packet& p) {
    const conn_tag& t = p.conn;
    return agreed(t, CLIENT_DEPRECATE_EOF) && t.result.defs_seen + 1u == t.result.n_fields;
}

// A column count that said no definitions follow: MySQL 8's optional
// metadata may send an End before the rows or not.
bool definitions_left_out(const Packet& p) {
    const conn_tag& t = p.conn;
    return t.result.defs_left_out;
}

// The same after a prepare reply, counted by its parameters and columns.
bool last_prepared_definition(const Packet& p) {
    const conn_tag& t = p.conn;
    const Prepared& pr = t.prepared;
    return agreed(t, CLIENT_DEPRECATE_EOF) && pr.active &&
           pr.defs_seen + 1u == static_cast<unsigned>(pr.params + pr.columns);
}

// After a prepare reply, the End after its last definition ends the reply.
bool end_of_prepare_reply(const Packet& p) {
    const conn_tag& t = p.conn;
    const Prepared& pr = t.prepared;
    return t.login.caps_known && pr.active && pr.defs_seen == pr.params + pr.columns;
}

// Among rows, an End announcing another result set belongs to the row that
// leads back to the result state, not to the one that ends the query.
bool no_more_results(const Packet& p) {
    const conn_tag& t = p.conn;
    const Bytes pkt = p.body;
    return !end_announces_more(t, pkt);
}

bool count_leads_to_definitions(const Packet& p) {
    return !count_leads_to_rows(p);
}

// Whether definitions follow a prepare reply only its counts tell; they
// decide between the two rows on connections whose login was seen.
bool bare_prepare_reply(const Packet& p) {
    const conn_tag& t = p.conn;
    return t.login.caps_known && is_bare_prepare_reply(t, p.body);
}

bool prepare_reply_with_definitions(const Packet& p) {
    return !bare_prepare_reply(p);
}

} // namespace

// For each state, the packets that may come next, tried in this order; the
// first row whose condition holds and whose handler accepts decides the next
// state.
namespace {

constexpr state_row kOneStringRows[] = {
    row(EVENT_ONE_STRING, pkt_string, STATE_SLEEP),
};

// During a login or COM_CHANGE_USER the server may ask for more
// authentication before its OK.
constexpr state_row kOkRows[] = {
    row(EVENT_AUTH_SWITCH, pkt_auth_switch, STATE_AUTH_REPLY, server_authenticating),
    row(EVENT_AUTH_MORE, pkt_sha256_more, STATE_AUTH_REPLY, server_authenticating_sha256),
    row(EVENT_AUTH_MORE, pkt_auth_more, STATE_AUTH_REPLY, server_authenticating),
    row(EVENT_OK, pkt_ok, STATE_SLEEP),
};

constexpr state_row kFieldListRows[] = {
    row(EVENT_FIELD_LIST, pkt_field, STATE_FIELD_LIST),
    row(EVENT_END, pkt_end, STATE_SLEEP),
};

// Text-argument commands, integer-argument commands (COM_SHUTDOWN, then a
// short End of the server arriving here: event 8 pairs with the End decoder
// too), the commands without argument, the prepared-statement commands,
// then the commands of later servers.
constexpr state_row kSleepRows[] = {
    row(COM_QUERY, pkt_query_attributes, STATE_TXT_RS, query_with_attributes),
    row(COM_QUERY, pkt_com_x_string, STATE_TXT_RS, own_command),
    row(COM_INIT_DB, pkt_com_x_string, STATE_OK, own_command),
    row(COM_FIELD_LIST, pkt_com_x_string, STATE_FIELD_LIST, own_command),
    row(COM_CREATE_DB, pkt_com_x_string, STATE_OK, own_command),
    row(COM_DROP_DB, pkt_com_x_string, STATE_OK, own_command),
    row(COM_KILL, pkt_com_x_int, STATE_OK, own_command),
    row(COM_REFRESH, pkt_com_x_int, STATE_OK, own_command),
    row(COM_SHUTDOWN, pkt_com_x_int, STATE_END, own_command),
    row(COM_SHUTDOWN, pkt_end, STATE_END, short_end_from_server),
    row(COM_DEBUG, pkt_com_x, STATE_END, own_command),
    row(COM_STATISTICS, pkt_com_x, STATE_ONE_STRING, own_command),
    row(COM_PING, pkt_com_x, STATE_COM_PONG, own_command),
    row(COM_QUIT, pkt_com_x, STATE_NOT_CONNECTED, own_command),
    row(COM_PREPARE, pkt_com_x_string, STATE_STMT_META, own_command),
    row(COM_EXECUTE, pkt_stmt_execute, STATE_BIN_RS, own_command),
    row(COM_CLOSE_STMT, pkt_com_x_int, STATE_SLEEP, own_command),
    row(EVENT_COM_PROCESS_INFO, pkt_com_extra, STATE_TXT_RS, own_command),
    row(EVENT_COM_LONG_DATA, pkt_com_extra, STATE_SLEEP, own_command),
    row(EVENT_COM_RESET_STMT, pkt_com_extra, STATE_OK, own_command),
    row(EVENT_COM_SET_OPTION, pkt_com_extra, STATE_END, own_command),
    row(EVENT_COM_FETCH, pkt_com_extra, STATE_BIN_ROW, own_command),
    row(EVENT_COM_RESET_CONNECTION, pkt_com_extra, STATE_OK, own_command),
    row(EVENT_COM_STMT_BULK_EXECUTE, pkt_com_extra, STATE_BIN_RS, own_command),
    row(EVENT_COM_CHANGE_USER, pkt_change_user, STATE_OK, own_command),
    row(COM_REGISTER_SLAVE, pkt_register_slave, STATE_OK, own_command),
    row(COM_BINLOG_DUMP, pkt_binlog_dump, STATE_BINLOG, own_command),
    row(EVENT_COM_BINLOG_DUMP_GTID, pkt_binlog_dump_gtid, STATE_BINLOG, own_command),
};

// Without End replies (CLIENT_DEPRECATE_EOF) the last definition itself
// leads to the rows; when the count said none follow, a row may come at once.
constexpr state_row kFieldRows[] = {
    row(EVENT_FIELD_LAST, pkt_field, STATE_TXT_ROW, last_definition),
    row(EVENT_ROW_NO_DEFS, pkt_row, STATE_TXT_ROW, definitions_left_out),
    row(EVENT_FIELD, pkt_field, STATE_FIELD),
    row(EVENT_END, pkt_end, STATE_TXT_ROW),
};

constexpr state_row kFieldBinRows[] = {
    row(EVENT_FIELD_BIN_LAST, pkt_field, STATE_BIN_ROW, last_definition),
    row(EVENT_ROW_NO_DEFS, pkt_binary_row, STATE_BIN_ROW, definitions_left_out),
    row(EVENT_FIELD_BIN, pkt_field, STATE_FIELD_BIN),
    row(EVENT_END, pkt_end, STATE_BIN_ROW),
};

// LOAD DATA LOCAL INFILE asks for the client's file (0xfb first, which no OK
// has); a count whose definitions were left out (cached metadata, no End
// replies) leads to the rows at once. An OK with the more-results bit
// answers one statement of several: the next one's result follows.
constexpr state_row kTxtRsRows[] = {
    row(EVENT_NUM_FIELDS, pkt_n_fields, STATE_FIELD, count_leads_to_definitions),
    row(EVENT_INFILE_REQUEST, pkt_infile_request, STATE_INFILE_DATA, from_server),
    row(EVENT_OK_MULTI, pkt_ok, STATE_TXT_RS, ok_announces_more),
    row(EVENT_OK, pkt_ok, STATE_SLEEP),
    row(EVENT_NUM_FIELDS_NO_DEFS, pkt_n_fields, STATE_TXT_ROW, count_leads_to_rows),
};

constexpr state_row kBinRsRows[] = {
    row(EVENT_NUM_FIELDS_BIN, pkt_n_fields, STATE_FIELD_BIN, count_leads_to_definitions),
    row(EVENT_OK_MULTI, pkt_ok, STATE_BIN_RS, ok_announces_more),
    row(EVENT_OK, pkt_ok, STATE_SLEEP),
    row(EVENT_NUM_FIELDS_BIN_NO_DEFS, pkt_n_fields, STATE_BIN_ROW, count_leads_to_rows),
};

// COM_SHUTDOWN, COM_DEBUG and COM_SET_OPTION: an End, or an OK.
constexpr state_row kEndRows[] = {
    row(EVENT_END, pkt_end, STATE_SLEEP),
    row(EVENT_OK, pkt_ok, STATE_SLEEP),
};

// Nothing leads here; the dispatcher decodes every Error itself.
constexpr state_row kErrorRows[] = {
    row(EVENT_ERROR, pkt_error, STATE_SLEEP),
};

// An End without the more-results bit closes the result; one with it leads
// to the next result, text or binary as the command's. (The End after the
// definitions, before the rows, leads to the rows whatever its status says:
// a prepared CALL's OUT parameters come with the bit set there.)
constexpr state_row kTxtRowRows[] = {
    row(EVENT_ROW, pkt_row, STATE_TXT_ROW),
    row(EVENT_OK, pkt_ok, STATE_TXT_ROW),
    row(EVENT_END, pkt_end, STATE_SLEEP, no_more_results),
    row(EVENT_END_MULTI, pkt_end, STATE_TXT_RS),
};

constexpr state_row kBinRowRows[] = {
    row(EVENT_ROW, pkt_binary_row, STATE_BIN_ROW),
    row(EVENT_OK, pkt_ok, STATE_BIN_ROW),
    row(EVENT_END, pkt_end, STATE_SLEEP, no_more_results),
    row(EVENT_END_MULTI, pkt_end, STATE_BIN_RS),
};

constexpr state_row kNotConnectedRows[] = {
    row(EVENT_SERVER_HANDSHAKE, pkt_handshake_server, STATE_CLIENT_HANDSHAKE),
};

// The login reply is the client's: a server packet here means the reply was
// lost, and the conversation is picked up from it.
constexpr state_row kClientHandshakeRows[] = {
    row(EVENT_CLIENT_HANDSHAKE, pkt_handshake_client, STATE_OK, from_client),
};

constexpr state_row kPongRows[] = {
    row(EVENT_PONG, pkt_ok, STATE_SLEEP),
};

// A prepare reply that no definitions follow is the whole reply.
constexpr state_row kStmtMetaRows[] = {
    row(EVENT_STMT_META_BARE, pkt_stmt_meta, STATE_SLEEP, bare_prepare_reply),
    row(EVENT_STMT_META, pkt_stmt_meta, STATE_STMT_PARAM, prepare_reply_with_definitions),
};

// The last definition of the reply (no End replies), or the End after the
// last one, ends the reply.
constexpr state_row kStmtParamRows[] = {
    row(EVENT_STMT_DEF_LAST, pkt_field, STATE_SLEEP, last_prepared_definition),
    row(EVENT_STMT_PARAM, pkt_field, STATE_STMT_PARAM),
    row(EVENT_STMT_END_LAST, pkt_end, STATE_SLEEP, end_of_prepare_reply),
    row(EVENT_END, pkt_end, STATE_FIELD_LIST),
};

// The client's answer, or the server going on at once (a fast
// authentication that needs no answer).
constexpr state_row kAuthReplyRows[] = {
    row(EVENT_AUTH_DATA, pkt_sha256_data, STATE_OK, client_answering_sha256),
    row(EVENT_AUTH_DATA, pkt_auth_data, STATE_OK, from_client),
    row(EVENT_OK, pkt_ok, STATE_SLEEP),
    row(EVENT_AUTH_MORE, pkt_sha256_more, STATE_AUTH_REPLY, server_authenticating_sha256),
    row(EVENT_AUTH_MORE, pkt_auth_more, STATE_AUTH_REPLY, server_authenticating),
    row(EVENT_AUTH_SWITCH, pkt_auth_switch, STATE_AUTH_REPLY, server_authenticating),
};

// The client's file, then the server's OK.
constexpr state_row kInfileDataRows[] = {
    row(EVENT_INFILE_DATA, pkt_infile_data, STATE_INFILE_DATA, from_client),
    row(EVENT_OK_MULTI, pkt_ok, STATE_TXT_RS, ok_announces_more),
    row(EVENT_OK, pkt_ok, STATE_SLEEP),
};

// The binlog events until an End (a non-blocking dump at the binlog's end);
// an Error ends the stream as it ends any reply.
constexpr state_row kBinlogRows[] = {
    row(EVENT_BINLOG_EVENT, pkt_binlog_event, STATE_BINLOG, from_server),
    row(EVENT_SEMI_SYNC_ACK, pkt_semi_sync_ack, STATE_BINLOG, from_client),
    row(EVENT_END, pkt_end, STATE_SLEEP, from_server),
};

// Where the conversation is picked up from a server packet: a greeting, or
// a switch request by its shape (the login reply or COM_CHANGE_USER before
// it was lost), or more data of an authentication going on.
constexpr state_row kResyncRows[] = {
    row(EVENT_SERVER_HANDSHAKE, pkt_handshake_server, STATE_CLIENT_HANDSHAKE),
    row(EVENT_AUTH_SWITCH, pkt_auth_switch, STATE_AUTH_REPLY, switch_by_shape),
    row(EVENT_AUTH_MORE, pkt_sha256_more, STATE_AUTH_REPLY, server_authenticating_sha256),
    row(EVENT_AUTH_MORE, pkt_auth_more, STATE_AUTH_REPLY, server_authenticating),
};

} // namespace

constexpr state_entry resync_entry{kResyncRows};

constexpr std::array<state_entry, kNumStates> state_map{{
    {kOneStringRows},    {kOkRows},
    {kFieldListRows},    {kSleepRows},
    {kFieldRows},        {kFieldBinRows},
    {kTxtRsRows},        {kBinRsRows},
    {kEndRows},          {kErrorRows},
    {kTxtRowRows},       {kBinRowRows},
    {kNotConnectedRows}, {kClientHandshakeRows},
    {kPongRows},         {kStmtMetaRows},
    {kStmtParamRows},    {kAuthReplyRows},
    {kInfileDataRows},   {kBinlogRows},
}};

namespace {

constexpr size_t total_rows() {
    size_t n = 0;
    for (const state_entry& e : state_map)
        n += e.rows.size();
    return n;
}

constexpr bool targets_valid() {
    for (const state_entry& e : state_map) {
        if (e.rows.empty()) return false;
        for (const state_row& r : e.rows)
            if (r.next_state >= kNumStates) return false;
    }
    return true;
}

static_assert(total_rows() == 84);
static_assert(state_map[STATE_SLEEP].rows.size() == 28);
static_assert(state_map[STATE_TXT_ROW].rows.size() == 4);
static_assert(targets_valid());
// Nothing leads into the Error state.
static_assert([] {
    for (const state_entry& e : state_map)
        for (const state_row& r : e.rows)
            if (r.next_state == STATE_ERROR) return false;
    return true;
}());

} // namespace

} // namespace dbtrawl
