// The command line of both programs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "options/options.h"
#include "output/sink.h"

namespace dbtrawl {

enum class Program { live, file };

// bad_value: an invalid port, connection count and the like. usage_error:
// an unknown option, a missing value, an argument that is no filter
// expression, options that do nothing together. Each is said in one line
// on standard error, followed by the line that points to --help.
enum class ParseStatus { ok, help, version, bad_value, usage_error };

struct ParseResult {
    ParseStatus status = ParseStatus::ok;
    // What runs: dbtrawl -r FILE reads a file as dbtrawl-read does.
    Program program = Program::live;
    std::string target; // interface or capture file; empty: none given
    // "port N", joined by "and" with the expression after the target, as
    // the first line shows it.
    std::string filter = "port 3306";
    std::string port_filter = "port 3306";
    std::string expression;
    // -w FILE: every captured frame of the port saved there; empty: none.
    std::string save_path;
    // --write-decrypted FILE: the connections again as plain MySQL; empty:
    // none.
    std::string decrypted_path;
    // --keylog FILE, each time given: the TLS secrets of the connections.
    std::vector<std::string> key_logs;
    // --metrics: the HTTP server's bind address ("127.0.0.1:9104"); and
    // --metrics-file; empty: none.
    std::string metrics_address;
    std::string metrics_file;
    // The options record, which the program's start owns from then on.
    Options options;
};

// Reads the options into the result's record.
ParseResult proc_ops(int argc, char** argv, Program program);
// The long option of the program nearest to a mistyped one ("--prot":
// "--port"), or "" when none is close.
std::string nearest_option(std::string_view typed, Program program);
// A port is a decimal number from 1 to 65535 and nothing else.
bool parse_port(std::string_view text, uint16_t& port);
// A decimal number from low to high and nothing else.
bool parse_number(std::string_view text, uint32_t low, uint32_t high, uint32_t& value);
// --metrics's value: "PORT" (on 127.0.0.1), "A.B.C.D:PORT" or
// "[IPV6]:PORT", as the bind address of the HTTP server ("127.0.0.1:9104",
// "[::1]:9104"); false when it is none of these.
bool parse_metrics_address(std::string_view text, std::string& bind);
// The usage text: with no arguments, and with no interface or file.
void show_usage(Sink& o, Program program);
// --help: every option of the program, and an example for each task.
void show_help(Sink& o, Program program);
// --version: the program's and libpcap's.
void show_version(Sink& o, Program program);

} // namespace dbtrawl
