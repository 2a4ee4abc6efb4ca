// The core process's work: simavr's ATmega32 core run in real time, told
// what to do over the runner's socket and reporting its state there.
//
// What the loop adds to the core:
// - real-time pacing: simulated time is held to the wall clock (simavr runs
//   busy firmware about 2.5 times too fast and sleeping firmware as fast as it
//   can skip), and realigned after every start and after a stall;
// - the shared UBRRH/UCSRC register of this part, which the core does not
//   model (a UCSRC write with URSEL set would otherwise land in UBRRH); the
//   UART's byte time from its real divider, U2X and frame; and that rate and
//   frame told to the runner (the line's shared counters) while the firmware
//   has the UART enabled;
// - halts: `cli; sleep` ends the core's run and a jump outside flash crashes
//   it; both leave the core halted until the runner starts a new one;
// - speed: the board's time is held to a share of the wall clock (1/10,
//   1/100, 1/1000) or stands still (paused: the core does not step, and what
//   arrives on the line stays there until it runs again);
// - the pins of ports A to D published for the board's view (PinWatch);
// - the board's trace: ports, UART bytes and resets for the runner (TraceTap).
#pragma once

namespace sim {

class PinWatch;
class TraceTap;
class UartLine;

// Runs until the socket reaches its end (the runner went away or let the
// core go). `line`, `pins` and `trace` may be null. Returns the process's exit status. The core
// is never torn down: simavr's teardown is not safe after arbitrary
// firmware, and the process ends right after this.
int RunCore(int socketFd, UartLine* line, PinWatch* pins, TraceTap* trace);

} // namespace sim
