// Which USB device carries a serial port, looked up in a fixture tree laid
// out as /dev and /sys are on a PC with two FTDI chips (the board's serial
// cable and the programming adapter, whose serial driver is detached), a
// modem-class port, a built-in port and the usual symbolic links.
#include "devices/ftdi_port_owner.h"

#include "scratch_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

using devices::UsbAddress;
using devices::UsbDeviceOfTty;
using devices::UsbDevicesOfHeldTtys;

constexpr const char* kPci = "/sys/devices/pci0000:00/0000:00:14.0";
constexpr const char* kById = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A9XK3T2Q-if00-port0";
constexpr const char* kPorts = "/home/u/.config/talven/ports";

class PortOwnerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tree.Made());
        const std::string pci = kPci;
        // Bus 1: its root hub, the serial cable's chip (ttyUSB0), the
        // adapter (no tty: its driver is detached), a modem-class port.
        tree.UsbDevice(pci + "/usb1", 1, 1);
        tree.UsbDevice(pci + "/usb1/1-2", 1, 5);
        const std::string serialTty = pci + "/usb1/1-2/1-2:1.0/ttyUSB0/tty/ttyUSB0";
        tree.File(serialTty + "/dev", "188:0\n");
        tree.Link(serialTty + "/device", "../../../ttyUSB0");
        tree.Link("/sys/class/tty/ttyUSB0", "../../devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/ttyUSB0/tty/ttyUSB0");
        tree.UsbDevice(pci + "/usb1/1-3", 1, 7);
        tree.Folder(pci + "/usb1/1-3/1-3:1.0");
        tree.UsbDevice(pci + "/usb1/1-4", 1, 9);
        tree.Folder(pci + "/usb1/1-4/1-4:1.0/tty/ttyACM0");
        tree.Link("/sys/class/tty/ttyACM0", "../../devices/pci0000:00/0000:00:14.0/usb1/1-4/1-4:1.0/tty/ttyACM0");
        // Bus 3: a chip behind a hub (ttyUSB1).
        tree.UsbDevice(pci + "/usb3", 3, 1);
        tree.UsbDevice(pci + "/usb3/3-1", 3, 2);
        tree.UsbDevice(pci + "/usb3/3-1/3-1.4", 3, 12);
        tree.Folder(pci + "/usb3/3-1/3-1.4/3-1.4:1.0/ttyUSB1/tty/ttyUSB1");
        tree.Link("/sys/class/tty/ttyUSB1",
                  "../../devices/pci0000:00/0000:00:14.0/usb3/3-1/3-1.4/3-1.4:1.0/ttyUSB1/tty/ttyUSB1");
        // A built-in port.
        tree.Folder("/sys/devices/platform/serial8250/tty/ttyS0");
        tree.Link("/sys/class/tty/ttyS0", "../../devices/platform/serial8250/tty/ttyS0");

        for (const char* node : {"/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyACM0", "/dev/ttyS0", "/dev/pts/3",
                                 "/dev/ttyUSB7"})
            tree.File(node);
        tree.Link(kById, "../../ttyUSB0");
        const std::string ports = kPorts;
        tree.Link(ports + "/COM1", kById);
        tree.Link(ports + "/COM2", "/dev/ttyS0");
        tree.Link(ports + "/COM3", "COM4");
        tree.Link(ports + "/COM4", "COM3");
        tree.Link(ports + "/COM5", "../../../../../dev/ttyUSB1");
        tree.Link(ports + "/COM6", "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_GONE0000-if00-port0");
        tree.Link(ports + "/COM7", "/dev/serial");
    }

    testsupport::ScratchTree tree;
};

