#include "sim/board_runner.h"

#include "sim/board.h"
#include "sim/running_board.h"
#include "sim/ftdi_chip/usb_wire.h"
#include "sim/serial_bridge.h"

#include <umockdev.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <spawn.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

#if defined(__SANITIZE_ADDRESS__)
#include <dlfcn.h>
extern "C" void __asan_init();
#endif

namespace sim {

namespace {

struct TestbedDeleter {
    void operator()(UMockdevTestbed* t) const { g_object_unref(t); }
};

int Fail(int code, const std::string& message)
{
    std::fprintf(stderr, "talven-board: %s\n", message.c_str());
    return code;
}

// Our preload library for the serial line: beside the running runner (they
// are built together), else where this build put it.
std::string LinePreloadPath()
{
    std::array<char, 4096> exe{};
    const ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size() - 1);
    if (n > 0) {
        std::string beside(exe.data(), static_cast<std::size_t>(n));
        beside = beside.substr(0, beside.rfind('/') + 1) + "libtalven-line-preload.so";
        if (::access(beside.c_str(), R_OK) == 0)
            return beside;
    }
    return TALVEN_LINE_PRELOAD;
}

// The program's environment: ours with umockdev's preload library first
// in LD_PRELOAD, ours for the serial line after it (its ioctl() calls must
// reach umockdev's), and the testbed's folder.
std::vector<std::string> ChildEnvironment(const std::string& testbedDir)
{
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (!entry.starts_with("LD_PRELOAD=") && !entry.starts_with("UMOCKDEV_DIR="))
            env.push_back(entry);
    }
    env.push_back("LD_PRELOAD=" + PreloadList() + ":" + LinePreloadPath());
    env.push_back("UMOCKDEV_DIR=" + testbedDir);
    return env;
}

// Each distinct value of `values` (as `same` tells them apart) with how often
// it came, in the order it first came.
template <typename T, typename Same>
std::vector<std::pair<T, int>> Tally(const std::vector<T>& values, Same same)
{
    std::vector<std::pair<T, int>> tally;
    for (const T& v : values) {
        const auto it = std::find_if(tally.begin(), tally.end(), [&](const auto& e) { return same(e.first, v); });
        if (it == tally.end())
            tally.emplace_back(v, 1);
        else
            ++it->second;
    }
    return tally;
}

// Opened before COMMAND starts, so that a report that could not be written
// is known before anything runs. O_NONBLOCK: a FIFO without a reader fails
// at once instead of holding the run up.
bool OpenReport(const std::string& path, std::ofstream* out, std::string* error)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
    if (fd < 0) {
        *error = "cannot write report " + path + ": " + std::strerror(errno);
        return false;
    }
    ::close(fd);
    out->open(path, std::ios::trunc);
    if (!*out) {
        *error = "cannot write report " + path;
        return false;
    }
    return true;
}

