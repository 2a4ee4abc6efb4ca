// What the 32 pins of ports A to D do, in memory the runner and its core
// processes share (descriptor 6 of the core process). The core writes it as
// the firmware changes its ports; whoever shows the board reads it, lock
// free, at any time. It belongs to the runner, so the pins' history goes on
// over every core process: each run counts on from the cycles before it.
//
// Times are the board's cycles over all runs. Per pin: its mode, the cycles
// it was driven high up to its last change, and the cycle of that change;
// the high time up to `now` follows from them. One writer at a time (the
// core process, or the runner once the process has ended); readers retry
// while a write is under way (a sequence lock).
#pragma once

#include "sim/atmega32/shared_page.h"
#include "sim/base/board_face.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

namespace sim {

struct PinTrack {
    std::atomic<std::uint64_t> highCycles{0}; // driven high, up to lastChange
    std::atomic<std::uint64_t> lastChange{0};
    std::atomic<std::uint32_t> mode{static_cast<std::uint32_t>(PinMode::Input)};
    std::atomic<std::uint32_t> reserved{0};
};

struct PinStates {
    std::atomic<std::uint64_t> sequence{0}; // odd while a write is under way
    std::atomic<std::uint64_t> now{0};      // the board's cycles over all runs
    std::atomic<std::uint64_t> changes{0};  // pin changes over all runs
    std::array<PinTrack, kPinCount> pins;
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "shared between processes");
static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "shared between processes");

// One pin as read.
struct PinReading {
    PinMode mode = PinMode::Input;
    std::uint64_t highCycles = 0; // driven high up to the reading's `now`
    std::uint64_t lastChange = 0;
};

struct PinsReading {
    std::uint64_t now = 0;
    std::uint64_t changes = 0;
    std::array<PinReading, kPinCount> pins{};
};

// The pin's mode from its port's DDR and PORT bits.
inline PinMode ModeOf(bool ddr, bool port)
{
    if (ddr)
        return port ? PinMode::OutputHigh : PinMode::OutputLow;
    return port ? PinMode::InputPullUp : PinMode::Input;
}

// The single writer's side.
class PinWriter {
public:
    explicit PinWriter(PinStates& states) : states_(states) {}

    // A write of several pins and the time, seen by readers as one.
    void Begin()
    {
        states_.sequence.store(states_.sequence.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
    }
    void End() { states_.sequence.store(states_.sequence.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

    // Between Begin and End; `at` never before the pin's last change.
    void Set(int pin, PinMode mode, std::uint64_t at)
    {
        PinTrack& track = states_.pins[static_cast<std::size_t>(pin)];
        const auto before = static_cast<PinMode>(track.mode.load(std::memory_order_relaxed));
        if (before == mode)
            return;
        const std::uint64_t last = track.lastChange.load(std::memory_order_relaxed);
        if (before == PinMode::OutputHigh && at > last)
            track.highCycles.store(track.highCycles.load(std::memory_order_relaxed) + (at - last),
                                   std::memory_order_relaxed);
        track.lastChange.store(at > last ? at : last, std::memory_order_relaxed);
        track.mode.store(static_cast<std::uint32_t>(mode), std::memory_order_relaxed);
        states_.changes.store(states_.changes.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    void SetNow(std::uint64_t now) { states_.now.store(now, std::memory_order_relaxed); }

    // The time alone moves on: no sequence needed, readers take `now` as a
    // bound and every pin's high time follows from its mode.
    void Advance(std::uint64_t now) { states_.now.store(now, std::memory_order_release); }

    std::uint64_t Now() const { return states_.now.load(std::memory_order_relaxed); }

    // After a writer that may have died within a write (its process was
    // killed): every pin back to an input, as the part's pins are in reset.
    void Release(std::uint64_t at)
    {
        if ((states_.sequence.load(std::memory_order_relaxed) & 1) != 0)
            states_.sequence.store(states_.sequence.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        Begin();
        const std::uint64_t now = at > Now() ? at : Now();
        for (int pin = 0; pin < kPinCount; ++pin)
            Set(pin, PinMode::Input, now);
        SetNow(now);
        End();
    }

private:
    PinStates& states_;
};

// A consistent reading of every pin (a bounded number of tries: a writer
// that stopped within a write cannot hang a reader; that reading is then
// per pin, clamped to be sane).
PinsReading ReadPins(const PinStates& states);

// The shared memory of PinStates, made by the runner.
class SharedPins {
public:
    SharedPins();
    SharedPins(const SharedPins&) = delete;
    SharedPins& operator=(const SharedPins&) = delete;

    PinStates& Get() { return *states_; }
    const PinStates& Get() const { return *states_; }
    // Handed to the core process (-1: none could be made; the states then
    // stay with the runner and show every pin as an input).
    int Fd() const { return shared_.Fd(); }

private:
    SharedPage<PinStates> shared_{"talven-pins"};
    std::unique_ptr<PinStates> own_;
    PinStates* states_ = nullptr;
};

} // namespace sim
