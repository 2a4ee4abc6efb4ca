// A USB device's bus speed, as the device tells the usbfs front and as
// sysfs writes it in the device's "speed" attribute (Mbit/s).
#pragma once

namespace sim {

enum class UsbSpeed {
    Low,   // 1.5 Mbit/s
    Full,  // 12 Mbit/s
    High,  // 480 Mbit/s
    Super, // 5 Gbit/s
};

constexpr const char* SysfsSpeed(UsbSpeed speed)
{
    switch (speed) {
    case UsbSpeed::Low:
        return "1.5";
    case UsbSpeed::Full:
        return "12";
    case UsbSpeed::High:
        return "480";
    case UsbSpeed::Super:
        return "5000";
    }
    return "12";
}

} // namespace sim
