#include "sim/atmega32/avr_runner.h"

#include "common/spawn_actions.h"
#include "sim/atmega32/core_link.h"
#include "sim/atmega32/trace_ring.h"
#include "sim/atmega32/uart_pty.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <utility>

extern char** environ;

namespace sim {

namespace link = core_link;

const char* HaltName(HaltReason reason)
{
    switch (reason) {
    case HaltReason::None:
        return "none";
    case HaltReason::SleepWithInterruptsOff:
        return "sleep_with_interrupts_off";
    case HaltReason::Crashed:
        return "crashed";
    }
    return "none";
}

namespace {

// The core executable: beside the running one (the runner and its core are
// built and installed together), else where this build put it.
std::string CorePath()
{
    std::array<char, 4096> exe{};
    const ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size() - 1);
    if (n > 0) {
        std::string beside(exe.data(), static_cast<std::size_t>(n));
        beside = beside.substr(0, beside.rfind('/') + 1) + "talven-core";
        if (::access(beside.c_str(), X_OK) == 0)
            return beside;
    }
    return TALVEN_CORE_PATH;
}

double ThreadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

CoreState FromUp(link::UpState state)
{
    switch (state) {
    case link::UpState::Running:
        return CoreState::Running;
    case link::UpState::Halted:
        return CoreState::Halted;
    case link::UpState::Stopped:
        break;
    }
    return CoreState::Stopped;
}

HaltReason FromUp(link::UpHalt halt)
{
    switch (halt) {
    case link::UpHalt::SleepWithInterruptsOff:
        return HaltReason::SleepWithInterruptsOff;
    case link::UpHalt::Crashed:
        return HaltReason::Crashed;
    case link::UpHalt::None:
        break;
    }
    return HaltReason::None;
}

// A descriptor duplicated above the ones the core process expects, so that
// placing one there cannot overwrite the other.
common::UniqueFd HighCopy(int fd)
{
    return common::UniqueFd(fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 10) : -1);
}

using common::SpawnActions;

// Starts the core process; its socket end in `socket`. 0 when it cannot.
pid_t SpawnCore(const std::string& path, int lineFd, int countsFd, int pinsFd, int traceFd, common::UniqueFd* socket)
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return 0;
    common::UniqueFd ours(pair[0]);
    const common::UniqueFd theirs = HighCopy(pair[1]);
    ::close(pair[1]);
    const common::UniqueFd line = HighCopy(lineFd);
    const common::UniqueFd counts = HighCopy(countsFd);
    const common::UniqueFd pins = HighCopy(pinsFd);
    const common::UniqueFd trace = HighCopy(traceFd);
    if (theirs.Get() < 0)
        return 0;

    SpawnActions spawn;
    posix_spawn_file_actions_adddup2(&spawn.actions, theirs.Get(), link::kSocketFd);
    spawn.PlaceOrClose(line.Get(), link::kLineFd);
    spawn.PlaceOrClose(counts.Get(), link::kCountsFd);
    spawn.PlaceOrClose(pins.Get(), link::kPinsFd);
    spawn.PlaceOrClose(trace.Get(), link::kTraceFd);
    // The core's own signals and group: the terminal's keys are for the
    // program under the runner, not the core.
    spawn.FreshSignalsOwnGroup();

    std::string pathArg = path;
    std::string parentArg = std::to_string(::getpid());
    char* argv[] = {pathArg.data(), parentArg.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, path.c_str(), &spawn.actions, &spawn.attr, argv, environ) != 0)
        return 0;
    *socket = std::move(ours);
    return pid;
}

} // namespace

AvrRunner::AvrRunner(UartPty* line, bool publishPins, DebugPort debugPort, SharedTrace* trace)
    : line_(line), publishPins_(publishPins), trace_(trace != nullptr && trace->Ok() ? trace : nullptr),
      debugPort_(std::move(debugPort)), wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    thread_ = std::thread([this] { ThreadMain(); });
}

