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

// A run stops at its first failed adapter call. The link sets IspStopped
// when one of its calls fails; while it is set, drives, exchanges and frames
// make no adapter call, and the runs skip their waits. A run clears it when
// it begins and again when its release begins: the release gets one
// attempt, which stops the same way.
extern bool IspStopped;
// A transfer that stopped after its open left the device open. The adapter
// refuses a second open while one is open (the vendor library and our
// libftdi1 backend alike), so the link closes the device before its next
// open.
extern bool IspDeviceLeftOpen;

// Puts the link's state above back to its values at program start.
void ResetLinkState();

void IspAppendMosi(bool level);
void IspAppendSck(bool level);
void IspDriveMosi(bool level);
void IspDriveSck(bool level);
void IspDriveReset(bool level);
void IspQueueByte(std::uint8_t value);
// Leaves 0 in IspReadByte when the exchange did not go through: nothing
// was clocked in, and the buffer holds an earlier answer.
void IspExchangeByte(std::uint8_t value);

// Sends the IspFrameLen bytes queued in UsbOutBuffer in synchronous
// bit-bang mode at `rate` and reads as many answer bytes into UsbInBuffer.
// False when a call failed or the link was stopped: then UsbInBuffer holds
// no answer to this frame.
bool IspTransferFrame(std::uint32_t rate);
// Sends the IspFrameLen bytes queued in UsbOutBuffer in asynchronous
// bit-bang mode at `rate`, reading nothing. False as above.
bool IspSendFrame(std::uint32_t rate);
// Ends bit-bang mode: the adapter's pins leave the lines.
void IspBitBangOff();

// The byte clocked in while the data byte whose 24 frame bytes begin at
// index `start` of the last synchronous frame was clocked out. The chip
// samples the pins before it applies each written byte, so the MISO level
// of data bit k, as the part holds it while SCK is high, comes with
// received byte start + 3k + 2 (for an exchange, start 1: bytes 3, 6 ... 24).
std::uint8_t IspSampledByte(std::uint32_t start);

} // namespace isp
