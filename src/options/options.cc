#include "options/options.h"

namespace dbtrawl {

Options op;

} // namespace dbtrawl
