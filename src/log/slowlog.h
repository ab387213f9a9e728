// The query log in the servers' slow query log format (--slowlog), the one
// pt-query-digest and the servers' own tools read:
//
//   # Time: 2023-11-14T22:13:20.000123Z
//   # User@Host: app[app] @  [10.0.0.7]  Id: 8
//   # Query_time: 0.000412  Lock_time: 0.000000 Rows_sent: 1  Rows_examined: 0
//   # Errno: 0  Bytes_sent: 95  Bytes_received: 41
//   use shop;
//   SET timestamp=1700000000;
//   SELECT c FROM t WHERE id = 7;
//
// One entry per answered command: the time it was sent, who sent it (the
// user, "?" when the login was not seen; the client's address; the
// connection id of the server's greeting, 0 when it was not seen), its
// response time, the rows of its result sets, the error code of its reply
// (0: none), the bytes the server sent in the reply and those of the
// command's packet. A network watcher cannot know the time spent waiting
// for locks nor the rows the server read: they are always 0. `use db;`
// comes when the schema differs from the one of the entry before (with
// several decoding threads, whose entries interleave, before every entry
// with a known schema). A query and a prepared statement are their text;
// an execute is its statement's text with the parameter values put in
// where its placeholders stand (strings quoted and escaped as the server
// escapes them); a command without SQL is a comment line naming it, as the
// server writes it, "# administrator command: Ping;" (a login: Connect).
#pragma once

#include <cstdint>

#include "conn/context.h"
#include "conn/record.h"

namespace dbtrawl {

// The entry of a command whose reply ended at capture time end.
void slowlog_entry(Context& ctx, const conn_tag& t, const Command& c, int64_t end);

} // namespace dbtrawl
