// The simulated board's serial line: UART 0 of the core bridged to a
// pseudo-terminal of our own.
//
// The tool opens the slave side (through a COMn link) as it would a USB
// serial adapter. Bytes the firmware sends come out of the slave; bytes the
// tool writes reach the UART one per frame time at the baud the firmware
// set, as on a wire. While the firmware does not run, what the tool writes is
// dropped. The slave stays open here as well, so the tool never sees an end
// of file while it has the port closed.
#pragma once

#include "sim/atmega32/avr_runner.h"

#include <simavr/sim_avr_types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>

struct avr_irq_t;

namespace sim {

class UartPty final : public CoreAttachment {
public:
    UartPty();
    // False when no pseudo-terminal could be made; the board then has no
    // serial line and everything else works.
    bool Ok() const { return master_.Get() >= 0; }
    // Path of the slave side, e.g. /dev/pts/3 (empty when !Ok()).
    const std::string& SlavePath() const { return slavePath_; }

    // Counters for tests and the board's window (any thread).
    std::uint64_t BytesOut() const { return bytesOut_.load(); }     // UART to the line
    std::uint64_t BytesIn() const { return bytesIn_.load(); }       // line into the UART
    std::uint64_t BytesDropped() const { return bytesDropped_.load(); }

    void Attach(avr_t* avr) override;
    void AfterReset(avr_t* avr) override;
    int WaitFd() const override;
    void Service(avr_t* avr, bool running) override;

    // Bytes read from the line and not yet handed to the UART, at most.
    static constexpr std::size_t kMaxPending = 4096;

private:
    static void OnOutput(avr_irq_t* irq, std::uint32_t value, void* param);
    static avr_cycle_count_t Deliver(avr_t* avr, avr_cycle_count_t when, void* param);
    void ScheduleDelivery(avr_t* avr);

    UniqueFd master_;
    UniqueFd slave_;
    std::string slavePath_;
    avr_irq_t* input_ = nullptr;
    avr_uart_t* uart_ = nullptr;
    std::deque<std::uint8_t> pending_;
    bool delivering_ = false;
    std::atomic<std::uint64_t> bytesOut_{0};
    std::atomic<std::uint64_t> bytesIn_{0};
    std::atomic<std::uint64_t> bytesDropped_{0};
};

} // namespace sim
