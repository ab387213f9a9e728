// The options record: set once at start-up from the command line, read by
// every stage after it.
#pragma once

#include <cstdint>

namespace dbtrawl {

struct Options {
    bool port_given : 1 = false;
    bool verbose : 1 = false;
    bool tcp_ctrl : 1 = false;
    bool net_hdrs : 1 = false;
    bool no_mysql_hdrs : 1 = false;
    bool show_state : 1 = false;
    bool dump : 1 = false;
    bool v40 : 1 = false;
    uint16_t port_num = 3306;
    // Connections tracked at once (--max-connections).
    uint32_t max_connections = 100;
    // For messages on standard error.
    const char* program_name = "dbtrawl";
};
extern Options op;

} // namespace dbtrawl
