// The query log: one line per command instead of one per packet, with the
// connection's user and database, the command and its text, what the reply
// said, the bytes the server sent in it and the response time.
//
//   HH:MM:SS.uuuuuu CLIENT USER@DB COMMAND[: TEXT] <OUTCOME, N bytes, took X ms>
//
// OUTCOME is "rows N" (a result set), "affected rows N insert id N warnings
// N" (an OK), "statement N" (a prepare reply), "error N (STATE) MESSAGE", or
// "unanswered" (the capture or the connection ended, or the next command
// came, before any of the reply: no bytes and no time then). An unknown user
// or database (a connection picked up after its login) shows as "?". An
// Error that ends a command of several statements comes after the rows and
// affected rows of those before it.
//
// A connection that switched to TLS is one record, shown when it ends:
//
//   HH:MM:SS.uuuuuu CLIENT ?@? TLS <encrypted, client N bytes, server N bytes, took X ms>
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

} // namespace dbtrawl
