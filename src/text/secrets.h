// The secrets a statement may carry in the clear, as the servers' own logs
// hide them: the literal after IDENTIFIED BY, IDENTIFIED WITH|VIA plugin
// BY|AS|USING, REPLACE (the current password), SET PASSWORD ... =, inside
// PASSWORD(...) and OLD_PASSWORD(...), after MASTER_PASSWORD=,
// SOURCE_PASSWORD= or PRIMARY_PASSWORD= (CHANGE MASTER, CHANGE REPLICATION
// SOURCE) and PASSWORD= in START SLAVE|REPLICA, and after PASSWORD in CREATE
// SERVER's OPTIONS. Keywords are read
// case-insensitively, strings, names and comments as the server reads them
// (text/scan.h); a literal left open runs to the end of the text, so a
// statement cut short hides the rest of it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace dbtrawl {

// What stands in for each secret.
constexpr std::string_view kSecretMark = "<secret>";

struct TextSpan {
    size_t at = 0;
    size_t len = 0;
    bool operator==(const TextSpan&) const = default;
};

// The secret literals of the text, in order (found is cleared first).
void find_secrets(std::string_view sql, std::vector<TextSpan>& found);

// The text with each secret literal replaced by kSecretMark: sql itself when
// it holds none, else a view of masked.
std::string_view mask_secrets(std::string_view sql, std::string& masked);

} // namespace dbtrawl
