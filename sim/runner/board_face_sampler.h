// Turns what the running board's pins and LEDs did into frames for its
// window: each Sample() covers the time since the one before.
//
// A pin's share is its high time within the frame over the frame's length,
// both in the board's cycles, so that a paused or slowed board shows what
// its firmware does at the board's own pace (a frame in which the board's
// time stood still shows each pin's level). The serial line's LEDs light
// when a byte passed in the frame and stay lit for a blink at least.
#pragma once

#include "sim/atmega32/pin_states.h"
#include "sim/base/board_face.h"

#include <chrono>
#include <cstdint>

namespace sim {

class RunningBoard;

// The pins' part of a frame from two readings (`before` the earlier).
void ShowPins(const PinsReading& before, const PinsReading& after, BoardFace* face);

class FaceSampler {
public:
    using Clock = std::chrono::steady_clock;
    // Least time an LED of the serial line stays lit for a burst.
    static constexpr std::chrono::milliseconds kBlink{50};

    // `board` must outlive the sampler. The first frame starts here.
    explicit FaceSampler(const RunningBoard& board);

    // The frame since the previous call (or since the sampler was made).
    BoardFace Sample(Clock::time_point now = Clock::now());
    // Cheap: true when a new frame would show the same as the last one
    // (the cycle count aside), so that a window need not draw it. False
    // while the last frame had a pin changing or a serial LED lit.
    bool Settled() const;

private:
    struct Levels {
        std::uint64_t changes = 0;
        std::uint64_t bytesOut = 0;
        std::uint64_t bytesIn = 0;
        bool power = false;
        bool isp = false;
        bool operator==(const Levels&) const = default;
    };
    Levels Current(std::uint64_t changes) const;

    const RunningBoard& board_;
    PinsReading last_;
    Levels levels_;
    bool lively_ = true; // the last frame had a pin changing or an LED lit
    Clock::time_point txUntil_{};
    Clock::time_point rxUntil_{};
};

} // namespace sim