TEST_F(PortOwnerTest, FollowsThePortsLinksToTheUsbDeviceOfItsTty)
{
    const std::string ports = kPorts;
    struct Case {
        std::string path;
        std::optional<UsbAddress> owner;
    };
    const std::vector<Case> cases = {
        {"/dev/ttyUSB0", UsbAddress{1, 5}},
        {"/dev/ttyUSB1", UsbAddress{3, 12}},          // behind a hub: the chip, not the hub
        {"/dev/ttyACM0", UsbAddress{1, 9}},           // no port device between tty and interface
        {kById, UsbAddress{1, 5}},                    // relative link
        {ports + "/COM1", UsbAddress{1, 5}},          // absolute link to a link
        {ports + "/COM5", UsbAddress{3, 12}},         // relative link climbing out of the folder
        {ports + "/COM7/by-id/usb-FTDI_FT232R_USB_UART_A9XK3T2Q-if00-port0", UsbAddress{1, 5}}, // link mid-path
        {"/dev/ttyS0", std::nullopt},                 // built in, not on USB
        {ports + "/COM2", std::nullopt},
        {"/dev/pts/3", std::nullopt},                 // a pseudo-terminal
        {"/dev/ttyUSB7", std::nullopt},               // a node without a device behind it
        {"/dev/ttyUSB9", std::nullopt},               // nothing there
        {ports + "/COM6", std::nullopt},              // dangling link: the cable is out
        {ports + "/COM3", std::nullopt},              // a loop of links
        {ports + "/COM8", std::nullopt},              // no such link
        {"dev/ttyUSB0", std::nullopt},                // not absolute
        {"", std::nullopt},
        {"/", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::optional<UsbAddress> owner = UsbDeviceOfTty(c.path, tree.Root());
        ASSERT_EQ(owner.has_value(), c.owner.has_value());
        if (owner) {
            EXPECT_EQ(*owner, *c.owner) << owner->bus << ":" << owner->address;
        }
    }
}

// Processes' open files as /proc shows them: each descriptor a link to
// the path it was opened as (or a pseudo-name for pipes and sockets).
TEST_F(PortOwnerTest, FindsTheUsbDevicesOfTheTtysProcessesHoldOpen)
{
    struct Holder {
        std::string process, fd, target;
    };
    struct Case {
        const char* name;
        std::vector<Holder> holders;
        std::vector<UsbAddress> owners;
    };
    const std::vector<Case> cases = {
        {"nothing held", {}, {}},
        {"the serial cable's tty", {{"812", "3", "/dev/ttyUSB0"}}, {{1, 5}}},
        {"opened through a link", {{"812", "4", kById}}, {{1, 5}}},
        {"behind a hub, and a modem port", {{"90", "0", "/dev/ttyUSB1"}, {"91", "7", "/dev/ttyACM0"}},
         {{3, 12}, {1, 9}}},
        {"held twice by two processes: once",
         {{"812", "3", "/dev/ttyUSB0"}, {"812", "9", "/dev/ttyUSB0"}, {"813", "3", "/dev/ttyUSB0"}},
         {{1, 5}}},
        {"not on USB, or no tty",
         {{"77", "1", "/dev/ttyS0"}, {"77", "2", "/dev/pts/3"}, {"77", "3", "/dev/ttyUSB7"},
          {"77", "4", "socket:[4711]"}, {"77", "5", "/dev/ttyUSB9"}, {"77", "6", "/tmp/ttyUSB0"}},
         {}},
        {"a folder of /proc that is no process", {{"self", "3", "/dev/ttyUSB0"}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(tree.Below("/proc"));
        tree.Folder("/proc/1/fd"); // a process holding nothing
        tree.File("/proc/2/stat");  // one whose descriptors we may not read
        for (const Holder& h : c.holders)
            tree.Link("/proc/" + h.process + "/fd/" + h.fd, h.target);
        std::vector<UsbAddress> owners = UsbDevicesOfHeldTtys(tree.Root());
        const auto order = [](const UsbAddress& a, const UsbAddress& b) {
            return std::pair(a.bus, a.address) < std::pair(b.bus, b.address);
        };
        std::vector<UsbAddress> expected = c.owners;
        std::sort(owners.begin(), owners.end(), order);
        std::sort(expected.begin(), expected.end(), order);
        EXPECT_EQ(owners, expected);
    }
    std::filesystem::remove_all(tree.Below("/proc"));
    EXPECT_TRUE(UsbDevicesOfHeldTtys(tree.Root()).empty()) << "no /proc at all";
}

} // namespace
