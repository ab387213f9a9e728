#include "text/scan.h"

namespace dbtrawl {

bool word_byte(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '$' || u >= 0x80;
}

namespace {

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// A prefix a string may carry with no blank before its quote: a character
// set introducer (_latin1'...') or N, X, B.
bool string_prefix(std::string_view word) {
    if (word.size() > 1 && word[0] == '_') return true;
    return word.size() == 1 &&
           (lower(word[0]) == 'n' || lower(word[0]) == 'x' || lower(word[0]) == 'b');
}

} // namespace

bool SqlToken::is(std::string_view word) const {
    if (kind != Kind::word || text.size() != word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i)
        if (lower(text[i]) != lower(word[i])) return false;
    return true;
}

// After the opening quote: a backslash escapes the next byte (strings, in
// the servers' default SQL mode), a doubled quote stands for one.
size_t SqlScanner::quoted_end(size_t from, char quote, bool escapes) const {
    size_t i = from;
    while (i < sql_.size()) {
        const char c = sql_[i];
        if (escapes && c == '\\') {
            i += 2;
            continue;
        }
        ++i;
        if (c != quote) continue;
        if (i < sql_.size() && sql_[i] == quote) {
            ++i;
            continue;
        }
        return i;
    }
    return sql_.size();
}

size_t SqlScanner::string_end(size_t from) const {
    return quoted_end(from + 1, sql_[from], true);
}

void SqlScanner::skip_blanks_and_comments() {
    while (at_ < sql_.size()) {
        const std::string_view rest = sql_.substr(at_);
        if (blank(rest[0])) {
            ++at_;
        } else if (rest[0] == '#' ||
                   (rest.size() >= 3 && rest.starts_with("--") && blank(rest[2])) || rest == "--") {
            const size_t nl = sql_.find('\n', at_);
            at_ = nl == std::string_view::npos ? sql_.size() : nl + 1;
        } else if (in_executable_ && rest.starts_with("*/")) {
            in_executable_ = false;
            at_ += 2;
        } else if (rest.starts_with("/*!") || rest.starts_with("/*M!")) {
            // The version digits after the mark say from which server on the
            // text counts; every server this reads is read as counting it.
            at_ += rest[2] == '!' ? size_t{3} : size_t{4};
            while (at_ < sql_.size() && sql_[at_] >= '0' && sql_[at_] <= '9')
                ++at_;
            in_executable_ = true;
        } else if (rest.starts_with("/*")) {
            const size_t close = sql_.find("*/", at_ + 2);
            at_ = close == std::string_view::npos ? sql_.size() : close + 2;
        } else {
            return;
        }
    }
}

SqlToken SqlScanner::next() {
    skip_blanks_and_comments();
    SqlToken t;
    t.at = at_;
    if (at_ >= sql_.size()) return t;
    const char c = sql_[at_];
    size_t end = at_ + 1;
    if (c == '\'' || c == '"') {
        t.kind = SqlToken::Kind::string;
        end = string_end(at_);
    } else if (c == '`') {
        t.kind = SqlToken::Kind::name;
        end = quoted_end(at_ + 1, '`', false);
    } else if (word_byte(c)) {
        t.kind = SqlToken::Kind::word;
        while (end < sql_.size() && word_byte(sql_[end]))
            ++end;
        if (end < sql_.size() && (sql_[end] == '\'' || sql_[end] == '"') &&
            string_prefix(sql_.substr(at_, end - at_))) {
            t.kind = SqlToken::Kind::string;
            end = string_end(end);
        }
    } else {
        t.kind = SqlToken::Kind::punct;
    }
    t.text = sql_.substr(at_, end - at_);
    at_ = end;
    return t;
}

} // namespace dbtrawl
