// One reader of statement texts, shared by everything that looks into a
// statement without shaping it (the secrets, the character set statements):
// it splits the text into words, quoted strings, names in backquotes and
// single punctuation bytes, and passes over white space and comments. An
// executable comment (/*! ... */, /*!50100 ... */, MariaDB's /*M! ... */) is
// the statement's own text: its marks are passed over and what is inside is
// read. A string or comment left open runs to the end of the text; nothing is
// read past it.
#pragma once

#include <cstddef>
#include <string_view>

namespace dbtrawl {

struct SqlToken {
    enum class Kind : unsigned char { end, word, string, name, punct };
    Kind kind = Kind::end;
    // Where it stands in the text and its bytes: a string with its quotes
    // and any prefix (_utf8mb4'...', N'...', X'...').
    size_t at = 0;
    std::string_view text;
    // A word, case-insensitively (ASCII letters).
    bool is(std::string_view word) const;
    bool is_punct(char c) const { return kind == Kind::punct && text.size() == 1 && text[0] == c; }
};

// A byte of a word outside quotes: letters, digits, _ and $, and every byte
// of a multibyte character.
bool word_byte(char c);

class SqlScanner {
  public:
    explicit SqlScanner(std::string_view sql) : sql_(sql) {}
    SqlToken next();

  private:
    void skip_blanks_and_comments();
    size_t string_end(size_t from) const;
    size_t quoted_end(size_t from, char quote, bool escapes) const;
    std::string_view sql_;
    size_t at_ = 0;
    bool in_executable_ = false;
};

} // namespace dbtrawl
