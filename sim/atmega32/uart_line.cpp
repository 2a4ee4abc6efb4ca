#include "sim/atmega32/uart_line.h"

#include <simavr/avr_uart.h>
#include <simavr/sim_avr.h>
#include <simavr/sim_cycle_timers.h>
#include <simavr/sim_irq.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace sim {

avr_uart_t* FindUart(avr_t* avr)
{
    for (avr_io_t* io = avr->io_port; io != nullptr; io = io->next) {
        if (io->kind != nullptr && std::strcmp(io->kind, "uart") == 0) {
            auto* uart = reinterpret_cast<avr_uart_t*>(io); // avr_io_t is its first member
            if (uart->name == '0')
                return uart;
        }
    }
    return nullptr;
}

namespace {

bool ReceiveBufferFull(const avr_uart_t* uart)
{
    const auto& fifo = uart->input;
    return static_cast<unsigned>((fifo.write + 1) & (uart_fifo_fifo_size - 1)) == fifo.read;
}

avr_cycle_count_t ByteCycles(const avr_uart_t* uart)
{
    return uart != nullptr && uart->cycles_per_byte != 0 ? uart->cycles_per_byte : 1;
}

} // namespace

void UartLine::Attach(avr_t* avr)
{
    uart_ = FindUart(avr);
    avr_irq_t* output = avr_io_getirq(avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_OUTPUT);
    input_ = avr_io_getirq(avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_INPUT);
    if (output != nullptr)
        avr_irq_register_notify(output, &OnOutput, this);
}

void UartLine::AfterReset(avr_t* avr)
{
    // The core polls for firmware that spins on the receive flag and then
    // sleeps a microsecond of wall time per read, which makes such firmware
    // crawl; it would also echo lines to our stdout.
    std::uint32_t flags = 0;
    avr_ioctl(avr, AVR_IOCTL_UART_GET_FLAGS('0'), &flags);
    flags &= ~static_cast<std::uint32_t>(AVR_UART_FLAG_POLL_SLEEP | AVR_UART_FLAG_STDIO);
    avr_ioctl(avr, AVR_IOCTL_UART_SET_FLAGS('0'), &flags);
    // A reset clears the core's timers; what was on its way is lost.
    delivering_ = false;
    pending_.clear();
}

int UartLine::WaitFd() const
{
    return pending_.size() < kMaxPending ? fd_ : -1;
}

void UartLine::Service(avr_t* avr, bool running)
{
    if (fd_ < 0)
        return;
    std::array<std::uint8_t, 256> buffer{};
    for (;;) {
        const std::size_t room = running ? std::min(buffer.size(), kMaxPending - pending_.size()) : buffer.size();
        if (room == 0)
            break;
        const ssize_t got = ::read(fd_, buffer.data(), room);
        if (got <= 0)
            break; // EAGAIN: nothing more; EIO cannot happen while the runner holds the slave open
        if (running)
            pending_.insert(pending_.end(), buffer.begin(), buffer.begin() + got);
        else
            counts_.dropped += static_cast<std::uint64_t>(got);
    }
    if (!running) {
        counts_.dropped += pending_.size();
        pending_.clear();
        return;
    }
    ScheduleDelivery(avr);
}

void UartLine::ScheduleDelivery(avr_t* avr)
{
    if (delivering_ || pending_.empty() || input_ == nullptr)
        return;
    delivering_ = true;
    avr_cycle_timer_register(avr, ByteCycles(uart_), &Deliver, this);
}

// One byte per frame time, as the line carries them.
avr_cycle_count_t UartLine::Deliver(avr_t* avr, avr_cycle_count_t when, void* param)
{
    (void)avr;
    auto* self = static_cast<UartLine*>(param);
    if (self->pending_.empty()) {
        self->delivering_ = false;
        return 0;
    }
    // The core buffers received bytes; when that buffer is full the byte
    // waits a frame (a real part would overrun; holding it is kinder).
    if (self->uart_ == nullptr || !ReceiveBufferFull(self->uart_)) {
        avr_raise_irq(self->input_, self->pending_.front());
        self->pending_.pop_front();
        ++self->counts_.in;
    }
    if (self->pending_.empty()) {
        self->delivering_ = false;
        return 0;
    }
    return when + ByteCycles(self->uart_);
}

void UartLine::OnOutput(avr_irq_t*, std::uint32_t value, void* param)
{
    auto* self = static_cast<UartLine*>(param);
    const auto byte = static_cast<std::uint8_t>(value & 0xFF);
    // Nobody reading and the terminal's buffer full: the byte is lost, as on
    // a line with nothing at the other end.
    if (::write(self->fd_, &byte, 1) == 1)
        ++self->counts_.out;
    else
        ++self->counts_.dropped;
}

} // namespace sim
