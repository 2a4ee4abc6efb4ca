// The board's serial line as /dev/ttyUSB0 in a umockdev testbed: the
// testbed makes the device a pseudo-terminal and hands out its far side;
// a thread copies the bytes between that side and the UART's own
// pseudo-terminal, both ways.
#pragma once

#include "sim/atmega32/avr_runner.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace sim {

class SerialBridge {
public:
    // `parentSysPath`: the sysfs folder (without /sys) of the USB interface
    // the tty hangs off; empty for a tty of no USB device.
    SerialBridge(UMockdevTestbed* testbed, const std::string& uartPath, const std::string& parentSysPath);
    ~SerialBridge();
    SerialBridge(const SerialBridge&) = delete;
    SerialBridge& operator=(const SerialBridge&) = delete;

    bool Ok() const { return error_.empty(); }
    const std::string& Error() const { return error_; }
    std::uint64_t BytesToBoard() const { return toBoard_.load(); }
    std::uint64_t BytesFromBoard() const { return fromBoard_.load(); }

private:
    void Pump();

    UniqueFd line_;  // the testbed's side of /dev/ttyUSB0
    UniqueFd uart_;  // the UART's pseudo-terminal
    UniqueFd wake_;  // ends the thread
    std::string error_;
    std::atomic<std::uint64_t> toBoard_{0};
    std::atomic<std::uint64_t> fromBoard_{0};
    std::thread thread_;
};

} // namespace sim
