// The core's ports A to D watched for the board's pins, in the core process:
// every write of a PORT or DDR register (the core's port IRQs carry the
// value written) changes what its pins do, at the cycle of that write; the
// changes and the board's time go into the runner's shared PinStates.
//
// Only pins whose mode changes are written, and the time alone once a
// slice, so that firmware toggling every pin fast still runs in real time.
#pragma once

#include "sim/atmega32/pin_states.h"

#include <array>
#include <cstdint>

struct avr_irq_t;
struct avr_t;

namespace sim {

class PinWatch {
public:
    // `states` null: nothing is published. Must outlive this object.
    explicit PinWatch(PinStates* states) : states_(states) {}
    PinWatch(const PinWatch&) = delete;
    PinWatch& operator=(const PinWatch&) = delete;

    // Once, after the core is made.
    void Attach(avr_t* avr);
    // After every reset: the run's cycles count on from the board's time so
    // far, and every pin is an input (as the part's are after reset).
    void AfterReset(const avr_t* avr);
    // The board's time now (once a slice, and when a run ends).
    void Advance(const avr_t* avr);
    // The part no longer runs its firmware (held in reset): every pin is an
    // input from now on.
    void Release(const avr_t* avr);

private:
    struct Port {
        PinWatch* watch = nullptr;
        int first = 0; // index of its bit 0 among the 32 pins
        std::uint8_t port = 0;
        std::uint8_t ddr = 0;
    };

    static void OnPort(avr_irq_t* irq, std::uint32_t value, void* param);
    static void OnDdr(avr_irq_t* irq, std::uint32_t value, void* param);
    void Publish(Port& port, std::uint8_t newPort, std::uint8_t newDdr);
    std::uint64_t Now() const;

    PinStates* const states_;
    const avr_t* avr_ = nullptr;
    std::uint64_t base_ = 0; // the board's cycles before this run
    std::array<Port, 4> ports_{};
};

} // namespace sim
