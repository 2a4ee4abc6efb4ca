// The board window in the runner's process, beside COMMAND (--window).
#pragma once

#include "sim/board_runner.h"

namespace sim::window {

// True when Qt can reach a display: QT_QPA_PLATFORM names a platform, or
// DISPLAY or WAYLAND_DISPLAY is set. The runner checks before it starts
// COMMAND, since a window that cannot open ends the process.
bool WindowCanOpen();

// Shows the board window until COMMAND ends; closing the window only hides
// it. Fits RunUnderBoard's `beside`.
void ShowBoardWindow(const RunningParts& parts);

} // namespace sim::window
