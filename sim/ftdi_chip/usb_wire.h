// The adapter chip on the USB wire: the chip model (through the board)
// behind Linux's usbfs as umockdev emulates it, so that an unmodified
// libusb (libftdi1 on libusb-1.0, libftdi 0.20 on libusb-0.1) drives it.
//
// The device appears in a umockdev testbed as an FT232R (0403:6001) with
// its sysfs attributes and its node /dev/bus/usb/BBB/DDD. The handler runs
// in umockdev's worker thread: vendor control requests are decoded as the
// chip does (unknown ones stall with EPIPE), bulk OUT transfers feed the
// pins, bulk IN transfers return 64-byte packets with 2 status bytes each.
// Transfers complete at the chip model's deadlines (real pacing) or at once
// (instant pacing). Pulled out, transfers in flight end with ESHUTDOWN and
// every later call gets ENODEV; plugged back it is a new device.
#pragma once

#include "sim/board.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace sim {

struct WireOptions {
    std::string serial = "TLV8A3KQ"; // eight characters, as the chip's
    int bus = 1;
    std::string port = "1";       // sysfs name of the port: 1-<port>
    int firstDevnum = 2;          // each plugging in takes the next number
    // A REAPURBNDELAY that finds nothing done is answered after at most
    // this long (or when something completes), so polling clients sleep.
    double holdReapSeconds = 0.002;
    // Pulled out before transfer N (control and bulk, counted from 0) when
    // not negative.
    long pullAfter = -1;
};

struct WireRate {
    std::uint16_t wValue = 0;
    std::uint16_t wIndex = 0;
    double divisor = 0;
    double baud = 0;
};

struct WireCounts {
    std::uint64_t controlTransfers = 0;
    std::uint64_t bulkOut = 0;
    std::uint64_t bulkIn = 0;
    std::uint64_t packetsIn = 0;   // IN packets sent, status-only ones included
    std::uint64_t bytesOut = 0;
    std::uint64_t dataBytesIn = 0;
    std::uint64_t stalls = 0;
    std::uint64_t ioctls = 0;
    std::uint64_t reapsHeld = 0;
    std::uint64_t plugs = 0;
    std::uint64_t claims = 0;
    // Under real pacing: the simulation's own time while the chip was idle
    // (handling the client's calls, handing completions over late), taken
    // off the start of the chip's next call instead of charged to the client.
    double simOwnSeconds = 0;
    std::vector<WireRate> rates;  // each baud-rate request, in order
    std::vector<int> latencies;   // each latency timer set, in order
};

class UsbWire {
public:
    // The testbed must outlive the wire. Nothing appears until Plug().
    UsbWire(UMockdevTestbed* testbed, Board& board, WireOptions options = {});
    ~UsbWire();
    UsbWire(const UsbWire&) = delete;
    UsbWire& operator=(const UsbWire&) = delete;

    // The device appears (a new device number each time).
    bool Plug(std::string* error = nullptr);
    // The device is pulled out (from any thread).
    void Unplug();
    bool Plugged() const;
    std::string DevNode() const;   // /dev/bus/usb/BBB/DDD while plugged
    std::string SysPath() const;   // /sys/devices/... of the USB device
    WireCounts Counts() const;

    struct State; // the handler's side (usb_wire.cpp)

private:
    std::shared_ptr<State> state_;
};

} // namespace sim
