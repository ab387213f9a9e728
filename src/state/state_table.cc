#include "decode/decode.h"
#include "state/state.h"

namespace dbtrawl {

namespace {

// A row of a server reply or of the client's data that is no command.
constexpr state_row row(Event event, handler_fn handler, uint16_t next,
                        condition_fn when = nullptr) {
    return state_row{event, 0, static_cast<uint8_t>(next), handler, when};
}

// A command's row: it serves its own command byte only.
constexpr state_row command(uint8_t byte, handler_fn handler, uint16_t next,
                            condition_fn when = nullptr) {
    return state_row{Event::command, byte, static_cast<uint8_t>(next), handler, when};
}

// The conditions of the rows.

// MySQL 8's query attributes come in front of every query's text once the
// login agreed on them.
bool query_with_attributes(const Packet& p) {
    return agreed(p.conn, CLIENT_QUERY_ATTRIBUTES);
}

bool from_server(const Packet& p) {
    return p.dir == ORIGIN_SERVER;
}

bool from_client(const Packet& p) {
    return p.dir == ORIGIN_CLIENT;
}

// An End of the short form (the marker, the warning count and the status
// word, 5 bytes at most) that arrives in Sleep is the server's. A longer
// packet that starts with 0xfe there is no End (an authentication switch,
// say).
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
    row(Event::one_string, pkt_string, STATE_SLEEP),
};

// During a login or COM_CHANGE_USER the server may ask for more
// authentication before its OK.
constexpr state_row kOkRows[] = {
    row(Event::auth_switch, pkt_auth_switch, STATE_AUTH_REPLY, server_authenticating),
    row(Event::auth_more, pkt_sha256_more, STATE_AUTH_REPLY, server_authenticating_sha256),
    row(Event::auth_more, pkt_auth_more, STATE_AUTH_REPLY, server_authenticating),
    row(Event::ok, pkt_ok, STATE_SLEEP),
};

constexpr state_row kFieldListRows[] = {
    row(Event::field_list, pkt_field, STATE_FIELD_LIST),
    row(Event::end, pkt_end, STATE_SLEEP),
};

// Text-argument commands, integer-argument commands (COM_SHUTDOWN, then a
// short End of the server arriving here), the commands without argument,
// the prepared-statement commands, then the commands of later servers.
constexpr state_row kSleepRows[] = {
    command(COM_QUERY, pkt_query_attributes, STATE_TXT_RS, query_with_attributes),
    command(COM_QUERY, pkt_com_x_string, STATE_TXT_RS),
    command(COM_INIT_DB, pkt_com_x_string, STATE_OK),
    command(COM_FIELD_LIST, pkt_com_x_string, STATE_FIELD_LIST),
    command(COM_CREATE_DB, pkt_com_x_string, STATE_OK),
    command(COM_DROP_DB, pkt_com_x_string, STATE_OK),
    command(COM_KILL, pkt_com_x_int, STATE_OK),
    command(COM_REFRESH, pkt_com_x_int, STATE_OK),
    command(COM_SHUTDOWN, pkt_com_x_int, STATE_END),
    row(Event::end_in_sleep, pkt_end, STATE_END, short_end_from_server),
    command(COM_DEBUG, pkt_com_x, STATE_END),
    command(COM_STATISTICS, pkt_com_x, STATE_ONE_STRING),
    command(COM_PING, pkt_com_x, STATE_COM_PONG),
    command(COM_QUIT, pkt_com_x, STATE_NOT_CONNECTED),
    command(COM_PREPARE, pkt_com_x_string, STATE_STMT_META),
    command(COM_EXECUTE, pkt_stmt_execute, STATE_BIN_RS),
    command(COM_CLOSE_STMT, pkt_com_x_int, STATE_SLEEP),
    command(COM_PROCESS_INFO, pkt_com_extra, STATE_TXT_RS),
    command(COM_LONG_DATA, pkt_com_extra, STATE_SLEEP),
    command(COM_RESET_STMT, pkt_com_extra, STATE_OK),
    command(COM_SET_OPTION, pkt_com_extra, STATE_END),
    command(COM_FETCH, pkt_com_extra, STATE_BIN_ROW),
    command(COM_RESET_CONNECTION, pkt_com_extra, STATE_OK),
    command(COM_STMT_BULK_EXECUTE, pkt_com_extra, STATE_BIN_RS),
    command(COM_CHANGE_USER, pkt_change_user, STATE_OK),
    command(COM_REGISTER_SLAVE, pkt_register_slave, STATE_OK),
    command(COM_BINLOG_DUMP, pkt_binlog_dump, STATE_BINLOG),
    command(COM_BINLOG_DUMP_GTID, pkt_binlog_dump_gtid, STATE_BINLOG),
};

// Without End replies (CLIENT_DEPRECATE_EOF) the last definition itself
// leads to the rows; when the count said none follow, a row may come at once.
constexpr state_row kFieldRows[] = {
    row(Event::field_last, pkt_field, STATE_TXT_ROW, last_definition),
    row(Event::row_no_defs, pkt_row, STATE_TXT_ROW, definitions_left_out),
    row(Event::field, pkt_field, STATE_FIELD),
    row(Event::end, pkt_end, STATE_TXT_ROW),
};

constexpr state_row kFieldBinRows[] = {
    row(Event::field_bin_last, pkt_field, STATE_BIN_ROW, last_definition),
    row(Event::row_no_defs, pkt_binary_row, STATE_BIN_ROW, definitions_left_out),
    row(Event::field_bin, pkt_field, STATE_FIELD_BIN),
    row(Event::end, pkt_end, STATE_BIN_ROW),
};

// LOAD DATA LOCAL INFILE asks for the client's file (0xfb first, which no OK
// has); a count whose definitions were left out (cached metadata, no End
// replies) leads to the rows at once. An OK with the more-results bit
// answers one statement of several: the next one's result follows.
constexpr state_row kTxtRsRows[] = {
    row(Event::num_fields, pkt_n_fields, STATE_FIELD, count_leads_to_definitions),
    row(Event::infile_request, pkt_infile_request, STATE_INFILE_DATA, from_server),
    row(Event::ok_multi, pkt_ok, STATE_TXT_RS, ok_announces_more),
    row(Event::ok, pkt_ok, STATE_SLEEP),
    row(Event::num_fields_no_defs, pkt_n_fields, STATE_TXT_ROW, count_leads_to_rows),
};

constexpr state_row kBinRsRows[] = {
    row(Event::num_fields_bin, pkt_n_fields, STATE_FIELD_BIN, count_leads_to_definitions),
    row(Event::ok_multi, pkt_ok, STATE_BIN_RS, ok_announces_more),
    row(Event::ok, pkt_ok, STATE_SLEEP),
    row(Event::num_fields_bin_no_defs, pkt_n_fields, STATE_BIN_ROW, count_leads_to_rows),
};

// COM_SHUTDOWN, COM_DEBUG and COM_SET_OPTION: an End, or an OK.
constexpr state_row kEndRows[] = {
    row(Event::end, pkt_end, STATE_SLEEP),
    row(Event::ok, pkt_ok, STATE_SLEEP),
};

// Nothing leads here; the dispatcher decodes every Error itself.
constexpr state_row kErrorRows[] = {
    row(Event::error, pkt_error, STATE_SLEEP),
};

// An End without the more-results bit closes the result; one with it leads
// to the next result, text or binary as the command's. (The End after the
// definitions, before the rows, leads to the rows whatever its status says:
// a prepared CALL's OUT parameters come with the bit set there.)
constexpr state_row kTxtRowRows[] = {
    row(Event::row, pkt_row, STATE_TXT_ROW),
    row(Event::ok, pkt_ok, STATE_TXT_ROW),
    row(Event::end, pkt_end, STATE_SLEEP, no_more_results),
    row(Event::end_multi, pkt_end, STATE_TXT_RS),
};

constexpr state_row kBinRowRows[] = {
    row(Event::row, pkt_binary_row, STATE_BIN_ROW),
    row(Event::ok, pkt_ok, STATE_BIN_ROW),
    row(Event::end, pkt_end, STATE_SLEEP, no_more_results),
    row(Event::end_multi, pkt_end, STATE_BIN_RS),
};

constexpr state_row kNotConnectedRows[] = {
    row(Event::server_handshake, pkt_handshake_server, STATE_CLIENT_HANDSHAKE),
};

// The login reply is the client's: a server packet here means the reply was
// lost, and the conversation is picked up from it.
constexpr state_row kClientHandshakeRows[] = {
    row(Event::client_handshake, pkt_handshake_client, STATE_OK, from_client),
};

constexpr state_row kPongRows[] = {
    row(Event::pong, pkt_ok, STATE_SLEEP),
};

// A prepare reply that no definitions follow is the whole reply.
constexpr state_row kStmtMetaRows[] = {
    row(Event::stmt_meta_bare, pkt_stmt_meta, STATE_SLEEP, bare_prepare_reply),
    row(Event::stmt_meta, pkt_stmt_meta, STATE_STMT_PARAM, prepare_reply_with_definitions),
};

// The last definition of the reply (no End replies), or the End after the
// last one, ends the reply.
constexpr state_row kStmtParamRows[] = {
    row(Event::stmt_def_last, pkt_field, STATE_SLEEP, last_prepared_definition),
    row(Event::stmt_param, pkt_field, STATE_STMT_PARAM),
    row(Event::stmt_end_last, pkt_end, STATE_SLEEP, end_of_prepare_reply),
    row(Event::end, pkt_end, STATE_FIELD_LIST),
};

// The client's answer, or the server going on at once (a fast
// authentication that needs no answer).
constexpr state_row kAuthReplyRows[] = {
    row(Event::auth_data, pkt_sha256_data, STATE_OK, client_answering_sha256),
    row(Event::auth_data, pkt_auth_data, STATE_OK, from_client),
    row(Event::ok, pkt_ok, STATE_SLEEP),
    row(Event::auth_more, pkt_sha256_more, STATE_AUTH_REPLY, server_authenticating_sha256),
    row(Event::auth_more, pkt_auth_more, STATE_AUTH_REPLY, server_authenticating),
    row(Event::auth_switch, pkt_auth_switch, STATE_AUTH_REPLY, server_authenticating),
};

// The client's file, then the server's OK.
constexpr state_row kInfileDataRows[] = {
    row(Event::infile_data, pkt_infile_data, STATE_INFILE_DATA, from_client),
    row(Event::ok_multi, pkt_ok, STATE_TXT_RS, ok_announces_more),
    row(Event::ok, pkt_ok, STATE_SLEEP),
};

// The binlog events until an End (a non-blocking dump at the binlog's end);
// an Error ends the stream as it ends any reply.
constexpr state_row kBinlogRows[] = {
    row(Event::binlog_event, pkt_binlog_event, STATE_BINLOG, from_server),
    row(Event::semi_sync_ack, pkt_semi_sync_ack, STATE_BINLOG, from_client),
    row(Event::end, pkt_end, STATE_SLEEP, from_server),
};

// Where the conversation is picked up from a server packet: a greeting, or
// a switch request by its shape (the login reply or COM_CHANGE_USER before
// it was lost), or more data of an authentication going on.
constexpr state_row kResyncRows[] = {
    row(Event::server_handshake, pkt_handshake_server, STATE_CLIENT_HANDSHAKE),
    row(Event::auth_switch, pkt_auth_switch, STATE_AUTH_REPLY, switch_by_shape),
    row(Event::auth_more, pkt_sha256_more, STATE_AUTH_REPLY, server_authenticating_sha256),
    row(Event::auth_more, pkt_auth_more, STATE_AUTH_REPLY, server_authenticating),
};

} // namespace

