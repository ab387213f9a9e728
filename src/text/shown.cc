#include "text/shown.h"

#include "digest/digest.h"
#include "options/options.h"
#include "text/secrets.h"

namespace dbtrawl {

std::string_view shown_statement(const Options& op, Charset set, std::string_view sql,
                                 std::string& scratch) {
    thread_local std::string decoded;
    const std::string_view text = set == Charset::as_bytes ? sql : to_utf8(set, sql, decoded);
    if (op.redact) {
        fingerprint(text, scratch);
        return scratch;
    }
    return op.show_secrets ? text : mask_secrets(text, scratch);
}

} // namespace dbtrawl
