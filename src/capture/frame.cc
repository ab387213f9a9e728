#include "capture/capture.h"

namespace dbtrawl {

bool link_type_supported(int) { return true; }
void set_link_type(int) {}
void proc_frame(Bytes, uint32_t) {}

} // namespace dbtrawl
