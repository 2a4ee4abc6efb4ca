#include "sim/atmega32/avr_runner.h"

#include "common/spawn_actions.h"
#include "sim/atmega32/core_link.h"
#include "sim/atmega32/trace_ring.h"
#include "sim/atmega32/uart_pty.h"
#include "sim/base/beside_program.h"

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
    return BesideProgram("talven-core", X_OK, TALVEN_CORE_PATH);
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
    // Takes the lowest free descriptor from 10 up. The copy closes itself on exec, while the dup2
    // made from it in the child stays open; a negative fd gives -1.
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
        // Numbered under the same lock as the push, so queue order is ticket order; done_ can then
        // stand for every ticket up to its value.
        command.ticket = ++posted_;
        commands_.push_back(std::move(command));
    }
    // The eventfd sums its writes: three posts may cause a single wake-up, which is why the
    // handler takes the whole queue.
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

// The runner's thread copies the listener under the lock and calls it outside, so the old one may
// still be called just after this returns.
void AvrRunner::SetStateListener(std::function<void(CoreState)> listener)
{
    const std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
}

// The runner's thread: the core process it runs, the debugger's connection
// it keeps across processes, and the figures of the processes that ended.
class AvrRunner::Supervisor {
public:
    explicit Supervisor(AvrRunner& runner)
        : runner_(runner), corePath_(CorePath()),
          lineFd_(runner.line_ != nullptr && runner.line_->Ok() ? runner.line_->MasterFd() : -1),
          countsFd_(runner.line_ != nullptr ? runner.line_->CountsFd() : -1),
          pinsFd_(runner.publishPins_ ? runner.pins_.Fd() : -1),
          traceFd_(runner.trace_ != nullptr ? runner.trace_->Fd() : -1)
    {
    }

    // Waits for the core process, the debugger's port, the line and the
    // commands, and serves whatever is ready. False on Quit.
    bool WaitAndServe();
    // Ends the core process, if any, and publishes the final figures.
    void ShutDown();

private:
    void Publish();
    void SetState(CoreState state, HaltReason reason);
    void Finish(std::uint64_t ticket);
    bool SyncOutstanding() const;

    void NoteDebugger(bool holds);
    void TakeDebuggerReport(const std::uint8_t* bytes, std::size_t size);
    void AcceptDebugger();
    void DropDebugger();
    bool HandOverDebugger();

    bool ReadReports();
    bool Send(const link::Down& down, const std::vector<std::uint8_t>* flash);
    bool SpawnProcess();
    void EndProcess();
    void Died();

    bool HandleCommands();
    void StartCore(const std::vector<std::uint8_t>& flash, std::uint32_t clockHz);
    void MoveTraceTimeOverHold();
    void HoldInReset();
    void SetRealTime(bool on);
    void SetSpeed(sim::Speed speed);
    bool ForwardSync(std::uint64_t ticket);

    AvrRunner& runner_;
    const std::string corePath_;
    const int lineFd_;
    const int countsFd_;
    const int pinsFd_;
    const int traceFd_;
    // The board's time in the trace when the core was last held, and when.
    bool held_ = false;
    std::uint64_t heldNs_ = 0;
    std::chrono::steady_clock::time_point heldAt_ = std::chrono::steady_clock::now();

    pid_t pid_ = 0;
    common::UniqueFd socket_;
    bool wantRunning_ = false; // the last start was not followed by a stop
    bool realTime_ = true;
    double speed_ = 1.0;
    std::uint64_t forwardedSync_ = 0; // the last Sync handed to the core process
    link::Up current_;                // the core process's latest figures
    RunnerStats banked_;              // of the processes that ended
    std::uint64_t halts_ = 0;
    HaltReason lastHalt_ = HaltReason::None;
    std::uint64_t deaths_ = 0;

    // The debugger's connection, kept across core processes, and its
    // session as the last core process reported it.
    common::UniqueFd debugger_;
    std::optional<gdb::SessionState> session_;

    std::array<std::uint8_t, link::kMaxUp> report_{};
};

void AvrRunner::Supervisor::Publish()
{
    RunnerStats stats;
    stats.cycles = banked_.cycles + current_.cycles;
    stats.simSeconds = banked_.simSeconds + current_.simSeconds;
    stats.wallSeconds = banked_.wallSeconds + current_.wallSeconds;
    stats.cpuSeconds = banked_.cpuSeconds + current_.cpuSeconds + ThreadCpuSeconds();
    stats.halts = halts_;
    stats.lastHalt = lastHalt_;
    stats.deaths = deaths_;
    const std::lock_guard lock(runner_.mutex_);
    runner_.stats_ = stats;
}

