#include "sim/runner/board_runner.h"

#include "common/unique_fd.h"
#include "sim/base/beside_program.h"
#include "sim/board/board.h"
#include "sim/faces/serial_bridge.h"
#include "sim/faces/serial_log.h"
#include "sim/faces/usb_wire.h"
#include "sim/runner/board_control.h"
#include "sim/runner/board_trace.h"
#include "sim/runner/command_guard.h"
#include "sim/runner/output_path.h"
#include "sim/runner/running_board.h"
#include "sim/runner/testbed_mark.h"
#include "sim/runner/trace_control.h"
#include "sim/usb/usbfs_front.h"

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
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <termios.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

// --trace-limit in bytes: for --trace's dump and for each the window starts.
std::uint64_t TraceLimitBytes(const RunOptions& options)
{
    return static_cast<std::uint64_t>(options.traceLimitMb * 1e6);
}

// Our preload library for the serial line: beside the running runner (they
// are built together), else where this build put it.
std::string LinePreloadPath()
{
    return BesideProgram("libtalven-line-preload.so", R_OK, TALVEN_LINE_PRELOAD);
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
        << "core_deaths=" << coreStats.deaths << "\n"
        // Board time against the wall time it ran: 1 is real time.
        << "core_cycles=" << coreStats.cycles << "\n"
        << "core_sim_seconds=" << coreStats.simSeconds << "\n"
        << "core_wall_seconds=" << coreStats.wallSeconds << "\n"
        << "core_cpu_seconds=" << coreStats.cpuSeconds << "\n"
        << "speed=" << SpeedName(core.Speed()) << "\n";
    // The debugger's port: debuggers it took, times one took hold of the
    // part, and whether one held it at the end.
    const DebuggerStatus debugger = core.Debugger();
    out << "gdb_sessions=" << debugger.sessions << "\n"
        << "gdb_stops=" << debugger.stops << "\n"
        << "gdb_held=" << (debugger.holds ? 1 : 0) << "\n";

    for (const Violation& v : board.Violations())
        out << "violation " << ViolationName(v.kind) << " at " << v.time << " s: " << v.detail << "\n";
    out.flush();
}

