// Runs the simulated board's flash on simavr's ATmega32 core, in real time,
// in a process of its own (talven-core, see avr_core.h for what the core's
// loop does).
//
// Firmware is arbitrary bytes, and simavr does not survive all of them
// (its teardown after such a run frees corrupt state): whatever the core
// does ends its own process only. A core process that dies shows as a
// crashed, halted core; every start runs a fresh process. The serial line's
// pseudo-terminal stays with the runner and is handed to each process.
//
// The runner's thread starts and watches the core process; other threads
// talk to it through commands.
#pragma once

#include "common/unique_fd.h"
#include "sim/atmega32/gdb_listener.h"
#include "sim/atmega32/pin_states.h"
#include "sim/base/speed.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

namespace sim {

enum class CoreState {
    Stopped, // held in reset or never started
    Running,
    Halted, // the firmware stopped or crashed; a new start runs it again
};

enum class HaltReason {
    None,
    SleepWithInterruptsOff, // `cli; sleep`: nothing can ever wake the part
    Crashed,                // the program counter left flash, or the core gave up or died
};

// "none", "sleep_with_interrupts_off", "crashed".
const char* HaltName(HaltReason reason);

struct RunnerStats {
    std::uint64_t cycles = 0;  // simulated cycles, all runs together
    double simSeconds = 0.0;   // those cycles at the clock each run had
    double wallSeconds = 0.0;  // wall time spent running
    double cpuSeconds = 0.0;   // CPU time of the core processes and the runner's thread
    std::uint64_t halts = 0;   // times the core halted
    HaltReason lastHalt = HaltReason::None; // why it halted last
    std::uint64_t deaths = 0;  // core processes that ended without being told
};

// The debugger on the port, as the runner last heard.
struct DebuggerStatus {
    bool attached = false;      // a debugger is connected to the port
    bool holds = false;         // it holds the part (stopped, stepped, just attached)
    std::uint64_t sessions = 0; // debuggers the port took, all runs together
    std::uint64_t stops = 0;    // times a debugger took hold of the part
};

class UartPty;
class SharedTrace;

// The debugger's port (GDB's remote protocol on 127.0.0.1). The runner
// listens and keeps the debugger's connection; each core process serves
// it and hands the session on to the next, so that a debugger stays
// attached across resets and programming.
struct DebugPort {
    gdb::Listener listener; // not Ok: no debugger
    // With no debugger attached, every start of the firmware waits (held
    // before its first instruction) until one attaches and lets it run.
    bool waitForDebugger = false;
};

class AvrRunner {
public:
    // The serial line, if any, must outlive the runner. `publishPins`
    // false: the core keeps what its pins do to itself (a benchmark's
    // baseline); Pins() then shows every pin as an input. `debugPort`: the
    // debugger's port, if any. `trace`, if any, gets the core processes'
    // events and must outlive the runner.
    explicit AvrRunner(UartPty* line = nullptr, bool publishPins = true, DebugPort debugPort = {},
                       SharedTrace* trace = nullptr);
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
    // How fast the board's time goes against the wall clock; a new start
    // keeps it. Paused, the core holds its state exactly and the line's
    // bytes wait in the pseudo-terminal.
    void SetSpeed(sim::Speed speed);
    sim::Speed Speed() const;
    // Returns once the runner has carried out every command posted before.
    void Sync();

    CoreState State() const;
    HaltReason Halt() const;
    std::uint32_t ClockHz() const;
    RunnerStats Stats() const;
    DebuggerStatus Debugger() const;
    // The debugger holds the part: the core is Running, but stands still.
    bool DebuggerHolds() const { return Debugger().holds; }

    // The running core process (0: none); for tests that make it crash.
    pid_t CorePid() const;

    // What the pins do, over every run (any thread, lock free).
    PinsReading Pins() const { return ReadPins(pins_.Get()); }
    // Counts every change of a pin: unchanged, nothing the pins show moved.
    std::uint64_t PinChanges() const { return pins_.Get().changes.load(std::memory_order_acquire); }

    // Called on the runner's thread whenever the state changes.
    void SetStateListener(std::function<void(CoreState)> listener);

    static constexpr std::uint32_t kFlashBytes = 32 * 1024;

private:
    struct Command {
        enum Kind { Start, Stop, RealTime, Speed, Sync, Quit } kind;
        std::vector<std::uint8_t> flash;
        std::uint32_t clockHz = 0;
        bool flag = false;
        std::uint64_t ticket = 0;
        sim::Speed speed = sim::Speed::Run;
    };

    class Supervisor; // the runner's thread: its state and its steps (avr_runner.cpp)

    void Post(Command command);
    void ThreadMain();

    UartPty* const line_;
    const bool publishPins_;
    SharedTrace* const trace_;
    SharedPins pins_;
    DebugPort debugPort_; // the runner's thread's alone once it runs

    mutable std::mutex mutex_;
    std::condition_variable synced_;
    std::deque<Command> commands_;
    std::uint64_t posted_ = 0;
    std::uint64_t done_ = 0;
    CoreState state_ = CoreState::Stopped;
    HaltReason halt_ = HaltReason::None;
    std::uint32_t clockHz_ = 0;
    sim::Speed speed_ = sim::Speed::Run;
    RunnerStats stats_;
    DebuggerStatus debuggerStatus_;
    pid_t corePid_ = 0;
    std::function<void(CoreState)> listener_;

    common::UniqueFd wakeFd_; // eventfd: commands are waiting
    std::thread thread_;
};

} // namespace sim
