// The board's serial line as /dev/ttyUSB0 in a umockdev testbed: the
// testbed makes the device a pseudo-terminal and hands out its far side;
// a thread copies the bytes between that side and the UART's own
// pseudo-terminal, both ways. Its ioctls run on the program's own
// descriptor (LineIoctls), which also notes the rates the program sets.
#pragma once

#include "common/unique_fd.h"
#include "sim/line_ioctls.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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
    // Each distinct rate the program set on the line, in the order it first
    // came, and the last one (0: none).
    std::vector<std::uint32_t> Rates() const;
    std::uint32_t LastRate() const;

private:
    void Pump();

    common::UniqueFd line_;  // the testbed's side of /dev/ttyUSB0
    common::UniqueFd uart_;  // the UART's pseudo-terminal
    common::UniqueFd wake_;  // ends the thread
    std::unique_ptr<LineIoctls> ioctls_;
    std::string error_;
    std::atomic<std::uint64_t> toBoard_{0};
    std::atomic<std::uint64_t> fromBoard_{0};
    std::thread thread_;
};

} // namespace sim
