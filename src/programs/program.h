// Start-up and the capture loop of the two programs.
#pragma once

#include "command_line/command_line.h"

namespace dbtrawl {

// Runs dbtrawl (capture on an interface) or dbtrawl-read (a saved capture)
// and returns the exit status.
int run_program(Program program, int argc, char** argv);

} // namespace dbtrawl
