/*
 * Turns board facts and window actions into fixed-size messages and back. Each ToWire fills a
 * zeroed struct and stamps it with a magic number; its counterpart copies the received bytes into
 * a struct and gives nullopt unless size, magic, flags, enum values and text lengths pass. Odd
 * numbers in the facts are mended instead of refused: a rate that is not finite becomes 0 and a
 * pin's share is brought into 0 to 1. No state is kept between calls.
 */
#include "sim/window/window_wire.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace sim::window {

namespace {

constexpr std::uint32_t kFactsMagic = 0x54424631;  // "TBF1"
constexpr std::uint32_t kActionMagic = 0x54424131; // "TBA1"

// Writes only the text's own bytes and no terminator, so the caller must have zeroed `out`. A text
// of exactly N bytes fills the array.
template <std::size_t N>
void Put(WireText<N>& out, const std::string& text)
{
    const std::string cut = CutText(text, N);
    out.length = static_cast<std::uint32_t>(cut.size());
    std::memcpy(out.bytes, cut.data(), cut.size());
}

template <std::size_t N>
bool Take(const WireText<N>& in, std::string* text)
{
    // The length comes from the other process; one above N would make the copy read past the
    // array.
    if (in.length > N)
        return false;
    text->assign(in.bytes, in.length);
    return true;
}

// Any byte but 0 and 1 returns false and leaves `out` false, so the caller has to drop the message
// and not just use the flag.
bool Flag(std::uint8_t byte, bool* out)
{
    *out = byte == 1;
    return byte <= 1;
}

double Finite(double value) { return std::isfinite(value) ? value : 0.0; }

} // namespace

