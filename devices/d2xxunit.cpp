/*
 * Forwards USB operations to an installed adapter, with the handle, rate and data buffers passed
 * through globals shared with the callers. The adapter has to be installed first; without one,
 * opening answers "device not found" and the other operations "invalid handle". Opening fills in
 * the handle that later calls use. Reading and writing leave their status in UsbStatus and return
 * a byte count, while the others return the status and do not touch UsbStatus.
 */
#include "devices/d2xxunit.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

namespace devices {

FtHandle UsbHandle = 0;
FtStatus UsbStatus = 0;
std::uint32_t UsbBaudRate = 0;
std::uint8_t UsbInBuffer[kUsbBufferSize] = {};
std::uint8_t UsbOutBuffer[kUsbBufferSize] = {};

namespace {

// Not owned: whoever installs the adapter must keep it alive while it is installed.
FtdiAdapter* g_adapter = nullptr;
UsbErrorDialog g_dialog;

// Ordered by status code, code n at index n - 1, so entries must not be moved. Each is appended
// directly to the function name, hence the leading spaces.
constexpr std::array<const char*, 17> kSuffixes = {
    " - Invalid handle...",
    " - Device not found...",
    " - Device not opened...",
    " - General IO error...",
    " - Insufficient resources...",
    " - Invalid parameter...",
    " - Invalid baud rate...",
    " Device not opened for erase...",
    " Device not opened for write...",
    " - Failed to write...",
    " - EEPROM read failed...",
    " - EEPROM write failed...",
    " - EEPROM erase failed...",
    " - EEPROM not present...",
    " - EEPROM not programmed...",
    " - Invalid arguments...",
    " - Other error ...",
};

// Keeps a transfer inside the static buffers: a request for 70000 bytes becomes 65536.
std::uint32_t ClampCount(std::uint32_t count) { return std::min(count, kUsbBufferSize); }

} // namespace

void ResetUsbState()
{
    // Only the variables are cleared; no device is closed and the installed adapter and dialog
    // stay.
    UsbHandle = 0;
    UsbStatus = 0;
    UsbBaudRate = 0;
    std::fill(std::begin(UsbInBuffer), std::end(UsbInBuffer), std::uint8_t{0});
    std::fill(std::begin(UsbOutBuffer), std::end(UsbOutBuffer), std::uint8_t{0});
}

void UsbInstallSeams(UsbSeams seams)
{
    // Both are replaced together, so passing a default UsbSeams removes the adapter and silences
    // the dialog.
    g_adapter = seams.adapter;
    g_dialog = std::move(seams.errorDialog);
}

FtdiAdapter* UsbAdapter() { return g_adapter; }

std::string UsbErrorMessage(const std::string& name, FtStatus code)
{
    // "FT_Open" with code 2 takes index 1 and gives "FT_Open - Device not found...". Code 0 would
    // underflow the index, so it is excluded.
    if (code >= 1 && code <= kSuffixes.size())
        return name + kSuffixes[code - 1];
    return {};
}

void UsbReportError(const std::string& name, FtStatus code)
{
    if (code == 0)
        return;
    if (g_dialog)
        g_dialog(UsbErrorMessage(name, code));
}

FtStatus UsbOpen()
{
    const FtStatus st = g_adapter ? g_adapter->Open(0, &UsbHandle) : FT_DEVICE_NOT_FOUND;
    UsbReportError("FT_Open", st);
    return st;
}

FtStatus UsbReleaseLeftOpen()
{
    return g_adapter ? g_adapter->Close(UsbHandle) : FT_INVALID_HANDLE;
}

FtStatus UsbClose()
{
    const FtStatus st = g_adapter ? g_adapter->Close(UsbHandle) : FT_INVALID_HANDLE;
    UsbReportError("FT_Close", st);
    return st;
}

std::uint32_t UsbRead(std::uint32_t count)
{
    std::uint32_t got = 0;
    UsbStatus = g_adapter ? g_adapter->Read(UsbHandle, UsbInBuffer, ClampCount(count), &got) : FT_INVALID_HANDLE;
    UsbReportError("FT_Read", UsbStatus);
    // A short read with status 0 shows no dialog, so callers must compare this count with what
    // they asked for. The limit keeps it within the buffer whatever the adapter reports.
    return std::min(got, ClampCount(count));
}

std::uint32_t UsbWrite(std::uint32_t count)
{
    std::uint32_t written = 0;
    // Sends from the start of UsbOutBuffer, which the caller must have filled beforehand.
    UsbStatus = g_adapter ? g_adapter->Write(UsbHandle, UsbOutBuffer, ClampCount(count), &written)
                          : FT_INVALID_HANDLE;
    UsbReportError("FT_Write", UsbStatus);
    return std::min(written, ClampCount(count));
}

FtStatus UsbSetBaudRate()
{
    // The rate comes from UsbBaudRate, so it must be set before the call.
    const FtStatus st = g_adapter ? g_adapter->SetBaudRate(UsbHandle, UsbBaudRate) : FT_INVALID_HANDLE;
    UsbReportError("FT_SetBaudRate", st);
    return st;
}

FtStatus UsbSetBitMode(std::uint8_t mask, std::uint8_t mode)
{
    const FtStatus st = g_adapter ? g_adapter->SetBitMode(UsbHandle, mask, mode) : FT_INVALID_HANDLE;
    UsbReportError("FT_SetBitMode ", st);
    return st;
}

} // namespace devices
