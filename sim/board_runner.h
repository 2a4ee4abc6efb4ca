// `talven-board run`: puts a board file behind a simulated FT232R in a
// umockdev testbed and runs a program unmodified under it (with umockdev's
// preload library and the testbed's UMOCKDEV_DIR), until it ends.
//
// While it runs, SIGUSR1 to the runner pulls the adapter out and SIGUSR2
// plugs it in again (as a new device).
#pragma once

#include "sim/run_options.h"

#include <string>

namespace sim {

constexpr const char* kUmockdevPreload = "libumockdev-preload.so.0";

// LD_PRELOAD with umockdev's library in it. The runner itself runs with it
// too (the testbed's uevents reach the device's folder only through it):
// main starts itself again with this list when it is missing.
std::string PreloadList();

// Returns the program's exit status (128 + the signal that ended it), or
// 125 when the board could not be set up and 127 when the program could
// not be started; reasons go to standard error.
int RunUnderBoard(const RunOptions& options);

} // namespace sim
