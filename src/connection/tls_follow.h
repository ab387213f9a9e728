// TLS followed with a key log: the secrets of every key log given (and of
// a capture's own Decryption Secrets Blocks), and per connection the road of
// its bytes after the switch to TLS: through its session, the plaintext on
// to framing as the plain stream would go. A connection without secrets
// shows as it does without a key log.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "conn/context.h"
#include "conn/record.h"
#include "stream/stream.h"
#include "tls/tls.h"

namespace dbtrawl {

// The key logs (--keylog), opened while root may still be needed and read
// whole; files named again are read again as they grow (live capture).
// False when one cannot be opened or read (why says which and why).
bool open_key_logs(const std::vector<std::string>& paths, std::string& why);
// Secrets a capture carries itself (a pcapng Decryption Secrets Block).
void add_capture_secrets(tls::Bytes block, bool little_endian);
// Standard error is told once of the lines of the key logs that are no
// secrets; closes the files.
void close_key_logs(Context& ctx);
// The key logs' names, as the hint of a connection without secrets shows
// them (the options' key_logs); null when none.
const char* key_log_names();
// Whether connections that switch to TLS are followed: a key log was given,
// or the capture carried secrets.
bool following_tls();
// Live capture: the key log files may still grow.
void set_key_logs_grow(bool grow);

// Whether a switch of the connection to TLS would be followed.
bool follows_tls_next(const conn_tag& t);
// The connection switched to TLS in front of the segment just framed: its
// next bytes go to its session.
void begin_tls(conn_tag& t);
// Ordered bytes of a connection whose TLS is followed: true when taken here.
bool tls_bytes(Context& ctx, conn_tag& t, uint8_t dir, const StreamBytes& b);
// Lost bytes of such a connection's direction, told to its session.
void tls_gap(Context& ctx, conn_tag& t, uint8_t dir, uint32_t n, int64_t time);

} // namespace dbtrawl
