/*
 * Copies the shared pin counters between two looks at the sequence number, stopping at the first
 * copy for which it was even and unchanged; after the last try it keeps what it has. High time up
 * to the copied time is then worked out from the copy alone. SharedPins falls back to ordinary
 * memory when it has no shared page.
 */
#include "sim/atmega32/pin_states.h"


#include <thread>

namespace sim {

namespace {

constexpr int kReadTries = 64;

} // namespace

PinsReading ReadPins(const PinStates& states)
{
    PinsReading reading;
    for (int attempt = 0; attempt < kReadTries; ++attempt) {
        const std::uint64_t before = states.sequence.load(std::memory_order_acquire);
        // The last try copies even under an odd sequence, so the reading is filled when a writer
        // stopped halfway.
        if ((before & 1) != 0 && attempt + 1 < kReadTries) {
            std::this_thread::yield();
            continue;
        }
        reading.now = states.now.load(std::memory_order_acquire);
        reading.changes = states.changes.load(std::memory_order_relaxed);
        for (int i = 0; i < kPinCount; ++i) {
            const PinTrack& track = states.pins[static_cast<std::size_t>(i)];
            PinReading& pin = reading.pins[static_cast<std::size_t>(i)];
            const std::uint32_t mode = track.mode.load(std::memory_order_relaxed);
            pin.mode = mode <= static_cast<std::uint32_t>(PinMode::InputPullUp) ? static_cast<PinMode>(mode)
                                                                                 : PinMode::Input;
            pin.highCycles = track.highCycles.load(std::memory_order_relaxed);
            pin.lastChange = track.lastChange.load(std::memory_order_relaxed);
        }
        // Keeps the relaxed loads above from moving past the second look at the sequence.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (states.sequence.load(std::memory_order_relaxed) == before && (before & 1) == 0)
            break;
    }
    // The high time up to now: the stretch since the last change counts
    // while the pin is driven high.
    for (PinReading& pin : reading.pins) {
        // Keeps the unsigned subtraction below from wrapping. With now 1000, lastChange 400 and
        // highCycles 250, a high pin gives 850.
        if (pin.lastChange > reading.now)
            pin.lastChange = reading.now;
        if (pin.mode == PinMode::OutputHigh)
            pin.highCycles += reading.now - pin.lastChange;
    }
    return reading;
}

SharedPins::SharedPins()
{
    if (shared_.Ok()) {
        states_ = shared_.Get();
    } else {
        own_ = std::make_unique<PinStates>();
        states_ = own_.get();
    }
}

} // namespace sim
