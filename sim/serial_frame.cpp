// Placeholder until the bit-level model lands: frames that agree pass, any
// other pairing marks every byte as a framing error.
#include "sim/serial_frame.h"

#include <cmath>

namespace sim {

int LineFrame::BitsPerFrame() const { return 1 + dataBits + (parity != 'N' ? 1 : 0) + stopBits; }

std::vector<ReceivedByte> Reframe(std::span<const std::uint8_t> bytes, const LineFrame& sender,
                                  const LineFrame& receiver)
{
    const bool agree = sender.dataBits == receiver.dataBits && sender.parity == receiver.parity
                       && std::abs(sender.baud - receiver.baud) <= 0.02 * receiver.baud;
    const std::uint8_t mask = static_cast<std::uint8_t>((1u << receiver.dataBits) - 1u);
    std::vector<ReceivedByte> out;
    out.reserve(bytes.size());
    for (const std::uint8_t b : bytes)
        out.push_back({static_cast<std::uint8_t>(b & mask), !agree, false});
    return out;
}

} // namespace sim
