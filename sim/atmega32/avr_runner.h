// Runs the simulated board's flash on simavr's ATmega32 core, in real time.
//
// simavr has no locking: the core is made, run, reset and destroyed on the
// runner's own thread, and every other thread talks to it through commands.
// Things wired to the core (the UART bridge) implement CoreAttachment and are
// called on that thread too.
//
// What the runner adds to the core:
// - real-time pacing: simulated time is held to the wall clock (simavr runs
//   busy firmware about 2.5 times too fast and sleeping firmware as fast as it
//   can skip), and realigned after every start and after a stall;
// - the shared UBRRH/UCSRC register of this part, which the core does not
//   model (a UCSRC write with URSEL set would otherwise land in UBRRH);
// - halts: `cli; sleep` ends the core's run and a jump outside flash crashes
//   it; both leave the board halted until the next start.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

struct avr_t;
struct avr_uart_t;

namespace sim {

// Owns a file descriptor; closes it once.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other) {
            Reset();
            fd_ = other.Release();
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const { return fd_; }
    int Release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void Reset();

private:
    int fd_ = -1;
};

// The core's UART 0, or null.
avr_uart_t* FindUart(avr_t* avr);

enum class CoreState {
    Stopped, // held in reset or never started
    Running,
    Halted, // the firmware stopped or crashed; a new start runs it again
};

enum class HaltReason {
    None,
    SleepWithInterruptsOff, // `cli; sleep`: nothing can ever wake the part
    Crashed,                // the program counter left flash, or the core gave up
};

struct RunnerStats {
    std::uint64_t cycles = 0;  // simulated cycles, all runs together
    double simSeconds = 0.0;   // those cycles at the clock each run had
    double wallSeconds = 0.0;  // wall time spent running
    double cpuSeconds = 0.0;   // CPU time of the runner's thread
};

// Something wired to the core. Every call comes on the runner's thread.
class CoreAttachment {
public:
    virtual ~CoreAttachment() = default;
    // Once, after the core is made.
    virtual void Attach(avr_t* avr) = 0;
    // After every reset of the core (a reset clears the core's timers).
    virtual void AfterReset(avr_t* avr) = 0;
    // A descriptor whose readability should wake the runner, or -1.
    virtual int WaitFd() const = 0;
    // Called when WaitFd() is readable and once per time slice; `running`
    // tells whether the firmware runs (else input goes nowhere).
    virtual void Service(avr_t* avr, bool running) = 0;
};

class AvrRunner {
public:
    // The attachment, if any, must outlive the runner.
    explicit AvrRunner(CoreAttachment* attachment = nullptr);
    ~AvrRunner();
    AvrRunner(const AvrRunner&) = delete;
    AvrRunner& operator=(const AvrRunner&) = delete;

    // Loads `flash` (at most 32 KB; the rest reads as erased), sets the clock
    // and runs from reset. A running or halted core starts over.
    void Start(std::vector<std::uint8_t> flash, std::uint32_t clockHz);
    // Holds the core in reset (RESET low, or programming).
    void Stop();
    // Off: the core runs as fast as it can (a benchmark's baseline).
    void SetRealTime(bool on);
    // Returns once the runner has carried out every command posted before.
    void Sync();

    CoreState State() const;
    HaltReason Halt() const;
    std::uint32_t ClockHz() const;
    RunnerStats Stats() const;

    // Called on the runner's thread whenever the state changes.
    void SetStateListener(std::function<void(CoreState)> listener);

    static constexpr std::uint32_t kFlashBytes = 32 * 1024;

private:
    struct Command {
        enum Kind { Start, Stop, RealTime, Sync, Quit } kind;
        std::vector<std::uint8_t> flash;
        std::uint32_t clockHz = 0;
        bool flag = false;
        std::uint64_t ticket = 0;
    };

    void Post(Command command);
    void ThreadMain();

    CoreAttachment* const attachment_;

    mutable std::mutex mutex_;
    std::condition_variable synced_;
    std::deque<Command> commands_;
    std::uint64_t posted_ = 0;
    std::uint64_t done_ = 0;
    CoreState state_ = CoreState::Stopped;
    HaltReason halt_ = HaltReason::None;
    std::uint32_t clockHz_ = 0;
    RunnerStats stats_;
    std::function<void(CoreState)> listener_;

    UniqueFd wakeFd_; // eventfd: commands are waiting
    std::thread thread_;
};

} // namespace sim
