// Runs the example firmware on the simulated board for a while (60 s unless
// a number of seconds is given) and prints:
// - simulated cycles per wall second as a ratio to real time (target 1.00),
// - the CPU time of the core's process and the runner's thread as a share
//   of one core (target: under 5 % for the example, which sleeps between
//   bytes),
// and, as a baseline measured in the same run, how fast the core goes
// unpaced on this machine, for busy firmware (a byte stream the firmware
// sends without sleeping) and for the example. Then firmware that toggles
// all 32 pins at 10 kHz, paced and unpaced, with the pins published for the
// board's view and, as the baseline, without (target: paced 1.00 x real
// time either way). Last the same with the UART sending at 115200 baud,
// with the board's trace written (BoardTrace, as `talven-board run
// --trace`) and, as the baseline, without: the ratio of the two, and the
// trace's megabytes per second of board time (target: >= 0.9 x real time
// with the trace).
#include "sim/atmega32/avr_runner.h"
#include "sim/atmega32/uart_pty.h"
#include "sim/runner/board_trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::uint32_t kCrystal = 7'372'800;

std::vector<std::uint8_t> ReadImage(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Figures {
    double ratio = 0;     // simulated seconds per wall second
    double cpuShare = 0;  // CPU seconds per wall second
    double simSeconds = 0;
};

// Runs `image` for `seconds`, reading the serial line as a terminal would
// and typing a byte every 100 ms so that the echo path is part of it.
// `debugPort`: the debugger's port open on loopback, with no debugger
// attached and the firmware not waiting for one.
Figures Run(const std::vector<std::uint8_t>& image, double seconds, bool realTime, bool publishPins = true,
            sim::BoardTrace* trace = nullptr, bool debugPort = false)
{
    sim::UartPty pty;
    sim::DebugPort port;
    if (debugPort) {
        std::string error;
        port.listener = sim::gdb::Listener::Open(0, &error);
        if (!port.listener.Ok())
            std::fprintf(stderr, "no debugger's port: %s\n", error.c_str());
    }
    sim::AvrRunner runner(&pty, publishPins, std::move(port), trace != nullptr ? &trace->Shared() : nullptr);
    const int line = ::open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    runner.SetRealTime(realTime);
    runner.Sync();
    const sim::RunnerStats before = runner.Stats();
    runner.Start(image, kCrystal);
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    char buffer[256];
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        while (line >= 0 && ::read(line, buffer, sizeof buffer) > 0) {
        }
        if (line >= 0)
            [[maybe_unused]] auto n = ::write(line, "x", 1);
    }
    runner.Stop();
    runner.Sync();
    const sim::RunnerStats after = runner.Stats();
    if (line >= 0)
        ::close(line);
    const double wall = after.wallSeconds - before.wallSeconds;
    Figures figures;
    figures.ratio = (after.simSeconds - before.simSeconds) / wall;
    figures.cpuShare = (after.cpuSeconds - before.cpuSeconds) / wall;
    figures.simSeconds = after.simSeconds - before.simSeconds;
    return figures;
}

} // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    const std::vector<std::uint8_t> example = ReadImage(TALVEN_HELLO_BIN);
    const std::vector<std::uint8_t> busy = ReadImage(TALVEN_BUSY_BIN);
    const std::vector<std::uint8_t> allPins = ReadImage(TALVEN_ALL_PINS_BIN);
    const std::vector<std::uint8_t> allPinsUart = ReadImage(TALVEN_ALL_PINS_UART_BIN);
    if (example.empty() || busy.empty() || allPins.empty() || allPinsUart.empty()) {
        std::fprintf(stderr, "firmware images missing\n");
        return 1;
    }

    const Figures freeExample = Run(example, 2.0, false);
    const Figures freeBusy = Run(busy, 2.0, false);
    std::printf("baseline, unpaced: example %.1f x real time, busy firmware %.2f x real time (CPU %.0f %%)\n",
                freeExample.ratio, freeBusy.ratio, 100.0 * freeBusy.cpuShare);

    const Figures busyPaced = Run(busy, 5.0, true);
    std::printf("busy firmware, paced, 5 s: %.4f x real time, CPU %.1f %% of one core (%.2f of its unpaced cost)\n",
                busyPaced.ratio, 100.0 * busyPaced.cpuShare, busyPaced.cpuShare / freeBusy.cpuShare);

    const Figures paced = Run(example, seconds, true);
    std::printf("example, paced, %.0f s: %.4f x real time (target 1.00 +/- 0.02), CPU %.2f %% of one core "
                "(target < 5 %%)\n",
                seconds, paced.ratio, 100.0 * paced.cpuShare);

    const double pinSeconds = std::min(seconds, 10.0);
    const Figures freeQuiet = Run(allPins, 2.0, false, false);
    const Figures freePins = Run(allPins, 2.0, false, true);
    const Figures pacedQuiet = Run(allPins, pinSeconds, true, false);
    const Figures pacedPins = Run(allPins, pinSeconds, true, true);
    std::printf("32 pins at 10 kHz, unpaced: %.2f x real time published, %.2f x not (%.3f of the baseline)\n",
                freePins.ratio, freeQuiet.ratio, freePins.ratio / freeQuiet.ratio);
    std::printf("32 pins at 10 kHz, paced, %.0f s: %.4f x real time published, %.4f x not (target 1.00); "
                "CPU %.1f %% and %.1f %% of one core\n",
                pinSeconds, pacedPins.ratio, pacedQuiet.ratio, 100.0 * pacedPins.cpuShare,
                100.0 * pacedQuiet.cpuShare);

    // The trace's cost: its file in the temporary folder, removed after.
    const char* tmp = std::getenv("TMPDIR");
    const std::string tracePath = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/talven-bench-" +
        std::to_string(::getpid()) + ".vcd";
    std::string error;
    auto trace = sim::BoardTrace::Open(tracePath, UINT64_MAX, &error);
    if (trace == nullptr) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    const Figures untraced = Run(allPinsUart, pinSeconds, true);
    const Figures traced = Run(allPinsUart, pinSeconds, true, true, trace.get());
    trace->Finish();
    const double megabytes = static_cast<double>(trace->Bytes()) / 1e6;
    ::unlink(tracePath.c_str());
    std::printf("32 pins at 10 kHz and the UART at 115200, paced, %.0f s: %.4f x real time traced, %.4f x not "
                "(%.3f of the baseline; target >= 0.9 x real time); CPU %.1f %% and %.1f %% of one core; "
                "trace %.2f MB per board second\n",
                pinSeconds, traced.ratio, untraced.ratio, traced.ratio / untraced.ratio, 100.0 * traced.cpuShare,
                100.0 * untraced.cpuShare, megabytes / traced.simSeconds);

    // The debugger's port open and no debugger attached.
    const Figures plain = Run(allPins, pinSeconds, true);
    const Figures withPort = Run(allPins, pinSeconds, true, true, nullptr, true);
    std::printf("32 pins at 10 kHz, paced, %.0f s, the debugger's port open and no debugger: %.4f x real time, "
                "%.4f x without the port (%.3f of the baseline; target >= 0.99 x real time); CPU %.1f %% and "
                "%.1f %% of one core\n",
                pinSeconds, withPort.ratio, plain.ratio, withPort.ratio / plain.ratio, 100.0 * withPort.cpuShare,
                100.0 * plain.cpuShare);
    return 0;
}
