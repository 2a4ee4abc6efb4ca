// The FT232R as a real chip shows itself: what it reports over USB (its
// descriptors' fields, its strings, its bus speed, the status bytes at the
// head of every IN packet), its two buffers, its latency timer and the
// clock its rate divisor divides. The one place for these facts: the
// chip's requests and descriptors (usb_requests), the chip model's
// defaults (ChipSettings) and the chip on the USB wire read them here.
#pragma once

#include "sim/usb/usb_speed.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace sim {

struct ChipDescription {
    // The device descriptor.
    std::uint16_t bcdUsb;
    std::uint8_t controlPacketBytes; // bMaxPacketSize0
    std::uint16_t vendorId;
    std::uint16_t productId;
    std::uint16_t bcdDevice;         // the chip's type for the vendor library
    // Strings 1 and 2 (3 is the serial number, the device's own), in the
    // one language of string 0.
    std::string_view manufacturer;
    std::string_view product;
    std::uint16_t languageId;
    // The one configuration: one vendor-class interface with a bulk
    // endpoint each way.
    std::uint8_t configAttributes;   // bmAttributes
    unsigned maxPowerMilliamps;
    std::uint8_t endpointIn;
    std::uint8_t endpointOut;
    std::size_t packetBytes;         // wMaxPacketSize of both bulk endpoints
    UsbSpeed busSpeed;
    // Every IN packet starts with the modem status and the line status.
    std::size_t statusBytes;
    std::uint8_t modemStatus;
    std::uint8_t lineStatus;
    // The buffer toward the host and the one from the host.
    std::size_t rxFifoBytes;
    std::size_t txFifoBytes;
    // The latency timer: its power-on value and the range it takes.
    int latencyTimerMs;
    int minLatencyMs;
    int maxLatencyMs;
    // The rate divisor divides this clock (an encoded 0 gives the whole).
    double divisorClockHz;
};

inline constexpr ChipDescription kFt232r{
    .bcdUsb = 0x0200,
    .controlPacketBytes = 8,
    .vendorId = 0x0403,
    .productId = 0x6001,
    .bcdDevice = 0x0600, // an R-type chip
    .manufacturer = "FTDI",
    .product = "FT232R USB UART",
    .languageId = 0x0409, // English (US)
    .configAttributes = 0xA0, // bus powered, remote wake-up
    .maxPowerMilliamps = 90,
    .endpointIn = 0x81,
    .endpointOut = 0x02,
    .packetBytes = 64,
    .busSpeed = UsbSpeed::Full,
    .statusBytes = 2,
    .modemStatus = 0x01, // the low nibble reads 0001
    .lineStatus = 0x60,  // the transmitter is empty (THRE, TEMT)
    .rxFifoBytes = 256,
    .txFifoBytes = 128,
    .latencyTimerMs = 16,
    .minLatencyMs = 1,
    .maxLatencyMs = 255,
    .divisorClockHz = 3'000'000.0,
};

} // namespace sim