void WriteReport(std::ofstream& out, Board& board, const UsbWire& wire, const UsbWire* serialChip,
                 const SerialBridge* serial, const AvrRunner& core)
{
    const ChipInfo chip = board.Chip();
    const WireCounts counts = wire.Counts();
    std::uint32_t encoded = 0;
    if (!counts.rates.empty())
        encoded = counts.rates.back().wValue | static_cast<std::uint32_t>(counts.rates.back().wIndex & 1) << 16;
    out << "divider_baud=" << chip.dividerBaud << "\n"
        << "divisor=" << encoded << "\n"
        << "opens=" << chip.opens << "\n"
        << "device_calls=" << chip.deviceCalls << "\n"
        << "bytes_written=" << chip.bytesWritten << "\n"
        << "charged_seconds=" << chip.chargedSeconds << "\n"
        << "violations=" << board.ViolationCount() << "\n"
        << "control_transfers=" << counts.controlTransfers << "\n"
        << "bulk_out_transfers=" << counts.bulkOut << "\n"
        << "bulk_in_transfers=" << counts.bulkIn << "\n"
        << "packets_in=" << counts.packetsIn << "\n"
        << "data_bytes_in=" << counts.dataBytesIn << "\n"
        << "bytes_out=" << counts.bytesOut << "\n"
        << "stalls=" << counts.stalls << "\n"
        << "plugged=" << counts.plugs << "\n"
        << "ioctls=" << counts.ioctls << "\n"
        << "reaps_held=" << counts.reapsHeld << "\n";
    // Each rate and latency the chip was given, with how often, in the
    // order they first came. A rate is its divisor: wValue and bit 0 of wIndex.
    const auto sameRate = [](const WireRate& a, const WireRate& b) {
        return a.wValue == b.wValue && (a.wIndex & 1) == (b.wIndex & 1);
    };
    for (const auto& [r, n] : Tally(counts.rates, sameRate)) {
        char line[160];
        std::snprintf(line, sizeof line, "baud_rate=%.0f divisor=%g wValue=0x%04X wIndex=0x%04X count=%d\n", r.baud,
                      r.divisor, r.wValue, r.wIndex, n);
        out << line;
    }
    for (const auto& [ms, n] : Tally(counts.latencies, std::equal_to<>{}))
        out << "latency_timer=" << ms << " count=" << n << "\n";
    if (serialChip != nullptr) {
        const WireCounts c = serialChip->Counts();
        out << "serial_chip_transfers=" << c.controlTransfers + c.bulkOut + c.bulkIn << "\n"
            << "serial_chip_bytes_out=" << c.bytesOut << "\n";
    }
    if (serial != nullptr) {
        out << "serial_bytes_to_board=" << serial->BytesToBoard() << "\n"
            << "serial_bytes_from_board=" << serial->BytesFromBoard() << "\n";
        // Each rate the program set on /dev/ttyUSB0, in the order it first came, and the last.
        for (const std::uint32_t baud : serial->Rates())
            out << "serial_baud=" << baud << "\n";
        out << "serial_baud_last=" << serial->LastRate() << "\n";
        // Each frame shape set, in the order it first came, and the last.
        for (const std::string& frame : serial->Frames())
            out << "serial_frame=" << frame << "\n";
        out << "serial_frame_last=" << serial->LastFrame() << "\n";
        const ModemLines modem = serial->Modem();
        out << "serial_dtr=" << (modem.dtr ? 1 : 0) << "\n"
            << "serial_dtr_changes=" << modem.dtrChanges << "\n"
            << "serial_rts=" << (modem.rts ? 1 : 0) << "\n"
            << "serial_rts_changes=" << modem.rtsChanges << "\n"
            << "serial_breaks=" << serial->Breaks() << "\n";
        const SerialErrors errors = serial->Errors();
        out << "serial_framing_errors_board=" << errors.framingBoard << "\n"
            << "serial_parity_errors_board=" << errors.parityBoard << "\n"
            << "serial_framing_errors_host=" << errors.framingHost << "\n"
            << "serial_parity_errors_host=" << errors.parityHost << "\n"
            << "serial_dropped_to_host=" << errors.droppedToHost << "\n";
    }
    const RunnerStats coreStats = core.Stats();
    out << "core_halts=" << coreStats.halts << "\n"
        << "core_last_halt=" << HaltName(coreStats.lastHalt) << "\n"
        << "core_deaths=" << coreStats.deaths << "\n";
    for (const Violation& v : board.Violations())
        out << "violation " << ViolationName(v.kind) << " at " << v.time << " s: " << v.detail << "\n";
    out.flush();
}

} // namespace

std::string PreloadList()
{
    const char* current = std::getenv("LD_PRELOAD");
    const std::string list = current != nullptr ? current : "";
    if (list.find(kUmockdevPreload) != std::string::npos)
        return list;
    std::string first = kUmockdevPreload;
#if defined(__SANITIZE_ADDRESS__)
    // A sanitized build: AddressSanitizer's runtime must stay first.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&__asan_init), &info) != 0 && info.dli_fname != nullptr)
        first = std::string(info.dli_fname) + ":" + first;
#endif
    return list.empty() ? first : first + ":" + list;
}

