// The query log: one line per command instead of one per packet, with the
// server's thread id of the connection, its user and database, the command
// and its text, what the reply said, the bytes the server sent in it and
// the response time.
//
//   HH:MM:SS.uuuuuu CLIENT thd ID USER@DB COMMAND[: TEXT] <OUTCOME, N bytes, took X ms>
//
// OUTCOME is "rows N" (a result set), "affected rows N insert id N warnings
// N" (an OK), "ok" (a login or COM_CHANGE_USER that its OK ends), "statement
// N" (a prepare reply), "text N bytes" (a reply of one text, as
// COM_STATISTICS gets), "error N (STATE) MESSAGE", or "unanswered" (the
// capture or the connection ended, a hang-up came, or the next command
// came, before any of the reply: no bytes and no time then). What is not
// known (a connection picked up after its greeting or login) shows as "?":
// "thd ?", "?@?", "?@shop" after a change of database; no database is
// "app@". An Error that ends a command of several statements comes after
// the rows and affected rows of those before it.
//
// A connection that switched to TLS is one record, shown when it ends:
//
//   HH:MM:SS.uuuuuu CLIENT thd ID ?@? TLS <encrypted, client N bytes, server N bytes, took X ms>
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "conn/context.h"
#include "conn/record.h"
#include "options/options.h"

namespace dbtrawl {

// --match: only commands whose text the regular expression (RE2) finds,
// kept in the options; false when it does not compile (why goes to error).
bool set_match(Options& op, const char* pattern, std::string& error);
// --command: also the commands of the name the log prints (COM_QUERY,
// QUERY, LOGIN, TLS, ...); false for a name the log never prints.
bool add_command_filter(Options& op, std::string_view name);

// A command's text as every log shows it, in UTF-8: a statement's secrets
// as <secret>, or with --redact its fingerprint; valid until the next call.
std::string_view shown_text(const Options& op, const Command& c);

// Shows one command whose reply ended at capture time end.
void log_command(Context& ctx, const conn_tag& t, const Command& c, int64_t end);
// Counts n bytes of TLS records of the segment in hand, captured at now, in the record of the
// connection's encrypted session, which the first of them makes when the
// capture did not see the switch.
void note_tls_bytes(Context& ctx, conn_tag& t, uint8_t dir, size_t n, int64_t now);
// A packet of the direction, its body n bytes, captured at now: a server's
// counts in the reply to the oldest command waiting for one.
inline void note_reply_packet(Context& ctx, conn_tag& t, uint8_t dir, size_t n, int64_t now) {
    if (!ctx.op.log || dir != ORIGIN_SERVER || t.pipeline.sent.empty()) return;
    Command& answered = t.pipeline.sent.front();
    answered.bytes_out += n + 4;
    answered.last_reply = now;
}
// Shows the commands of the connection still waiting for their replies, and
// its encrypted session.
void log_unanswered(Context& ctx, conn_tag& t);
// The same for every connection of the capture, at a hang-up, before
// the reset forgets them.
void log_waiting_commands(Context& ctx);

} // namespace dbtrawl
