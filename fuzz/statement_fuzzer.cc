// A statement's text as the reader of statements takes it: the secrets it
// finds, the character set statement it may be, and its decoding from each
// character set. The input is the text itself. Besides the sanitizers'
// findings, a secret that is not a quoted literal inside the text, secrets
// out of order or overlapping, or a masked text of the wrong length abort.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "text/charset.h"
#include "text/secrets.h"

using namespace dbtrawl;

namespace {

void require(bool holds) {
    if (!holds) std::abort();
}

// A secret is a string: its quote, or a prefix (_latin1, N, X, B) and then
// its quote.
bool starts_a_string(std::string_view text) {
    const size_t quote = text.find_first_of("'\"");
    if (quote == std::string_view::npos) return false;
    return quote == 0 || text[0] == '_' || quote == 1;
}

void check_secrets(std::string_view sql) {
    std::vector<TextSpan> found;
    find_secrets(sql, found);
    size_t end = 0;
    size_t hidden = 0;
    for (const TextSpan& f : found) {
        require(f.len > 0 && f.at >= end && f.at <= sql.size() && f.len <= sql.size() - f.at);
        require(starts_a_string(sql.substr(f.at, f.len)));
        end = f.at + f.len;
        hidden += f.len;
    }
    std::string masked;
    const std::string_view shown = mask_secrets(sql, masked);
    require(shown.size() == sql.size() - hidden + found.size() * kSecretMark.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view sql(reinterpret_cast<const char*>(data), size);
    check_secrets(sql);
    Charset set = Charset::as_bytes;
    charset_statement(sql, set);
    std::string decoded;
    for (const Charset each : {Charset::as_bytes, Charset::ascii, Charset::latin1, Charset::latin2,
                               Charset::cp1250, Charset::cp1251, Charset::koi8r, Charset::greek}) {
        const std::string_view text = to_utf8(each, sql, decoded);
        // Each byte becomes at most three.
        require(text.size() >= sql.size() && text.size() <= 3 * sql.size());
    }
    return 0;
}
