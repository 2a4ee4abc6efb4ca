// What the FT232R answers on its control endpoint, without any USB stack:
// its descriptors and the decoding of its vendor requests' arguments.
#pragma once

#include "sim/ftdi_chip/ft232r.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sim::usb {

// Vendor requests (bmRequestType 0x40 host to device, 0xC0 device to host).
enum Request : std::uint8_t {
    kReset = 0x00,          // wValue 0 reset, 1 purge from host, 2 purge toward host
    kModemControl = 0x01,   // DTR/RTS; high byte: the bits to change
    kFlowControl = 0x02,
    kBaudRate = 0x03,       // divisor in wValue and wIndex bit 0
    kDataCharacteristics = 0x04,
    kPollModemStatus = 0x05, // 2 bytes in
    kEventChar = 0x06,
    kErrorChar = 0x07,
    kSetLatency = 0x09,     // 1..255 ms
    kGetLatency = 0x0A,     // 1 byte in
    kSetBitMode = 0x0B,     // high byte mode, low byte output mask
    kReadPins = 0x0C,       // 1 byte in
    kReadEeprom = 0x90,     // 1 word in
};

// The baud-rate divisor of an R-type chip from its request's wValue and
// wIndex: 14 bits of integer part, a 3-bit code for the eighths split over
// wValue bits 14-15 and wIndex bit 0; an encoded 0 is 1 (3 MBaud), an
// encoded 1 is 1.5 (2 MBaud).
double DecodeDivisor(std::uint16_t wValue, std::uint16_t wIndex);
// The rate the divisor gives: the FT232R's divisor clock / divisor.
double BaudFromDivisor(double divisor);

// Descriptors as `chip` reports them: the device descriptor, the whole
// configuration (interface and two bulk endpoints), and string `index`
// (0: the language list) as a string descriptor; empty for no such string.
std::vector<std::uint8_t> DeviceDescriptor(const ChipDescription& chip);
std::vector<std::uint8_t> ConfigurationDescriptor(const ChipDescription& chip);
std::vector<std::uint8_t> StringDescriptor(const ChipDescription& chip, std::uint8_t index, const std::string& serial);

} // namespace sim::usb