void WriteSerialLogFigures(std::ofstream& out, const SerialLog::Figures& log)
{
    out << "serial_log_bytes=" << log.bytes << "\n"
        << "serial_log_dropped=" << log.dropped << "\n"
        << "serial_log_failed=" << (log.error.empty() ? 0 : 1) << "\n";
    if (!log.error.empty())
        out << "serial_log_error=" << log.error << "\n";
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
    // The lock that marks the folder as a live runner's: given up only
    // after the folder is gone.
    common::UniqueFd mark;
    std::unique_ptr<UMockdevTestbed, TestbedDeleter> bed{umockdev_testbed_new()};
    std::string dir;
    // With --serial-ftdi the board's UART sits behind an FT232R of its own
    // (nothing behind its pins).
    Board serialChipBoard;
    std::unique_ptr<UsbWire> serialChip;
    std::unique_ptr<UsbWire> wire;
    std::unique_ptr<RunningBoard> running;
    std::unique_ptr<SerialLog> serialLog; // outlives the bridge that writes to it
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
int SetUpBoard(const RunOptions& options, Board& board, std::ofstream& report, std::unique_ptr<BoardTrace>& trace)
{
    std::string error;
    // Before the board file is created or the report opened (which cuts it).
    if (!options.report.empty() && !CheckOutputPath(options.board, options.report, "report", &error))
        return Fail(125, error);
    if (!options.serialLog.empty() && !CheckOutputPath(options.board, options.serialLog, "serial log", &error))
        return Fail(125, error);
    if (!options.trace.empty() && !CheckOutputPath(options.board, options.trace, "trace", &error))
        return Fail(125, error);
    if (!board.AttachFile(options.board, &error))
        return Fail(125, error);
    // A save that fails later (a full disk) is told at once, not only at the end.
    board.SetFileErrorListener([](const std::string& message) { std::fprintf(stderr, "talven-board: %s\n", message.c_str()); });
    if (!options.report.empty() && !OpenReport(options.report, &report, &error))
        return Fail(125, error);
    // With the window a trace may start at any time: the core processes get
    // the ring from their start.
    if (!options.trace.empty() || options.window) {
        trace = options.trace.empty()
            ? BoardTrace::Make(&error)
            : BoardTrace::Open(options.trace, TraceLimitBytes(options), &error);
        if (trace == nullptr)
            return Fail(125, error);
        board.SetLineTap([t = trace.get()](bool reset, bool sck, bool mosi, bool miso, double seconds) {
            t->Lines(reset, sck, mosi, miso, seconds);
        });
    }
    if (!options.stuckFlash.empty())
        board.SetStuckFlashBytes(options.stuckFlash);
    board.SetFusesStuck(options.fusesStuck);
    board.SetBoardAbsent(options.boardAbsent);
    return 0;
}

// The testbed with the adapter (and the serial chip) plugged in, the board
// running its firmware whenever RESET is high and its UART behind
// /dev/ttyUSB0; 0, or the exit status that ends the run.
int SetUpTestbed(const RunOptions& options, Board& board, Testbed& t, BoardTrace* trace)
{
    gchar* root = umockdev_testbed_get_root_dir(t.bed.get());
    t.dir = root;
    g_free(root);
    // The bus is there with or without a device on it.
    MakeEmptyBus(t.dir, 1);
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

    // Its times count from here, as the board starts.
    if (!options.serialLog.empty()) {
        t.serialLog = OpenSerialLog(options.serialLog, std::chrono::steady_clock::now(), &error);
        if (!t.serialLog)
            return Fail(125, error);
    }
    // The debugger's port before COMMAND runs: a port in use ends the run here.
    DebugPort debugPort;
    if (options.gdbPort != 0) {
        debugPort.listener = gdb::Listener::Open(static_cast<std::uint16_t>(options.gdbPort), &error);
        if (!debugPort.listener.Ok())
            return Fail(125, "cannot open the debugger's port: " + error);
        debugPort.waitForDebugger = options.gdbWait;
    }
    t.running = std::make_unique<RunningBoard>(board, !options.boardAbsent, options.speed, std::move(debugPort),
                                               trace != nullptr ? &trace->Shared() : nullptr);
    if (t.running->Pty().Ok()) {
        const UartPty& pty = t.running->Pty();
        t.serial = std::make_unique<SerialBridge>(t.bed.get(), pty.SlavePath(),
                                                  options.serialFtdi ? "/devices/usb1/1-2/1-2:1.0" : "",
                                                  [&pty] { return pty.BoardFrame(); }, t.serialLog.get());
        if (!t.serial->Ok())
            return Fail(125, t.serial->Error());
        t.running->SetLineSource([bridge = t.serial.get()] {
            const ModemLines modem = bridge->Modem();
            return LineSettings{bridge->HostFrame(), bridge->BoardFrame(), modem.dtr, modem.rts};
        });
    }
    return 0;
}

// COMMAND as execve wants it, made before fork: between fork and exec the
// child may only make async-signal-safe calls, so nothing is allocated there.
struct PreparedCommand {
    std::vector<std::string> env, args;
    std::string path;                     // found on PATH as execvp would; empty: none
    int notFound = ENOENT;                // what exec of a missing path gives
    std::string shell = "/bin/sh";
    std::vector<char*> envp, argv, shArgv; // shArgv: a file without #! through the shell
};

// The file `name` runs as, on the PATH of the environment (execvp's rules:
// a name with a slash as it is; else the first executable regular file).
void FindProgram(const std::string& name, PreparedCommand* c)
{
    if (name.find('/') != std::string::npos) {
        c->path = name;
        return;
    }
    const char* pathVar = std::getenv("PATH");
    const std::string list = pathVar != nullptr ? pathVar : "/bin:/usr/bin";
    for (std::size_t at = 0;;) {
        const std::size_t colon = list.find(':', at);
        const std::string folder = list.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
        const std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
        struct stat st{};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (::access(candidate.c_str(), X_OK) == 0) {
                c->path = candidate;
                return;
            }
            c->notFound = EACCES;
        }
        if (colon == std::string::npos)
            return;
        at = colon + 1;
    }
}

// Filled in place: the pointer lists point into the strings.
void PrepareCommand(const RunOptions& options, const Testbed& t, PreparedCommand& c)
{
    c.env = ChildEnvironment(t.dir);
    c.args = options.command;
    FindProgram(c.args.front(), &c);
    for (auto& e : c.env)
        c.envp.push_back(e.data());
    c.envp.push_back(nullptr);
    for (auto& a : c.args)
        c.argv.push_back(a.data());
    c.argv.push_back(nullptr);
    c.shArgv = {c.shell.data(), c.path.data()};
    c.shArgv.insert(c.shArgv.end(), c.argv.begin() + 1, c.argv.end());
}

