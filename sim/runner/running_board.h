// The simulated board brought to life: its microcontroller runs what was
// programmed whenever RESET is high and the board has power, on the clock
// its fuses select, with its UART on a pseudo-terminal.
//
// RESET low (the adapter holds it for programming) stops the core; RESET
// released starts it from reset with the board's current flash and fuses,
// as a real part reads its fuses when it leaves reset.
#pragma once

#include "sim/atmega32/avr_runner.h"
#include "sim/atmega32/uart_pty.h"
#include "sim/base/board_face.h"
#include "sim/base/serial_frame.h"
#include "sim/base/speed.h"
#include "sim/board/board.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace sim {

class FaceSampler;

// The serial line's settings as the program behind it set them, for the
// board window.
struct LineSettings {
    LineFrame host;                 // rate 0: B0
    std::optional<LineFrame> board; // nullopt: the firmware has not set up its UART
    bool dtr = false;
    bool rts = false;
};

class RunningBoard {
public:
    // `board` must outlive this object. `powered` false: the board starts
    // taken away (no power, the adapter finds no part), as SetPowered(false).
    // `speed`: the core's from the first start on. `debugPort`: the
    // debugger's port, for the core (AvrRunner). `trace`, if any, gets the
    // core's events and must outlive this object.
    explicit RunningBoard(Board& board, bool powered = true, sim::Speed speed = sim::Speed::Run,
                          DebugPort debugPort = {}, SharedTrace* trace = nullptr);
    ~RunningBoard();
    RunningBoard(const RunningBoard&) = delete;
    RunningBoard& operator=(const RunningBoard&) = delete;

    // The board's reset button: a low pulse on RESET.
    void PressReset();
    // Plugs the board in (true) or takes it away; without it the core has
    // no power and the adapter finds no part. A switch already in that
    // position changes nothing.
    void SetPowered(bool on);
    bool Powered() const { return powered_.load(); }
    // The adapter holds RESET low (programming, or the part held in reset).
    bool ResetHeld() const { return !resetHigh_.load(); }

    // How fast the core runs (the runner's; a new start keeps it).
    void SetSpeed(sim::Speed speed) { runner_.SetSpeed(speed); }
    sim::Speed Speed() const { return runner_.Speed(); }

    // What the board shows since the previous call (any thread; one
    // sampler for all callers: a window of its own can make a FaceSampler).
    BoardFace SampleFace();

    // The clock the core was last started with (0: not started or no clock).
    double StartedClockHz() const { return startedClockHz_.load(); }
    // True when the fuses select a clock source the board does not have.
    bool NoClock() const { return noClock_.load(); }

    // The debugger on the port, as the core's runner knows it.
    DebuggerStatus Debugger() const { return runner_.Debugger(); }
    bool DebuggerHolds() const { return runner_.DebuggerHolds(); }

    AvrRunner& Runner() { return runner_; }
    const AvrRunner& Runner() const { return runner_; }
    const UartPty& Pty() const { return pty_; }

    // Who reports the line's settings (the runner's serial bridge); set
    // before anything reads them. Line() is nullopt without one.
    using LineSource = std::function<LineSettings()>;
    void SetLineSource(LineSource source) { lineSource_ = std::move(source); }
    std::optional<LineSettings> Line() const
    {
        return lineSource_ ? std::optional<LineSettings>(lineSource_()) : std::nullopt;
    }

private:
    void Follow(bool resetHigh);
    void FollowLocked(bool resetHigh);

    Board& board_;
    // RESET changes come on the adapter's thread, the buttons on the
    // window's: one start or stop decision at a time, in order.
    std::mutex following_;
    UartPty pty_;
    AvrRunner runner_;
    std::atomic<bool> powered_;
    std::atomic<bool> resetHigh_{false};
    std::atomic<double> startedClockHz_{0.0};
    std::atomic<bool> noClock_{false};
    LineSource lineSource_;
    std::mutex sampling_;
    std::unique_ptr<FaceSampler> sampler_; // made last: it reads the above
};

// Bytes of flash that hold something: those that differ from erased flash
// (0xFF), wherever they are.
std::size_t ProgrammedBytes(const std::vector<std::uint8_t>& flash);

} // namespace sim
