// What opening the adapter around every transfer costs: one open, bit mode,
// rate, 25-byte write and close through the libftdi1 backend, against the
// same write on a device kept open. Runs on the simulated device with real
// pacing (libtalven-ftdisim.so in place of libftdi1; the program restarts
// itself with it preloaded) and prints both figures and their ratio.
#include "devices/ftdi_libftdi.h"

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

constexpr int kRounds = 40;
constexpr std::uint32_t kFrame = 25;

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

} // namespace

int main(int, char** argv)
{
    if (dlsym(RTLD_DEFAULT, "talven_sim_charged_seconds") == nullptr) {
        if (std::getenv("TALVEN_SIM_BENCH_RESTARTED")) {
            std::fprintf(stderr, "ftdi_open_cost: libtalven-ftdisim.so could not be preloaded\n");
            return 1;
        }
        const auto board = std::filesystem::temp_directory_path() / ("talven-bench-board-" + std::to_string(getpid()));
        ::setenv("LD_PRELOAD", FTDISIM_PATH, 1);
        ::setenv("TALVEN_SIM_BOARD", board.c_str(), 1);
        ::setenv("TALVEN_SIM_PACING", "real", 1);
        ::setenv("TALVEN_SIM_BENCH_RESTARTED", "1", 1);
        ::execv("/proc/self/exe", argv);
        std::perror("ftdi_open_cost: execv");
        return 1;
    }
    const auto charged = reinterpret_cast<double (*)()>(dlsym(RTLD_DEFAULT, "talven_sim_charged_seconds"));

    devices::LibFtdiAdapter adapter;
    std::uint8_t frame[kFrame] = {};
    std::uint32_t n = 0;
    devices::FtHandle h = 0;

    // Warm-up: the backend's context and device list are made once.
    adapter.Open(0, &h);
    adapter.Close(h);

    double charge0 = charged();
    auto t0 = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
        adapter.Open(0, &h);
        adapter.SetBitMode(h, 0xC8, 1);
        adapter.SetBaudRate(h, 9600);
        adapter.Write(h, frame, kFrame, &n);
        adapter.Close(h);
    }
    const double perOpen = Ms(Clock::now() - t0) / kRounds;
    const double chargedOpen = (charged() - charge0) * 1000 / kRounds;

    adapter.Open(0, &h);
    adapter.SetBitMode(h, 0xC8, 1);
    adapter.SetBaudRate(h, 9600);
    charge0 = charged();
    t0 = Clock::now();
    for (int i = 0; i < kRounds; ++i)
        adapter.Write(h, frame, kFrame, &n);
    const double perKept = Ms(Clock::now() - t0) / kRounds;
    const double chargedKept = (charged() - charge0) * 1000 / kRounds;
    adapter.Close(h);
    std::filesystem::remove(std::getenv("TALVEN_SIM_BOARD"));

    std::printf("25-byte frame at 9600 on the simulated adapter (1 ms per USB call, pins at 4 x divider baud)\n");
    std::printf("open-write-close: %.3f ms per frame (model charges %.3f ms)\n", perOpen, chargedOpen);
    std::printf("kept open:        %.3f ms per frame (model charges %.3f ms)\n", perKept, chargedKept);
    std::printf("ratio open-write-close / kept open: %.2f (charged %.2f)\n", perOpen / perKept,
                chargedOpen / chargedKept);
    return 0;
}