// The terminal the runner may hand to COMMAND: the first of standard input,
// output and error that is a terminal whose foreground group is the
// runner's (a runner started in the foreground). -1 for none.
int OwnedTerminal()
{
    for (const int fd : {0, 1, 2})
        if (::isatty(fd) && ::tcgetpgrp(fd) == ::getpgrp())
            return fd;
    return -1;
}

// Makes `group` the foreground group of `terminal`, also from a group that
// is not in the foreground (where the kernel would stop us with SIGTTOU).
void GiveTerminal(int terminal, pid_t group)
{
    sigset_t ttou, old;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    pthread_sigmask(SIG_BLOCK, &ttou, &old);
    ::tcsetpgrp(terminal, group);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// COMMAND once started: its pid, which is also its process group's id, and
// the terminal it was given (-1 for none).
struct Command {
    pid_t pid = 0;
    int terminal = -1;
};

// Starts COMMAND in the testbed's environment with the signal mask the
// runner started with, in a process group of its own (so that stop signals
// and the final kill reach its children too), killed by the kernel when
// the runner dies, however it dies. A runner in the terminal's foreground
// makes COMMAND's group the foreground group, so that COMMAND reads the
// terminal and gets its keys (Ctrl+C) as it would without the runner. 0, or
// the errno of the failed start.
int SpawnCommand(const RunOptions& options, const Testbed& t, const sigset_t& before, Command* command)
{
    PreparedCommand c;
    PrepareCommand(options, t, c);
    if (c.path.empty())
        return c.notFound;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return errno;
    const common::UniqueFd readEnd(pipeFds[0]);
    common::UniqueFd writeEnd(pipeFds[1]);
    const int terminal = OwnedTerminal();
    const pid_t parent = ::getpid();
    sigset_t ttou;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);

    const pid_t pid = ::fork();
    if (pid < 0)
        return errno;
    if (pid == 0) {
        // The child: async-signal-safe calls only. Raw system calls where
        // umockdev's preload library wraps the libc call (ioctl, write) and
        // might wait for a lock another thread of the runner held at fork.
        ::setpgid(0, 0);
        if (terminal >= 0) {
            const pid_t self = ::getpid();
            ::sigprocmask(SIG_BLOCK, &ttou, nullptr);
            ::syscall(SYS_ioctl, terminal, TIOCSPGRP, &self);
        }
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        int error = 0;
        if (::getppid() != parent) {
            error = ESRCH; // the runner died before the line above
        } else {
            ::sigprocmask(SIG_SETMASK, &before, nullptr);
            ::execve(c.path.c_str(), c.argv.data(), c.envp.data());
            error = errno;
            if (error == ENOEXEC) {
                ::execve(c.shArgv[0], c.shArgv.data(), c.envp.data());
                error = errno;
            }
        }
        ::syscall(SYS_write, writeEnd.Get(), &error, sizeof error);
        ::_exit(127);
    }
    // Also here, so that neither side's order matters.
    ::setpgid(pid, pid);
    if (terminal >= 0)
        GiveTerminal(terminal, pid);
    // The pipe's other end closes at exec: nothing to read then.
    writeEnd.Reset();
    int error = 0;
    ssize_t n = 0;
    while ((n = ::read(readEnd.Get(), &error, sizeof error)) < 0 && errno == EINTR) {
    }
    if (n == sizeof error && error != 0) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        if (terminal >= 0)
            GiveTerminal(terminal, ::getpgrp());
        return error;
    }
    *command = Command{pid, terminal};
    return 0;
}
// The signal thread's loop until COMMAND's group has `finished`: SIGUSR1
// pulls the adapter, SIGUSR2 plugs it back; a stop is passed on to COMMAND's
// whole process group (continued, should it be stopped), which gets the
// time to end on its own (a run it is in goes to its end first) and is
// killed when it has not ended --kill-after seconds after the first; each
// further stop is passed on too, the bound counts from the first.
// `killed` is set once the kill went out.
void WatchSignals(const RunOptions& options, const sigset_t& control, pid_t group, const std::atomic<bool>& finished,
                  std::atomic<bool>& killed, const std::function<void(bool)>& plugAdapter)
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
                    kill(-group, SIGKILL);
                    killed = true;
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
        kill(-group, sig);
        kill(-group, SIGCONT);
        if (!killAt && !killed)
            killAt = std::chrono::steady_clock::now()
                     + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(options.killAfter));
    }
}

