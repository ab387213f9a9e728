// What the log modes sum up at the end of a capture and at a hang-up, after
// the statistics line: the connections seen, the commands by the names the
// log gives them, the errors by code, the failed logins and the bytes of
// MySQL packets each way. It counts every command decoded, whatever the
// filters let through and also those no reply answers (a quit), as the
// statistics line counts every packet.
//
//   summary: 3 connections, 14 commands, 2 errors, 1 failed login, client 1520 bytes, server 9120
//   bytes summary: commands COM_QUERY x9, LOGIN x3, COM_QUIT x2 summary: errors 1045 x1, 1146 x1
//
// With --json it is one object: {"summary":{"connections":3,...}}.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>

namespace dbtrawl {

struct Options;
class Sink;

struct Summary {
    uint64_t connections = 0;
    // By the command's kind (its command byte, or the log's own kinds for
    // the login and an encrypted session), with the name the log prints.
    std::array<uint64_t, 256> commands{};
    std::array<std::string, 256> names;
    std::map<uint16_t, uint64_t> errors;
    uint64_t failed_logins = 0;
    uint64_t client_bytes = 0;
    uint64_t server_bytes = 0;
    void merge(const Summary& o);
};

// Prints the summary (as JSON with --json) to the sink in hand.
void print_summary(const Options& op, Sink& o, const Summary& s);

} // namespace dbtrawl
