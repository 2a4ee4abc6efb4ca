// Each end of a serial line has its own rate and frame. What one end sends
// is a waveform (idle high, a low start bit, the data bits LSB first, the
// parity bit, high stop bits); what the other end reads is that waveform
// sampled by its own receiver at its own rate. Rates a few per cent apart
// still read clean; further apart, or with frames of another shape, the
// receiver reads wrong bytes and flags framing and parity errors, as on a
// desk.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace sim {

struct LineFrame {            // one end's UART settings
    double baud = 9600;       // bits per second
    int dataBits = 8;         // 5..8 (9: the ATmega's 9-bit frames; the value keeps the low 8)
    char parity = 'N';        // 'N', 'E', 'O'
    int stopBits = 1;         // 1 or 2
    int BitsPerFrame() const; // 1 + dataBits + (parity != 'N') + stopBits
    bool operator==(const LineFrame&) const = default;
};

// "9600 8N1"; the rate without decimals when it is whole, else with two.
std::string FrameName(const LineFrame&);

struct ReceivedByte {
    std::uint8_t value;
    bool framingError; // the (first) stop bit read low
    bool parityError;
    bool operator==(const ReceivedByte&) const = default;
};

// Bytes sent back to back (no idle between them) by an end with `sender`'s
// settings, as a receiver with `receiver`'s settings reads them. The
// receiver waits for a falling edge, checks the start bit at its middle,
// takes each bit as the majority of three samples around its middle (as
// the ATmega's 16x receiver does), checks parity and the first stop bit
// (the second is not checked, as on the ATmega) and then waits for the next
// falling edge. Equal settings read the bytes as sent at once. Settings out
// of range are taken as the nearest valid ones; a rate that is not a
// positive finite number at either end reads nothing.
std::vector<ReceivedByte> Reframe(std::span<const std::uint8_t> bytes, const LineFrame& sender,
                                  const LineFrame& receiver);

// A break: the line held low for `seconds`, then idle, as the receiver reads
// it. A break longer than a frame reads as one 0x00 with a framing error
// (the receiver needs a new falling edge for its next frame); a shorter one
// as whatever its bits happen to give.
std::vector<ReceivedByte> ReadBreak(double seconds, const LineFrame& receiver);

} // namespace sim
