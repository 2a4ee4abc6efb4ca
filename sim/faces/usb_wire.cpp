/*
 * Joins the chip's USB side to the usbfs front, forwarding plug control and paths to the front and
 * merging both sides' counters.
 */
#include "sim/faces/usb_wire.h"

namespace sim {

// Members initialize in declaration order, so chip_ exists before front_ receives it.
UsbWire::UsbWire(UMockdevTestbed* testbed, Board& board, WireOptions options)
    : chip_(board, options.serial), front_(testbed, chip_, options)
{
}

UsbWire::~UsbWire() = default;

bool UsbWire::Plug(std::string* error) { return front_.Plug(error); }

void UsbWire::Unplug() { front_.Unplug(); }

bool UsbWire::Plugged() const { return front_.Plugged(); }

std::string UsbWire::DevNode() const { return front_.DevNode(); }

std::string UsbWire::SysPath() const { return front_.SysPath(); }

WireCounts UsbWire::Counts() const
{
    WireCounts counts;
    // Each cast assigns one base subobject, leaving the other's counters untouched.
    static_cast<UsbfsCounts&>(counts) = front_.Counts();
    static_cast<Ft232rCounts&>(counts) = chip_.Counts();
    return counts;
}

} // namespace sim
