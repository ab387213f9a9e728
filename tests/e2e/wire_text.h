// Texts as dbtrawl prints them, made from what a client sent or fetched:
// the end-to-end client writes its log with these, and the tests read the
// command-line client's output with them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dbtrawl::e2e {

// The length of the UTF-8 character at the start of text, by its code
// point: 0 for a byte that starts none (overlong forms, surrogates and code
// points past U+10FFFF start none).
inline size_t utf8_char(std::string_view text) {
    const auto b = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = b(0);
    const size_t n = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 0;
    if (n == 0 || n > text.size() || lead >= 0xf8) return 0;
    auto cp = static_cast<uint32_t>(lead & (0x7f >> n));
    for (size_t i = 1; i < n; ++i) {
        if ((b(i) & 0xc0) != 0x80) return 0;
        cp = cp << 6 | static_cast<uint32_t>(b(i) & 0x3f);
    }
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
    return n;
}

// Each byte 0x00-0x1f and 0x7f as \n, \r, \t or \x and two lowercase hex
// digits, a backslash as \\, each byte that is not part of valid UTF-8 as \x
// and its digits.
inline std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b >= 0x80) {
            if (const size_t n = utf8_char(text.substr(i))) {
                out += text.substr(i, n);
                i += n;
                continue;
            }
        }
        ++i;
        if (b >= 0x20 && b < 0x7f && b != '\\') {
            out += static_cast<char>(b);
        } else if (b == '\\') {
            out += "\\\\";
        } else if (b == '\n') {
            out += "\\n";
        } else if (b == '\r') {
            out += "\\r";
        } else if (b == '\t') {
            out += "\\t";
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", b);
            out += hex;
        }
    }
    return out;
}

// A row value: its first 4095 bytes and "::TRUNC::" when it is longer.
inline std::string shown_value(std::string_view value) {
    std::string cut(value.substr(0, 4095));
    if (value.size() > 4095) cut += "::TRUNC::";
    return escaped(cut);
}

inline std::string row_line(const std::vector<std::optional<std::string>>& values) {
    std::string line = "||";
    for (const auto& v : values)
        line += v ? " " + shown_value(*v) + " |" : std::string(" NULL |");
    return line + "|";
}

} // namespace dbtrawl::e2e
