// The character sets a connection's texts may come in, and their decoding
// into UTF-8 for every mode. The single-byte sets have tables of their upper
// halves (written from the sets' public definitions); UTF-8 (utf8, utf8mb3,
// utf8mb4) and every set not named here (the multibyte Asian sets among
// them) are shown as their bytes; binary is bytes. A byte its set leaves
// undefined, or that would decode to a control character, stays as it is,
// and the printers show it as \xHH.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dbtrawl {

enum class Charset : uint8_t { as_bytes, ascii, latin1, latin2, cp1250, cp1251, koi8r, greek };

// The character set of a collation id (the login reply's, COM_CHANGE_USER's,
// a column definition's).
Charset charset_of_collation(uint16_t id);
// The character set of a name (SET NAMES latin1), case-insensitively.
Charset charset_named(std::string_view name);

// The text in UTF-8: text itself when nothing needs decoding, else a view of
// decoded.
std::string_view to_utf8(Charset set, std::string_view text, std::string& decoded);

// A statement that changes the character set the client sends in: SET NAMES
// x, SET CHARACTER SET x (CHARSET x), SET [@@session.]character_set_client =
// x; false for any other statement.
bool charset_statement(std::string_view sql, Charset& set);

} // namespace dbtrawl
