// The tool's flash programming without its window, for flash_speed_bench
// under `talven-board run`: the same programming code (isp/) on the same
// adapter backend (libftdi1 on libusb-1.0) as the window's "HEX  >  Flash".
//   flash_speed_driver IMAGE.bin FIGURES [TRACE]
// Programs the image (32 KB at most; the rest of flash blank), writes its
// figures as name=value lines to FIGURES and exits 0 when the result is ok.
// With TRACE it also writes each adapter call of the run, one a line, as
// usb_transfer_client replays them with plain libftdi1 calls (see there).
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

// Passes each call on and notes it in the trace: `o` open, `c` close,
// `b ARG` the rate as libftdi1 is given it, `m MASK MODE`, `w COUNT`,
// `r COUNT` (the bytes asked for; the adapter's own state decides whether
// they take a transfer, as for the replay).
class TracingAdapter final : public devices::FtdiAdapter {
public:
    TracingAdapter(devices::FtdiAdapter& inner, std::ostream* trace) : inner_(inner), trace_(trace) {}
    devices::FtStatus Open(int index, devices::FtHandle* handle) override
    {
        Note("o");
        return inner_.Open(index, handle);
    }
    devices::FtStatus Close(devices::FtHandle handle) override
    {
        Note("c");
        return inner_.Close(handle);
    }
    devices::FtStatus Read(devices::FtHandle handle, std::uint8_t* buffer, std::uint32_t count,
                           std::uint32_t* got) override
    {
        Note("r " + std::to_string(count));
        return inner_.Read(handle, buffer, count, got);
    }
    devices::FtStatus Write(devices::FtHandle handle, const std::uint8_t* buffer, std::uint32_t count,
                            std::uint32_t* written) override
    {
        Note("w " + std::to_string(count));
        return inner_.Write(handle, buffer, count, written);
    }
    devices::FtStatus SetBaudRate(devices::FtHandle handle, std::uint32_t rate) override
    {
        Note("b " + std::to_string(devices::LibFtdiRateArgument(rate, bitbangOn_)));
        return inner_.SetBaudRate(handle, rate);
    }
    devices::FtStatus SetBitMode(devices::FtHandle handle, std::uint8_t mask, std::uint8_t mode) override
    {
        Note("m " + std::to_string(mask) + " " + std::to_string(mode));
        const devices::FtStatus st = inner_.SetBitMode(handle, mask, mode);
        if (st == devices::FT_OK)
            bitbangOn_ = mode != 0;
        return st;
    }

private:
    void Note(const std::string& line)
    {
        if (trace_ != nullptr)
            *trace_ << line << '\n';
    }
    devices::FtdiAdapter& inner_;
    std::ostream* trace_;
    bool bitbangOn_ = false;
};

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
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: %s IMAGE.bin FIGURES [TRACE]\n", argv[0]);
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
    devices::LibFtdiAdapter libftdi;
    std::ofstream trace;
    if (argc == 4)
        trace.open(argv[3], std::ios::trunc);
    TracingAdapter adapter(libftdi, argc == 4 ? &trace : nullptr);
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
