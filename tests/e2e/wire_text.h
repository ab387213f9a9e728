// Texts as dbtrawl prints them, made from what a client sent or fetched:
// the end-to-end client writes its log with these, and the tests read the
// command-line client's output with them.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dbtrawl::e2e {

// Each byte 0x01-0x1f and 0x7f as \n, \r, \t or \x and two lowercase hex
// digits; the text ends at its first NUL.
inline std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto b = static_cast<unsigned char>(ch);
        if (b == 0) break;
        if (b >= 0x20 && b != 0x7f) {
            out += ch;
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