// COMMAND was stopped (Ctrl+Z on the terminal it was given): the runner's
// own group stops with it, as it would have without a group of its own, so
// that the shell sees the job stopped; once continued, COMMAND gets the
// terminal back and goes on.
void StopWithCommand(const Command& command)
{
    GiveTerminal(command.terminal, ::getpgrp());
    ::kill(0, SIGTSTP);
    GiveTerminal(command.terminal, command.pid);
    ::kill(-command.pid, SIGCONT);
}

// Waits for COMMAND itself to end; returns its wait status.
int WaitForLeader(const Command& command)
{
    const int flags = command.terminal >= 0 ? WUNTRACED : 0;
    for (;;) {
        int status = 0;
        if (::waitpid(command.pid, &status, flags) < 0) {
            if (errno == EINTR)
                continue;
            return 0;
        }
        if (WIFSTOPPED(status)) {
            StopWithCommand(command);
            continue;
        }
        return status;
    }
}

// Waits until no process of COMMAND's group is left. The runner is a child
// subreaper, so the group's processes whose parent ended are its children
// and are reaped here; those that are not (yet) are polled for. Gives up 5 s
// after the group was killed (a zombie nobody reaps).
void WaitForGroup(pid_t group, const std::atomic<bool>& killed)
{
    std::optional<std::chrono::steady_clock::time_point> giveUpAt;
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PGID, static_cast<id_t>(group), &info, WEXITED) == 0 || errno == EINTR)
            continue;
        if (::kill(-group, 0) != 0 && errno == ESRCH)
            return;
        if (killed && !giveUpAt)
            giveUpAt = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        if (giveUpAt && std::chrono::steady_clock::now() > *giveUpAt)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Waits for COMMAND and then for what is left of its process group to end,
// with the signals watched and `beside` running meanwhile; returns
// COMMAND's wait status. What COMMAND left running gets SIGTERM, as from a
// stop signal (with the same --kill-after bound): nothing of it outlives
// the run on a bus that is then gone.
int WaitForCommand(const RunOptions& options, Board& board, Testbed& t, const sigset_t& control,
                   const Command& command, const std::function<void(bool)>& plugAdapter, const BesideCommand& beside,
                   TraceControl* traces)
{
    // The terminal's quit reaches the program by itself; we wait for it to end.
    struct sigaction ignore{}, oldQuit{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGQUIT, &ignore, &oldQuit);

    UsbWire& wire = *t.wire;
    // Set once the whole group has ended. COMMAND's pid stays its group's
    // id while any process of the group is left, so that a signal passed on
    // or a kill cannot reach a process that took the number meanwhile.
    std::atomic<bool> finished = false, killed = false;
    // Tells `beside` at once that the group ended.
    const common::UniqueFd ended(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    std::thread signalThread(
        [&] { WatchSignals(options, control, command.pid, finished, killed, plugAdapter); });

    int status = 0;
    auto waitForEnd = [&] {
        status = WaitForLeader(command);
        if (::kill(-command.pid, 0) == 0)
            pthread_kill(signalThread.native_handle(), SIGTERM);
        WaitForGroup(command.pid, killed);
        finished = true;
        if (ended.Ok()) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t n = ::write(ended.Get(), &one, sizeof one);
        }
    };
    if (beside) {
        std::thread waiter(waitForEnd);
        BoardHooks hooks{[&wire] { return wire.Plugged(); },
                         plugAdapter,
                         [&running = *t.running] { return running.SampleFace(); },
                         [&running = *t.running](Speed speed) { running.SetSpeed(speed); },
                         {},
                         {},
                         {}};
        if (traces != nullptr) {
            hooks.traceStatus = [traces] { return traces->Status(); };
            hooks.startTrace = [traces](const std::string& path) { traces->Start(path); };
            hooks.stopTrace = [traces] { traces->Stop(); };
        }
        RunningParts parts{board, *t.running, std::move(hooks), t.serial ? "/dev/ttyUSB0" : "",
                           [&finished] { return finished.load(); }, ended.Get()};
        beside(parts);
        waiter.join();
    } else {
        waitForEnd();
    }
    pthread_kill(signalThread.native_handle(), SIGUSR2);
    signalThread.join();
    if (command.terminal >= 0 && ::tcgetpgrp(command.terminal) == command.pid)
        GiveTerminal(command.terminal, ::getpgrp());
    sigaction(SIGQUIT, &oldQuit, nullptr);
    return status;
}

