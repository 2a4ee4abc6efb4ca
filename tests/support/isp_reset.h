// Puts the adapter layer's and the programming link's module state back to
// the values the program starts with, so that each test begins from a fresh
// program regardless of what the tests before it left behind.
#pragma once

#include "devices/d2xxunit.h"
#include "isp/isplink.h"

#include <algorithm>
#include <iterator>

namespace testsupport {

inline void ResetLinkState()
{
    isp::IspLatch = isp::kMosi; // 0x80: MOSI high, SCK and RESET low
    isp::IspFrameLen = 0;
    isp::IspReadByte = 0;
    isp::IspStopped = false;
    isp::IspDeviceLeftOpen = false;
    devices::UsbHandle = 0;
    devices::UsbStatus = 0;
    devices::UsbBaudRate = 0;
    std::fill(std::begin(devices::UsbInBuffer), std::end(devices::UsbInBuffer), std::uint8_t{0});
    std::fill(std::begin(devices::UsbOutBuffer), std::end(devices::UsbOutBuffer), std::uint8_t{0});
}

} // namespace testsupport
