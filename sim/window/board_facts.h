// What the board window shows, as plain data: read from the live board in
// the runner, shown in the window's own process. No Qt here.
#pragma once

#include "sim/atmega32/avr_runner.h"
#include "sim/atmega32/avr_target.h"
#include "sim/base/board_face.h"
#include "sim/base/speed.h"
#include "sim/board/board.h"
#include "sim/runner/board_hooks.h"
#include "sim/runner/running_board.h"
#include "sim/runner/trace_status.h"

#include <cstdint>
#include <functional>
#include <string>

namespace sim::window {

// How the window reaches the run (the adapter, the face, the speed, the
// trace) and names the board's serial line. Without the adapter's hooks
// the switch acts on the board's adapter model; without a face the facts
// hold a default one; without the others their requests are ignored.
struct BoardLinks : BoardHooks {
    std::string serialName = "COM1"; // how the tool reaches the line
    std::string serialPath;          // the device behind it; "": the pseudo-terminal
};

// The state of the RESET line as the window names it.
enum class ResetShow : std::uint8_t { NoPower, Programming, High, HeldLow };

// Everything the window's labels and switches show.
struct BoardFacts {
    bool adapterPlugged = false;
    bool powered = false; // board present
    ResetShow reset = ResetShow::NoPower;
    bool resetHigh = false;
    CoreState core = CoreState::Stopped;
    HaltReason halt = HaltReason::None;
    bool noClock = false;   // the fuses select a clock the board does not have
    std::uint8_t lowFuse = kFactoryLowFuse, highFuse = kFactoryHighFuse;
    std::string presetName; // "" for none
    double fuseHz = 0.0;    // the clock the fuses select (0: none)
    double runHz = 0.0;     // the clock the core was started with (0: not started)
    std::uint32_t programmedBytes = 0;
    bool serialOk = false;  // the board's UART has its pseudo-terminal
    std::string serialName; // "COM1"
    std::string serialPath; // "/dev/ttyUSB0", "/dev/pts/5"
    std::uint64_t bytesOut = 0, bytesIn = 0;
    bool hasLine = false;   // someone reports the line's settings
    std::string lineText;   // LineText() of them
    std::string filePath;   // "" for none
    std::string fileStateText;
    bool fileProblem = false;
    Speed speed = Speed::Run; // the core's speed
    bool debuggerAttached = false; // a debugger is on the debugger's port
    bool debuggerHolds = false;    // it holds the part
    BoardFace face;
    bool traceRunning = false; // a trace is being written
    std::string tracePath;     // the last trace's ("" for none)
    std::uint64_t traceBytes = 0;
    std::string traceText;     // TraceText() of its state
    bool traceProblem = false;
    bool operator==(const BoardFacts&) const;
};

// Reads the facts from the live board.
BoardFacts ReadFacts(Board& board, RunningBoard& running, const BoardLinks& links);

// The labels' texts for a set of facts (exactly as the window shows them).
std::string ResetText(const BoardFacts& facts);
std::string CoreText(const BoardFacts& facts);
std::string FusesText(const BoardFacts& facts);
std::string ClockLineText(const BoardFacts& facts);
std::string FlashText(const BoardFacts& facts);
std::string SerialText(const BoardFacts& facts);
std::string LineLineText(const BoardFacts& facts);

// The fuse preset a pair of fuse bytes belongs to (the tool's preset table,
// and "Werkszustand" for the factory's fuses), or "" for none.
std::string FusePresetName(std::uint8_t low, std::uint8_t high);
// "7.3728 MHz", "8 MHz", "1 MHz".
std::string ClockText(double hz);
// The line under the board file's name: what went wrong with the file (and
// what is not saved yet), how it was settled, or "" when all is well.
// `problem` tells red text from plain.
std::string FileStateText(const FileState& state, bool* problem);
// The trace's line: "Aufzeichnung: /tmp/board.vcd, 1,2 MB", how it ended
// or why it could not start; "" before the first. `problem` tells red text
// from plain.
std::string TraceText(const TraceStatus& status, bool* problem);
// "812 Bytes", "12,3 kB", "1,2 MB".
std::string SizeText(std::uint64_t bytes);
// The line's settings: "PC 9600 Bd 8N1, Platine 9600 Bd 8N1; DTR aus, RTS an".
std::string LineText(const LineSettings& line);

// What a user does in the window, sent back to the board.
struct WindowAction {
    enum class Kind : std::uint8_t { PlugAdapter, Power, Reset, SetSpeed, StartTrace, StopTrace };
    Kind kind = Kind::Reset;
    bool on = false;          // PlugAdapter: plugged in; Power: board present
    Speed speed = Speed::Run; // SetSpeed
    std::string path;         // StartTrace: the trace's file (never empty)
    bool operator==(const WindowAction&) const = default;
};

// Does what the action asks of the board (as the window's switches did when
// the window ran beside the board).
void ApplyAction(const WindowAction& action, Board& board, RunningBoard& running, const BoardLinks& links);

} // namespace sim::window
