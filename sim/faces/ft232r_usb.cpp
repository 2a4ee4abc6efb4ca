/*
 * Translates a USB host's control, bulk OUT and bulk IN requests into operations on the simulated
 * FT232R inside a Board, and chip statuses back into 0 or negative errno values. Control splits
 * vendor requests by direction; most of them, like the bulk transfers, run chip operations through
 * board_.Drive, while board_.Inspect only looks. Received data passes from the chip through
 * TakePackets into BulkIn, which rebuilds the wire layout. The transfer counters have a mutex of
 * their own, never held during a call into the board.
 */
#include "sim/faces/ft232r_usb.h"

#include "sim/ftdi_chip/ft232r.h"
#include "sim/ftdi_chip/usb_requests.h"

#include <algorithm>
#include <cerrno>
#include <utility>

namespace sim {

namespace {

bool Ok(ChipStatus st) { return st == ChipStatus::Ok; }

// -EPIPE is how Linux reports a stalled endpoint, so a refused control request looks to the host
// like a stall.
int OkOrStall(ChipStatus st) { return Ok(st) ? 0 : -EPIPE; }

} // namespace

Ft232rUsb::Ft232rUsb(Board& board, std::string serial) : board_(board), serial_(std::move(serial))
{
    // Holds until the destructor switches it off; the board is kept by reference and must outlive
    // this object.
    board_.SetPacedByCaller(true);
}

Ft232rUsb::~Ft232rUsb() { board_.SetPacedByCaller(false); }

std::vector<std::uint8_t> Ft232rUsb::DeviceDescriptor() const { return usb::DeviceDescriptor(kFt232r); }

std::vector<std::uint8_t> Ft232rUsb::ConfigurationDescriptor() const
{
    return usb::ConfigurationDescriptor(kFt232r);
}

std::vector<std::uint8_t> Ft232rUsb::StringDescriptor(std::uint8_t index) const
{
    return usb::StringDescriptor(kFt232r, index, serial_);
}

UsbSpeed Ft232rUsb::Speed() const { return kFt232r.busSpeed; }

bool Ft232rUsb::Claim() { return Ok(board_.Open(0, 0)); }

void Ft232rUsb::Release() { board_.Close(); } // the board file is written when its memories changed

void Ft232rUsb::SetPresent(bool present) { board_.SetAdapterAbsent(!present); }

int Ft232rUsb::Control(const std::uint8_t* setup, std::vector<std::uint8_t>* in)
{
    const std::uint8_t type = setup[0], request = setup[1];
    // Setup fields are little-endian: bytes 0x34, 0x12 give 0x1234. Six bytes are read; the length
    // field after them is not looked at.
    const auto value = static_cast<std::uint16_t>(setup[2] | setup[3] << 8);
    const auto index = static_cast<std::uint16_t>(setup[4] | setup[5] << 8);
    // The whole type byte must match: vendor request, addressed to the device, host to device here
    // and device to host for 0xC0. Standard or interface requests stall.
    if (type == 0x40)
        return VendorOut(request, value, index);
    if (type == 0xC0)
        return VendorIn(request, in);
    return -EPIPE;
}

int Ft232rUsb::VendorOut(std::uint8_t request, std::uint16_t value, std::uint16_t index)
{
    switch (request) {
    case usb::kReset:
        // Value 0 empties both buffers, but the second purge is skipped when the first fails.
        // Values 1 and 2 empty one side each, named from the chip's point of view.
        if (value == 0)
            return Ok(Purge(FtdiChip::Buffer::ToHost)) && Ok(Purge(FtdiChip::Buffer::FromHost)) ? 0 : -EPIPE;
        if (value == 1)
            return OkOrStall(Purge(FtdiChip::Buffer::FromHost));
        if (value == 2)
            return OkOrStall(Purge(FtdiChip::Buffer::ToHost));
        return -EPIPE;
    // These settings are accepted without being applied: value and index are dropped, and only the
    // control transfer itself reaches the chip.
    case usb::kModemControl:
    case usb::kFlowControl:
    case usb::kDataCharacteristics:
    case usb::kEventChar:
    case usb::kErrorChar:
        return OkOrStall(ControlTransfer());
    case usb::kBaudRate: {
        const double divisor = usb::DecodeDivisor(value, index);
        const double baud = usb::BaudFromDivisor(divisor);
        {
            // The rate is recorded before the chip answers, so a refused one is counted too; a
            // latency is counted only once accepted. The inner scope frees the lock before Drive.
            const std::lock_guard lock(countsMutex_);
            counts_.rates.push_back({value, index, divisor, baud});
        }
        return OkOrStall(board_.Drive([&](FtdiChip& chip, PinPeer&) { return chip.SetDividerBaud(baud); }));
    }
    case usb::kSetLatency: {
        if (!Ok(board_.Drive([&](FtdiChip& chip, PinPeer&) { return chip.SetLatencyTimer(value); })))
            return -EPIPE;
        const std::lock_guard lock(countsMutex_);
        counts_.latencies.push_back(value);
        return 0;
    }
    case usb::kSetBitMode:
        // The low byte is the pin mask, the high byte the mode: 0x01FF passes 0xFF and 0x01.
        return OkOrStall(board_.Drive(
            [&](FtdiChip& chip, PinPeer& pins) { return chip.SetBitMode(value & 0xFF, value >> 8, pins); }));
    default:
        return -EPIPE;
    }
}

int Ft232rUsb::VendorIn(std::uint8_t request, std::vector<std::uint8_t>* in)
{
    // Replaces `in` on success and leaves it untouched on a stall.
    auto answer = [&](ChipStatus st, std::vector<std::uint8_t> bytes) {
        if (!Ok(st))
            return -EPIPE;
        *in = std::move(bytes);
        return 0;
    };
    switch (request) {
    case usb::kPollModemStatus:
        return answer(ControlTransfer(), {kFt232r.modemStatus, kFt232r.lineStatus});
    case usb::kGetLatency: {
        const ChipStatus st = ControlTransfer();
        return answer(st, {static_cast<std::uint8_t>(board_.Chip().latencyMs)});
    }
    case usb::kReadPins: {
        std::uint8_t pins = 0;
        // Kept as its own statement: argument evaluation order is unspecified, so inside the
        // answer call `pins` could be copied while still 0.
        const ChipStatus st = board_.Drive([&](FtdiChip& chip, PinPeer& peer) { return chip.ReadPins(&pins, peer); });
        return answer(st, {pins});
    }
    case usb::kReadEeprom:
        return answer(ControlTransfer(), {0xFF, 0xFF}); // a blank EEPROM
    default:
        return -EPIPE;
    }
}

// The chip takes what it can without stalling (see FtdiChip::WriteWhatFits);
// samples stream to the host while IN transfers are outstanding.
int Ft232rUsb::BulkOut(const std::uint8_t* data, std::size_t count, bool inPending, std::size_t* taken)
{
    const HostReads reads = inPending ? HostReads::Outstanding : HostReads::None;
    const ChipStatus st = board_.Drive(
        [&](FtdiChip& chip, PinPeer& pins) { return chip.WriteWhatFits(data, count, taken, pins, reads); });
    // A timeout is not an error here, so the return value alone does not show that everything was
    // accepted.
    return st == ChipStatus::Ok || st == ChipStatus::TimedOut ? 0 : -EPROTO;
}

// From the packets that have reached the host, or from what the chip
// holds. With nothing to come, the transfer waits for the latency timer:
// it runs out when the host waits for the transfer, unless OUT data still
// on the wire will make samples for it.
bool Ft232rUsb::BulkIn(std::size_t capacity, bool hostWaits, bool outPending, std::vector<std::uint8_t>* in,
                       int* status)
{
    *status = 0;
    // With 64-byte packets, a capacity of 200 allows 3. At least one is allowed, so a tiny request
    // can still complete.
    const std::size_t maxPackets = std::max<std::size_t>(1, capacity / kFt232r.packetBytes);
    std::vector<std::uint8_t> data;
    // Data bytes per packet, without status bytes; `data` holds them all end to end.
    std::vector<std::size_t> packets;
    TakePackets(maxPackets, &data, &packets);
    if (packets.empty()) {
        const bool chipHasData = board_.Inspect([](const FtdiChip& chip) { return chip.Pending(); }) > 0;
        // False means the transfer stays pending: nothing was appended or counted.
        if (!chipHasData && !hostWaits)
            return false;
        if (!chipHasData && outPending)
            return false; // samples are still to come from the OUT transfer
        std::size_t got = 0;
        const ChipStatus st =
            board_.Drive([&](FtdiChip& chip, PinPeer& pins) { return chip.ReadTransfer(capacity, &got, pins); });
        if (st != ChipStatus::Ok)
            *status = -EPROTO;
        else
            TakePackets(maxPackets, &data, &packets);
    }
    // Lay the packets out as on the wire: the status bytes and the data.
    std::size_t at = 0;
    // For packets of 62 and 10 data bytes, `at` goes 0, 62, 72, and `in` grows by 76 bytes.
    for (const std::size_t n : packets) {
        in->push_back(kFt232r.modemStatus);
        in->push_back(kFt232r.lineStatus);
        in->insert(in->end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                   data.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
    }
    // A packet below full size ends a USB transfer, so nothing may follow it. With 62 data bytes
    // as full, {62, 10} is complete, while {62} with room left gets a status-only packet.
    const bool endedShort = !packets.empty() && packets.back() < kFt232r.packetBytes - kFt232r.statusBytes;
    std::size_t sent = packets.size();
    if (*status == 0 && !endedShort && sent < maxPackets) {
        // Nothing more by the time the timer ran out: a status-only packet.
        in->push_back(kFt232r.modemStatus);
        in->push_back(kFt232r.lineStatus);
        ++sent;
    }
    // Status-only packets count as packets but add no data bytes; a failed read adds zero to both.
    const std::lock_guard lock(countsMutex_);
    counts_.packetsIn += sent;
    counts_.dataBytesIn += data.size();
    return true;
}

UsbDevice::Clock::time_point Ft232rUsb::Deadline() const
{
    return board_.Inspect([](const FtdiChip& chip) { return chip.Deadline(); });
}

Ft232rCounts Ft232rUsb::Counts() const
{
    const std::lock_guard lock(countsMutex_);
    return counts_;
}

ChipStatus Ft232rUsb::Purge(FtdiChip::Buffer buffer)
{
    return board_.Drive([&](FtdiChip& chip, PinPeer&) { return chip.Purge(buffer); });
}

ChipStatus Ft232rUsb::ControlTransfer()
{
    return board_.Drive([](FtdiChip& chip, PinPeer&) { return chip.ControlTransfer(); });
}

void Ft232rUsb::TakePackets(std::size_t maxPackets, std::vector<std::uint8_t>* data, std::vector<std::size_t>* packets)
{
    // Drive's status is not passed on; BulkIn judges by whether `packets` stayed empty.
    board_.Drive([&](FtdiChip& chip, PinPeer&) { chip.TakePackets(maxPackets, data, packets); });
}

} // namespace sim
