/*
 * Pure functions that turn a chip description into the byte arrays a USB host reads, and baud-rate
 * request arguments into a rate. No state is kept, so calls may come in any order. The descriptor
 * builders share one set of string indices, so the numbers the device and interface descriptors
 * name are those StringDescriptor answers.
 */
#include "sim/ftdi_chip/usb_requests.h"

namespace sim::usb {

double DecodeDivisor(std::uint16_t wValue, std::uint16_t wIndex)
{
    // Code -> eighths: 0, 1/2, 1/4, 1/8, 3/8, 5/8, 3/4, 7/8.
    static constexpr int kEighths[8] = {0, 4, 2, 1, 3, 5, 6, 7};
    const int integer = wValue & 0x3FFF;
    // wValue 0x4138 with wIndex 0 gives integer 312 and code 1, so the divisor is 312 + 4/8 =
    // 312.5, or 9600 baud from a 3 MHz clock.
    const int code = ((wValue >> 14) & 3) | ((wIndex & 1) << 2);
    if (integer == 0 && code == 0)
        return 1.0;
    if (integer == 1 && code == 0)
        return 1.5;
    return integer + kEighths[code] / 8.0;
}

// A divisor of zero or less yields 0 instead of a division by zero.
double BaudFromDivisor(double divisor) { return divisor > 0 ? kFt232r.divisorClockHz / divisor : 0.0; }

namespace {

constexpr std::uint8_t Low(unsigned v) { return static_cast<std::uint8_t>(v & 0xFF); }
constexpr std::uint8_t High(unsigned v) { return static_cast<std::uint8_t>(v >> 8 & 0xFF); }

// String indices of the device descriptor.
constexpr std::uint8_t kManufacturerString = 1, kProductString = 2, kSerialString = 3;

} // namespace

std::vector<std::uint8_t> DeviceDescriptor(const ChipDescription& chip)
{
    // The leading 0x12 is the descriptor's own length, 18 bytes; it must match the list. Words go
    // low byte first.
    return {0x12, 0x01, Low(chip.bcdUsb), High(chip.bcdUsb),
            0x00, 0x00, 0x00, chip.controlPacketBytes, // class 0: each interface has its own
            Low(chip.vendorId), High(chip.vendorId), Low(chip.productId), High(chip.productId),
            Low(chip.bcdDevice), High(chip.bcdDevice),
            kManufacturerString, kProductString, kSerialString,
            0x01}; // one configuration
}

std::vector<std::uint8_t> ConfigurationDescriptor(const ChipDescription& chip)
{
    const auto endpoint = [&](std::uint8_t address) {
        return std::vector<std::uint8_t>{0x07, 0x05, address, 0x02, // bulk
                                         Low(static_cast<unsigned>(chip.packetBytes)),
                                         High(static_cast<unsigned>(chip.packetBytes)), 0x00};
    };
    std::vector<std::uint8_t> d{0x09, 0x02, 0x00, 0x00, 0x01, 0x01, 0x00, chip.configAttributes,
                                static_cast<std::uint8_t>(chip.maxPowerMilliamps / 2), // in units of 2 mA
                                // interface 0: two endpoints, vendor class, named by the product string
                                0x09, 0x04, 0x00, 0x00, 0x02, 0xFF, 0xFF, 0xFF, kProductString};
    for (const std::uint8_t address : {chip.endpointIn, chip.endpointOut}) {
        const auto e = endpoint(address);
        d.insert(d.end(), e.begin(), e.end());
    }
    // The total length, left zero above, is known only once the endpoints are appended: 9 + 9 + 2
    // * 7 = 32.
    d[2] = Low(static_cast<unsigned>(d.size()));
    d[3] = High(static_cast<unsigned>(d.size()));
    return d;
}

std::vector<std::uint8_t> StringDescriptor(const ChipDescription& chip, std::uint8_t index, const std::string& serial)
{
    if (index == 0)
        return {0x04, 0x03, Low(chip.languageId), High(chip.languageId)};
    const std::string text = index == kManufacturerString ? std::string(chip.manufacturer)
                             : index == kProductString    ? std::string(chip.product)
                             : index == kSerialString     ? serial
                                                          : std::string();
    // An empty serial ends here too, just like an unknown index.
    if (text.empty())
        return {};
    // The length byte counts this header and two bytes per character, which fits up to 126
    // characters.
    std::vector<std::uint8_t> d{static_cast<std::uint8_t>(2 + 2 * text.size()), 0x03};
    // Each character becomes a UTF-16LE unit with a zero high byte, so "FT" is sent as 46 00 54
    // 00.
    for (const char c : text) {
        d.push_back(static_cast<std::uint8_t>(c));
        d.push_back(0);
    }
    return d;
}

} // namespace sim::usb
