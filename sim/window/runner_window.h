// The board window beside COMMAND (--window), seen from the runner: it runs
// in a process of its own (talven-board-window, found beside the runner),
// which gets the board's facts on a socket and sends the user's actions
// back. No Qt in the runner.
#pragma once

#include "sim/runner/board_runner.h"

namespace sim::window {

// The window's program, beside the running executable.
constexpr const char* kWindowProgram = "talven-board-window";

// True when Qt can reach a display: QT_QPA_PLATFORM names a platform, or
// DISPLAY or WAYLAND_DISPLAY is set. The runner checks before it starts
// COMMAND; the window's process inherits the environment.
bool WindowCanOpen();

// Starts the window's process and keeps it up to date until COMMAND ends,
// then closes it. A window process that cannot start, dies or loses its
// display ends alone: the run goes on without it. Fits RunUnderBoard's
// `beside`.
void ShowBoardWindow(const RunningParts& parts);

} // namespace sim::window
