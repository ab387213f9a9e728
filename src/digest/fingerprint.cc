// The fingerprint of a statement (digest/digest.h says what it keeps): one
// pass over the bytes with a table of byte classes, writing into the
// caller's buffer, which is sized once for the longest result.
#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "digest/digest.h"

namespace dbtrawl {

namespace {

enum Class : uint8_t { kPunct, kSpace, kLetter, kDigit };

constexpr std::array<Class, 256> make_classes() {
    std::array<Class, 256> t{};
    for (int c = 0; c < 256; ++c) {
        Class k = kPunct;
        if (c <= 0x20 || c == 0x7f)
            k = kSpace;
        else if (c >= '0' && c <= '9')
            k = kDigit;
        // Bytes from 0x80 on belong to names in any character set.
        else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' ||
                 c >= 0x80)
            k = kLetter;
        t[static_cast<size_t>(c)] = k;
    }
    return t;
}
constexpr std::array<Class, 256> kClass = make_classes();

constexpr std::array<char, 256> make_lower() {
    std::array<char, 256> t{};
    for (int c = 0; c < 256; ++c)
        t[static_cast<size_t>(c)] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    return t;
}
constexpr std::array<char, 256> kLower = make_lower();

bool is_hex(uint8_t c) {
    return kClass[c] == kDigit || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}

// Words after which a sign begins a value, not a minus between two.
constexpr std::array<std::string_view, 15> kBeforeValue{
    "select", "where", "and", "or", "not",  "xor",   "between", "when",
    "then",   "else",  "set", "by", "like", "limit", "return",
};

// Each output byte comes of an input byte but for the `+` of `(?+)` and the
// blank put before it when the text had none (`in(1)`), both for a list of
// three input bytes at least: twice the input is always room enough.
size_t room_for(size_t n) {
    return 2 * n + 8;
}

class Shaper {
  public:
    Shaper(std::string_view q, char* dst)
        : q_(reinterpret_cast<const uint8_t*>(q.data())), n_(q.size()), dst_(dst) {}

    size_t run() {
        while (i_ < n_) {
            const uint8_t c = q_[i_];
            switch (kClass[c]) {
            case kSpace:
                blank_ = true;
                ++i_;
                break;
            case kLetter:
                word();
                break;
            case kDigit:
                number();
                break;
            case kPunct:
                punct(c);
                break;
            }
        }
        if (list_.active && list_.values && list_.depth == 0) finish_rows();
        while (w_ > 0 && (dst_[w_ - 1] == ';' || dst_[w_ - 1] == ' '))
            --w_;
        return w_;
    }

  private:
    // What the last token was: the sign of a number after it is a sign or a
    // minus, and a parenthesis after IN or VALUES opens a list.
    enum Last : uint8_t { kNone, kValue, kWord, kOpen, kOp };

    // The list after IN or VALUES being read: its text is written as it
    // comes and replaced by (?+) at its end when it held only values.
    struct List {
        bool active = false;
        bool values = false;
        bool item = false;
        int depth = 0;
        // Where its opening parenthesis is, and where its last row ends.
        size_t start = 0;
        size_t rows_end = 0;
        // No blank before the parenthesis: `in(?+)` is written `in (?+)`.
        bool blank = false;
    };

    // The byte at k; past the end, a NUL, which is white space to the scan
    // and matches no mark, so that a look ahead needs no test of its own.
    uint8_t at(size_t k) const { return k < n_ ? q_[k] : 0; }

    void begin_token() {
        if (blank_ && w_ > 0) dst_[w_++] = ' ';
        blank_ = false;
    }

    void put(char c) { dst_[w_++] = c; }

    // A value comes: the list goes on, or a VALUES list between rows ends.
    void list_value() {
        if (!list_.active) return;
        if (list_.values && list_.depth == 0) return finish_rows();
        list_.item = true;
    }
    // Anything else: the list ends there between rows, else it is no list.
    void list_other() {
        if (!list_.active) return;
        if (list_.values && list_.depth == 0) return finish_rows();
        list_.active = false;
    }

    void finish_rows() {
        list_.active = false;
        if (!list_.item) return;
        // What followed the last row (a comma) stays after it.
        const size_t tail = w_ - list_.rows_end;
        const size_t shape = list_.blank ? 5 : 4;
        std::memmove(dst_ + list_.start + shape, dst_ + list_.rows_end, tail);
        collapse();
        w_ += tail;
    }

    // The list's text from its parenthesis on becomes (?+).
    void collapse() {
        w_ = list_.start;
        if (list_.blank) put(' ');
        std::memcpy(dst_ + w_, "(?+)", 4);
        w_ += 4;
    }

    void literal() {
        list_value();
        begin_token();
        put('?');
        last_ = kValue;
    }

    void op(char c) {
        list_other();
        begin_token();
        put(c);
        last_ = kOp;
        ++i_;
    }