constexpr std::span<const state_row> resync_rows{kResyncRows};

// The client's data that is no command fills these states.
constexpr bool kClientData = true;

// Every state, in the order of its number: the name --state prints, and
// its rows.
constexpr std::array<state_entry, kNumStates> state_map{{
    {STATE_ONE_STRING, "One String", kOneStringRows},
    {STATE_OK, "OK", kOkRows},
    {STATE_FIELD_LIST, "Field List", kFieldListRows},
    {STATE_SLEEP, "Sleep", kSleepRows},
    {STATE_FIELD, "Field (txt)", kFieldRows},
    {STATE_FIELD_BIN, "Field (bin)", kFieldBinRows},
    {STATE_TXT_RS, "Result (txt)", kTxtRsRows},
    {STATE_BIN_RS, "Result (bin)", kBinRsRows},
    {STATE_END, "End", kEndRows},
    {STATE_ERROR, "Error", kErrorRows},
    {STATE_TXT_ROW, "Row (txt)", kTxtRowRows},
    {STATE_BIN_ROW, "Row (bin)", kBinRowRows},
    {STATE_NOT_CONNECTED, "Not Connected", kNotConnectedRows},
    {STATE_CLIENT_HANDSHAKE, "Client handshake", kClientHandshakeRows},
    {STATE_COM_PONG, "COM_PONG", kPongRows},
    {STATE_STMT_META, "Stmt Meta", kStmtMetaRows},
    {STATE_STMT_PARAM, "Stmt Param", kStmtParamRows},
    {STATE_AUTH_REPLY, "Auth reply", kAuthReplyRows, kClientData},
    {STATE_INFILE_DATA, "Infile data", kInfileDataRows, kClientData},
    {STATE_BINLOG, "Binlog stream", kBinlogRows},
}};

namespace {

// Each state stands at its number's place, once, with a name of its own.
constexpr bool states_in_order() {
    for (size_t i = 0; i < state_map.size(); ++i) {
        if (state_map[i].state != i || state_map[i].name.empty()) return false;
        for (size_t j = 0; j < i; ++j)
            if (state_map[j].name == state_map[i].name) return false;
    }
    return true;
}

// A command row names its byte; every other row an event and no byte.
constexpr bool rows_well_formed(std::span<const state_row> rows) {
    for (const state_row& r : rows) {
        if (r.event == Event::none) return false;
        if (r.event != Event::command && r.command != 0) return false;
    }
    return true;
}

constexpr bool events_well_formed() {
    for (const state_entry& e : state_map)
        if (!rows_well_formed(e.rows)) return false;
    return rows_well_formed(resync_rows);
}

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
static_assert(states_in_order());
static_assert(events_well_formed());
static_assert(sizeof(state_row) == 24);
// Nothing leads into the Error state.
static_assert([] {
    for (const state_entry& e : state_map)
        for (const state_row& r : e.rows)
            if (r.next_state == STATE_ERROR) return false;
    return true;
}());

} // namespace

} // namespace dbtrawl
