// The timing points of the programming runs, as seams: busy waits (the
// serial clock's DelayMs by default) and thread sleeps. Tests replace both
// to record where the waits fall and to run without the real delays.
#pragma once

#include <functional>

namespace isp {

using DelayFunction = std::function<void(double ms)>;
using SleepFunction = std::function<void(int ms)>;

// An empty function restores the real one.
void SetDelay(DelayFunction delay);
void SetSleep(SleepFunction sleep);

// While the link is stopped (IspStopped: a call of the run failed) both
// return at once: the run is on its way to the release, and its waits
// served the chip, which no longer hears from it.

// A busy wait that processes no messages.
void Delay(double ms);
// Gives the processor away for `ms` milliseconds, processing no messages.
void Sleep(int ms);

} // namespace isp
