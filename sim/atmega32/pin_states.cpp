#include "sim/atmega32/pin_states.h"

#include <sys/mman.h>
#include <unistd.h>

#include <new>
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
        std::atomic_thread_fence(std::memory_order_acquire);
        if (states.sequence.load(std::memory_order_relaxed) == before && (before & 1) == 0)
            break;
    }
    // The high time up to now: the stretch since the last change counts
    // while the pin is driven high.
    for (PinReading& pin : reading.pins) {
        if (pin.lastChange > reading.now)
            pin.lastChange = reading.now;
        if (pin.mode == PinMode::OutputHigh)
            pin.highCycles += reading.now - pin.lastChange;
    }
    return reading;
}

void SharedPins::Unmap::operator()(PinStates* states) const
{
    states->~PinStates();
    ::munmap(states, sizeof *states);
}

SharedPins::SharedPins()
{
    fd_ = common::UniqueFd(::memfd_create("talven-pins", MFD_CLOEXEC));
    if (fd_.Get() >= 0 && ::ftruncate(fd_.Get(), sizeof(PinStates)) == 0) {
        void* page = ::mmap(nullptr, sizeof(PinStates), PROT_READ | PROT_WRITE, MAP_SHARED, fd_.Get(), 0);
        if (page != MAP_FAILED)
            shared_.reset(new (page) PinStates);
    }
    if (shared_ != nullptr) {
        states_ = shared_.get();
    } else {
        fd_.Reset();
        own_ = std::make_unique<PinStates>();
        states_ = own_.get();
    }
}

} // namespace sim
