// What something beside COMMAND (the board window) may reach of a run
// beyond the board itself: the adapter's plug, the board's face, the
// core's speed and the trace. An empty function: not in this run.
#pragma once

#include "sim/base/board_face.h"
#include "sim/base/speed.h"
#include "sim/runner/trace_status.h"

#include <functional>
#include <string>

namespace sim {

struct BoardHooks {
    std::function<bool()> adapterPlugged;
    std::function<void(bool)> plugAdapter; // false: pulled out, true: back as a new device
    // The board's face (pins and LEDs); the frame sampler plugs in here.
    std::function<BoardFace()> face;
    // The speed chosen beside COMMAND.
    std::function<void(Speed)> setSpeed;
    // The board's trace: where it stands, a start to a path, a stop.
    std::function<TraceStatus()> traceStatus;
    std::function<void(const std::string&)> startTrace;
    std::function<void()> stopTrace;
};

} // namespace sim