void AvrRunner::Supervisor::SetState(CoreState state, HaltReason reason)
{
    std::function<void(CoreState)> listener;
    {
        const std::lock_guard lock(runner_.mutex_);
        if (runner_.state_ == state && runner_.halt_ == reason)
            return;
        runner_.state_ = state;
        runner_.halt_ = reason;
        listener = runner_.listener_;
    }
    if (state == CoreState::Halted) {
        ++halts_;
        lastHalt_ = reason;
        Publish();
    }
    if (listener)
        listener(state);
}

void AvrRunner::Supervisor::Finish(std::uint64_t ticket)
{
    {
        const std::lock_guard lock(runner_.mutex_);
        runner_.done_ = std::max(runner_.done_, ticket);
    }
    runner_.synced_.notify_all();
}

bool AvrRunner::Supervisor::SyncOutstanding() const
{
    const std::lock_guard lock(runner_.mutex_);
    return forwardedSync_ > runner_.done_;
}

// What the window and the report show of the debugger: attached while
// the port keeps its connection.
void AvrRunner::Supervisor::NoteDebugger(bool holds)
{
    const bool attached = debugger_.Ok();
    const std::lock_guard lock(runner_.mutex_);
    if (holds && !runner_.debuggerStatus_.holds)
        ++runner_.debuggerStatus_.stops;
    runner_.debuggerStatus_.attached = attached;
    runner_.debuggerStatus_.holds = attached && holds;
}

void AvrRunner::Supervisor::TakeDebuggerReport(const std::uint8_t* bytes, std::size_t size)
{
    link::DebuggerUp report;
    if (size != sizeof report)
        return; // not the core's
    std::memcpy(&report, bytes, sizeof report);
    if (report.attached != 0) {
        session_ = report.session;
        NoteDebugger(report.held == 1);
        return;
    }
    // The session is over (detach, or the debugger went): the port
    // takes the next one.
    DropDebugger();
}

void AvrRunner::Supervisor::AcceptDebugger()
{
    common::UniqueFd incoming = runner_.debugPort_.listener.TakeWaiting(debugger_.Ok());
    if (!incoming.Ok())
        return;
    debugger_ = std::move(incoming);
    session_.reset();
    {
        const std::lock_guard lock(runner_.mutex_);
        ++runner_.debuggerStatus_.sessions;
    }
    NoteDebugger(false);
    if (pid_ != 0)
        HandOverDebugger();
}

void AvrRunner::Supervisor::DropDebugger()
{
    debugger_.Reset();
    session_.reset();
    NoteDebugger(false);
}

// Hands the debugger (or, with none, whether to wait for one) to the core
// process.
bool AvrRunner::Supervisor::HandOverDebugger()
{
    link::Down down;
    down.kind = link::DownKind::Debugger;
    link::DebuggerDown body;
    body.hasSession = session_ ? 1 : 0;
    body.waitAtStart = runner_.debugPort_.waitForDebugger ? 1 : 0;
    if (session_)
        body.session = *session_;
    std::array<std::uint8_t, sizeof down + sizeof body> message{};
    std::memcpy(message.data(), &down, sizeof down);
    std::memcpy(message.data() + sizeof down, &body, sizeof body);
    return link::SendWithFd(socket_.Get(), message.data(), message.size(), debugger_.Get());
}

// Takes every report waiting; false when the process has ended.
bool AvrRunner::Supervisor::ReadReports()
{
    for (;;) {
        link::Up up;
        const ssize_t got = link::ReceiveWaiting(socket_.Get(), report_.data(), report_.size());
        if (got == 0)
            return true;
        if (got < 0)
            return false;
        if (static_cast<std::size_t>(got) < sizeof up)
            continue;
        std::memcpy(&up, report_.data(), sizeof up);
        if (up.kind == link::UpKind::Debugger) {
            TakeDebuggerReport(report_.data() + sizeof up, static_cast<std::size_t>(got) - sizeof up);
            continue;
        }
        if (static_cast<std::size_t>(got) != sizeof up)
            continue;
        switch (up.kind) {
        case link::UpKind::Stats:
            current_ = up;
            Publish();
            break;
        case link::UpKind::State:
            SetState(FromUp(up.state), FromUp(up.halt));
            break;
        case link::UpKind::Done:
            Finish(up.ticket);
            break;
        case link::UpKind::Debugger:
            break;
        }
    }
}

