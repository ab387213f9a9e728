// The query log's notes: the consumers of the decoders' facts in the log
// modes (--queries, --json, --digest), which keep what the log prints from
// and print nothing themselves.
#pragma once

#include "decode/facts.h"
#include "options/options.h"

namespace dbtrawl {

extern const Consumers kLogNotes;

// Those who take the facts of a packet under these options: the query
// log's notes in the log modes, the packet printer otherwise.
inline const Consumers& consumers_for(const Options& op) {
    return op.log ? kLogNotes : kPacketPrinter;
}

} // namespace dbtrawl
