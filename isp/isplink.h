// The bit-bang programming link: the adapter's pins as the microcontroller's
// serial programming lines. Port bits: 0x80 MOSI, 0x40 SCK, 0x20 MISO
// (input), 0x08 RESET; direction mask 0xC8.
#pragma once

#include <cstdint>

namespace isp {

constexpr std::uint8_t kMosi = 0x80;
constexpr std::uint8_t kSck = 0x40;
constexpr std::uint8_t kMiso = 0x20;
constexpr std::uint8_t kReset = 0x08;
constexpr std::uint8_t kDirectionMask = 0xC8;

extern std::int32_t IspLatch;     // levels last given to MOSI, SCK, RESET
extern std::int32_t IspFrameLen;  // bytes queued in UsbOutBuffer
extern std::int32_t IspReadByte;  // byte clocked in by the last exchange

void IspAppendMosi(bool level);
void IspAppendSck(bool level);
void IspDriveMosi(bool level);
void IspDriveSck(bool level);
void IspDriveReset(bool level);
void IspQueueByte(std::uint8_t value);
void IspExchangeByte(std::uint8_t value);

} // namespace isp
