/*
 * Turns plain board state into the German texts of the window's labels and decides whether two
 * sets of facts would look the same there. The text functions work from their arguments alone and
 * share no changing state, so they can be called in any order. Small formatters feed larger ones:
 * ClockText serves ClockLineText, SizeText serves TraceText, and GermanNames serves FileStateText.
 * Comparing two BoardFacts goes field by field, except for the face, which SameFace compares only
 * as finely as it is shown.
 */
#include "sim/window/board_facts.h"

#include "isp/fuse_presets.h"

#include <cmath>
#include <cstdio>

namespace sim::window {

namespace {

// Joins the names in list order with ", " between them, so Flash and EEPROM give "Flash, EEPROM".
// An empty list gives "", and a repeated entry is named twice.
std::string GermanNames(const std::vector<Memory>& memories)
{
    std::string text;
    for (const Memory m : memories) {
        // The chain tests four memories; every other value ends up as "Lock-Bits", so a new kind
        // of memory needs its own branch here.
        const char* name = m == Memory::Flash      ? "Flash"
                           : m == Memory::Eeprom   ? "EEPROM"
                           : m == Memory::LowFuse  ? "Low-Fuse"
                           : m == Memory::HighFuse ? "High-Fuse"
                                                   : "Lock-Bits";
        text += (text.empty() ? "" : ", ") + std::string(name);
    }
    return text;
}

// Faces that look the same: the cycle count is not shown, and a share is
// shown to the percent, so a PWM pin that keeps its duty sends nothing new.
bool SameFace(const BoardFace& a, const BoardFace& b)
{
    for (int i = 0; i < kPinCount; ++i) {
        const PinShow& p = a.pins[static_cast<std::size_t>(i)];
        const PinShow& q = b.pins[static_cast<std::size_t>(i)];
        // The share counts only while the pin is changing. Shares of 0.501 and 0.504 both round to
        // 50 and are equal; 0.504 and 0.506 give 50 and 51 and differ.
        if (p.mode != q.mode || p.changed != q.changed ||
            (p.changed && std::lround(p.share * 100.0f) != std::lround(q.share * 100.0f)))
            return false;
    }
    return a.power == b.power && a.tx == b.tx && a.rx == b.rx && a.isp == b.isp;
}

} // namespace

// Written out by hand because the face needs SameFace instead of an exact comparison. A field
// added to BoardFacts must be added here too, or two facts that differ only in that field will
// count as equal.
bool BoardFacts::operator==(const BoardFacts& o) const
{
    return adapterPlugged == o.adapterPlugged && powered == o.powered && reset == o.reset &&
           resetHigh == o.resetHigh && core == o.core && halt == o.halt && noClock == o.noClock &&
           lowFuse == o.lowFuse && highFuse == o.highFuse && presetName == o.presetName && fuseHz == o.fuseHz &&
           runHz == o.runHz && programmedBytes == o.programmedBytes && serialOk == o.serialOk &&
           serialName == o.serialName && serialPath == o.serialPath && bytesOut == o.bytesOut &&
           bytesIn == o.bytesIn && hasLine == o.hasLine && lineText == o.lineText && filePath == o.filePath &&
           fileStateText == o.fileStateText && fileProblem == o.fileProblem && speed == o.speed &&
           debuggerAttached == o.debuggerAttached && debuggerHolds == o.debuggerHolds && SameFace(face, o.face) &&
           traceRunning == o.traceRunning && tracePath == o.tracePath && traceBytes == o.traceBytes &&
           traceText == o.traceText && traceProblem == o.traceProblem;
}

// Both bytes must match. The preset table is searched first, so a preset with the factory's fuses
// would win over "Werkszustand".
std::string FusePresetName(std::uint8_t low, std::uint8_t high)
{
    for (const isp::FusePreset& preset : isp::kFusePresets)
        if (preset.low == low && preset.high == high)
            return std::string(preset.Name());
    // The part as it leaves the factory.
    if (low == kFactoryLowFuse && high == kFactoryHighFuse)
        return "Werkszustand";
    return {};
}

std::string ClockText(double hz)
{
    char text[32];
    // %.6g keeps six significant digits and drops trailing zeros: 7372800 gives "7.3728 MHz" and
    // 8000000 gives "8 MHz", without a row of zeros.
    std::snprintf(text, sizeof text, "%.6g MHz", hz / 1e6);
    return text;
}

// A problem takes precedence over a note: the note is looked at only when there is no problem.
// `problem` is written on every call and must not be null.
std::string FileStateText(const FileState& state, bool* problem)
{
    *problem = state.problem != FileState::Problem::None;
    // The sentence brings its own leading space and is empty when nothing is unsaved, so it can be
    // appended without a check. With Flash unsaved it reads " Nicht gespeichert: Flash.".
    const std::string unsaved =
        state.unsaved.empty() ? std::string() : " Nicht gespeichert: " + GermanNames(state.unsaved) + ".";
    switch (state.problem) {
    case FileState::Problem::SaveFailed:
        return "Speichern fehlgeschlagen: " + state.reason + "." + unsaved;
    case FileState::Problem::Deleted:
        return "Datei gelöscht; sie wird beim nächsten Speichern neu angelegt." + unsaved;
    // Here the unsaved memories are named in brackets, as the changes that will go over the other
    // file, so the general sentence is not appended.
    case FileState::Problem::Replaced:
        return "Datei durch eine andere ersetzt; beim nächsten Speichern kommen nur die Änderungen dieses Laufs "
               "darüber" +
               (state.unsaved.empty() ? std::string() : " (" + GermanNames(state.unsaved) + ")") + ".";
    case FileState::Problem::None:
        break;
    }
    switch (state.note) {
    case FileState::Note::Recreated:
        return "Datei war gelöscht und wurde neu angelegt.";
    case FileState::Note::ReplacedAndWritten:
        return state.written.empty() ? std::string("Datei war ersetzt; dieser Lauf hat sie übernommen.")
                                     : "Datei war ersetzt; die Änderungen dieses Laufs (" + GermanNames(state.written) +
                                           ") wurden darübergeschrieben.";
    case FileState::Note::None:
        break;
    }
    return {};
}

// Units are decimal, not powers of 1024: 999 stays "999 Bytes", 12345 becomes "12,3 kB" and
// 1234567 becomes "1,2 MB".
std::string SizeText(std::uint64_t bytes)
{
    if (bytes < 1000)
        return std::to_string(bytes) + " Bytes";
    char text[32];
    const bool mega = bytes >= 1000000;
    std::snprintf(text, sizeof text, "%.1f %s", static_cast<double>(bytes) / (mega ? 1e6 : 1e3), mega ? "MB" : "kB");
    std::string german = text;
    // The formatted text has no dot other than a decimal point, so replacing dots gives the German
    // comma and touches nothing else.
    for (char& c : german)
        if (c == '.')
            c = ',';
    return german;
}

// `problem` is set before the switch, so it is valid for every state, including None with its
// empty text. It must not be null.
std::string TraceText(const TraceStatus& status, bool* problem)
{
    using State = TraceStatus::State;
    *problem = status.state == State::LimitReached || status.state == State::Failed || status.state == State::Refused;
    const std::string written = status.path + ", " + SizeText(status.bytes);
    switch (status.state) {
    case State::None: return {};
    case State::Running: return "Aufzeichnung: " + written;
    case State::Stopped: return "Aufzeichnung beendet: " + written;
    case State::LimitReached:
        return "Aufzeichnung an ihrer Grenze von " + SizeText(status.limitBytes) + " beendet: " + written;
    // A trace that broke off names its file and the reason; a refused one gives the reason alone.
    case State::Failed: return "Aufzeichnung abgebrochen: " + status.path + ": " + status.reason;
    case State::Refused: return "Aufzeichnung nicht möglich: " + status.reason;
    }
    return {};
}

std::string LineText(const LineSettings& line)
{
    // Formats one end of the line for both sides. The baud rate is rounded to a whole number, so
    // 9615.4 shows as "9615 Bd".
    const auto end = [](const LineFrame& f) {
        return std::to_string(std::lround(f.baud)) + " Bd " + std::to_string(f.dataBits) + f.parity
               + std::to_string(f.stopBits);
    };
    // The board's end is dereferenced only when it is set; otherwise the text says that its UART
    // is not set up.
    return "PC " + end(line.host) + ", Platine "
           + (line.board ? end(*line.board) : std::string("UART nicht eingerichtet")) + "; DTR "
           + (line.dtr ? "an" : "aus") + ", RTS " + (line.rts ? "an" : "aus");
}

std::string ResetText(const BoardFacts& f)
{
    switch (f.reset) {
    case ResetShow::NoPower: return "-";
    case ResetShow::Programming: return "low, Programmiermodus";
    case ResetShow::High: return "high";
    case ResetShow::HeldLow: break;
    }
    return "low (gehalten)";
}

// The order of the tests decides the text, since several conditions can hold at once. Lack of
// power hides everything else, and the two special causes come before the general core states.
std::string CoreText(const BoardFacts& f)
{
    if (!f.powered)
        return "ohne Spannung";
    // A halted core with nothing programmed gets its own explanation; without this test it would
    // be reported below as crashed or asleep.
    if (f.programmedBytes == 0 && f.core == CoreState::Halted)
        return "angehalten (Flash leer: lief bis an sein Ende)";
    // The missing clock is named only while RESET is high. With RESET low, a stopped core is
    // reported as being in reset instead.
    if (f.noClock && f.resetHigh)
        return "steht: kein Takt (Fuses wählen eine Quelle, die die Platine nicht hat)";
    switch (f.core) {
    case CoreState::Running:
        // Holding is tested before being attached, because a debugger that holds the part is also
        // connected and the stop is what matters.
        return f.debuggerHolds      ? "angehalten vom Debugger (avr-gdb)"
               : f.debuggerAttached ? "läuft, Debugger verbunden"
                                    : "läuft";
    case CoreState::Stopped:
        return "im Reset";
    case CoreState::Halted:
        return f.halt == HaltReason::SleepWithInterruptsOff ? "angehalten (schläft mit gesperrten Interrupts)"
                                                            : "angehalten (abgestürzt)";
    }
    return {};
}

std::string FusesText(const BoardFacts& f)
{
    char text[48];
    // Two hex digits with a leading zero keep the width fixed: a low byte of 5 and a high byte of
    // 0xD9 give "low 0x05, high 0xD9".
    std::snprintf(text, sizeof text, "low 0x%02X, high 0x%02X", f.lowFuse, f.highFuse);
    return f.presetName.empty() ? std::string(text) : std::string(text) + "  (" + f.presetName + ")";
}

std::string ClockLineText(const BoardFacts& f)
{
    std::string text = f.fuseHz > 0.0 ? ClockText(f.fuseHz) : std::string("keiner");
    // New fuses take effect at the next reset, so the label can need two clocks. With fuseHz
    // 8000000 and runHz 1000000 it reads "8 MHz (läuft noch mit 1 MHz bis zum Reset)". A core that
    // is stopped or was never started gets no addition.
    if (f.runHz > 0.0 && f.fuseHz != f.runHz && f.core != CoreState::Stopped)
        text += " (läuft noch mit " + ClockText(f.runHz) + " bis zum Reset)";
    return text;
}

std::string FlashText(const BoardFacts& f)
{
    if (f.programmedBytes == 0)
        return "leer (gelöscht)";
    return std::to_string(f.programmedBytes) + " von " + std::to_string(AvrRunner::kFlashBytes) +
           " Bytes programmiert";
}

std::string SerialText(const BoardFacts& f)
{
    if (!f.serialOk)
        return "keine (kein Pseudo-Terminal)";
    return f.serialName + " = " + f.serialPath + ", gesendet " + std::to_string(f.bytesOut) + ", empfangen " +
           std::to_string(f.bytesIn) + " Bytes";
}

std::string LineLineText(const BoardFacts& f)
{
    return f.hasLine ? f.lineText : std::string("keine");
}

} // namespace sim::window
