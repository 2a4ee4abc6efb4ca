// talven-core: the simulated board's microcontroller in a process of its
// own, started by the runner (AvrRunner) for every run of the core. Firmware
// can drive simavr into states it does not survive; here that ends this
// process only, and the runner reports the core as crashed.
//
// Usage (by the runner only): talven-core RUNNER_PID
// with the runner's socket on descriptor 3 and the serial line's master side
// on descriptor 4, the line's counters on descriptor 5 and the pins' states
// on descriptor 6, the trace's ring on descriptor 7 (each may be missing).
#include "sim/atmega32/avr_core.h"
#include "sim/atmega32/core_link.h"
#include "sim/atmega32/pin_watch.h"
#include "sim/atmega32/shared_page.h"
#include "sim/atmega32/trace_tap.h"
#include "sim/atmega32/uart_line.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

int main(int argc, char** argv)
{
    // The runner going away ends the core, however it went.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (argc != 2 || ::getppid() != static_cast<pid_t>(std::atol(argv[1])))
        ::_exit(2);
    // The terminal's interrupt is for the program under the runner.
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGQUIT, SIG_IGN);

    const int socketFd = sim::core_link::kSocketFd;
    if (::fcntl(socketFd, F_GETFD) < 0)
        ::_exit(2);
    const int lineFd = sim::core_link::kLineFd;
    const bool haveLine = ::fcntl(lineFd, F_GETFD) >= 0;
    if (haveLine)
        ::fcntl(lineFd, F_SETFL, ::fcntl(lineFd, F_GETFL) | O_NONBLOCK);
    // The counters live in the runner's shared page when it gave one.
    sim::core_link::LineCounts ownCounts;
    sim::core_link::LineCounts* shared = sim::MapSharedPage<sim::core_link::LineCounts>(sim::core_link::kCountsFd);
    sim::UartLine line(haveLine ? lineFd : -1, shared != nullptr ? *shared : ownCounts);
    // The pins are published only into the runner's memory.
    sim::PinWatch pins(sim::MapSharedPage<sim::PinStates>(sim::core_link::kPinsFd));
    // The trace too: absent when the run keeps none.
    sim::TraceTap trace(sim::MapSharedPage<sim::TraceShared>(sim::core_link::kTraceFd));
    const int status = sim::RunCore(socketFd, &line, &pins, &trace);
    // No teardown, no destructors of simavr's state: see RunCore.
    ::_exit(status);
}