AvrRunner::~AvrRunner()
{
    Post(Command{Command::Quit, {}, 0, false, 0, sim::Speed::Run});
    thread_.join();
}

void AvrRunner::Post(Command command)
{
    {
        const std::lock_guard lock(mutex_);
        command.ticket = ++posted_;
        commands_.push_back(std::move(command));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wakeFd_.Get(), &one, sizeof one);
}

void AvrRunner::Start(std::vector<std::uint8_t> flash, std::uint32_t clockHz)
{
    Post(Command{Command::Start, std::move(flash), clockHz, false, 0, sim::Speed::Run});
}

void AvrRunner::Stop() { Post(Command{Command::Stop, {}, 0, false, 0, sim::Speed::Run}); }

void AvrRunner::SetRealTime(bool on) { Post(Command{Command::RealTime, {}, 0, on, 0, sim::Speed::Run}); }

void AvrRunner::SetSpeed(sim::Speed speed)
{
    {
        const std::lock_guard lock(mutex_);
        speed_ = speed;
    }
    Post(Command{Command::Speed, {}, 0, false, 0, speed});
}

sim::Speed AvrRunner::Speed() const
{
    const std::lock_guard lock(mutex_);
    return speed_;
}

void AvrRunner::Sync()
{
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = posted_ + 1;
    lock.unlock();
    Post(Command{Command::Sync, {}, 0, false, 0, sim::Speed::Run});
    lock.lock();
    synced_.wait(lock, [&] { return done_ >= ticket; });
}

CoreState AvrRunner::State() const
{
    const std::lock_guard lock(mutex_);
    return state_;
}

HaltReason AvrRunner::Halt() const
{
    const std::lock_guard lock(mutex_);
    return halt_;
}

std::uint32_t AvrRunner::ClockHz() const
{
    const std::lock_guard lock(mutex_);
    return clockHz_;
}

RunnerStats AvrRunner::Stats() const
{
    const std::lock_guard lock(mutex_);
    return stats_;
}

DebuggerStatus AvrRunner::Debugger() const
{
    const std::lock_guard lock(mutex_);
    return debuggerStatus_;
}

pid_t AvrRunner::CorePid() const
{
    const std::lock_guard lock(mutex_);
    return corePid_;
}

void AvrRunner::SetStateListener(std::function<void(CoreState)> listener)
{
    const std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
}

