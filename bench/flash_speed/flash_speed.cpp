// Programs a full 32,768-byte image on the simulated board with the
// adapter's real pace, writing every page and reading it back, and compares
// the wall time with the run's floor: the fixed waits and sleeps plus the
// time the simulated adapter charged (pin bytes at the pin rate, one USB
// round trip a call, the read-back included). It shows the read-back's
// share of the run, times a 2 KB boot-section image (16 pages written and
// read, the other 240 left blank) against the full image, and times avrdude
// writing and verifying the same full image on the same kind of board
// through the libftdi preload library, with the ratio of the two.
//
// Usage: flash_speed_bench [--model 4|16]... [--no-avrdude]
// Both pin-rate models (pin bytes per divider baud) are run by default;
// avrdude gets the model through TALVEN_SIM_PIN_RATE, which the preload
// library honours when it supports it (otherwise it runs at its default).
// The simulated adapter paces to absolute deadlines and absorbs its own
// oversleep in the next call, but never the time the run spends between
// calls; so the wall time cannot fall below the floor, and what it has above
// it is the run's own work plus the wake-up latency of its own sleeps (one
// a page; its waits spin): a loaded machine still shows a higher wall/floor
// ratio than an idle one.

#include "devices/d2xxunit.h"
#include "devices/rscom.h"
#include "isp/enable.h"
#include "isp/flashprog.h"
#include "isp/pacing.h"
#include "isp/runguard.h"
#include "sim/board.h"
#include "sim/ftdi_chip/sim_adapter.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr std::int32_t kImageTop = 32768;
constexpr std::int32_t kBootStart = 0x7800; // the 2 KB boot section
constexpr int kPageWords = 64;
constexpr std::uint8_t kLowFuse8MHz = 0xA4;
constexpr std::uint8_t kHighFuse = 0xDF;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Bytes other than 0xFF from `from` to the top, 0xFF below.
std::vector<std::uint8_t> MakeImage(std::int32_t from = 0)
{
    std::vector<std::uint8_t> image(kImageTop, 0xFF);
    std::mt19937 random(20090101);
    for (std::int32_t a = from; a < kImageTop; ++a) {
        image[static_cast<std::size_t>(a)] = static_cast<std::uint8_t>(random() % 255); // never 0xFF
    }
    return image;
}

void WriteHex(const std::filesystem::path& path, const std::vector<std::uint8_t>& image)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    char line[64];
    for (std::int32_t a = 0; a < kImageTop; a += 16) {
        unsigned sum = 16 + (static_cast<unsigned>(a) >> 8) + (static_cast<unsigned>(a) & 0xFF);
        std::snprintf(line, sizeof line, ":10%04X00", static_cast<unsigned>(a));
        out << line;
        for (int i = 0; i < 16; ++i) {
            const std::uint8_t b = image[static_cast<std::size_t>(a + i)];
            sum += b;
            std::snprintf(line, sizeof line, "%02X", b);
            out << line;
        }
        std::snprintf(line, sizeof line, "%02X\r\n", (0x100 - (sum & 0xFF)) & 0xFF);
        out << line;
    }
    out << ":00000001FF\r\n";
}

bool FlashMatches(const std::vector<std::uint8_t>& flash, const std::vector<std::uint8_t>& image)
{
    for (std::size_t a = 0; a < flash.size(); ++a) {
        const std::uint8_t want = a < image.size() ? image[a] : 0xFF;
        if (flash[a] != want) {
            std::printf("    flash differs at 0x%04zX: 0x%02X, expected 0x%02X\n", a, flash[a], want);
            return false;
        }
    }
    return true;
}

// Notes when the bar passes the last page written (the read-back begins)
// and when it reaches its end (the read-back is done), with the adapter
// time charged by then.
struct NullView final : isp::FlashView {
    std::string result;
    int max = 0;
    std::function<void(bool readBackDone)> mark;
    void SetEdit6Text(const std::string& text) override { result = text; }
    void SetProgressMax(int m) override { max = m; }
    void SetProgressPosition(int position) override
    {
        if (max > 0 && position == max / 2)
            mark(false);
        else if (max > 0 && position == max)
            mark(true);
    }
    void ShowReadBackError(const std::string& text) override { std::printf("    read-back: %s\n", text.c_str()); }
};

