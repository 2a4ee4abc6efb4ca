// Programs a full 32,768-byte image on the simulated board through the real
// USB stack: flash_speed_driver (the tool's programming code on its libftdi1
// backend, on Debian's libftdi1 and libusb-1.0) runs under
// `talven-board run --pacing real`, writing every page and reading it back.
// Its wall time is compared with two floors. The bare floor: the fixed waits
// and sleeps plus the time the simulated chip charged (from the runner's
// report: pin bytes at the pin rate, one USB round trip a transfer). The
// floor with the simulation's cost adds what the same transfers cost beyond
// their charge under the runner, measured in the same run: a plain libftdi1
// program (usb_transfer_client) replays the driver's adapter calls (the same
// opens, rates, modes and transfer sizes, without waits) under the same
// runner at the same pin rate and pacing, and its wall time less what the
// chip charged it is that cost; a real chip does not add it. It also shows
// the read-back's share, the driver's processor time outside its busy waits
// as a share of the chip's time, the same run at instant pacing (what is
// left beyond the waits is the client's work and the simulation's cost per
// transfer), a 2 KB boot-section image (16 pages written and read, the other
// 240 left blank) against the full image, and avrdude writing and verifying
// the same image under the same runner at the same pin rate (-B 104: divisor
// 78 against the tool's 78.125 for page frames).
//
// Usage: flash_speed_bench [--model 4|16]... [--no-avrdude]
// Both pin-rate models (pin bytes per divider baud) run by default.
// The chip paces to absolute deadlines and absorbs its own oversleep in the
// next transfer, but never the time the client spends between transfers; so
// the wall time cannot fall below the bare floor, and what it has above it
// is the client's own work, the simulation's cost per transfer and the
// wake-up latency of its sleeps: a loaded machine shows a higher ratio than
// an idle one.

#include "bench/board_run/board_run.h"
#include "sim/board/board.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

using bench::Number;
using bench::ReadFigures;

namespace {

constexpr std::int32_t kImageTop = 32768;
constexpr std::int32_t kBootStart = 0x7800; // the 2 KB boot section
constexpr std::uint8_t kLowFuse8MHz = 0xA4; // internal 8 MHz oscillator
constexpr std::uint8_t kHighFuse = 0xDF;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Bytes other than 0xFF from `from` to the top, 0xFF below.
std::vector<std::uint8_t> MakeImage(std::int32_t from = 0)
{
    std::vector<std::uint8_t> image(kImageTop, 0xFF);
    std::mt19937 random(20090101);
    for (std::int32_t a = from; a < kImageTop; ++a)
        image[static_cast<std::size_t>(a)] = static_cast<std::uint8_t>(random() % 255); // never 0xFF
    return image;
}

void WriteBin(const fs::path& path, const std::vector<std::uint8_t>& image)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
}

void WriteHex(const fs::path& path, const std::vector<std::uint8_t>& image)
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

// A factory-fresh board running at 8 MHz, fast enough for either pin rate.
bool FreshBoard(const fs::path& path)
{
    sim::AvrMemories m = sim::AvrMemories::Factory();
    m.lowFuse = kLowFuse8MHz;
    m.highFuse = kHighFuse;
    std::string error;
    if (!sim::SaveBoardFile(path.string(), m, &error)) {
        std::printf("    board file: %s\n", error.c_str());
        return false;
    }
    return true;
}

bool FlashMatches(const fs::path& board, const std::vector<std::uint8_t>& image)
{
    sim::AvrMemories m;
    std::string error;
    if (!sim::LoadBoardFile(board.string(), &m, &error)) {
        std::printf("    board file: %s\n", error.c_str());
        return false;
    }
    for (std::size_t a = 0; a < m.flash.size(); ++a) {
        const std::uint8_t want = a < image.size() ? image[a] : 0xFF;
        if (m.flash[a] != want) {
            std::printf("    flash differs at 0x%04zX: 0x%02X, expected 0x%02X\n", a, m.flash[a], want);
            return false;
        }
    }
    return true;
}

// Runs COMMAND under `talven-board run BOARD --pin-rate MODEL --pacing PACING`.
int RunOnBoard(const fs::path& board, double model, const fs::path& report, const std::vector<std::string>& command,
               const fs::path& log, const char* pacing = "real")
{
    return bench::RunOnBoard(TALVEN_BOARD, board,
                             {"--pin-rate", std::to_string(static_cast<int>(model)), "--pacing", pacing}, report,
                             command, log);
}

struct TalvenFigures {
    double wall = 0;       // the driver's programming run
    double commandWall = 0; // the runner from start to end, set-up and process start included
    double waits = 0;
    double waitsOverrun = 0;
    double charged = 0;
    double floor = 0;
    double cpuOutsideWaits = 0;
    double busyWaitCpu = 0;
    double readWall = 0;
    long transfers = 0;
    bool ok = false;
};

