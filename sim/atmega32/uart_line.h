// UART 0 of the core bridged to the board's serial line, in the core
// process: the master side of the pseudo-terminal the runner keeps.
//
// Bytes the firmware sends go to the line; bytes from the line reach the
// UART one per frame time at the baud the firmware set, as on a wire. While
// the firmware does not run, what arrives is dropped.
#pragma once

#include "sim/atmega32/core_link.h"
#include "sim/base/serial_frame.h"

#include <simavr/sim_avr_types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

struct avr_irq_t;
struct avr_t;
struct avr_uart_t;

namespace sim {

class UartLine {
public:
    // `fd`: the line (non-blocking), or -1 for none. Not owned. `counts`
    // must outlive this object.
    UartLine(int fd, core_link::LineCounts& counts) : fd_(fd), counts_(counts) {}
    UartLine(const UartLine&) = delete;
    UartLine& operator=(const UartLine&) = delete;

    // Once, after the core is made.
    void Attach(avr_t* avr);
    // After every reset of the core (a reset clears the core's timers).
    void AfterReset(avr_t* avr);
    // The descriptor whose readability should wake the core's loop, or -1.
    int WaitFd() const;
    // Reads what the line holds; `running` tells whether the firmware runs
    // (else the bytes are dropped).
    void Service(avr_t* avr, bool running);

    // Tells the runner the firmware's UART settings (nullopt: none in use).
    void PublishFrame(const std::optional<LineFrame>& frame)
    {
        counts_.frame.store(frame ? core_link::PackFrame(*frame) : 0);
    }

    // Bytes read from the line and not yet handed to the UART, at most.
    static constexpr std::size_t kMaxPending = 4096;

private:
    static void OnOutput(avr_irq_t* irq, std::uint32_t value, void* param);
    static avr_cycle_count_t Deliver(avr_t* avr, avr_cycle_count_t when, void* param);
    void ScheduleDelivery(avr_t* avr);

    const int fd_;
    avr_irq_t* input_ = nullptr;
    avr_uart_t* uart_ = nullptr;
    std::deque<std::uint8_t> pending_;
    bool delivering_ = false;
    core_link::LineCounts& counts_;
};

// The core's UART 0, or null.
avr_uart_t* FindUart(avr_t* avr);

} // namespace sim
