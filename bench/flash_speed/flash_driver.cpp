// The tool's flash programming without its window, for flash_speed_bench
// under `talven-board run`: the same programming code (isp/) on the same
// adapter backend (libftdi1 on libusb-1.0) as the window's "HEX  >  Flash".
//   flash_speed_driver IMAGE.bin FIGURES
// Programs the image (32 KB at most; the rest of flash blank), writes its
// figures as name=value lines to FIGURES and exits 0 when the result is ok.
//
// The run's fixed waits go through the same busy wait and sleep as in the
// tool, measured as they are made: what they ask for (the floor's part),
// how long they took and the processor time the busy waits spent, so that
// the processor time of the rest of the run can be told apart.
#include "devices/d2xxunit.h"
#include "devices/ftdi_libftdi.h"
#include "devices/rscom.h"
#include "isp/flashprog.h"
#include "isp/seams.h"

#include <time.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::int32_t kFlashBytes = 32768;
constexpr int kPageWords = 64;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double CpuSeconds()
{
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Notes the time when the bar passes the last page written (the read-back
// begins) and when it reaches its end.
struct BarView final : isp::FlashView {
    std::string result;
    int max = 0;
    Clock::time_point readStart{};
    Clock::time_point readEnd{};
    void SetEdit6Text(const std::string& text) override { result = text; }
    void SetProgressMax(int m) override { max = m; }
    void SetProgressPosition(int position) override
    {
        if (max > 0 && position == max / 2)
            readStart = Clock::now();
        else if (max > 0 && position == max)
            readEnd = Clock::now();
    }
    void ShowReadBackError(const std::string& text) override { std::printf("read-back: %s\n", text.c_str()); }
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s IMAGE.bin FIGURES\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<std::uint8_t> image{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (image.empty() || image.size() > kFlashBytes) {
        std::fprintf(stderr, "%s: no image of 1 to 32768 bytes\n", argv[1]);
        return 2;
    }
    const auto top = static_cast<std::int32_t>(image.size());
    image.resize(kFlashBytes, 0xFF);

    devices::ClockStart();
    devices::LibFtdiAdapter adapter;
    int dialogs = 0;
    double askedMs = 0;
    Clock::duration waitedWall{};
    double busyCpu = 0;
    const isp::ScopedSeams seams({
        .adapter = &adapter,
        .errorDialog =
            [&](const std::string& m) {
                std::printf("dialog: %s\n", m.c_str());
                ++dialogs;
            },
        .delay =
            [&](double ms) {
                askedMs += ms;
                const double cpu0 = CpuSeconds();
                const auto t0 = Clock::now();
                devices::DelayMs(ms);
                waitedWall += Clock::now() - t0;
                busyCpu += CpuSeconds() - cpu0;
            },
        .sleep =
            [&](int ms) {
                askedMs += ms;
                const auto t0 = Clock::now();
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                waitedWall += Clock::now() - t0;
            },
    });

    BarView view;
    const double cpu0 = CpuSeconds();
    const auto start = Clock::now();
    isp::ProgramFlash(view, image, top, kPageWords);
    const auto end = Clock::now();
    const double cpu = CpuSeconds() - cpu0;

    const bool ok = view.result == isp::kFlashOk && dialogs == 0;
    std::ofstream out(argv[2], std::ios::trunc);
    out << "ok=" << (ok ? 1 : 0) << "\n"
        << "wall=" << Seconds(end - start) << "\n"
        << "waits=" << askedMs / 1000.0 << "\n"
        << "waits_wall=" << Seconds(waitedWall) << "\n"
        << "cpu=" << cpu << "\n"
        << "busy_wait_cpu=" << busyCpu << "\n"
        << "read_back_wall=" << Seconds(view.readEnd - view.readStart) << "\n";
    std::printf("[%s]\n", view.result.c_str());
    return ok ? 0 : 1;
}