bool AvrRunner::Supervisor::Send(const link::Down& down, const std::vector<std::uint8_t>* flash)
{
    const std::size_t flashBytes = flash != nullptr ? std::min<std::size_t>(flash->size(), kFlashBytes) : 0;
    std::vector<std::uint8_t> message(sizeof down + flashBytes);
    std::memcpy(message.data(), &down, sizeof down);
    if (flashBytes != 0)
        std::memcpy(message.data() + sizeof down, flash->data(), flashBytes);
    ssize_t sent = -1;
    do
        sent = ::send(socket_.Get(), message.data(), message.size(), MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(message.size());
}

// Starts a core process; false (the core crashed) when it cannot.
bool AvrRunner::Supervisor::SpawnProcess()
{
    pid_ = SpawnCore(corePath_, lineFd_, countsFd_, pinsFd_, traceFd_, &socket_);
    if (pid_ == 0) {
        std::fprintf(stderr, "talven-board: cannot start the core (%s)\n", corePath_.c_str());
        SetState(CoreState::Halted, HaltReason::Crashed);
        return false;
    }
    const std::lock_guard lock(runner_.mutex_);
    runner_.corePid_ = pid_;
    return true;
}

// Ends the core process (it may have ended already) and banks its figures.
void AvrRunner::Supervisor::EndProcess()
{
    if (pid_ == 0)
        return;
    ReadReports();
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = 0;
    socket_.Reset();
    // The next process reports the hold afresh.
    NoteDebugger(false);
    banked_.cycles += current_.cycles;
    banked_.simSeconds += current_.simSeconds;
    banked_.wallSeconds += current_.wallSeconds;
    banked_.cpuSeconds += current_.cpuSeconds;
    current_ = link::Up{};
    Publish();
    // A frame a dead process published is no firmware's any more, nor
    // are the pins it drove (it may have died within a write).
    if (runner_.line_ != nullptr)
        runner_.line_->ClearBoardFrame();
    PinWriter(runner_.pins_.Get()).Release(0);
    // Its pins in the trace too (it may have died before it said so);
    // with the process gone, this side is the ring's only producer.
    if (runner_.trace_ != nullptr) {
        TraceEvent gone;
        gone.time = runner_.trace_->Get().boardNs.load(std::memory_order_acquire);
        gone.kind = TraceKind::Reset;
        gone.a = held_ ? 0 : 2; // ended for a start after a hold, or of itself
        PushTraceEvent(runner_.trace_->Get(), gone);
    }
    {
        const std::lock_guard lock(runner_.mutex_);
        runner_.corePid_ = 0;
    }
    // What it was asked and never answered will not be answered.
    Finish(forwardedSync_);
}

// The core process ended without being told: it crashed (a signal, or
// simavr gave up and the process with it).
// The state changes before the process is let go, so that whoever sees
// it gone sees why.
void AvrRunner::Supervisor::Died()
{
    ++deaths_;
    ReadReports();
    if (!wantRunning_)
        SetState(CoreState::Stopped, HaltReason::None);
    else if (runner_.State() != CoreState::Halted) // a halt it reported stands
        SetState(CoreState::Halted, HaltReason::Crashed);
    EndProcess();
}

// Carries out every command waiting; false on Quit.
bool AvrRunner::Supervisor::HandleCommands()
{
    std::uint64_t drained = 0;
    [[maybe_unused]] const auto n = ::read(runner_.wakeFd_.Get(), &drained, sizeof drained);
    std::deque<Command> commands;
    {
        const std::lock_guard lock(runner_.mutex_);
        commands.swap(runner_.commands_);
    }
    bool keepGoing = true;
    for (const Command& command : commands) {
        bool answered = true; // else the core process answers it
        switch (command.kind) {
        case Command::Start:
            StartCore(command.flash, command.clockHz);
            break;
        case Command::Stop:
            HoldInReset();
            break;
        case Command::RealTime:
            SetRealTime(command.flag);
            break;
        case Command::Speed:
            SetSpeed(command.speed);
            break;
        case Command::Sync:
            answered = !ForwardSync(command.ticket);
            break;
        case Command::Quit:
            keepGoing = false;
            break;
        }
        // Never past a Sync the core process has yet to answer.
        if (answered && !SyncOutstanding())
            Finish(command.ticket);
    }
    return keepGoing;
}

// Runs `flash` from reset in a fresh core process.
void AvrRunner::Supervisor::StartCore(const std::vector<std::uint8_t>& flash, std::uint32_t clockHz)
{
    {
        const std::lock_guard lock(runner_.mutex_);
        runner_.clockHz_ = clockHz;
    }
    EndProcess();
    MoveTraceTimeOverHold();
    wantRunning_ = true;
    if (clockHz == 0) {
        SetState(CoreState::Halted, HaltReason::Crashed);
        return;
    }
    // Nothing runs until the process has started: what the line brings
    // meanwhile is not for this run either way.
    if (!SpawnProcess())
        return;
    // The debugger first: the session applies from the first instruction.
    if ((debugger_.Ok() || runner_.debugPort_.waitForDebugger) && !HandOverDebugger()) {
        Died();
        return;
    }
    link::Down down;
    down.kind = link::DownKind::Start;
    down.clockHz = clockHz;
    down.flag = realTime_ ? 1 : 0;
    down.speed = speed_;
    if (!Send(down, &flash))
        Died();
}

// The board's time went on while the part was held (wall time), and a
// start comes at least a microsecond after.
void AvrRunner::Supervisor::MoveTraceTimeOverHold()
{
    if (runner_.trace_ == nullptr)
        return;
    const auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - heldAt_);
    const std::uint64_t now = runner_.trace_->Get().boardNs.load(std::memory_order_acquire) + 1000;
    MoveBoardTime(runner_.trace_->Get(),
                  held_ ? std::max(heldNs_ + static_cast<std::uint64_t>(wall.count()), now) : now);
    held_ = false;
}

