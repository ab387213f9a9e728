#include <charconv>
#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <string_view>

#include "capture/command_line.h"
#include "conn/table.h"
#include "log/querylog.h"
#include "options/options.h"
#include "output/sink.h"

namespace dbtrawl {

void show_help(Program program) {
    Sink& o = out();
    if (program == Program::live) {
        o.put("dbtrawl v" DBTRAWL_VERSION " - Watch MySQL traffic on a TCP/IP network\n\n");
        o.put("Usage: dbtrawl [OPTIONS] INTERFACE\n\n");
    } else {
        o.put("dbtrawl-read v" DBTRAWL_VERSION " - Read MySQL traffic from a saved capture\n\n");
        o.put("Usage: dbtrawl-read [OPTIONS] FILE\n\n");
    }
    o.put("OPTIONS:\n"
          "   --port N        Listen for MySQL on port number N (default 3306)\n"
          "   --verbose       Show extra packet information\n"
          "   --tcp-ctrl      Show TCP control packets (SYN, FIN, RST, ACK)\n"
          "   --net-hdrs      Show major IP and TCP header values\n"
          "   --no-mysql-hdrs Do not show MySQL header (packet ID and length)\n"
          "   --state         Show state\n"
          "   --v40           MySQL server is version 4.0\n"
          "   --dump          Dump all packets in hex\n"
          "   --help          Print this\n"
          "\n"
          "Original source code and more information at:\n"
          "   https://dbtrawl.org/\n");
}

bool parse_number(std::string_view text, uint32_t low, uint32_t high, uint32_t& value) {
    // Digits only: no sign, no blanks, nothing after the number. A leading
    // zero is a decimal digit here, whatever libpcap would make of it.
    if (text.empty() || text.size() > 8) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    uint32_t v = 0;
    std::from_chars(text.data(), text.data() + text.size(), v);
    if (v < low || v > high) return false;
    value = v;
    return true;
}

bool parse_port(std::string_view text, uint16_t& port) {
    uint32_t value = 0;
    if (!parse_number(text, 1, 65535, value)) return false;
    port = static_cast<uint16_t>(value);
    return true;
}

namespace {

const option kLongOptions[] = {
    {"port", required_argument, nullptr, 'p'},
    {"verbose", no_argument, nullptr, 'v'},
    {"tcp-ctrl", no_argument, nullptr, 't'},
    {"net-hdrs", no_argument, nullptr, 'n'},
    {"no-mysql-hdrs", no_argument, nullptr, 'm'},
    {"state", no_argument, nullptr, 's'},
    {"v40", no_argument, nullptr, 'o'},
    {"dump", no_argument, nullptr, 'd'},
    {"help", no_argument, nullptr, 'h'},
    {"max-connections", required_argument, nullptr, 'M'},
    {"time", optional_argument, nullptr, 'T'},
    {"prefix-all", no_argument, nullptr, 'P'},
    {"queries", no_argument, nullptr, 'Q'},
    {"json", no_argument, nullptr, 'J'},
    {"slow", required_argument, nullptr, 'S'},
    {"match", required_argument, nullptr, 'R'},
    {"digest", optional_argument, nullptr, 'D'},
    {nullptr, 0, nullptr, 0},
};

} // namespace

ParseResult proc_ops(int argc, char** argv, Program program) {
    ParseResult r;
    // A refused value is said on standard error under the program's name.
    const char* name = program == Program::live ? "dbtrawl" : "dbtrawl-read";
    optind = 1;
    for (;;) {
        int c = getopt_long(argc, argv, "p:qvthsd", kLongOptions, nullptr);
        if (c == -1) break;
        // Options without a value, and --time without one, have none.
        const bool has_value = optarg != nullptr;
        const char* value = has_value ? optarg : "";
        switch (c) {
        case 'p':
            if (!parse_port(value, op.port_num)) {
                std::fprintf(stderr, "%s: invalid port '%s': give a number from 1 to 65535\n", name,
                             value);
                r.status = ParseStatus::bad_value;
                return r;
            }
            op.port_given = true;
            break;
        case 'M':
            if (!parse_number(value, 1, kMaxMaxConnections, op.max_connections)) {
                std::fprintf(stderr,
                             "%s: invalid connection count '%s': give a number from 1 to %u\n",
                             name, value, kMaxMaxConnections);
                r.status = ParseStatus::bad_value;
                return r;
            }
            break;
        case 'T':
            if (has_value && std::string_view(value) != "epoch") {
                std::fprintf(stderr, "%s: invalid time format '%s': give --time or --time=epoch\n",
                             name, value);
                r.status = ParseStatus::bad_value;
                return r;
            }
            op.time = has_value ? Options::Time::epoch : Options::Time::local;
            break;
        case 'P':
            op.prefix_all = true;
            break;
        case 'Q':
            op.queries = true;
            break;
        case 'J':
            op.json = true;
            break;
        case 'S': {
            uint32_t ms = 0;
            if (!parse_number(value, 0, 86400000, ms)) {
                std::fprintf(stderr,
                             "%s: invalid time '%s': give milliseconds from 0 to 86400000\n", name,
                             value);
                r.status = ParseStatus::bad_value;
                return r;
            }
            op.slow_us = int64_t{ms} * 1000;
            break;
        }
        case 'R': {
            std::string why;
            if (!set_match(value, why)) {
                std::fprintf(stderr, "%s: invalid regular expression '%s': %s\n", name, value,
                             why.c_str());
                r.status = ParseStatus::bad_value;
                return r;
            }
            break;
        }
        case 'D':
            if (has_value && !parse_number(value, 1, kMaxMaxConnections, op.digest_top)) {
                std::fprintf(stderr, "%s: invalid digest size '%s': give a number from 1 to %u\n",
                             name, value, kMaxMaxConnections);
                r.status = ParseStatus::bad_value;
                return r;
            }
            op.digest = true;
            break;
        case 'v':
            op.verbose = true;
            break;
        case 't':
            op.tcp_ctrl = true;
            break;
        case 'n':
            op.net_hdrs = true;
            break;
        case 'm':
            op.no_mysql_hdrs = true;
            break;
        case 's':
            op.show_state = true;
            break;
        case 'o':
            op.v40 = true;
            break;
        case 'd':
            op.dump = true;
            break;
        case 'h':
            r.status = ParseStatus::help;
            return r;
        default:
            break; // getopt_long has said why on standard error
        }
    }
    if (!op.port_given) op.port_num = 3306;
    op.log = op.queries || op.json || op.digest;
    std::snprintf(r.filter, sizeof r.filter, "port %u", static_cast<unsigned>(op.port_num));
    if (optind < argc) r.target = argv[optind];
    return r;
}

} // namespace dbtrawl
