// The shape and rate of a UART frame at one end of a serial line, and what a
// receiver makes of bytes sent with another end's settings.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace sim {

struct LineFrame {            // one end's UART settings
    double baud = 9600;       // bits per second
    int dataBits = 8;         // 5..8
    char parity = 'N';        // 'N', 'E', 'O'
    int stopBits = 1;         // 1 or 2
    int BitsPerFrame() const; // 1 + dataBits + (parity != 'N') + stopBits
    bool operator==(const LineFrame&) const = default;
};

struct ReceivedByte {
    std::uint8_t value;
    bool framingError;
    bool parityError;
};

// Bytes sent back to back by an end with `sender`'s settings, as a receiver
// with `receiver`'s settings reads them: same settings (or rates within a
// UART's tolerance) give the same bytes with no error; otherwise wrong bytes
// and framing or parity errors.
std::vector<ReceivedByte> Reframe(std::span<const std::uint8_t> bytes, const LineFrame& sender,
                                  const LineFrame& receiver);

} // namespace sim
