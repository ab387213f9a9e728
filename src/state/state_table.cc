#include "state/state.h"

namespace dbtrawl {

const std::array<std::string_view, kNumStates> state_name{
    "One String", "OK",         "Field List", "Sleep",         "Field (txt)",      "Field (bin)",
    "Result (txt)", "Result (bin)", "End",    "Error",         "Row (txt)",        "Row (bin)",
    "Not Connected", "Client handshake", "COM_PONG", "Stmt Meta", "Stmt Param",
};

const std::array<state_entry, kNumStates> state_map{};

} // namespace dbtrawl
