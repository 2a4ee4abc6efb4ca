// The timing points of the programming runs: busy waits (the serial
// clock's DelayMs) and thread sleeps, each replaceable through the installed
// seams (isp/seams.h), so that tests record where the waits fall and run
// without the real delays.
#pragma once

namespace isp {

// While the link is stopped (IspStopped: a call of the run failed) both
// return at once: the run is on its way to the release, and its waits
// served the chip, which no longer hears from it.

// A busy wait that processes no messages.
void Delay(double ms);
// Gives the processor away for `ms` milliseconds, processing no messages.
void Sleep(int ms);

} // namespace isp