long Transfers(const bench::Figures& report)
{
    return static_cast<long>(Number(report, "control_transfers") + Number(report, "bulk_out_transfers")
                             + Number(report, "bulk_in_transfers"));
}

TalvenFigures RunTalven(double model, const std::vector<std::uint8_t>& image, const fs::path& dir,
                        const char* pacing = "real")
{
    TalvenFigures f;
    const fs::path board = dir / "talven-board.bin";
    const fs::path bin = dir / "image.bin";
    const fs::path report = dir / "talven-report.txt";
    const fs::path figures = dir / "talven-figures.txt";
    const fs::path log = dir / "talven.log";
    const fs::path trace = dir / "talven-trace.txt";
    fs::remove(figures);
    if (!FreshBoard(board))
        return f;
    WriteBin(bin, image);
    const auto start = Clock::now();
    const int status =
        RunOnBoard(board, model, report, {FLASH_DRIVER, bin.string(), figures.string(), trace.string()}, log, pacing);
    f.commandWall = Seconds(Clock::now() - start);
    const auto r = ReadFigures(report);
    const auto d = ReadFigures(figures);
    f.wall = Number(d, "wall");
    f.waits = Number(d, "waits");
    f.waitsOverrun = Number(d, "waits_wall") - f.waits;
    f.busyWaitCpu = Number(d, "busy_wait_cpu");
    f.cpuOutsideWaits = Number(d, "cpu") - f.busyWaitCpu;
    f.readWall = Number(d, "read_back_wall");
    f.charged = Number(r, "charged_seconds");
    f.floor = f.waits + f.charged;
    f.transfers = Transfers(r);
    const bool clean = r.count("violations") != 0 && Number(r, "violations") == 0;
    f.ok = status == 0 && Number(d, "ok") == 1 && clean && FlashMatches(board, image);
    if (status != 0)
        std::printf("    driver under the runner exited with %d (see %s)\n", status, log.c_str());
    if (!clean)
        std::printf("    the board saw protocol violations: %s\n", r.count("violations") ? r.at("violations").c_str() : "no report");
    if (f.ok && f.wall < f.floor && std::strcmp(pacing, "real") == 0) {
        // The pacing made up time it should have waited: the figures lie.
        std::printf("    wall time below the floor\n");
        f.ok = false;
    }
    return f;
}

// The driver's last run replayed by the plain libftdi1 client on a fresh
// board under the same runner, pin rate and pacing.
struct ReplayFigures {
    double wall = 0;
    double charged = 0;
    double cost = 0; // beyond the charge: the simulation's cost of these transfers
    long transfers = 0;
    bool ok = false;
};

ReplayFigures RunReplay(double model, const fs::path& dir)
{
    ReplayFigures f;
    const fs::path board = dir / "replay-board.bin";
    const fs::path report = dir / "replay-report.txt";
    const fs::path figures = dir / "replay-figures.txt";
    const fs::path log = dir / "replay.log";
    fs::remove(figures);
    if (!FreshBoard(board))
        return f;
    const int status = RunOnBoard(board, model, report,
                                  {TRANSFER_CLIENT, "replay", (dir / "talven-trace.txt").string(), figures.string()},
                                  log);
    const auto r = ReadFigures(report);
    const auto d = ReadFigures(figures);
    f.wall = Number(d, "wall");
    f.charged = Number(r, "charged_seconds");
    f.cost = f.wall - f.charged;
    f.transfers = Transfers(r);
    f.ok = status == 0 && Number(d, "ok") == 1;
    if (!f.ok)
        std::printf("    the replay under the runner exited with %d (see %s)\n", status, log.c_str());
    return f;
}

struct AvrdudeFigures {
    double wall = 0;
    double charged = 0;
    bool ok = false;
};