std::string CutText(const std::string& text, std::size_t bytes)
{
    if (text.size() <= bytes)
        return text;
    // text[end] is the first byte left out, and exists because the text is longer than `bytes`.
    // "aé" is 61 C3 A9: cut to 2, text[2] is the continuation byte A9, so end steps back to 1,
    // where C3 starts a character, and "a" remains.
    std::size_t end = bytes;
    // Back to the start of the character the cut would split.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

FactsWire ToWire(const BoardFacts& f)
{
    FactsWire w;
    // Clears what the assignments below never touch: padding, unused bytes and the tail of each
    // text. Without it, leftover memory would go out on the socket.
    std::memset(&w, 0, sizeof w);
    w.magic = kFactsMagic;
    w.adapterPlugged = f.adapterPlugged;
    w.powered = f.powered;
    w.reset = static_cast<std::uint8_t>(f.reset);
    w.resetHigh = f.resetHigh;
    w.core = static_cast<std::uint8_t>(f.core);
    w.halt = static_cast<std::uint8_t>(f.halt);
    w.noClock = f.noClock;
    w.lowFuse = f.lowFuse;
    w.highFuse = f.highFuse;
    w.serialOk = f.serialOk;
    w.hasLine = f.hasLine;
    w.fileProblem = f.fileProblem;
    w.speed = static_cast<std::uint8_t>(f.speed);
    w.debuggerAttached = f.debuggerAttached;
    w.debuggerHolds = f.debuggerHolds;
    w.programmedBytes = f.programmedBytes;
    w.fuseHz = f.fuseHz;
    w.runHz = f.runHz;
    w.bytesOut = f.bytesOut;
    w.bytesIn = f.bytesIn;
    Put(w.presetName, f.presetName);
    Put(w.serialName, f.serialName);
    Put(w.serialPath, f.serialPath);
    Put(w.filePath, f.filePath);
    Put(w.lineText, f.lineText);
    Put(w.fileStateText, f.fileStateText);
    for (int i = 0; i < kPinCount; ++i) {
        const PinShow& pin = f.face.pins[static_cast<std::size_t>(i)];
        w.pins[i].mode = static_cast<std::uint8_t>(pin.mode);
        w.pins[i].changed = pin.changed;
        w.pins[i].share = pin.share;
    }
    w.facePower = f.face.power;
    w.faceTx = f.face.tx;
    w.faceRx = f.face.rx;
    w.faceIsp = f.face.isp;
    w.cycles = f.face.cycles;
    w.traceRunning = f.traceRunning;
    w.traceProblem = f.traceProblem;
    w.traceBytes = f.traceBytes;
    Put(w.tracePath, f.tracePath);
    Put(w.traceText, f.traceText);
    return w;
}

std::optional<BoardFacts> FactsFromWire(const void* data, std::size_t size)
{
    // The window's process receives into a buffer one byte larger than FactsWire, so an overlong
    // message arrives with a size that fails here instead of passing as a whole one.
    if (data == nullptr || size != sizeof(FactsWire))
        return std::nullopt;
    FactsWire w;
    // Copied because `data` need not be aligned for the struct.
    std::memcpy(&w, data, sizeof w);
    if (w.magic != kFactsMagic)
        return std::nullopt;
    BoardFacts f;
    bool ok = Flag(w.adapterPlugged, &f.adapterPlugged) && Flag(w.powered, &f.powered) &&
              Flag(w.resetHigh, &f.resetHigh) && Flag(w.noClock, &f.noClock) && Flag(w.serialOk, &f.serialOk) &&
              Flag(w.hasLine, &f.hasLine) && Flag(w.fileProblem, &f.fileProblem) &&
              Flag(w.facePower, &f.face.power) && Flag(w.faceTx, &f.face.tx) && Flag(w.faceRx, &f.face.rx) &&
              Flag(w.faceIsp, &f.face.isp) && Flag(w.debuggerAttached, &f.debuggerAttached) &&
              Flag(w.debuggerHolds, &f.debuggerHolds) && Flag(w.traceRunning, &f.traceRunning) &&
              Flag(w.traceProblem, &f.traceProblem);
    // Each bound must stay the highest value of its enum: an enumerator added above it would have
    // its messages refused here.
    ok = ok && w.reset <= static_cast<std::uint8_t>(ResetShow::HeldLow) &&
         w.core <= static_cast<std::uint8_t>(CoreState::Halted) &&
         w.halt <= static_cast<std::uint8_t>(HaltReason::Crashed) &&
         w.speed <= static_cast<std::uint8_t>(Speed::Thousandth);
    ok = ok && Take(w.presetName, &f.presetName) && Take(w.serialName, &f.serialName) &&
         Take(w.serialPath, &f.serialPath) && Take(w.filePath, &f.filePath) && Take(w.lineText, &f.lineText) &&
         Take(w.fileStateText, &f.fileStateText) && Take(w.tracePath, &f.tracePath) &&
         Take(w.traceText, &f.traceText);
    for (int i = 0; ok && i < kPinCount; ++i) {
        PinShow& pin = f.face.pins[static_cast<std::size_t>(i)];
        ok = w.pins[i].mode <= static_cast<std::uint8_t>(PinMode::InputPullUp) && Flag(w.pins[i].changed, &pin.changed);
        pin.mode = static_cast<PinMode>(w.pins[i].mode);
        const float share = w.pins[i].share;
        // Negated so that NaN, for which every comparison is false, takes the first branch. -0.5
        // gives 0, 1.5 gives 1.
        pin.share = !(share >= 0.0f) ? 0.0f : share > 1.0f ? 1.0f : share; // NaN: 0
    }
    if (!ok)
        return std::nullopt;
    // Cast only now, when the range checks have passed.
    f.reset = static_cast<ResetShow>(w.reset);
    f.core = static_cast<CoreState>(w.core);
    f.halt = static_cast<HaltReason>(w.halt);
    f.speed = static_cast<Speed>(w.speed);
    f.lowFuse = w.lowFuse;
    f.highFuse = w.highFuse;
    f.programmedBytes = w.programmedBytes;
    f.fuseHz = Finite(w.fuseHz);
    f.runHz = Finite(w.runHz);
    f.bytesOut = w.bytesOut;
    f.bytesIn = w.bytesIn;
    f.face.cycles = w.cycles;
    f.traceBytes = w.traceBytes;
    return f;
}

ActionWire ToWire(const WindowAction& action)
{
    ActionWire w;
    std::memset(&w, 0, sizeof w);
    w.magic = kActionMagic;
    w.kind = static_cast<std::uint8_t>(action.kind);
    w.on = action.on;
    w.speed = static_cast<std::uint8_t>(action.speed);
    // A path of 4097 bytes is left out, not cut, since a cut path would name another file. The
    // message then carries length 0, which ActionFromWire refuses for a StartTrace.
    if (action.kind == WindowAction::Kind::StartTrace && action.path.size() <= kWirePathBytes)
        Put(w.path, action.path);
    return w;
}

std::optional<WindowAction> ActionFromWire(const void* data, std::size_t size)
{
    if (data == nullptr || size != sizeof(ActionWire))
        return std::nullopt;
    ActionWire w;
    std::memcpy(&w, data, sizeof w);
    WindowAction action;
    if (w.magic != kActionMagic || w.kind > static_cast<std::uint8_t>(WindowAction::Kind::StopTrace) ||
        !Flag(w.on, &action.on) || w.speed > static_cast<std::uint8_t>(Speed::Thousandth) || w.unused != 0)
        return std::nullopt;
    const bool start = w.kind == static_cast<std::uint8_t>(WindowAction::Kind::StartTrace);
    // The length check has to come before the scans below, which use it as an offset into the
    // array.
    if (w.path.length > kWirePathBytes || (start && w.path.length == 0) || (!start && w.path.length != 0))
        return std::nullopt;
    const char* const path = w.path.bytes;
    const auto isZero = [](char c) { return c == '\0'; };
    // A NUL inside the path would end it early wherever it is used as a C string. The tail must be
    // zero, as ToWire leaves it.
    if (std::find(path, path + w.path.length, '\0') != path + w.path.length ||
        !std::all_of(path + w.path.length, path + kWirePathBytes, isZero))
        return std::nullopt;
    action.path.assign(path, w.path.length);
    action.kind = static_cast<WindowAction::Kind>(w.kind);
    action.speed = static_cast<Speed>(w.speed);
    return action;
}

} // namespace sim::window