struct TalvenFigures {
    double wall = 0;
    double floor = 0;
    double waits = 0;
    double charged = 0;
    double waitsOverrun = 0; // how much longer the waits and sleeps took than asked
    double readWall = 0;     // from the last page written to the end of the read-back
    double readCharged = 0;  // adapter time charged for the read-back
    bool ok = false;
};

TalvenFigures RunTalven(double model, const std::vector<std::uint8_t>& image)
{
    sim::ChipSettings settings;
    settings.pacing = sim::Pacing::Real;
    settings.pinBytesPerDividerBaud = model;
    sim::Board board(settings);
    board.SetFuses(kLowFuse8MHz, kHighFuse);
    sim::SimAdapter adapter(board);
    devices::UsbSetAdapter(&adapter);
    int dialogs = 0;
    devices::UsbSetErrorDialog([&](const std::string&) { ++dialogs; });

    // The real waits, added up as they are made: what they ask for (the
    // floor's part) and how long they took (their overrun is the run's own,
    // not the adapter's).
    double waitedMs = 0;
    Clock::duration waitedWall{};
    isp::SetDelay([&](double ms) {
        waitedMs += ms;
        const auto t0 = Clock::now();
        devices::DelayMs(ms);
        waitedWall += Clock::now() - t0;
    });
    isp::SetSleep([&](int ms) {
        waitedMs += ms;
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        waitedWall += Clock::now() - t0;
    });

    NullView view;
    Clock::time_point readStart{};
    Clock::time_point readEnd{};
    double chargedAtReadStart = 0;
    double chargedAtReadEnd = 0;
    view.mark = [&](bool done) {
        (done ? readEnd : readStart) = Clock::now();
        (done ? chargedAtReadEnd : chargedAtReadStart) = board.Chip().chargedSeconds;
    };
    const double chargedBefore = board.Chip().chargedSeconds;
    const auto start = Clock::now();
    {
        const isp::RunGuard guard;
        isp::ProgramFlash(view, image, kImageTop, kPageWords);
    }
    const auto end = Clock::now();

    TalvenFigures f;
    f.wall = Seconds(end - start);
    f.waits = waitedMs / 1000.0;
    f.waitsOverrun = Seconds(waitedWall) - f.waits;
    f.charged = board.Chip().chargedSeconds - chargedBefore;
    f.floor = f.waits + f.charged;
    f.readWall = Seconds(readEnd - readStart);
    f.readCharged = chargedAtReadEnd - chargedAtReadStart;
    f.ok = view.result == isp::kFlashOk && dialogs == 0 && FlashMatches(board.Flash(), image) &&
           board.Violations().empty() && board.ResetHigh();
    if (f.wall < f.floor) {
        // The pacing made up time it should have waited: the figures lie.
        std::printf("    wall time below the floor\n");
        f.ok = false;
    }
    if (!board.Violations().empty())
        std::printf("    %zu protocol violations, first: %s\n", board.Violations().size(),
                    board.Violations().front().detail.c_str());

    isp::SetDelay(nullptr);
    isp::SetSleep(nullptr);
    devices::UsbSetErrorDialog(nullptr);
    devices::UsbSetAdapter(nullptr);
    return f;
}