void AvrRunner::Supervisor::HoldInReset()
{
    wantRunning_ = false;
    if (runner_.trace_ != nullptr && !held_) {
        held_ = true;
        heldNs_ = runner_.trace_->Get().boardNs.load(std::memory_order_acquire);
        heldAt_ = std::chrono::steady_clock::now();
    }
    link::Down down;
    down.kind = link::DownKind::Stop;
    if (pid_ == 0 || !Send(down, nullptr))
        SetState(CoreState::Stopped, HaltReason::None);
}

void AvrRunner::Supervisor::SetRealTime(bool on)
{
    realTime_ = on;
    link::Down down;
    down.kind = link::DownKind::RealTime;
    down.flag = realTime_ ? 1 : 0;
    if (pid_ != 0)
        Send(down, nullptr);
}

void AvrRunner::Supervisor::SetSpeed(sim::Speed speed)
{
    speed_ = SpeedFactor(speed);
    link::Down down;
    down.kind = link::DownKind::Speed;
    down.speed = speed_;
    if (pid_ != 0)
        Send(down, nullptr);
}

// Hands a Sync to the core process, which answers it once it has carried
// out everything before; false when there is none to answer it.
bool AvrRunner::Supervisor::ForwardSync(std::uint64_t ticket)
{
    link::Down down;
    down.kind = link::DownKind::Sync;
    down.ticket = ticket;
    if (pid_ == 0 || !Send(down, nullptr))
        return false;
    forwardedSync_ = ticket;
    return true;
}

bool AvrRunner::Supervisor::WaitAndServe()
{
    // With no core process, nobody takes what the tool sends: drop it,
    // as a part held in reset would.
    const bool drainLine = pid_ == 0 && lineFd_ >= 0;
    // With no core process the debugger's bytes wait for the next one;
    // only its going away is watched.
    const bool watchDebugger = pid_ == 0 && debugger_.Ok();
    pollfd fds[5] = {{runner_.wakeFd_.Get(), POLLIN, 0}, {pid_ != 0 ? socket_.Get() : -1, POLLIN, 0},
                     {drainLine ? lineFd_ : -1, POLLIN, 0}, {runner_.debugPort_.listener.Fd(), POLLIN, 0},
                     {watchDebugger ? debugger_.Get() : -1, POLLRDHUP, 0}};
    if (::poll(fds, 5, -1) < 0)
        return true;
    if ((fds[3].revents & POLLIN) != 0)
        AcceptDebugger();
    if (fds[4].revents != 0 && pid_ == 0)
        DropDebugger();
    if ((fds[2].revents & POLLIN) != 0)
        runner_.line_->Drain();
    if (fds[1].revents != 0 && !ReadReports())
        Died();
    if ((fds[0].revents & POLLIN) != 0)
        return HandleCommands();
    return true;
}

void AvrRunner::Supervisor::ShutDown()
{
    EndProcess();
    Publish();
}

void AvrRunner::ThreadMain()
{
    Supervisor supervisor(*this);
    while (supervisor.WaitAndServe()) {
    }
    supervisor.ShutDown();
}

} // namespace sim