    bool last_word_is(std::string_view w) const {
        return last_ == kWord && word_len_ == w.size() &&
               std::memcmp(dst_ + word_start_, w.data(), w.size()) == 0;
    }

    bool sign_allowed() const {
        if (last_ == kNone || last_ == kOpen || last_ == kOp) return true;
        if (last_ != kWord) return false;
        return std::any_of(kBeforeValue.begin(), kBeforeValue.end(),
                           [this](std::string_view w) { return last_word_is(w); });
    }

    // The end of the number that starts at k, or 0 when the bytes from k
    // make a name (1col, 0x1g, 1e5a): MySQL names may begin with digits.
    size_t number_end(size_t k) const {
        const uint8_t x = at(k + 1) | 0x20;
        if (q_[k] == '0' && x == 'x' && is_hex(at(k + 2))) {
            k += 2;
            while (k < n_ && is_hex(q_[k]))
                ++k;
        } else if (q_[k] == '0' && x == 'b' && (at(k + 2) == '0' || at(k + 2) == '1')) {
            k += 2;
            while (k < n_ && (q_[k] == '0' || q_[k] == '1'))
                ++k;
        } else {
            while (k < n_ && kClass[q_[k]] == kDigit)
                ++k;
            if (k < n_ && q_[k] == '.') {
                ++k;
                while (k < n_ && kClass[q_[k]] == kDigit)
                    ++k;
                // A fraction cannot be part of a name.
                return exponent_end(k);
            }
            k = exponent_end(k);
        }
        return k < n_ && kClass[q_[k]] >= kLetter ? 0 : k;
    }

    size_t exponent_end(size_t k) const {
        if ((at(k) | 0x20) != 'e') return k;
        size_t e = k + 1;
        if (at(e) == '+' || at(e) == '-') ++e;
        if (kClass[at(e)] != kDigit) return k;
        while (e < n_ && kClass[q_[e]] == kDigit)
            ++e;
        return e;
    }

    void number() {
        const size_t end = number_end(i_);
        if (end == 0) return word();
        i_ = end;
        literal();
    }

    void word() {
        // Copied lower-cased as it is scanned, through locals (a store of a
        // char could change any member).
        const bool blank = blank_;
        const size_t before = w_;
        begin_token();
        const uint8_t* src = q_;
        const size_t n = n_;
        char* d = dst_;
        size_t j = i_;
        size_t w = w_;
        while (j < n && kClass[src[j]] >= kLetter)
            d[w++] = kLower[src[j++]];
        const size_t len = j - i_;
        // A charset introducer (_utf8mb4'...') or X'..', B'..', N'..': the
        // string after it is the value.
        const uint8_t next = at(j);
        if (next == '\'' || next == '"') {
            const char first = d[w_];
            if (first == '_' || (len == 1 && (first == 'x' || first == 'b' || first == 'n'))) {
                w_ = before;
                blank_ = blank;
                i_ = j;
                return;
            }
        }
        const std::string_view v(d + w_, len);
        w_ = w;
        i_ = j;
        // null, true, false and default are values in a list, other words
        // end it (a list of rows ending moves the word, written after it).
        if (list_.active) {
            if (v == "null" || v == "true" || v == "false" || v == "default")
                list_value();
            else
                list_other();
        }
        word_start_ = w_ - len;
        word_len_ = len;
        last_ = kWord;
    }

    // The first c in [from, to), or to.
    size_t find(size_t from, size_t to, uint8_t c) const {
        const void* p = std::memchr(q_ + from, c, to - from);
        return p == nullptr ? to : static_cast<size_t>(static_cast<const uint8_t*>(p) - q_);
    }

    // A string: its closing quote and the backslashes before it are each
    // looked for once, so a text is scanned in linear time whatever it holds.
    void quoted(uint8_t quote) {
        size_t j = i_ + 1;
        size_t close = find(j, n_, quote);
        while (j < n_) {
            const size_t esc = find(j, close, '\\');
            if (esc < close) {
                // The byte after the backslash is taken as it is.
                j = std::min(esc + 2, n_);
                if (j > close) close = find(j, n_, quote);
                continue;
            }
            j = std::min(close + 1, n_);
            // A doubled quote is one quote in the string.
            if (close < n_ && j < n_ && q_[j] == quote) {
                close = find(++j, n_, quote);
                continue;
            }
            break;
        }
        i_ = j;
        literal();
    }

    void backquoted() {
        list_other();
        begin_token();
        size_t j = i_ + 1;
        while (j < n_) {
            const void* p = std::memchr(q_ + j, '`', n_ - j);
            if (p == nullptr) {
                j = n_;
                break;
            }
            j = static_cast<size_t>(static_cast<const uint8_t*>(p) - q_) + 1;
            if (j < n_ && q_[j] == '`') {
                ++j;
                continue;
            }
            break;
        }
        std::memcpy(dst_ + w_, q_ + i_, j - i_);
        w_ += j - i_;
        last_ = kValue;
        i_ = j;
    }

