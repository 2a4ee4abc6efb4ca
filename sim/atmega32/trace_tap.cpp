/*
 * Records port writes, UART bytes, UART enables and resets as events in the shared ring, each
 * stamped in board nanoseconds. Port and UART callbacks are hooked once in Attach, while
 * UartSettings supplies the frame and bit time that later byte events carry. Time is baseNs_ plus
 * the run's cycles turned into nanoseconds; AfterReset picks baseNs_ so that a new run continues
 * from the shared board time.
 */
#include "sim/atmega32/trace_tap.h"

#include "sim/base/serial_frame.h"

#include <simavr/avr_ioport.h>
#include <simavr/avr_uart.h>
#include <simavr/sim_avr.h>
#include <simavr/sim_irq.h>

namespace sim {

void TraceTap::Attach(avr_t* avr)
{
    avr_ = avr;
    if (shared_ == nullptr)
        return;
    for (int i = 0; i < 4; ++i) {
        Port& port = ports_[i];
        port.tap = this;
        port.index = static_cast<std::uint8_t>(i);
        const auto ioctl = AVR_IOCTL_IOPORT_GETIRQ('A' + i);
        if (avr_irq_t* reg = avr_io_getirq(avr, ioctl, IOPORT_IRQ_REG_PORT))
            avr_irq_register_notify(reg, &OnPort, &port);
        if (avr_irq_t* ddr = avr_io_getirq(avr, ioctl, IOPORT_IRQ_DIRECTION_ALL))
            avr_irq_register_notify(ddr, &OnDdr, &port);
    }
    if (avr_irq_t* out = avr_io_getirq(avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_OUTPUT))
        avr_irq_register_notify(out, &OnUartOut, this);
    if (avr_irq_t* in = avr_io_getirq(avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_INPUT))
        avr_irq_register_notify(in, &OnUartIn, this);
}

namespace {

// The run's cycles so far, in nanoseconds at its clock.
std::uint64_t CycleNs(const avr_t* avr)
{
    if (avr == nullptr || avr->frequency == 0)
        return 0;
    // The product needs 128 bits: in 64 it would overflow after about 1.8e10 cycles, some 19
    // minutes at 16 MHz.
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(avr->cycle) * 1'000'000'000u / avr->frequency);
}

} // namespace

std::uint64_t TraceTap::Now() const { return baseNs_ + CycleNs(avr_); }

void TraceTap::AfterReset(const avr_t* avr)
{
    avr_ = avr;
    if (shared_ == nullptr)
        return;
    // Must come before PushReset, which stamps its event with Now(). A wrap in this subtraction
    // cancels out when Now() adds the cycles back.
    baseNs_ = shared_->boardNs.load(std::memory_order_acquire) - CycleNs(avr);
    PushReset(1);
}

void TraceTap::Advance(const avr_t* avr)
{
    avr_ = avr;
    if (shared_ != nullptr)
        MoveBoardTime(*shared_, Now());
}

void TraceTap::Release(const avr_t* avr)
{
    avr_ = avr;
    if (shared_ == nullptr)
        return;
    // Board time is moved up to the reset event's own time, so a following run cannot start before
    // it.
    MoveBoardTime(*shared_, PushReset(0));
}

std::uint64_t TraceTap::PushReset(std::uint8_t a)
{
    for (Port& port : ports_) {
        port.port = 0;
        port.ddr = 0;
    }
    // With both enables forgotten, the next UartSettings that finds one on pushes a UartMode event
    // again.
    tx_ = rx_ = false;
    TraceEvent event;
    event.time = Now();
    event.kind = TraceKind::Reset;
    event.a = a;
    PushTraceEvent(*shared_, event);
    return event.time;
}

void TraceTap::UartSettings(const avr_t* avr, bool tx, bool rx, const LineFrame& frame, std::uint32_t cyclesPerBit)
{
    if (shared_ == nullptr)
        return;
    avr_ = avr;
    frame_ = PackTraceFrame(frame.dataBits, frame.parity, frame.stopBits);
    frameBits_ = frame.BitsPerFrame();
    // 1664 cycles per bit at 16 MHz give 104000 ns.
    bitNs_ = avr->frequency != 0 ? static_cast<double>(cyclesPerBit) * 1e9 / avr->frequency : 0.0;
    // A change of frame or speed alone pushes no event; it travels with the next byte.
    if (tx == tx_ && rx == rx_)
        return;
    tx_ = tx;
    rx_ = rx;
    TraceEvent event;
    event.time = Now();
    event.kind = TraceKind::UartMode;
    event.a = tx ? 1 : 0;
    event.b = rx ? 1 : 0;
    PushTraceEvent(*shared_, event);
}

void TraceTap::OnPort(avr_irq_t*, std::uint32_t value, void* param)
{
    auto* port = static_cast<Port*>(param);
    // Rewriting the same value pushes nothing, which keeps such writes from filling the ring.
    if (port->port == static_cast<std::uint8_t>(value))
        return;
    port->port = static_cast<std::uint8_t>(value);
    port->tap->PushPort(*port);
}

void TraceTap::OnDdr(avr_irq_t*, std::uint32_t value, void* param)
{
    auto* port = static_cast<Port*>(param);
    if (port->ddr == static_cast<std::uint8_t>(value))
        return;
    port->ddr = static_cast<std::uint8_t>(value);
    port->tap->PushPort(*port);
}

void TraceTap::PushPort(const Port& port)
{
    TraceEvent event;
    event.time = Now();
    event.kind = TraceKind::Port;
    event.a = port.index;
    event.b = port.port;
    event.c = port.ddr;
    PushTraceEvent(*shared_, event);
}

void TraceTap::OnUartOut(avr_irq_t*, std::uint32_t value, void* param)
{
    static_cast<TraceTap*>(param)->PushByte(TraceKind::UartTx, value);
}

void TraceTap::OnUartIn(avr_irq_t*, std::uint32_t value, void* param)
{
    static_cast<TraceTap*>(param)->PushByte(TraceKind::UartRx, value);
}

void TraceTap::PushByte(TraceKind kind, std::uint32_t value)
{
    // Without a bit time, as before the first UartSettings, the byte's length is unknown and it is
    // left out.
    if (bitNs_ <= 0.0)
        return;
    TraceEvent event;
    event.time = Now();
    // A received byte is handed over as its frame ends.
    if (kind == TraceKind::UartRx) {
        const auto frameNs = static_cast<std::uint64_t>(bitNs_ * frameBits_);
        // Ten bits of 104000 ns put a byte handed over at 5000000 ns back to 3960000. Port events
        // pushed during the frame are already in the ring, so ring order is not strictly time
        // order.
        event.time = event.time > frameNs ? event.time - frameNs : 0;
    }
    event.kind = kind;
    event.bitNs = bitNs_;
    event.a = static_cast<std::uint8_t>(value & 0xFF);
    event.b = static_cast<std::uint8_t>((value >> 8) & 1);
    event.c = frame_;
    PushTraceEvent(*shared_, event);
}

} // namespace sim