void AvrRunner::ThreadMain()
{
    const std::string corePath = CorePath();
    const int lineFd = line_ != nullptr && line_->Ok() ? line_->MasterFd() : -1;
    const int countsFd = line_ != nullptr ? line_->CountsFd() : -1;
    const int pinsFd = publishPins_ ? pins_.Fd() : -1;
    const int traceFd = trace_ != nullptr ? trace_->Fd() : -1;
    // The board's time in the trace when the core was last held, and when.
    bool held = false;
    std::uint64_t heldNs = 0;
    auto heldAt = std::chrono::steady_clock::now();

    pid_t pid = 0;
    common::UniqueFd socket;
    bool wantRunning = false;  // the last start was not followed by a stop
    bool realTime = true;
    double speed = 1.0;
    std::uint64_t forwardedSync = 0; // the last Sync handed to the core process
    link::Up current;                // the core process's latest figures
    RunnerStats banked;              // of the processes that ended
    std::uint64_t halts = 0;
    HaltReason lastHalt = HaltReason::None;
    std::uint64_t deaths = 0;

    auto publish = [&] {
        RunnerStats stats;
        stats.cycles = banked.cycles + current.cycles;
        stats.simSeconds = banked.simSeconds + current.simSeconds;
        stats.wallSeconds = banked.wallSeconds + current.wallSeconds;
        stats.cpuSeconds = banked.cpuSeconds + current.cpuSeconds + ThreadCpuSeconds();
        stats.halts = halts;
        stats.lastHalt = lastHalt;
        stats.deaths = deaths;
        const std::lock_guard lock(mutex_);
        stats_ = stats;
    };
    auto setState = [&](CoreState state, HaltReason reason) {
        std::function<void(CoreState)> listener;
        {
            const std::lock_guard lock(mutex_);
            if (state_ == state && halt_ == reason)
                return;
            state_ = state;
            halt_ = reason;
            listener = listener_;
        }
        if (state == CoreState::Halted) {
            ++halts;
            lastHalt = reason;
            publish();
        }
        if (listener)
            listener(state);
    };
    auto finish = [&](std::uint64_t ticket) {
        {
            const std::lock_guard lock(mutex_);
            done_ = std::max(done_, ticket);
        }
        synced_.notify_all();
    };
    // Takes every report waiting; false when the process has ended.
    // The debugger's connection, kept across core processes, and its
    // session as the last core process reported it.
    common::UniqueFd debugger;
    std::optional<gdb::SessionState> session;
    // What the window and the report show of it.
    auto noteDebugger = [&](bool attached, bool holds) {
        const std::lock_guard lock(mutex_);
        if (holds && !debuggerStatus_.holds)
            ++debuggerStatus_.stops;
        debuggerStatus_.attached = attached;
        debuggerStatus_.holds = attached && holds;
    };
    auto takeDebuggerReport = [&](const std::uint8_t* bytes, std::size_t size) {
        link::DebuggerUp report;
        if (size != sizeof report)
            return; // not the core's
        std::memcpy(&report, bytes, sizeof report);
        if (report.attached != 0) {
            session = report.session;
            noteDebugger(debugger.Ok(), report.held == 1);
            return;
        }
        // The session is over (detach, or the debugger went): the port
        // takes the next one.
        debugger.Reset();
        session.reset();
        noteDebugger(false, false);
    };
    std::array<std::uint8_t, link::kMaxUp> report{};
    auto readReports = [&]() -> bool {
        for (;;) {
            link::Up up;
            const ssize_t got = link::ReceiveWaiting(socket.Get(), report.data(), report.size());
            if (got == 0)
                return true;
            if (got < 0)
                return false;
            if (static_cast<std::size_t>(got) < sizeof up)
                continue;
            std::memcpy(&up, report.data(), sizeof up);
            if (up.kind == link::UpKind::Debugger) {
                takeDebuggerReport(report.data() + sizeof up, static_cast<std::size_t>(got) - sizeof up);
                continue;
            }
            if (static_cast<std::size_t>(got) != sizeof up)
                continue;
            switch (up.kind) {
            case link::UpKind::Stats:
                current = up;
                publish();
                break;
            case link::UpKind::State:
                setState(FromUp(up.state), FromUp(up.halt));
                break;
            case link::UpKind::Done:
                finish(up.ticket);
                break;
            case link::UpKind::Debugger:
                break;
            }
        }
    };
    // Ends the core process (it may have ended already) and banks its figures.
    auto endProcess = [&] {
        if (pid == 0)
            return;
        readReports();
        ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        pid = 0;
        socket.Reset();
        // The next process reports the hold afresh.
        noteDebugger(debugger.Ok(), false);
        banked.cycles += current.cycles;
        banked.simSeconds += current.simSeconds;
        banked.wallSeconds += current.wallSeconds;
        banked.cpuSeconds += current.cpuSeconds;
        current = link::Up{};
        publish();
        // A frame a dead process published is no firmware's any more, nor
        // are the pins it drove (it may have died within a write).
        if (line_ != nullptr)
            line_->ClearBoardFrame();
        PinWriter(pins_.Get()).Release(0);
        // Its pins in the trace too (it may have died before it said so);
        // with the process gone, this side is the ring's only producer.
        if (trace_ != nullptr) {
            TraceEvent gone;
            gone.time = trace_->Get().boardNs.load(std::memory_order_acquire);
            gone.kind = TraceKind::Reset;
            gone.a = held ? 0 : 2; // ended for a start after a hold, or of itself
            PushTraceEvent(trace_->Get(), gone);
        }
        {
            const std::lock_guard lock(mutex_);
            corePid_ = 0;
        }
        // What it was asked and never answered will not be answered.
        finish(forwardedSync);
    };
    auto send = [&](const link::Down& down, const std::vector<std::uint8_t>* flash) -> bool {
        const std::size_t flashBytes = flash != nullptr ? std::min<std::size_t>(flash->size(), kFlashBytes) : 0;
        std::vector<std::uint8_t> message(sizeof down + flashBytes);
        std::memcpy(message.data(), &down, sizeof down);
        if (flashBytes != 0)
            std::memcpy(message.data() + sizeof down, flash->data(), flashBytes);
        ssize_t sent = -1;
        do
            sent = ::send(socket.Get(), message.data(), message.size(), MSG_NOSIGNAL);
        while (sent < 0 && errno == EINTR);
        return sent == static_cast<ssize_t>(message.size());
    };
    // Hands the debugger (or, with none, whether to wait for one) to the
    // core process.
    auto sendDebugger = [&]() -> bool {
        link::Down down;
        down.kind = link::DownKind::Debugger;
        link::DebuggerDown body;
        body.hasSession = session ? 1 : 0;
        body.waitAtStart = debugPort_.waitForDebugger ? 1 : 0;
        if (session)
            body.session = *session;
        std::array<std::uint8_t, sizeof down + sizeof body> message{};
        std::memcpy(message.data(), &down, sizeof down);
        std::memcpy(message.data() + sizeof down, &body, sizeof body);
        return link::SendWithFd(socket.Get(), message.data(), message.size(), debugger.Get());
    };
    auto acceptDebuggers = [&] {
        common::UniqueFd incoming = debugPort_.listener.TakeWaiting(debugger.Ok());
        if (!incoming.Ok())
            return;
        debugger = std::move(incoming);
        session.reset();
        {
            const std::lock_guard lock(mutex_);
            ++debuggerStatus_.sessions;
        }
        noteDebugger(true, false);
        if (pid != 0)
            sendDebugger();
    };

    // The core process ended without being told: it crashed (a signal, or
    // simavr gave up and the process with it).
    // The state changes before the process is let go, so that whoever sees
    // it gone sees why.
    auto died = [&] {
        ++deaths;
        readReports();
        if (!wantRunning)
            setState(CoreState::Stopped, HaltReason::None);
        else if (State() != CoreState::Halted) // a halt it reported stands
            setState(CoreState::Halted, HaltReason::Crashed);
        endProcess();
    };

    // Returns false on Quit.
    auto handleCommands = [&]() -> bool {
        std::uint64_t drained = 0;
        [[maybe_unused]] const auto n = ::read(wakeFd_.Get(), &drained, sizeof drained);
        std::deque<Command> commands;
        {
            const std::lock_guard lock(mutex_);
            commands.swap(commands_);
        }
        bool keepGoing = true;
        for (Command& command : commands) {
            bool answered = true; // else the core process answers it
            switch (command.kind) {
            case Command::Start: {
                {
                    const std::lock_guard lock(mutex_);
                    clockHz_ = command.clockHz;
                }
                endProcess();
                // The board's time went on while the part was held (wall
                // time), and a start comes at least a microsecond after.
                if (trace_ != nullptr) {
                    const auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now() - heldAt);
                    const std::uint64_t now = trace_->Get().boardNs.load(std::memory_order_acquire) + 1000;
                    MoveBoardTime(trace_->Get(),
                                  held ? std::max(heldNs + static_cast<std::uint64_t>(wall.count()), now) : now);
                    held = false;
                }
                wantRunning = true;
                if (command.clockHz == 0) {
                    setState(CoreState::Halted, HaltReason::Crashed);
                    break;
                }
                // Nothing runs until the process has started: what the line
                // brings meanwhile is not for this run either way.
                pid = SpawnCore(corePath, lineFd, countsFd, pinsFd, traceFd, &socket);
                if (pid == 0) {
                    std::fprintf(stderr, "talven-board: cannot start the core (%s)\n", corePath.c_str());
                    setState(CoreState::Halted, HaltReason::Crashed);
                    break;
                }
                {
                    const std::lock_guard lock(mutex_);
                    corePid_ = pid;
                }
                // The debugger first: the session applies from the first instruction.
                if ((debugger.Ok() || debugPort_.waitForDebugger) && !sendDebugger()) {
                    died();
                    break;
                }
                link::Down down;
                down.kind = link::DownKind::Start;
                down.clockHz = command.clockHz;
                down.flag = realTime ? 1 : 0;
                down.speed = speed;
                if (!send(down, &command.flash))
                    died();
                break;
            }
            case Command::Stop: {
                wantRunning = false;
                if (trace_ != nullptr && !held) {
                    held = true;
                    heldNs = trace_->Get().boardNs.load(std::memory_order_acquire);
                    heldAt = std::chrono::steady_clock::now();
                }
                link::Down down;
                down.kind = link::DownKind::Stop;
                if (pid == 0 || !send(down, nullptr))
                    setState(CoreState::Stopped, HaltReason::None);
                break;
            }
            case Command::RealTime: {
                realTime = command.flag;
                link::Down down;
                down.kind = link::DownKind::RealTime;
                down.flag = realTime ? 1 : 0;
                if (pid != 0)
                    send(down, nullptr);
                break;
            }
            case Command::Speed: {
                speed = SpeedFactor(command.speed);
                link::Down down;
                down.kind = link::DownKind::Speed;
                down.speed = speed;
                if (pid != 0)
                    send(down, nullptr);
                break;
            }
            case Command::Sync: {
                link::Down down;
                down.kind = link::DownKind::Sync;
                down.ticket = command.ticket;
                if (pid != 0 && send(down, nullptr)) {
                    forwardedSync = command.ticket;
                    answered = false;
                }
                break;
            }
            case Command::Quit:
                keepGoing = false;
                break;
            }
            // Never past a Sync the core process has yet to answer.
            bool waiting = false;
            {
                const std::lock_guard lock(mutex_);
                waiting = forwardedSync > done_;
            }
            if (answered && !waiting)
                finish(command.ticket);
        }
        return keepGoing;
    };

    for (;;) {
        // With no core process, nobody takes what the tool sends: drop it,
        // as a part held in reset would.
        const bool drainLine = pid == 0 && lineFd >= 0;
        // With no core process the debugger's bytes wait for the next one;
        // only its going away is watched.
        const bool watchDebugger = pid == 0 && debugger.Ok();
        pollfd fds[5] = {{wakeFd_.Get(), POLLIN, 0}, {pid != 0 ? socket.Get() : -1, POLLIN, 0},
                         {drainLine ? lineFd : -1, POLLIN, 0}, {debugPort_.listener.Fd(), POLLIN, 0},
                         {watchDebugger ? debugger.Get() : -1, POLLRDHUP, 0}};
        if (::poll(fds, 5, -1) < 0)
            continue;
        if ((fds[3].revents & POLLIN) != 0)
            acceptDebuggers();
        if (fds[4].revents != 0 && pid == 0) {
            debugger.Reset();
            session.reset();
            noteDebugger(false, false);
        }
        if ((fds[2].revents & POLLIN) != 0) {
            line_->Drain();
        }
        if (fds[1].revents != 0 && !readReports())
            died();
        if ((fds[0].revents & POLLIN) != 0 && !handleCommands())
            break;
    }
    endProcess();
    publish();
}

} // namespace sim
