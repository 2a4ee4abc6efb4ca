// The FT232R as a USB device (for the usbfs front): its descriptors and
// bus speed (from its description, sim/ftdi_chip/ft232r.h), its vendor
// requests decoded into calls on the chip model (through the board), and
// its bulk endpoints: OUT feeds the pins, IN returns packets of the chip's
// packet size with its status bytes at the head of each.
#pragma once

#include "sim/board/board.h"
#include "sim/usb/usbfs_front.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

struct WireRate {
    std::uint16_t wValue = 0;
    std::uint16_t wIndex = 0;
    double divisor = 0;
    double baud = 0;
};

// What the chip was asked for over USB.
struct Ft232rCounts {
    std::uint64_t packetsIn = 0;   // IN packets sent, status-only ones included
    std::uint64_t dataBytesIn = 0;
    std::vector<WireRate> rates;  // each baud-rate request, in order
    std::vector<int> latencies;   // each latency timer set, in order
};

class Ft232rUsb final : public UsbDevice {
public:
    // `board` must outlive the device; it completes transfers at the
    // chip's deadline itself, so the board's calls do not sleep meanwhile.
    Ft232rUsb(Board& board, std::string serial);
    ~Ft232rUsb() override;
    Ft232rUsb(const Ft232rUsb&) = delete;
    Ft232rUsb& operator=(const Ft232rUsb&) = delete;

    std::vector<std::uint8_t> DeviceDescriptor() const override;
    std::vector<std::uint8_t> ConfigurationDescriptor() const override;
    std::vector<std::uint8_t> StringDescriptor(std::uint8_t index) const override;
    UsbSpeed Speed() const override;
    bool Claim() override;
    void Release() override;
    void SetPresent(bool present) override;
    int Control(const std::uint8_t* setup, std::vector<std::uint8_t>* in) override;
    int BulkOut(const std::uint8_t* data, std::size_t count, bool inPending, std::size_t* taken) override;
    bool BulkIn(std::size_t capacity, bool hostWaits, bool outPending, std::vector<std::uint8_t>* in,
                int* status) override;
    Clock::time_point Deadline() const override;

    Ft232rCounts Counts() const;

private:
    int VendorOut(std::uint8_t request, std::uint16_t value, std::uint16_t index);
    int VendorIn(std::uint8_t request, std::vector<std::uint8_t>* in);
    ChipStatus Purge(FtdiChip::Buffer buffer);
    ChipStatus ControlTransfer();
    void TakePackets(std::size_t maxPackets, std::vector<std::uint8_t>* data, std::vector<std::size_t>* packets);

    Board& board_;
    const std::string serial_;
    mutable std::mutex countsMutex_; // Counts() comes from other threads
    Ft232rCounts counts_;
};

} // namespace sim