AvrdudeFigures RunAvrdude(double model, const std::vector<std::uint8_t>& image, const fs::path& dir)
{
    AvrdudeFigures f;
    const fs::path board = dir / "avrdude-board.bin";
    const fs::path hex = dir / "image.hex";
    const fs::path report = dir / "avrdude-report.txt";
    const fs::path log = dir / "avrdude.log";
    if (!FreshBoard(board))
        return f;
    WriteHex(hex, image);
    const auto start = Clock::now();
    const int status = RunOnBoard(board, model, report,
                                  {"avrdude", "-q", "-q", "-C", std::string("+") + PROGRAMMER_CONF, "-c", "talven-sim",
                                   "-p", "m32", "-B", "104", "-U", "flash:w:" + hex.string() + ":i"},
                                  log);
    f.wall = Seconds(Clock::now() - start);
    f.charged = Number(ReadFigures(report), "charged_seconds");
    f.ok = status == 0 && FlashMatches(board, image);
    if (status != 0)
        std::printf("    avrdude under the runner exited with %d (see %s)\n", status, log.c_str());
    return f;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<double> models;
    bool avrdude = true;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--model") == 0 && i + 1 < argc
            && (std::strcmp(argv[i + 1], "4") == 0 || std::strcmp(argv[i + 1], "16") == 0))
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

    const auto image = MakeImage();
    const auto boot = MakeImage(kBootStart);
    const fs::path dir = fs::temp_directory_path() / ("talven-flash-speed-" + std::to_string(getpid()));
    fs::create_directories(dir);

    bool allOk = true;
    std::printf("Full 32,768-byte image (256 pages written and read back) under talven-board run, real pacing\n");
    for (const double model : models) {
        std::printf("pin rate model %g (--pin-rate %g)\n", model, model);
        const TalvenFigures t = RunTalven(model, image, dir);
        const ReplayFigures p = RunReplay(model, dir);
        const double simFloor = t.floor + p.cost;
        std::printf("  talven:  wall %.3f s%s\n", t.wall, t.ok ? "" : "  [RUN FAILED]");
        std::printf("           bare floor %.3f s (waits and sleeps %.3f s + chip-charged %.3f s): wall/floor %.4f\n",
                    t.floor, t.waits, t.charged, t.wall / t.floor);
        std::printf("           floor with the simulation's cost %.3f s (+ %.3f s): wall/floor %.4f%s\n", simFloor,
                    p.cost, t.wall / simFloor, p.ok ? "" : "  [REPLAY FAILED]");
        std::printf("           replay by a plain libftdi1 client: wall %.3f s, chip-charged %.3f s, %ld USB transfers "
                    "(talven %ld): %.3f ms a transfer beyond the charge%s\n",
                    p.wall, p.charged, p.transfers, t.transfers,
                    p.transfers > 0 ? 1000.0 * p.cost / static_cast<double>(p.transfers) : 0.0,
                    p.transfers == t.transfers ? "" : "  [NOT THE SAME TRANSFERS]");
        std::printf("           over the bare floor %.3f s: waits and sleeps overran %.3f s, the rest %.3f s "
                    "(%.3f ms a transfer)\n",
                    t.wall - t.floor, t.waitsOverrun, t.wall - t.floor - t.waitsOverrun,
                    t.transfers > 0 ? 1000.0 * (t.wall - t.floor - t.waitsOverrun) / static_cast<double>(t.transfers)
                                    : 0.0);
        std::printf("           read-back %.3f s (%.1f %% of the run); with process start and runner set-up %.3f s\n",
                    t.readWall, 100.0 * t.readWall / t.wall, t.commandWall);
        std::printf("           processor time outside the busy waits %.3f s, %.2f %% of the chip's %.3f s "
                    "(busy waits %.3f s)\n",
                    t.cpuOutsideWaits, 100.0 * t.cpuOutsideWaits / t.charged, t.charged, t.busyWaitCpu);
        allOk = allOk && t.ok && p.ok;
        // Without the chip's pace, what is left beyond the waits is the
        // client's own work and what the simulation costs per transfer:
        // both lie between transfers, where the paced run cannot hide them.
        const TalvenFigures i = RunTalven(model, image, dir, "instant");
        std::printf("  talven at instant pacing: wall %.3f s, %.3f s beyond its waits and sleeps "
                    "(%.3f ms a transfer), %.3fx the paced run's excess over the floor%s\n",
                    i.wall, i.wall - i.waits, 1000.0 * (i.wall - i.waits) / static_cast<double>(i.transfers),
                    (i.wall - i.waits) / (t.wall - t.floor), i.ok ? "" : "  [RUN FAILED]");
        allOk = allOk && i.ok;
        const TalvenFigures b = RunTalven(model, boot, dir);
        std::printf("  talven, 2 KB boot section only (16 of 256 pages): wall %.3f s, floor %.3f s, "
                    "wall/floor %.4f, %.3fx the full image%s\n",
                    b.wall, b.floor, b.wall / b.floor, b.wall / t.wall, b.ok ? "" : "  [RUN FAILED]");
        allOk = allOk && b.ok;
        if (avrdude) {
            const AvrdudeFigures a = RunAvrdude(model, image, dir);
            std::printf("  avrdude (write and verify, -B 104): wall %.3f s (chip-charged %.3f s)%s\n", a.wall,
                        a.charged, a.ok ? "" : "  [RUN FAILED]");
            std::printf("           talven/avrdude %.3f (talven with process start and runner set-up %.3f)\n",
                        t.wall / a.wall, t.commandWall / a.wall);
            allOk = allOk && a.ok;
        }
    }
    if (allOk)
        fs::remove_all(dir);
    else
        std::printf("files kept in %s\n", dir.c_str());
    return allOk ? 0 : 1;
}
