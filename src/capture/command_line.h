// The command line of both programs.
#pragma once

#include <cstdint>
#include <string_view>

#include "capture/program.h"

namespace dbtrawl {

// bad_value: an invalid port or connection count, said on standard error.
enum class ParseStatus { ok, help, bad_value };

struct ParseResult {
    ParseStatus status = ParseStatus::ok;
    const char* target = nullptr; // interface or capture file
    char filter[12] = "port 3306";
};

// Reads the options into op; the filter text is made from the port number.
ParseResult proc_ops(int argc, char** argv, Program program);
// A port is a decimal number from 1 to 65535 and nothing else.
bool parse_port(std::string_view text, uint16_t& port);
// A decimal number from low to high and nothing else.
bool parse_number(std::string_view text, uint32_t low, uint32_t high, uint32_t& value);
void show_help(Program program);

} // namespace dbtrawl
