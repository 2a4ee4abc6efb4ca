// Which USB device carries a serial port.
//
// The board's serial line often runs through an FTDI chip of the same kind
// as the programming adapter; the adapter layer must leave that chip alone.
// The port's path is followed through its symbolic links (a COMn link in
// the port folder, /dev/serial/by-id/...) to the tty's name, and the tty's
// entry in sysfs up the device tree to the USB device that holds it. Its
// bus number and address are the ones libusb reports for the same device.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace devices {

struct UsbAddress {
    int bus = 0;
    int address = 0;
    friend bool operator==(const UsbAddress&, const UsbAddress&) = default;
};

// The USB device behind the tty at `ttyPath` (absolute; links allowed), or
// nothing when the path leads to no tty on USB (no such file, a
// pseudo-terminal, a built-in serial port, a loop of links). Every path is
// taken below `root`: "/" on a running system, a fixture tree in tests;
// absolute link targets count from `root` as well.
std::optional<UsbAddress> UsbDeviceOfTty(const std::string& ttyPath,
                                         const std::filesystem::path& root = "/");

// The USB devices behind every tty that some process holds open, found as
// fuser finds them: each open file in /proc/*/fd that is the same file
// (device and inode) as a tty's node /dev/NAME, for the ttys sysfs lists in
// /sys/class/tty. Only the processes whose descriptors we may read count.
// Each device once, in no particular order.
std::vector<UsbAddress> UsbDevicesOfHeldTtys(const std::filesystem::path& root = "/");

} // namespace devices