// What `talven-board reset-button|power|adapter|speed` do to this run: the
// board window's switches, the same calls.
ControlHandlers BoardControls(Testbed& t, const std::function<void(bool)>& plugAdapter)
{
    RunningBoard& running = *t.running;
    ControlHandlers handlers;
    handlers.pressReset = [&running] { running.PressReset(); };
    handlers.setPowered = [&running](bool on) { running.SetPowered(on); };
    handlers.plugAdapter = plugAdapter;
    handlers.setSpeed = [&running](Speed speed) { running.SetSpeed(speed); };
    return handlers;
}

// Saves the board, writes the report and gives the run's exit status for
// COMMAND's wait status.
int Report(const RunOptions& options, Board& board, const Testbed& t, std::ofstream& report, BoardTrace* trace,
           int status)
{
    board.Save(); // a failure is told by the listener
    // The last trace's figures (--trace's or the window's).
    const bool traced = trace != nullptr && trace->Status().state != TraceStatus::State::None;
    if (trace != nullptr) {
        board.SetLineTap({});
        trace->Finish();
        if (!trace->Error().empty())
            std::fprintf(stderr, "talven-board: cannot write trace %s: %s\n", trace->Status().path.c_str(),
                         trace->Error().c_str());
    }
    // Everything the line carried is in the log before the report counts it.
    const bool logged = !t.serialLog || t.serialLog->Close();
    bool reported = true;
    if (!options.report.empty()) {
        WriteReport(report, board, *t.wire, t.serialChip.get(), t.serial.get(), t.running->Runner());
        if (t.serialLog)
            WriteSerialLogFigures(report, t.serialLog->Counts());
        if (traced)
            report << "trace_bytes=" << trace->Bytes() << "\n"
                   << "trace_limit_reached=" << (trace->LimitReached() ? 1 : 0) << "\n"
                   << std::flush;
        if (!report) {
            std::fprintf(stderr, "talven-board: cannot write report %s\n", options.report.c_str());
            reported = false;
        }
    }
    // COMMAND's own failure comes first; a run that lost a write to the
    // board file (or its report, or its serial log) does not end 0.
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    const int commandStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    if (commandStatus == 0 && (board.FailedSaves() > 0 || !reported || !logged))
        return 125;
    return commandStatus;
}

} // namespace

int RunUnderBoard(const RunOptions& options, const BesideCommand& beside)
{
    sigset_t control, before;
    BlockControlSignals(&control, &before);
    // What COMMAND leaves behind when it ends becomes the runner's child,
    // so that the runner can wait for the rest of its group.
    prctl(PR_SET_CHILD_SUBREAPER, 1UL);

    ChipSettings settings;
    settings.pacing = options.pacing;
    settings.sampling = options.sampling;
    settings.pinBytesPerDividerBaud = options.pinRate;
    Board board(settings);
    std::ofstream report;
    std::unique_ptr<BoardTrace> trace; // outlives the testbed: its core processes write into it
    if (const int failed = SetUpBoard(options, board, report, trace); failed != 0)
        return failed;
    Testbed testbed;
    if (const int failed = SetUpTestbed(options, board, testbed, trace.get()); failed != 0)
        return failed;

    if (testbed.mark = MarkTestbed(testbed.dir); testbed.mark.Ok())
        RemoveDeadTestbeds(std::filesystem::path(testbed.dir).parent_path().string());

    // Signals, the window and the control socket all pull and plug; one at a time.
    std::mutex plugging;
    const std::function<void(bool)> plugAdapter = [&plugging, &wire = *testbed.wire](bool in) {
        const std::lock_guard lock(plugging);
        if (!in)
            wire.Unplug();
        else if (!wire.Plugged())
            wire.Plug();
    };
    // Listening before COMMAND starts, so that COMMAND's first request finds it.
    ControlServer controls(options.board, BoardControls(testbed, plugAdapter));
    if (!controls.Ok())
        std::fprintf(stderr, "talven-board: no control socket for this run (%s); reset-button, power, adapter and "
                             "speed will not reach it\n",
                     controls.Error().c_str());

    CommandGuard guard;
    Command command;
    if (const int spawned = SpawnCommand(options, testbed, before, &command); spawned != 0) {
        controls.Stop();
        board.Save();
        return Fail(127, "cannot start " + options.command.front() + ": " + std::strerror(spawned));
    }
    guard.Watch(command.pid);
    std::optional<TraceControl> traces;
    if (trace != nullptr)
        traces.emplace(*trace, options.board, TraceLimitBytes(options));
    const int status = WaitForCommand(options, board, testbed, control, command, plugAdapter, beside,
                                      traces ? &*traces : nullptr);
    controls.Stop();
    guard.Release();
    return Report(options, board, testbed, report, trace.get(), status);
}

} // namespace sim
