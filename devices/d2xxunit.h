// The adapter layer: six operations over one handle, one rate and two
// static buffers; every failed call shows an error dialog. What happens
// next is the caller's to decide (the programming link stops its run).
#pragma once

#include "devices/ftdiadapter.h"

#include <cstdint>
#include <functional>
#include <string>

namespace devices {

constexpr std::uint32_t kUsbBufferSize = 65536;

extern FtHandle UsbHandle;
extern FtStatus UsbStatus;
extern std::uint32_t UsbBaudRate;
extern std::uint8_t UsbInBuffer[kUsbBufferSize];
extern std::uint8_t UsbOutBuffer[kUsbBufferSize];

FtStatus UsbOpen();
FtStatus UsbClose();
// Lets go of a device that a stopped transfer left open: FT_Close with no
// dialog. The handle is given up whatever the call answers, and after a
// pull-out it fails on a device that is no longer there, which tells the
// user nothing the failed call that stopped the transfer has not told.
FtStatus UsbReleaseLeftOpen();
std::uint32_t UsbRead(std::uint32_t count);
std::uint32_t UsbWrite(std::uint32_t count);
FtStatus UsbSetBaudRate();
FtStatus UsbSetBitMode(std::uint8_t mask, std::uint8_t mode);
void UsbReportError(const std::string& name, FtStatus code);

// The message UsbReportError shows for `name` and `code` ("" for 18 and up).
std::string UsbErrorMessage(const std::string& name, FtStatus code);

// Puts the handle, status, rate and both buffers back to their values at
// program start.
void ResetUsbState();

// Seams: the adapter the operations go to and the dialog that shows a
// failure. They are installed with the programming runs' other seams, by
// isp::ScopedSeams (isp/seams.h); this layer only keeps them.
using UsbErrorDialog = std::function<void(const std::string& message)>;
struct UsbSeams {
    FtdiAdapter* adapter = nullptr;
    UsbErrorDialog errorDialog{};
};
void UsbInstallSeams(UsbSeams seams);
FtdiAdapter* UsbAdapter();

} // namespace devices
