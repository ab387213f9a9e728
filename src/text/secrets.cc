#include "text/secrets.h"

#include <algorithm>

#include "text/scan.h"

namespace dbtrawl {

namespace {

using Kind = SqlToken::Kind;

// Where the statement stands between the words that lead to a secret.
struct SecretState {
    // IDENTIFIED came in this statement: a string after BY, AS, USING or
    // REPLACE is a password, a hash or a plugin's authentication string.
    bool identified = false;
    // SET PASSWORD: the string after its = is.
    bool set_password = false;
    bool after_equals = false;
    // START SLAVE|REPLICA ... PASSWORD='...': the replication password.
    bool start = false;
    // The word before: PASSWORD, MASTER_PASSWORD=, ...
    SqlToken prev;
    SqlToken before_prev;
    // Inside PASSWORD( ... ): every string is.
    int password_call_depth = 0;
    int depth = 0;
};

bool leads_to_secret_in_identified(const SqlToken& t) {
    return t.is("by") || t.is("as") || t.is("using") || t.is("replace");
}

bool replication_password(const SqlToken& t) {
    return t.is("master_password") || t.is("source_password") || t.is("primary_password");
}

bool password_function(const SqlToken& t) {
    return t.is("password") || t.is("old_password");
}

// Is the string that comes in state s a secret?
bool secret_string(const SecretState& s) {
    if (s.password_call_depth > 0) return true;
    if (s.identified && leads_to_secret_in_identified(s.prev)) return true;
    // IDENTIFIED BY PASSWORD 'hash', CREATE SERVER ... OPTIONS (PASSWORD 'x').
    if (s.prev.is("password")) return true;
    if (s.set_password && s.after_equals) return true;
    if (s.set_password && s.prev.is("replace")) return true;
    if (!s.prev.is_punct('=')) return false;
    return replication_password(s.before_prev) || (s.start && s.before_prev.is("password"));
}

void note_token(SecretState& s, const SqlToken& t) {
    if (t.is_punct(';')) {
        s = SecretState{};
        return;
    }
    if (t.is("identified")) s.identified = true;
    if (t.is("start") && s.prev.kind == Kind::end) s.start = true;
    if (t.is("password") && s.prev.is("set") && s.before_prev.kind == Kind::end)
        s.set_password = true;
    if (t.is_punct('(')) {
        ++s.depth;
        if (password_function(s.prev) && s.password_call_depth == 0)
            s.password_call_depth = s.depth;
    } else if (t.is_punct(')')) {
        if (s.password_call_depth == s.depth) s.password_call_depth = 0;
        if (s.depth > 0) --s.depth;
    }
    if (s.set_password && t.is_punct('=')) s.after_equals = true;
    // Only the first string after SET PASSWORD's = is the password; what
    // follows (REPLACE 'current') has its own rule.
    if (s.set_password && s.after_equals && t.kind == Kind::string) s.after_equals = false;
    s.before_prev = s.prev;
    s.prev = t;
}

// Every rule names IDENTIFIED or a word that ends in PASSWORD, as one word
// of the text: a text that holds neither, in any case, holds no secret, and
// is not read further. Both end in a d, which memchr finds: it runs on
// every statement.
bool word_ends_at(std::string_view sql, size_t last, std::string_view word) {
    if (last + 1 < word.size()) return false;
    const size_t from = last + 1 - word.size();
    for (size_t k = 0; k + 1 < word.size(); ++k)
        if ((sql[from + k] | 0x20) != word[k]) return false;
    return true;
}

bool may_hold_secrets(std::string_view sql) {
    for (const char d : {'d', 'D'}) {
        for (size_t at = sql.find(d); at != std::string_view::npos; at = sql.find(d, at + 1))
            if (word_ends_at(sql, at, "password") || word_ends_at(sql, at, "identified"))
                return true;
    }
    return false;
}

} // namespace

void find_secrets(std::string_view sql, std::vector<TextSpan>& found) {
    found.clear();
    if (!may_hold_secrets(sql)) return;
    SqlScanner scan(sql);
    SecretState s;
    for (SqlToken t = scan.next(); t.kind != Kind::end; t = scan.next()) {
        if (t.kind == Kind::string && secret_string(s)) found.push_back({t.at, t.text.size()});
        note_token(s, t);
    }
}

std::string_view mask_secrets(std::string_view sql, std::string& masked) {
    if (!may_hold_secrets(sql)) return sql;
    thread_local std::vector<TextSpan> found;
    find_secrets(sql, found);
    if (found.empty()) return sql;
    masked.clear();
    size_t at = 0;
    for (const TextSpan& f : found) {
        masked.append(sql.substr(at, f.at - at));
        masked.append(kSecretMark);
        at = f.at + f.len;
    }
    masked.append(sql.substr(std::min(at, sql.size())));
    return masked;
}

} // namespace dbtrawl
