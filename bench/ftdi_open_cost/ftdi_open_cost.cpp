// What opening the adapter around every transfer costs: one open, bit mode,
// rate, 25-byte write and close through the libftdi1 backend, against the
// same write on a device kept open. Runs through the real USB stack on the
// simulated chip with real pacing (this program starts itself under
// `talven-board run` for each measurement) and prints both figures, what
// the chip charged for them and their ratios.
//
// Usage: bench_ftdi_open_cost
// The chip's charge for a frame comes from the runner's reports: each way
// runs twice, with 40 and with 80 frames, and the difference is the charge
// of 40 frames, free of the warm-up and the set-up around them.
#include "bench/board_run/board_run.h"
#include "devices/ftdi_libftdi.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

constexpr int kRounds = 40;
constexpr std::uint32_t kFrame = 25;

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Under the runner: `rounds` frames one way, the time per frame to `figures`.
int Measure(bool reopen, int rounds, const char* figures)
{
    devices::LibFtdiAdapter adapter;
    std::uint8_t frame[kFrame] = {};
    std::uint32_t n = 0;
    devices::FtHandle h = 0;

    // Warm-up: the backend's context and device list are made once.
    if (adapter.Open(0, &h) != devices::FT_OK)
        return 1;
    adapter.Close(h);

    bool ok = true;
    Clock::duration took{};
    if (reopen) {
        const auto t0 = Clock::now();
        for (int i = 0; i < rounds; ++i) {
            ok = ok && adapter.Open(0, &h) == devices::FT_OK;
            adapter.SetBitMode(h, 0xC8, 1);
            adapter.SetBaudRate(h, 9600);
            ok = ok && adapter.Write(h, frame, kFrame, &n) == devices::FT_OK && n == kFrame;
            adapter.Close(h);
        }
        took = Clock::now() - t0;
    } else {
        ok = adapter.Open(0, &h) == devices::FT_OK;
        adapter.SetBitMode(h, 0xC8, 1);
        adapter.SetBaudRate(h, 9600);
        const auto t0 = Clock::now();
        for (int i = 0; i < rounds; ++i)
            ok = ok && adapter.Write(h, frame, kFrame, &n) == devices::FT_OK && n == kFrame;
        took = Clock::now() - t0;
        adapter.Close(h);
    }
    std::ofstream(figures) << "ms_per_frame=" << Ms(took) / rounds << "\nok=" << (ok ? 1 : 0) << "\n";
    return ok ? 0 : 1;
}

struct Way {
    double ms = 0;        // per frame, in the run with kRounds frames
    double chargedMs = 0; // per frame
    bool ok = false;
};

Way RunWay(const char* self, bool reopen, const fs::path& dir)
{
    const bench::RoundsRuns runs =
        bench::RunRoundsTwice(TALVEN_BOARD, {"--pacing", "real"}, {self, reopen ? "open" : "kept"}, kRounds, dir);
    Way w;
    w.ms = bench::Number(runs.figures[0], "ms_per_frame");
    w.chargedMs = runs.chargedPerRound * 1000;
    w.ok = runs.ok;
    return w;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && (std::strcmp(argv[1], "open") == 0 || std::strcmp(argv[1], "kept") == 0))
        return Measure(std::strcmp(argv[1], "open") == 0, std::atoi(argv[2]), argv[3]);
    if (argc != 1) {
        std::fprintf(stderr, "usage: %s\n", argv[0]);
        return 2;
    }
    const fs::path dir = fs::temp_directory_path() / ("talven-open-cost-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string self = fs::canonical("/proc/self/exe").string();
    const Way open = RunWay(self.c_str(), true, dir);
    const Way kept = RunWay(self.c_str(), false, dir);
    std::printf("25-byte frame at 9600 through libftdi1 and libusb-1.0 on the simulated chip (talven-board run, "
                "real pacing)\n");
    std::printf("open-write-close: %.3f ms per frame (the chip charged %.3f ms)%s\n", open.ms, open.chargedMs,
                open.ok ? "" : "  [RUN FAILED]");
    std::printf("kept open:        %.3f ms per frame (the chip charged %.3f ms)%s\n", kept.ms, kept.chargedMs,
                kept.ok ? "" : "  [RUN FAILED]");
    std::printf("ratio open-write-close / kept open: %.2f (charged %.2f)\n", open.ms / kept.ms,
                open.chargedMs / kept.chargedMs);
    const bool ok = open.ok && kept.ok;
    if (ok)
        fs::remove_all(dir);
    else
        std::printf("files kept in %s\n", dir.c_str());
    return ok ? 0 : 1;
}
