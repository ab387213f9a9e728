#include "capture/capture.h"
#include "state/state.h"

namespace dbtrawl {

uint32_t total_mysql_pkts = 0;
uint32_t total_mysql_bytes = 0;

int multi_pkts(Bytes) { return PKT_UNHANDLED; }

} // namespace dbtrawl
