// `talven-board run`: puts a board file behind a simulated FT232R in a
// umockdev testbed and runs a program unmodified under it (with umockdev's
// preload library and the testbed's UMOCKDEV_DIR), until it ends.
//
// While it runs, SIGUSR1 to the runner pulls the adapter out and SIGUSR2
// plugs it in again (as a new device); `talven-board reset-button|power|
// adapter|speed BOARD` reach it through its control socket
// (sim/runner/board_control.h). SIGTERM, SIGHUP and SIGINT are
// passed on to the program's process group (the program and what it
// started), which is killed when it has not ended
// `RunOptions::killAfter` seconds after the first; either way the runner
// then saves the board, removes its testbed and ends with the program's
// status. The program dies with the runner, however the runner dies.
#pragma once

#include "sim/base/board_face.h"
#include "sim/base/speed.h"
#include "sim/runner/board_hooks.h"
#include "sim/runner/run_options.h"
#include "sim/runner/trace_status.h"

#include <functional>
#include <string>

namespace sim {

class Board;
class RunningBoard;

// The runner's board as something beside COMMAND (the board window) sees
// it while COMMAND runs.
struct RunningParts {
    Board& board;
    RunningBoard& running;
    BoardHooks hooks;
    std::string serialPath;                 // the board's UART as COMMAND sees it ("" for none)
    std::function<bool()> commandEnded;
    int endedFd = -1;                       // readable once commandEnded() holds (-1: none, poll instead)
};

// Runs in the runner's main thread while COMMAND runs; it returns once
// commandEnded() holds.
using BesideCommand = std::function<void(const RunningParts&)>;

constexpr const char* kUmockdevPreload = "libumockdev-preload.so.0";

// LD_PRELOAD with umockdev's library in it. The runner itself runs with it
// too (the testbed's uevents reach the device's folder only through it):
// main starts itself again with this list when it is missing.
std::string PreloadList();

// Returns the program's exit status (128 + the signal that ended it), or
// 125 when the board could not be set up and 127 when the program could
// not be started; reasons go to standard error. `beside`, when given, runs
// while COMMAND does.
int RunUnderBoard(const RunOptions& options, const BesideCommand& beside = {});

} // namespace sim
