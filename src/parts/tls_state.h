// What a connection keeps of its TLS when a key log is given: the session
// that follows the handshake and decrypts the records, and what became of
// it. The connection decides (connection/tls_follow.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "tls/tls.h"

namespace dbtrawl {

enum class TlsMode : uint8_t {
    off,        // no TLS followed: plain, or TLS shown by its size alone
    following,  // the handshake goes by, no plaintext yet
    decrypting, // its records become the plain stream
    opaque,     // no secrets for it: shown by its size alone, as without a key log
};

struct TlsFollow {
    tls::Session session;
    // The session's held bytes as counted in the memory budget (a session
    // holds 1 MiB at most).
    uint32_t counted = 0;
    // Live capture: the key logs' reads that came without its secrets
    // while its records waited.
    uint16_t reads = 0;
    TlsMode mode = TlsMode::off;
};

} // namespace dbtrawl
