#include "isp/isplink.h"

#include "devices/d2xxunit.h"

namespace isp {

using namespace devices;

std::int32_t IspLatch = kMosi;
std::int32_t IspFrameLen = 0;
std::int32_t IspReadByte = 0;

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

// One line to a level at once: a one-byte frame in asynchronous mode.
void Drive(std::uint8_t bit, bool level)
{
    IspFrameLen = 0;
    SetLatchBit(bit, level);
    UsbOutBuffer[0] = static_cast<std::uint8_t>(IspLatch);
    IspFrameLen = 1;
    UsbOpen();
    UsbSetBitMode(kDirectionMask, 1);
    UsbBaudRate = 9600;
    UsbSetBaudRate();
    UsbWrite(static_cast<std::uint32_t>(IspFrameLen));
    UsbClose();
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

void IspExchangeByte(std::uint8_t value)
{
    IspFrameLen = 0;
    IspLatch = 0;
    UsbOutBuffer[0] = static_cast<std::uint8_t>(IspLatch);
    IspFrameLen = 1;
    IspQueueByte(value);
    UsbOpen();
    UsbSetBitMode(kDirectionMask, 4);
    UsbBaudRate = 9600;
    UsbSetBaudRate();
    UsbWrite(static_cast<std::uint32_t>(IspFrameLen));
    UsbRead(static_cast<std::uint32_t>(IspFrameLen));
    IspReadByte = 0;
    for (int k = 0; k < 8; ++k)
        IspReadByte = 2 * IspReadByte + ((UsbInBuffer[3 * k + 3] & kMiso) != 0 ? 1 : 0);
    UsbClose();
}

} // namespace isp
