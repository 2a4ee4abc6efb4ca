/*
 * Reduces two successive readings of a board's counters to one frame and tells when drawing
 * another can be skipped. Sample() compares the new reading with last_ and levels_, then keeps it
 * as the base for the next call. Two consumers sharing a sampler would therefore each see only
 * part of the elapsed time.
 */
#include "sim/runner/board_face_sampler.h"

#include "sim/runner/running_board.h"

#include <algorithm>

namespace sim {

void ShowPins(const PinsReading& before, const PinsReading& after, BoardFace* face)
{
    const std::uint64_t frame = after.now > before.now ? after.now - before.now : 0;
    for (std::size_t i = 0; i < face->pins.size(); ++i) {
        const PinReading& was = before.pins[i];
        const PinReading& is = after.pins[i];
        PinShow& show = face->pins[i];
        show.mode = is.mode;
        show.changed = is.mode != was.mode || is.lastChange != was.lastChange;
        const float level = is.mode == PinMode::OutputHigh ? 1.0f : 0.0f;
        // A frame of no length takes this path too, which keeps the division below from dividing
        // by zero.
        if (!show.changed || frame == 0) {
            show.share = level;
            continue;
        }
        // 250 high cycles in a frame of 1000 give a share of 0.25; a counter that went back gives
        // 0.
        const std::uint64_t high = is.highCycles > was.highCycles ? is.highCycles - was.highCycles : 0;
        show.share = std::clamp(static_cast<float>(static_cast<double>(high) / static_cast<double>(frame)), 0.0f, 1.0f);
    }
    face->cycles = after.now;
}

FaceSampler::FaceSampler(const RunningBoard& board) : board_(board), last_(board.Runner().Pins())
{
    levels_ = Current(last_.changes);
}

FaceSampler::Levels FaceSampler::Current(std::uint64_t changes) const
{
    Levels levels;
    levels.changes = changes;
    levels.bytesOut = board_.Pty().BytesOut();
    levels.bytesIn = board_.Pty().BytesIn();
    levels.power = board_.Powered();
    levels.isp = levels.power && board_.ResetHeld();
    return levels;
}

BoardFace FaceSampler::Sample(Clock::time_point now)
{
    const PinsReading reading = board_.Runner().Pins();
    BoardFace face;
    ShowPins(last_, reading, &face);
    const Levels levels = Current(reading.changes);
    if (levels.bytesOut != levels_.bytesOut)
        txUntil_ = now + kBlink;
    if (levels.bytesIn != levels_.bytesIn)
        rxUntil_ = now + kBlink;
    face.power = levels.power;
    face.isp = levels.isp;
    face.tx = now < txUntil_;
    face.rx = now < rxUntil_;
    lively_ = face.tx || face.rx ||
        std::any_of(face.pins.begin(), face.pins.end(), [](const PinShow& pin) { return pin.changed; });
    last_ = reading;
    levels_ = levels;
    return face;
}

// lively_ forces one more Sample() after an LED's blink runs out, so the frame with it dark is
// drawn too.
bool FaceSampler::Settled() const
{
    return !lively_ && Current(board_.Runner().PinChanges()) == levels_;
}

} // namespace sim
