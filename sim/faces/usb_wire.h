// The adapter chip on the USB wire: the chip model (through the board)
// behind Linux's usbfs as umockdev emulates it, so that an unmodified
// libusb (libftdi1 on libusb-1.0, libftdi 0.20 on libusb-0.1) drives it.
// The FT232R's side is Ft232rUsb, the usbfs side UsbfsFront; the wire joins
// them and counts for both.
//
// The device appears in a umockdev testbed as the FT232R its description
// tells (sim/ftdi_chip/ft232r.h: ids, strings, speed) with its sysfs
// attributes and its node /dev/bus/usb/BBB/DDD. Transfers complete
// at the chip model's deadlines (real pacing) or at once (instant pacing).
#pragma once

#include "sim/board/board.h"
#include "sim/faces/ft232r_usb.h"
#include "sim/usb/usbfs_front.h"

#include <string>

namespace sim {

struct WireOptions : UsbfsOptions {
    std::string serial = "TLV8A3KQ"; // eight characters, as the chip's
};

// The front's counts and the chip's.
struct WireCounts : UsbfsCounts, Ft232rCounts {};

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

private:
    Ft232rUsb chip_;
    UsbfsFront front_;
};

} // namespace sim
