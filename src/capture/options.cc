#include "capture/capture.h"

namespace dbtrawl {

Options op;

void print_stats() {}

void reset_capture_state() {
    free_tags();
    init_tags();
    tag = nullptr;
    total_mysql_pkts = 0;
    total_mysql_bytes = 0;
}

} // namespace dbtrawl
