// The query log's notes on a connection: the commands whose replies are
// coming, what each reply said, who the connection is logged in as, and the
// replies still owed to pipelined commands. Reset as a whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "parts/fifo.h"
#include "parts/on_demand.h"

namespace dbtrawl {

// Replies still owed to commands the client sent before the answer to an
// earlier one began (pipelining): the states they lead to, in order, one
// byte each. A batch of executes sends hundreds of commands before the
// first reply, a client that writes all its queries before reading
// thousands; the queue is allocated when a connection first pipelines.
constexpr size_t kMaxOwed = 16384;
// No command noted yet.
constexpr uint8_t COM_NONE = 0xfe;

// One command (or the login) and what its reply said, as the query log
// shows it. The texts are kept only when the log is asked for.
constexpr uint8_t kLoginCommand = 0xff;
// A connection's encrypted session after its switch to TLS, which carries
// no command that can be read: one record stands for all of it.
constexpr uint8_t kTlsCommand = 0xfd;
constexpr size_t kMaxLoggedText = 4096;
// A statement is logged whole up to this many bytes, and marked as cut past
// them; while this many commands wait for their replies, the next is held
// only as long as the packet view shows it.
constexpr size_t kMaxLoggedStatement = size_t{1} << 20;
constexpr size_t kMaxWholeWaiting = 64;
// At most this many parameter values of an execute are logged.
constexpr size_t kMaxLoggedParams = 256;
// One parameter value of an execute: SQL NULL, a number (integers, reals,
// years) or a text (strings, bytes, dates and times, as the rows show them).
struct Param {
    enum class Kind : uint8_t { null, number, text };
    Kind kind = Kind::null;
    std::string text;
    bool operator==(const Param&) const = default;
};
struct Command {
    // Made for every command, and again as each reply is taken off its
    // queue: a constructor of its own builds the members from their
    // initializers alone, where the implicit one is preceded by zeroing the
    // whole record (value initialization), a third of what noting a
    // command costs.
    Command() noexcept {}
    int64_t sent = 0; // capture time of the segment that completed it
    uint8_t kind = COM_NONE;
    bool user_known = false;
    bool db_known = false;
    // Column definitions without a result set (COM_FIELD_LIST's reply; a
    // table has at most 4096 columns).
    uint16_t columns = 0;
    std::string text;
    bool text_cut = false;
    uint32_t stmt_id = 0;
    bool has_stmt = false;
    // An execute's parameter values, when the packet carries them all
    // readably; cut after kMaxLoggedParams.
    std::vector<Param> params;
    bool has_params = false;
    bool params_cut = false;
    // The reply.
    bool ok = false;
    bool has_rows = false;
    bool error = false;
    // A reply of one text (COM_STATISTICS'), its length below.
    bool has_text = false;
    // An End that ends a reply (alone: COM_SET_OPTION's, COM_DEBUG's).
    bool ended = false;
    uint64_t rows = 0;
    uint64_t affected = 0;
    uint64_t insert_id = 0;
    uint16_t warnings = 0;
    uint16_t error_code = 0;
    // A packet holds less than 16 MiB.
    uint32_t text_bytes = 0;
    std::string sql_state;
    std::string error_text;
    uint64_t bytes_out = 0;
    // What the client sent in it: the command's packet, header included, or
    // a TLS session's records.
    uint64_t bytes_in = 0;
    // Who sent it, in which database (a login: as whom it logs in), and
    // whether each is known: a connection picked up after its login knows
    // neither, and an empty database that is known is none.
    std::string user;
    std::string db;
    // Capture time of the reply's last packet so far.
    int64_t last_reply = 0;
    // The user and database a COM_CHANGE_USER or COM_INIT_DB makes current
    // once its OK comes.
    std::string new_user;
    std::string new_db;
    bool operator==(const Command&) const = default;
};

// Who the connection is logged in as and its database, as the login, the
// changes of database and user, and the server's session state say; and
// the server's thread id for the connection, which its greeting says.
struct Session {
    bool known = false;
    bool db_known = false;
    // The connection id of the server's greeting (its thread id), when seen;
    // beside the flags above, in the room they leave before the strings.
    bool thread_known = false;
    uint32_t thread_id = 0;
    std::string user;
    std::string db;
    bool operator==(const Session&) const = default;
};

struct Pipeline {
    Fifo<uint8_t> owed;
    // The state awaits the reply owed to a pipelined command whose turn has
    // come, and none of it has come yet.
    bool turn_waiting = false;
    // The commands (and the login) whose replies are not over, oldest
    // first: each reply is timed and logged against its own; next is the
    // one being decoded (made for the query log).
    Fifo<Command> sent;
    OnDemand<Command> next;
    // Fingerprint of the client's last command, which tells a retransmission
    // (the same command again) from a pipelined one.
    uint32_t last_command = 0;
    bool operator==(const Pipeline&) const = default;
};

} // namespace dbtrawl
