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

// A busy wait that processes no messages.
void Delay(double ms);
// Gives the processor away for `ms` milliseconds, processing no messages.
void Sleep(int ms);

} // namespace isp
