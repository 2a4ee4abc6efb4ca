/*
 * Turns the core's port callbacks into pin changes stamped with the board's time. Attach hooks
 * both registers of each port; a callback brings one new value, and Publish joins it with the
 * remembered other one to work out the modes. Board time is base_ plus the core's cycle count, so
 * AfterReset has to set base_ again whenever that count restarts.
 */
#include "sim/atmega32/pin_watch.h"

#include <simavr/avr_ioport.h>
#include <simavr/sim_avr.h>
#include <simavr/sim_irq.h>

namespace sim {

void PinWatch::Attach(avr_t* avr)
{
    avr_ = avr;
    if (states_ == nullptr)
        return;
    for (int i = 0; i < 4; ++i) {
        Port& port = ports_[static_cast<std::size_t>(i)];
        port.watch = this;
        port.first = i * 8;
        const auto ioctl = AVR_IOCTL_IOPORT_GETIRQ('A' + i);
        // The core keeps the address of `port` as the callback's parameter, so ports_ must stay in
        // place while the core can call back.
        if (avr_irq_t* reg = avr_io_getirq(avr, ioctl, IOPORT_IRQ_REG_PORT))
            avr_irq_register_notify(reg, &OnPort, &port);
        if (avr_irq_t* ddr = avr_io_getirq(avr, ioctl, IOPORT_IRQ_DIRECTION_ALL))
            avr_irq_register_notify(ddr, &OnDdr, &port);
    }
}

std::uint64_t PinWatch::Now() const
{
    return base_ + (avr_ != nullptr ? avr_->cycle : 0);
}

void PinWatch::AfterReset(const avr_t* avr)
{
    // At board time 5000 and cycle 20 the base is 4980, so Now() still gives 5000. Should the
    // subtraction wrap, the unsigned addition in Now() undoes it.
    if (states_ != nullptr)
        base_ = PinWriter(*states_).Now() - avr->cycle;
    Release(avr);
}

void PinWatch::Advance(const avr_t* avr)
{
    avr_ = avr;
    if (states_ != nullptr)
        PinWriter(*states_).Advance(Now());
}

void PinWatch::Release(const avr_t* avr)
{
    avr_ = avr;
    if (states_ == nullptr)
        return;
    // Publish compares against these copies, so they must match the released pins or the next
    // write would miss changes.
    for (Port& port : ports_) {
        port.port = 0;
        port.ddr = 0;
    }
    PinWriter(*states_).Release(Now());
}

void PinWatch::OnPort(avr_irq_t*, std::uint32_t value, void* param)
{
    auto* port = static_cast<Port*>(param);
    port->watch->Publish(*port, static_cast<std::uint8_t>(value), port->ddr);
}

void PinWatch::OnDdr(avr_irq_t*, std::uint32_t value, void* param)
{
    auto* port = static_cast<Port*>(param);
    port->watch->Publish(*port, port->port, static_cast<std::uint8_t>(value));
}

void PinWatch::Publish(Port& port, std::uint8_t newPort, std::uint8_t newDdr)
{
    // PORT going from 0x01 to 0x03 with DDR unchanged gives 0x02, so only bit 1 is written.
    const auto changed = static_cast<std::uint8_t>((port.port ^ newPort) | (port.ddr ^ newDdr));
    port.port = newPort;
    port.ddr = newDdr;
    if (changed == 0)
        return;
    const std::uint64_t now = Now();
    PinWriter writer(*states_);
    writer.Begin();
    for (int bit = 0; bit < 8; ++bit) {
        if ((changed & (1u << bit)) != 0)
            writer.Set(port.first + bit, ModeOf((newDdr >> bit) & 1u, (newPort >> bit) & 1u), now);
    }
    writer.SetNow(now);
    writer.End();
}

} // namespace sim
