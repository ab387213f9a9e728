#include "conn/summary.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "options/options.h"
#include "output/sink.h"

namespace dbtrawl {

void Summary::merge(const Summary& o) {
    connections += o.connections;
    for (size_t k = 0; k < commands.size(); ++k) {
        if (o.commands[k] == 0) continue;
        if (commands[k] == 0) names[k] = o.names[k];
        commands[k] += o.commands[k];
    }
    for (const auto& [code, n] : o.errors)
        errors[code] += n;
    failed_logins += o.failed_logins;
    client_bytes += o.client_bytes;
    server_bytes += o.server_bytes;
}

namespace {

// The kinds seen, the most frequent first, then by name.
std::vector<uint8_t> kinds_by_count(const Summary& s) {
    std::vector<uint8_t> kinds;
    for (size_t k = 0; k < s.commands.size(); ++k)
        if (s.commands[k] != 0) kinds.push_back(static_cast<uint8_t>(k));
    std::sort(kinds.begin(), kinds.end(), [&](uint8_t a, uint8_t b) {
        if (s.commands[a] != s.commands[b]) return s.commands[a] > s.commands[b];
        return s.names[a] < s.names[b];
    });
    return kinds;
}

std::vector<std::pair<uint16_t, uint64_t>> errors_by_count(const Summary& s) {
    std::vector<std::pair<uint16_t, uint64_t>> errors(s.errors.begin(), s.errors.end());
    std::stable_sort(errors.begin(), errors.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    return errors;
}

uint64_t total_commands(const Summary& s) {
    uint64_t n = 0;
    for (uint64_t c : s.commands)
        n += c;
    return n;
}

uint64_t total_errors(const Summary& s) {
    uint64_t n = 0;
    for (const auto& e : s.errors)
        n += e.second;
    return n;
}

// "3 connections", "1 connection".
void put_count(Sink& o, uint64_t n, const char* one, const char* many) {
    o.num(n);
    o.put(' ');
    o.put(n == 1 ? one : many);
}

void print_text(Sink& o, const Summary& s) {
    o.put("summary: ");
    put_count(o, s.connections, "connection", "connections");
    o.put(", ");
    put_count(o, total_commands(s), "command", "commands");
    o.put(", ");
    put_count(o, total_errors(s), "error", "errors");
    o.put(", ");
    put_count(o, s.failed_logins, "failed login", "failed logins");
    o.put(", client ");
    o.num(s.client_bytes);
    o.put(" bytes, server ");
    o.num(s.server_bytes);
    o.put(" bytes\n");
    const std::vector<uint8_t> kinds = kinds_by_count(s);
    if (!kinds.empty()) {
        o.put("summary: commands");
        for (size_t i = 0; i < kinds.size(); ++i) {
            o.put(i == 0 ? " " : ", ");
            o.put(s.names[kinds[i]]);
            o.put(" x");
            o.num(s.commands[kinds[i]]);
        }
        o.put('\n');
    }
    if (s.errors.empty()) return;
    o.put("summary: errors");
    bool first = true;
    for (const auto& [code, n] : errors_by_count(s)) {
        o.put(first ? " " : ", ");
        first = false;
        o.num(code);
        o.put(" x");
        o.num(n);
    }
    o.put('\n');
}

// The names the log gives commands are letters, digits, '_' and blanks:
// they need no escapes in JSON.
void print_json(Sink& o, const Summary& s) {
    o.put("{\"summary\":{\"connections\":");
    o.num(s.connections);
    o.put(",\"commands\":{");
    bool first = true;
    for (uint8_t k : kinds_by_count(s)) {
        if (!first) o.put(',');
        first = false;
        o.put('"');
        o.put(s.names[k]);
        o.put("\":");
        o.num(s.commands[k]);
    }
    o.put("},\"errors\":{");
    first = true;
    for (const auto& [code, n] : errors_by_count(s)) {
        if (!first) o.put(',');
        first = false;
        o.put('"');
        o.num(code);
        o.put("\":");
        o.num(n);
    }
    o.put("},\"failed_logins\":");
    o.num(s.failed_logins);
    o.put(",\"client_bytes\":");
    o.num(s.client_bytes);
    o.put(",\"server_bytes\":");
    o.num(s.server_bytes);
    o.put("}}\n");
}

} // namespace

void print_summary(const Options& op, Sink& o, const Summary& s) {
    if (op.json) {
        print_json(o, s);
    } else {
        print_text(o, s);
    }
}

} // namespace dbtrawl
