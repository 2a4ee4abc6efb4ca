/*
 * Holds the device side of the USB exchange: it decodes a baud divisor from the two request words
 * and builds the device, configuration and string descriptors as raw bytes. DecodeDivisor feeds
 * BaudFromDivisor.
 */
#include "sim/ftdi_chip/usb_requests.h"

namespace sim::usb {

double DecodeDivisor(std::uint16_t wValue, std::uint16_t wIndex)
{
    // Code -> eighths: 0, 1/2, 1/4, 1/8, 3/8, 5/8, 3/4, 7/8.
    static constexpr int kEighths[8] = {0, 4, 2, 1, 3, 5, 6, 7};
    const int integer = wValue & 0x3FFF;
    // The fraction code has its low two bits on top of wValue and its third in bit 0 of wIndex.
    // With wValue 0x4138 and wIndex 0, integer 312 and code 1 give 312.5, which is 9600 baud.
    const int code = ((wValue >> 14) & 3) | ((wIndex & 1) << 2);
    // Plain 0 and 1 are special encodings for 1.0 and 1.5, or 3,000,000 and 2,000,000 baud.
    if (integer == 0 && code == 0)
        return 1.0;
    if (integer == 1 && code == 0)
        return 1.5;
    return integer + kEighths[code] / 8.0;
}

double BaudFromDivisor(double divisor) { return divisor > 0 ? 3'000'000.0 / divisor : 0.0; }

std::vector<std::uint8_t> DeviceDescriptor()
{
    return {0x12, 0x01, 0x00, 0x02, // USB 2.0
            0x00, 0x00, 0x00, 0x08, // class 0, bMaxPacketSize0 8
            kVendorId & 0xFF, kVendorId >> 8, kProductId & 0xFF, kProductId >> 8,
            0x00, 0x06,             // bcdDevice 0x0600: an R-type chip
            0x01, 0x02, 0x03,       // manufacturer, product, serial number
            0x01};                  // one configuration
}

std::vector<std::uint8_t> ConfigurationDescriptor()
{
    // The total length 0x20 must equal the bytes listed: 9 + 9 + 7 + 7 = 32.
    return {0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0xA0, 0x2D, // bus powered, 90 mA
            0x09, 0x04, 0x00, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 0x02, // interface 0, vendor class
            0x07, 0x05, kEndpointIn, 0x02, 0x40, 0x00, 0x00,      // bulk IN, 64 bytes
            0x07, 0x05, kEndpointOut, 0x02, 0x40, 0x00, 0x00};    // bulk OUT, 64 bytes
}

std::vector<std::uint8_t> StringDescriptor(std::uint8_t index, const std::string& serial)
{
    if (index == 0)
        return {0x04, 0x03, 0x09, 0x04}; // English (US)
    const char* const texts[] = {"FTDI", "FT232R USB UART"};
    const std::string text = index == 3 ? serial : index <= 2 ? texts[index - 1] : std::string();
    if (text.empty())
        return {};
    // Two header bytes plus two per character: "FTDI" gives length 10.
    std::vector<std::uint8_t> d{static_cast<std::uint8_t>(2 + 2 * text.size()), 0x03};
    for (const char c : text) {
        d.push_back(static_cast<std::uint8_t>(c));
        d.push_back(0);
    }
    return d;
}

} // namespace sim::usb
