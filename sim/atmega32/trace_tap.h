// The board's trace as the core process sees it: every write of a PORT or
// DDR register of ports A to D, each byte the UART starts to send or has
// received with its frame and bit time, the UART's enables and the part's
// resets, each at its time on the board's clock, into the runner's
// TraceShared ring. The runner lays them out as the trace (BoardTrace).
//
// The board's time is nanoseconds over every run: a run's cycles at its
// clock, counted on from the time the board had when it started.
#pragma once

#include "sim/atmega32/trace_ring.h"

#include <cstdint>

struct avr_irq_t;
struct avr_t;

namespace sim {

struct LineFrame;

class TraceTap {
public:
    // `shared` null: nothing is traced. Must outlive this object.
    explicit TraceTap(TraceShared* shared) : shared_(shared) {}
    TraceTap(const TraceTap&) = delete;
    TraceTap& operator=(const TraceTap&) = delete;

    // Once, after the core is made.
    void Attach(avr_t* avr);
    // After every reset (the core's frequency set): the run counts on from
    // the board's time so far, every pin an input, the UART off.
    void AfterReset(const avr_t* avr);
    // The board's time now (once a slice, and when a run ends).
    void Advance(const avr_t* avr);
    // Held in reset: every pin an input from now on.
    void Release(const avr_t* avr);
    // The UART's settings as the firmware has them now.
    void UartSettings(const avr_t* avr, bool tx, bool rx, const LineFrame& frame, std::uint32_t cyclesPerBit);

private:
    struct Port {
        TraceTap* tap = nullptr;
        std::uint8_t index = 0;
        std::uint8_t port = 0;
        std::uint8_t ddr = 0;
    };

    static void OnPort(avr_irq_t* irq, std::uint32_t value, void* param);
    static void OnDdr(avr_irq_t* irq, std::uint32_t value, void* param);
    static void OnUartOut(avr_irq_t* irq, std::uint32_t value, void* param);
    static void OnUartIn(avr_irq_t* irq, std::uint32_t value, void* param);
    void PushPort(const Port& port);
    void PushByte(TraceKind kind, std::uint32_t value);
    // Every pin an input and the UART off, told as a reset event (`a` as
    // TraceEvent's) at the time now; returns that time.
    std::uint64_t PushReset(std::uint8_t a);
    std::uint64_t Now() const;

    TraceShared* const shared_;
    const avr_t* avr_ = nullptr;
    std::uint64_t baseNs_ = 0;
    Port ports_[4];
    bool tx_ = false;
    bool rx_ = false;
    std::uint8_t frame_ = 0x08; // 8N1
    int frameBits_ = 10;
    double bitNs_ = 0.0;
};

} // namespace sim
