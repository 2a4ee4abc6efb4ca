#include "isp/isplink.h"

#include "devices/d2xxunit.h"

namespace isp {

using namespace devices;

std::int32_t IspLatch = kMosi;
std::int32_t IspFrameLen = 0;
std::int32_t IspReadByte = 0;
bool IspStopped = false;
bool IspDeviceLeftOpen = false;

void ResetLinkState()
{
    IspLatch = kMosi; // MOSI high, SCK and RESET low
    IspFrameLen = 0;
    IspReadByte = 0;
    IspStopped = false;
    IspDeviceLeftOpen = false;
}

namespace {

void SetLatchBit(std::uint8_t bit, bool level)
{
    if (level)
        IspLatch |= bit;
    else
        IspLatch &= ~static_cast<std::int32_t>(bit);
}

void Append(std::uint8_t bit, bool level)
{
    SetLatchBit(bit, level);
    // Callers keep frames within the buffer (a page frame is 12,384 bytes);
    // the guard only keeps a faulty caller from writing past it.
    if (IspFrameLen >= 0 && static_cast<std::uint32_t>(IspFrameLen) < kUsbBufferSize)
        UsbOutBuffer[IspFrameLen] = static_cast<std::uint8_t>(IspLatch);
    ++IspFrameLen;
}

// Notes a failed call: the run stops here.
bool Ok(FtStatus status)
{
    if (status != FT_OK)
        IspStopped = true;
    return status == FT_OK;
}

bool OpenDevice()
{
    if (IspStopped)
        return false;
    // A device a stopped transfer left open is let go of first; once the
    // adapter is back, that close fails on the device that went away, and
    // the open that follows is what tells whether the adapter is there.
    if (IspDeviceLeftOpen) {
        IspDeviceLeftOpen = false;
        UsbReleaseLeftOpen();
    }
    if (!Ok(UsbOpen()))
        return false;
    IspDeviceLeftOpen = true;
    return true;
}

bool CloseDevice()
{
    // Not tried again when it fails: the device is let go of all the same.
    IspDeviceLeftOpen = false;
    return Ok(UsbClose());
}

// One transfer of the IspFrameLen bytes queued in UsbOutBuffer: open, bit
// mode, rate, write, the answer when asked for, close; it stops at the
// first call that fails.
bool Transfer(std::uint8_t mode, std::uint32_t rate, bool readAnswer)
{
    if (!OpenDevice() || !Ok(UsbSetBitMode(kDirectionMask, mode)))
        return false;
    UsbBaudRate = rate;
    if (!Ok(UsbSetBaudRate()))
        return false;
    const auto count = static_cast<std::uint32_t>(IspFrameLen);
    UsbWrite(count);
    if (!Ok(UsbStatus))
        return false;
    if (readAnswer) {
        UsbRead(count);
        if (!Ok(UsbStatus))
            return false;
    }
    return CloseDevice();
}

// One line to a level at once: a one-byte frame in asynchronous mode.
void Drive(std::uint8_t bit, bool level)
{
    IspFrameLen = 0;
    SetLatchBit(bit, level);
    UsbOutBuffer[0] = static_cast<std::uint8_t>(IspLatch);
    IspFrameLen = 1;
    Transfer(1, 9600, false);
}

} // namespace

void IspAppendMosi(bool level) { Append(kMosi, level); }
void IspAppendSck(bool level) { Append(kSck, level); }

void IspDriveMosi(bool level) { Drive(kMosi, level); }
void IspDriveSck(bool level) { Drive(kSck, level); }
void IspDriveReset(bool level) { Drive(kReset, level); }

void IspQueueByte(std::uint8_t value)
{
    for (unsigned mask = 0x80; mask != 0; mask >>= 1) {
        IspAppendMosi((value & mask) != 0);
        IspAppendSck(true);
        IspAppendSck(false);
    }
}

bool IspTransferFrame(std::uint32_t rate) { return Transfer(4, rate, true); }

bool IspSendFrame(std::uint32_t rate) { return Transfer(1, rate, false); }

void IspBitBangOff()
{
    if (OpenDevice() && Ok(UsbSetBitMode(kDirectionMask, 0)))
        CloseDevice();
}

std::uint8_t IspSampledByte(std::uint32_t start)
{
    unsigned value = 0;
    for (std::uint32_t k = 0; k < 8; ++k) {
        const std::uint32_t at = start + 3 * k + 2;
        const bool miso = at < kUsbBufferSize && (UsbInBuffer[at] & kMiso) != 0;
        value = 2 * value + (miso ? 1 : 0);
    }
    return static_cast<std::uint8_t>(value);
}

void IspExchangeByte(std::uint8_t value)
{
    IspFrameLen = 0;
    IspLatch = 0;
    UsbOutBuffer[0] = static_cast<std::uint8_t>(IspLatch);
    IspFrameLen = 1;
    IspQueueByte(value);
    IspReadByte = IspTransferFrame(9600) ? IspSampledByte(1) : 0;
}

} // namespace isp
