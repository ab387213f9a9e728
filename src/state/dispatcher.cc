#include "state/state.h"

namespace dbtrawl {

int parse_pkt(Bytes) { return PKT_UNHANDLED; }

} // namespace dbtrawl
