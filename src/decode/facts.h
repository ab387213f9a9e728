// What the decoders report: one small value a message, read from the packet
// and handed to the consumers. The packet printer turns each fact into the
// packet's line; the query log's notes take what they need of the same fact
// (counts, codes, names) without formatting any text of the packet. Texts
// from the wire stay views into the packet's body, valid during the call.
#pragma once

#include <cstdint>

#include "decode/events.h"
#include "options/options.h"
#include "wire/wire.h"

namespace dbtrawl {

// OK: the counts it carries and its message; with CLIENT_SESSION_TRACK, the
// session state changes the server reports.
struct OkFact {
    uint8_t fields = 0;
    uint64_t affected = 0;
    uint64_t insert_id = 0;
    uint16_t status = 0;
    uint16_t warnings = 0;
    bool has_message = false;
    Bytes message;
    bool has_changes = false;
    Bytes changes;
};

// End (or the OK that replaces one): bare is the 0xfe byte alone.
struct EndFact {
    bool bare = false;
    uint16_t warnings = 0;
    uint16_t status = 0;
};

// Error: its number, its SQL state as sent ('#' and five characters, empty
// before 4.1) and its message (cut at the longest shown).
struct ErrorFact {
    uint16_t number = 0;
    Bytes sql_state;
    Bytes message;
};

// Those who take the facts: one function a kind of fact, each with the
// packet it was read from (its connection, direction and time).
struct Consumers {
    void (*ok)(const Packet& p, const OkFact& f);
    void (*end)(const Packet& p, const EndFact& f);
    void (*error)(const Packet& p, const ErrorFact& f);
};

// The packet view prints each packet's line; the query log, the JSON log
// and the digest read the query log's notes, which print nothing.
extern const Consumers kPacketPrinter;
extern const Consumers kLogNotes;
inline const Consumers& consumers() {
    return op.log ? kLogNotes : kPacketPrinter;
}

} // namespace dbtrawl