// Runs a command with extra environment; returns its exit status.
int RunCommand(const std::vector<std::string>& args, const std::vector<std::string>& env)
{
    std::fflush(stdout); // the child would write out what is still buffered
    const pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        for (const auto& e : env)
            putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (std::freopen("/dev/null", "w", stdout) == nullptr)
            _exit(126);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct AvrdudeFigures {
    double wall = 0;
    bool ran = false;
    bool ok = false;
};

AvrdudeFigures RunAvrdude(double model, const std::vector<std::uint8_t>& image, const std::filesystem::path& dir)
{
    AvrdudeFigures f;
    const auto boardFile = dir / ("board-" + std::to_string(static_cast<int>(model)) + ".bin");
    std::filesystem::remove(boardFile);
    {
        sim::Board board;
        std::string error;
        if (!board.AttachFile(boardFile.string(), &error)) {
            std::printf("    board file: %s\n", error.c_str());
            return f;
        }
        board.SetFuses(kLowFuse8MHz, kHighFuse);
        board.Save();
    }
    const auto hexFile = dir / "image.hex";
    WriteHex(hexFile, image);
    const auto conf = dir / "talven-avrdude.conf";
    {
        // This board's wiring on the ft232r programmer: RESET bit 3, SCK
        // bit 6, data to the part bit 7, data from it bit 5.
        std::ofstream out(conf, std::ios::trunc);
        out << "programmer parent \"ft232r\"\n  id = \"talvenboard\";\n  desc = \"Talven board adapter\";\n"
               "  reset = 3;\n  sck = 6;\n  sdo = 7;\n  sdi = 5;\n;\n";
    }
    const std::vector<std::string> env = {
        "LD_PRELOAD=" FTDISIM_LIBRARY,
        "TALVEN_SIM_BOARD=" + boardFile.string(),
        "TALVEN_SIM_PACING=real",
        "TALVEN_SIM_PIN_RATE=" + std::to_string(static_cast<int>(model)),
    };
    const std::vector<std::string> args = {"avrdude", "-q", "-q", "-C", "+" + conf.string(), "-c", "talvenboard",
                                           "-p", "m32", "-U", "flash:w:" + hexFile.string() + ":i"};
    const auto start = Clock::now();
    const int status = RunCommand(args, env);
    f.wall = Seconds(Clock::now() - start);
    f.ran = true;
    sim::Board after;
    std::string error;
    f.ok = status == 0 && after.AttachFile(boardFile.string(), &error) && FlashMatches(after.Flash(), image);
    if (status != 0)
        std::printf("    avrdude exited with %d\n", status);
    return f;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<double> models;
    bool avrdude = true;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--model") == 0 && i + 1 < argc)
            models.push_back(std::atof(argv[++i]));
        else if (std::strcmp(argv[i], "--no-avrdude") == 0)
            avrdude = false;
        else {
            std::fprintf(stderr, "usage: %s [--model 4|16]... [--no-avrdude]\n", argv[0]);
            return 2;
        }
    }
    if (models.empty())
        models = {4, 16};

    devices::ClockStart();
    const auto image = MakeImage();
    const auto dir = std::filesystem::temp_directory_path() / ("talven-flash-speed-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);

    bool allOk = true;
    const auto boot = MakeImage(kBootStart);
    std::printf("Full 32,768-byte image (256 pages written and read back), simulated board with real pacing\n");
    for (const double model : models) {
        std::printf("pin rate model: %g pin bytes per divider baud\n", model);
        const TalvenFigures t = RunTalven(model, image);
        std::printf("  talven:  wall %.3f s, floor %.3f s (waits and sleeps %.3f s + adapter-charged %.3f s), "
                    "wall/floor %.4f%s\n",
                    t.wall, t.floor, t.waits, t.charged, t.wall / t.floor, t.ok ? "" : "  [RUN FAILED]");
        std::printf("           over the floor %.3f s: waits and sleeps overran %.3f s, the rest %.3f s "
                    "(the run's own work and the adapter's residual pacing)\n",
                    t.wall - t.floor, t.waitsOverrun, t.wall - t.floor - t.waitsOverrun);
        std::printf("           read-back %.3f s wall (%.1f %% of the run), %.3f s adapter-charged\n", t.readWall,
                    100.0 * t.readWall / t.wall, t.readCharged);
        allOk = allOk && t.ok;
        const TalvenFigures b = RunTalven(model, boot);
        std::printf("  talven, 2 KB boot section only (16 of 256 pages): wall %.3f s, floor %.3f s, "
                    "wall/floor %.4f, %.3fx the full image%s\n",
                    b.wall, b.floor, b.wall / b.floor, b.wall / t.wall, b.ok ? "" : "  [RUN FAILED]");
        allOk = allOk && b.ok;
        if (avrdude) {
            const AvrdudeFigures a = RunAvrdude(model, image, dir);
            if (a.ran) {
                std::printf("  avrdude (write and verify): wall %.3f s%s; talven/avrdude %.3f (floor/avrdude %.3f)\n",
                            a.wall, a.ok ? "" : "  [RUN FAILED]", t.wall / a.wall, t.floor / a.wall);
                allOk = allOk && a.ok;
            }
        }
    }
    std::filesystem::remove_all(dir);
    return allOk ? 0 : 1;
}
