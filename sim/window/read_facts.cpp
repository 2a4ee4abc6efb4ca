// The board window's facts read from the live board, and its actions done
// on it: the runner's side of the window.
#include "sim/window/board_facts.h"

namespace sim::window {

// Builds a fresh snapshot on each call and keeps nothing between calls. The run loop compares it
// with the last one sent, so a field that changes on each reading would cause a send every time
// and hold the loop at its busy tick.
BoardFacts ReadFacts(Board& board, RunningBoard& running, const BoardLinks& links)
{
    BoardFacts f;
    // The adapter may also have been pulled or plugged from outside.
    f.adapterPlugged = links.adapterPlugged ? links.adapterPlugged() : board.AdapterPresent();
    f.powered = running.Powered();
    f.resetHigh = board.ResetHigh();
    // The first match wins: a powered board in programming mode with its reset low shows
    // Programming, not HeldLow, and without power neither of the other two is asked.
    f.reset = !f.powered                   ? ResetShow::NoPower
              : board.InProgrammingMode() ? ResetShow::Programming
              : f.resetHigh                ? ResetShow::High
                                           : ResetShow::HeldLow;
    f.core = running.Runner().State();
    f.halt = running.Runner().Halt();
    f.noClock = running.NoClock();
    f.lowFuse = board.LowFuse();
    f.highFuse = board.HighFuse();
    f.presetName = FusePresetName(f.lowFuse, f.highFuse);
    f.fuseHz = board.ClockHz();
    f.runHz = running.StartedClockHz();
    f.programmedBytes = static_cast<std::uint32_t>(ProgrammedBytes(board.Flash()));
    const UartPty& pty = running.Pty();
    f.serialOk = pty.Ok();
    f.serialName = links.serialName;
    // An empty path in the links falls back to the pseudo-terminal's own.
    f.serialPath = links.serialPath.empty() ? pty.SlavePath() : links.serialPath;
    f.bytesOut = pty.BytesOut();
    f.bytesIn = pty.BytesIn();
    if (const std::optional<LineSettings> line = running.Line()) {
        f.hasLine = true;
        f.lineText = LineText(*line);
    }
    f.filePath = board.FilePath();
    // The call fills two facts: the text it returns and, through the pointer, whether the window
    // shows it in red.
    f.fileStateText = FileStateText(board.FileStatus(), &f.fileProblem);
    f.speed = running.Speed();
    // Taken once, so that both flags come from the same reading.
    const DebuggerStatus debugger = running.Debugger();
    f.debuggerAttached = debugger.attached;
    f.debuggerHolds = debugger.holds;
    if (links.face)
        f.face = links.face();
    // Without this hook the trace facts keep their defaults.
    if (links.traceStatus) {
        const TraceStatus trace = links.traceStatus();
        f.traceRunning = trace.state == TraceStatus::State::Running;
        f.tracePath = trace.path;
        f.traceBytes = trace.bytes;
        f.traceText = TraceText(trace, &f.traceProblem);
    }
    return f;
}

// Returns no result: what an action changed shows in the next ReadFacts, which the run loop calls
// after taking the waiting actions.
void ApplyAction(const WindowAction& action, Board& board, RunningBoard& running, const BoardLinks& links)
{
    switch (action.kind) {
    case WindowAction::Kind::PlugAdapter:
        // The hook replaces the direct call, matching where ReadFacts looks. The board is told of
        // absence, hence the negation: on = true gives SetAdapterAbsent(false).
        if (links.plugAdapter)
            links.plugAdapter(action.on);
        else
            board.SetAdapterAbsent(!action.on);
        break;
    case WindowAction::Kind::Power:
        running.SetPowered(action.on);
        break;
    case WindowAction::Kind::Reset:
        running.PressReset();
        break;
    case WindowAction::Kind::SetSpeed:
        // Unlike the adapter, speed and traces have no fallback: without their hook the request is
        // dropped.
        if (links.setSpeed)
            links.setSpeed(action.speed);
        break;
    case WindowAction::Kind::StartTrace:
        if (links.startTrace)
            links.startTrace(action.path);
        break;
    case WindowAction::Kind::StopTrace:
        if (links.stopTrace)
            links.stopTrace();
        break;
    }
}

} // namespace sim::window