namespace {

// What the run puts up around the board, in the order it is set up (and
// taken down in the reverse order).
struct Testbed {
    std::unique_ptr<UMockdevTestbed, TestbedDeleter> bed{umockdev_testbed_new()};
    std::string dir;
    // With --serial-ftdi the board's UART sits behind an FT232R of its own
    // (nothing behind its pins).
    Board serialChipBoard;
    std::unique_ptr<UsbWire> serialChip;
    std::unique_ptr<UsbWire> wire;
    std::unique_ptr<RunningBoard> running;
    std::unique_ptr<SerialBridge> serial;
};

// SIGUSR1 and SIGUSR2 (pull and plug), and SIGTERM, SIGHUP and SIGINT
// (passed on to the program), go to a thread of ours that waits for them.
// They are blocked here, before any thread is made, so that every thread
// (umockdev's, the board's, Qt's) inherits the mask and none of them dies
// of a stop signal; the program gets the mask we started with (`before`).
void BlockControlSignals(sigset_t* control, sigset_t* before)
{
    // umockdev forwards each device call of the program from the program's
    // own process, waiting for the answer in short sleeps; with the
    // kernel's default timer slack (50 us) each sleep oversleeps by about
    // that much, several times a USB transfer, far more than a real device
    // call costs. The slack set here is inherited by the worker threads and
    // by the program.
    prctl(PR_SET_TIMERSLACK, 1UL);
    sigemptyset(control);
    for (const int sig : {SIGUSR1, SIGUSR2, SIGTERM, SIGHUP, SIGINT})
        sigaddset(control, sig);
    pthread_sigmask(SIG_BLOCK, control, before);
}

// The board file, the report and the faults, before anything else is set
// up; 0, or the exit status that ends the run.
int SetUpBoard(const RunOptions& options, Board& board, std::ofstream& report)
{
    std::string error;
    if (!board.AttachFile(options.board, &error))
        return Fail(125, error);
    // A save that fails later (a full disk) is told at once, not only at the end.
    board.SetFileErrorListener([](const std::string& message) { std::fprintf(stderr, "talven-board: %s\n", message.c_str()); });
    if (!options.report.empty() && !OpenReport(options.report, &report, &error))
        return Fail(125, error);
    if (!options.stuckFlash.empty())
        board.SetStuckFlashBytes(options.stuckFlash);
    board.SetFusesStuck(options.fusesStuck);
    board.SetBoardAbsent(options.boardAbsent);
    return 0;
}

// The testbed with the adapter (and the serial chip) plugged in, the board
// running its firmware whenever RESET is high and its UART behind
// /dev/ttyUSB0; 0, or the exit status that ends the run.
int SetUpTestbed(const RunOptions& options, Board& board, Testbed& t)
{
    gchar* root = umockdev_testbed_get_root_dir(t.bed.get());
    t.dir = root;
    g_free(root);
    std::string error;
    // The serial chip is plugged in first and listed first by libusb (which
    // lists the devices it finds last first: port 2 before 1).
    t.serialChipBoard.SetBoardAbsent(true);
    WireOptions wireOptions;
    wireOptions.pullAfter = options.pullAfter;
    if (options.serialFtdi) {
        WireOptions serialOptions;
        serialOptions.serial = "TLVSER01";
        serialOptions.port = "2";
        t.serialChip = std::make_unique<UsbWire>(t.bed.get(), t.serialChipBoard, serialOptions);
        if (!t.serialChip->Plug(&error))
            return Fail(125, "cannot put the serial chip in the testbed: " + error);
        wireOptions.firstDevnum = 3;
    }
    t.wire = std::make_unique<UsbWire>(t.bed.get(), board, wireOptions);
    if (!options.noAdapter && !t.wire->Plug(&error))
        return Fail(125, "cannot put the adapter in the testbed: " + error);

    t.running = std::make_unique<RunningBoard>(board, !options.boardAbsent);
    if (t.running->Pty().Ok()) {
        const UartPty& pty = t.running->Pty();
        t.serial = std::make_unique<SerialBridge>(t.bed.get(), pty.SlavePath(),
                                                  options.serialFtdi ? "/devices/usb1/1-2/1-2:1.0" : "",
                                                  [&pty] { return pty.BoardFrame(); });
        if (!t.serial->Ok())
            return Fail(125, t.serial->Error());
        t.running->SetLineSource([bridge = t.serial.get()] {
            const ModemLines modem = bridge->Modem();
            return LineSettings{bridge->HostFrame(), bridge->BoardFrame(), modem.dtr, modem.rts};
        });
    }
    return 0;
}

// Starts COMMAND in the testbed's environment with the signal mask the
// runner started with; 0 or posix_spawnp's error.
int SpawnCommand(const RunOptions& options, const Testbed& t, const sigset_t& before, pid_t* child)
{
    std::vector<std::string> env = ChildEnvironment(t.dir);
    std::vector<char*> envp, argv;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> command = options.command;
    for (auto& a : command)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setsigmask(&attr, &before);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    const int spawned = posix_spawnp(child, argv[0], nullptr, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    return spawned;
}

// The signal thread's loop until COMMAND has `finished`: SIGUSR1 pulls the
// adapter, SIGUSR2 plugs it back; a stop is passed on to COMMAND, which
// gets the time to end on its own (a run it is in goes to its end first)
// and is killed when it has not ended --kill-after seconds after the
// first; each further stop is passed on too, the bound counts from the
// first.
void WatchSignals(const RunOptions& options, const sigset_t& control, pid_t child, const std::atomic<bool>& finished,
                  const std::function<void(bool)>& plugAdapter)
{
    std::optional<std::chrono::steady_clock::time_point> killAt;
    for (;;) {
        int sig = 0;
        if (killAt) {
            const auto left = std::max(*killAt - std::chrono::steady_clock::now(),
                                       std::chrono::steady_clock::duration::zero());
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            const timespec wait{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
            sig = sigtimedwait(&control, nullptr, &wait);
            if (sig < 0) {
                if (errno == EAGAIN && !finished) {
                    std::fprintf(stderr, "talven-board: %s did not end within %g s of the stop signal; killed\n",
                                 options.command.front().c_str(), options.killAfter);
                    kill(child, SIGKILL);
                    killAt.reset();
                }
                continue;
            }
        } else if (sigwait(&control, &sig) != 0) {
            continue;
        }
        if (finished)
            return;
        if (sig == SIGUSR1 || sig == SIGUSR2) {
            plugAdapter(sig == SIGUSR2);
            continue;
        }
        kill(child, sig);
        if (!killAt)
            killAt = std::chrono::steady_clock::now()
                     + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(options.killAfter));
    }
}

// Waits for COMMAND to end, with the signals watched and `beside` running
// meanwhile; returns its wait status.
int WaitForCommand(const RunOptions& options, Board& board, Testbed& t, const sigset_t& control, pid_t child,
                   const BesideCommand& beside)
{
    // The terminal's quit reaches the program by itself; we wait for it to end.
    struct sigaction ignore{}, oldQuit{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGQUIT, &ignore, &oldQuit);

    // Signals and the window both pull and plug; one at a time.
    std::mutex plugging;
    UsbWire& wire = *t.wire;
    const std::function<void(bool)> plugAdapter = [&](bool in) {
        const std::lock_guard lock(plugging);
        if (!in)
            wire.Unplug();
        else if (!wire.Plugged())
            wire.Plug();
    };
    // Set once the program has ended; it stays unreaped (a zombie) until
    // the signal thread is gone, so that a signal passed on or a kill can
    // never reach another process that took its pid.
    std::atomic<bool> finished = false;
    std::thread signalThread([&] { WatchSignals(options, control, child, finished, plugAdapter); });

    auto waitForEnd = [&] {
        siginfo_t info{};
        while (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
        }
        finished = true;
    };
    if (beside) {
        std::thread waiter(waitForEnd);
        const RunningParts parts{board,
                                 *t.running,
                                 [&wire] { return wire.Plugged(); },
                                 plugAdapter,
                                 t.serial ? "/dev/ttyUSB0" : "",
                                 [&finished] { return finished.load(); }};
        beside(parts);
        waiter.join();
    } else {
        waitForEnd();
    }
    pthread_kill(signalThread.native_handle(), SIGUSR2);
    signalThread.join();
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    sigaction(SIGQUIT, &oldQuit, nullptr);
    return status;
}

// Saves the board, writes the report and gives the run's exit status for
// COMMAND's wait status.
int Report(const RunOptions& options, Board& board, const Testbed& t, std::ofstream& report, int status)
{
    board.Save(); // a failure is told by the listener
    bool reported = true;
    if (!options.report.empty()) {
        WriteReport(report, board, *t.wire, t.serialChip.get(), t.serial.get(), t.running->Runner());
        if (!report) {
            std::fprintf(stderr, "talven-board: cannot write report %s\n", options.report.c_str());
            reported = false;
        }
    }
    // COMMAND's own failure comes first; a run that lost a write to the
    // board file (or its report) does not end 0.
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    const int commandStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    if (commandStatus == 0 && (board.FailedSaves() > 0 || !reported))
        return 125;
    return commandStatus;
}

} // namespace

int RunUnderBoard(const RunOptions& options, const BesideCommand& beside)
{
    sigset_t control, before;
    BlockControlSignals(&control, &before);

    ChipSettings settings;
    settings.pacing = options.pacing;
    settings.sampling = options.sampling;
    settings.pinBytesPerDividerBaud = options.pinRate;
    Board board(settings);
    std::ofstream report;
    if (const int failed = SetUpBoard(options, board, report); failed != 0)
        return failed;
    Testbed testbed;
    if (const int failed = SetUpTestbed(options, board, testbed); failed != 0)
        return failed;

    pid_t child = 0;
    if (const int spawned = SpawnCommand(options, testbed, before, &child); spawned != 0) {
        board.Save();
        return Fail(127, "cannot start " + options.command.front() + ": " + std::strerror(spawned));
    }
    const int status = WaitForCommand(options, board, testbed, control, child, beside);
    return Report(options, board, testbed, report, status);
}

} // namespace sim