    void line_comment(size_t from) {
        const void* p = std::memchr(q_ + from, '\n', n_ - from);
        i_ = p == nullptr ? n_ : static_cast<size_t>(static_cast<const uint8_t*>(p) - q_) + 1;
        blank_ = true;
    }

    void block_comment() {
        const uint8_t kind = at(i_ + 2);
        if (kind == '+') {
            list_other();
            begin_token();
            put('/');
            put('*');
            put('+');
            i_ += 3;
            in_code_ = true;
            hint_ = true;
            last_ = kOp;
            return;
        }
        size_t mark = 0;
        if (kind == '!')
            mark = 3;
        else if (kind == 'M' && at(i_ + 3) == '!')
            mark = 4;
        if (mark != 0) {
            // The version after the mark says which servers read the text.
            size_t k = i_ + mark;
            while (k < n_ && kClass[q_[k]] == kDigit && k < i_ + mark + 6)
                ++k;
            i_ = k;
            in_code_ = true;
            hint_ = false;
            blank_ = true;
            return;
        }
        size_t k = i_ + 2;
        while (k < n_) {
            const void* p = std::memchr(q_ + k, '*', n_ - k);
            if (p == nullptr) {
                k = n_;
                break;
            }
            k = static_cast<size_t>(static_cast<const uint8_t*>(p) - q_) + 1;
            if (k < n_ && q_[k] == '/') {
                ++k;
                break;
            }
        }
        i_ = std::min(k, n_);
        blank_ = true;
    }

    void end_code() {
        in_code_ = false;
        i_ += 2;
        if (!hint_) {
            blank_ = true;
            return;
        }
        list_other();
        begin_token();
        put('*');
        put('/');
        last_ = kOp;
    }

    void open() {
        ++i_;
        if (list_.active) {
            // A row of VALUES, or a row of IN; any deeper is no list.
            if (list_.depth == (list_.values ? 0 : 1))
                ++list_.depth;
            else
                list_.active = false;
            begin_token();
            put('(');
            last_ = kOpen;
            return;
        }
        const bool in = last_word_is("in");
        begin_token();
        if (in || last_word_is("values") || last_word_is("value"))
            list_ = List{true, !in, false, 1, w_, 0, dst_[w_ - 1] != ' '};
        put('(');
        last_ = kOpen;
    }

    void close() {
        ++i_;
        if (list_.active && list_.values && list_.depth == 0) {
            finish_rows();
        } else if (list_.active && --list_.depth == 0) {
            if (list_.values) {
                begin_token();
                put(')');
                list_.rows_end = w_;
                last_ = kValue;
                return;
            }
            list_.active = false;
            if (list_.item) {
                collapse();
                blank_ = false;
                last_ = kValue;
                return;
            }
        }
        begin_token();
        put(')');
        last_ = kValue;
    }

    void punct(uint8_t c) {
        const uint8_t next = at(i_ + 1);
        switch (c) {
        case '\'':
        case '"':
            return quoted(c);
        case '`':
            return backquoted();
        case '(':
            return open();
        case ')':
            return close();
        case '?':
            ++i_;
            return literal();
        case ',':
            // Rows and values of a list are parted by commas.
            begin_token();
            put(',');
            last_ = kOp;
            ++i_;
            return;
        case '#':
            return line_comment(i_ + 1);
        case '/':
            if (next == '*') return block_comment();
            break;
        case '*':
            if (in_code_ && next == '/') return end_code();
            break;
        case '-':
            // "--" begins a comment only before white space or the end.
            if (next == '-' && (i_ + 2 >= n_ || kClass[q_[i_ + 2]] == kSpace))
                return line_comment(i_ + 2);
            [[fallthrough]];
        case '+':
            if (sign_allowed() &&
                (kClass[next] == kDigit || (next == '.' && kClass[at(i_ + 2)] == kDigit))) {
                const size_t end = number_end(i_ + 1);
                if (end != 0) {
                    i_ = end;
                    return literal();
                }
            }
            break;
        case '.':
            if (last_ != kWord && last_ != kValue && kClass[next] == kDigit) return number();
            break;
        default:
            break;
        }
        op(static_cast<char>(c));
    }

    const uint8_t* q_;
    size_t n_;
    size_t i_ = 0;
    char* dst_;
    size_t w_ = 0;
    bool blank_ = false;
    Last last_ = kNone;
    size_t word_start_ = 0;
    size_t word_len_ = 0;
    // Inside an optimizer hint or an executable comment, whose */ ends it.
    bool in_code_ = false;
    bool hint_ = false;
    List list_;
};

} // namespace

void fingerprint(std::string_view query, std::string& out) {
    out.resize(room_for(query.size()));
    Shaper s(query, out.data());
    out.resize(s.run());
}

} // namespace dbtrawl
