// A statement's text as this run shows it in every mode (the packet view,
// the query log, the JSON log, the digest's example): in UTF-8, with
// --redact as its fingerprint (every literal a ?), else with each secret
// literal as <secret> unless --show-secrets.
#pragma once

#include <string>
#include <string_view>

#include "options/options.h"
#include "text/charset.h"

namespace dbtrawl {

// The text of a statement sent in the character set: text itself when it
// needs no change, else a view of scratch or of the calling thread's own
// buffer, valid until the next call.
std::string_view shown_statement(const Options& op, Charset set, std::string_view sql,
                                 std::string& scratch);

} // namespace dbtrawl
