#include "sim/base/serial_frame.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <optional>

namespace sim {

namespace {

// The receiver's three samples of a bit: at its middle and a sixteenth of
// a bit either side, as the ATmega's 16x clock takes samples 8, 9 and 10.
constexpr double kSampleSpread = 1.0 / 16.0;

LineFrame Normalised(const LineFrame& frame)
{
    LineFrame out = frame;
    out.dataBits = std::clamp(frame.dataBits, 5, 9);
    out.parity = frame.parity == 'E' || frame.parity == 'e' ? 'E' : frame.parity == 'O' || frame.parity == 'o' ? 'O' : 'N';
    out.stopBits = frame.stopBits >= 2 ? 2 : 1;
    return out;
}

bool UsableRate(double baud)
{
    return std::isfinite(baud) && baud > 0.0;
}

unsigned DataMask(int dataBits)
{
    return (1u << dataBits) - 1u;
}

// The parity bit an end with `parity` sends after `data`.
bool ParityBit(unsigned data, char parity)
{
    const bool odd = (std::popcount(data) & 1) != 0;
    return parity == 'E' ? odd : !odd;
}

// Bytes sent back to back, in units of the sender's bit time: bit k of the
// stream lies in [k, k + 1); before and after the stream the line idles high.
class ByteWave {
public:
    ByteWave(std::span<const std::uint8_t> bytes, const LineFrame& sender)
        : bytes_(bytes), frame_(sender), bitsPerFrame_(sender.BitsPerFrame()),
          bits_(static_cast<std::int64_t>(bytes.size()) * bitsPerFrame_)
    {
    }

    // No falling edge at or after this time.
    double End() const { return static_cast<double>(bits_); }

    bool Level(double t) const
    {
        if (!(t >= 0.0) || !(t < End()))
            return true;
        return Bit(static_cast<std::int64_t>(t));
    }

    // The first bit boundary k >= `from` where the line falls.
    std::optional<std::int64_t> NextFallingEdge(std::int64_t from) const
    {
        for (std::int64_t k = std::max<std::int64_t>(from, 0); k < bits_; ++k) {
            if (!Bit(k) && (k == 0 || Bit(k - 1)))
                return k;
        }
        return std::nullopt;
    }

private:
    bool Bit(std::int64_t k) const
    {
        const auto position = static_cast<int>(k % bitsPerFrame_);
        const unsigned byte = bytes_[static_cast<std::size_t>(k / bitsPerFrame_)];
        if (position == 0)
            return false; // start bit
        if (position <= frame_.dataBits)
            return ((byte >> (position - 1)) & 1u) != 0; // bits past the byte's eighth are 0
        if (frame_.parity != 'N' && position == frame_.dataBits + 1)
            return ParityBit(byte & DataMask(frame_.dataBits), frame_.parity);
        return true; // stop bits
    }

    std::span<const std::uint8_t> bytes_;
    LineFrame frame_;
    int bitsPerFrame_;
    std::int64_t bits_;
};

// The line held low from 0 for `length`, in units of the receiver's bit time.
class BreakWave {
public:
    explicit BreakWave(double length) : length_(length) {}
    double End() const { return 0.0; }
    bool Level(double t) const { return !(t >= 0.0 && t < length_); }
    std::optional<std::int64_t> NextFallingEdge(std::int64_t from) const
    {
        return from <= 0 ? std::optional<std::int64_t>(0) : std::nullopt;
    }

private:
    double length_;
};

// The receiver: `bit` is its bit time in the wave's units.
template <typename Wave>
std::vector<ReceivedByte> Receive(const Wave& wave, double bit, const LineFrame& receiver)
{
    std::vector<ReceivedByte> out;
    const int dataBits = receiver.dataBits;
    const bool hasParity = receiver.parity != 'N';
    const int stopIndex = 1 + dataBits + (hasParity ? 1 : 0);
    std::optional<std::int64_t> edge = wave.NextFallingEdge(0);
    while (edge) {
        const double start = static_cast<double>(*edge);
        auto sample = [&](int index) {
            const double middle = start + (index + 0.5) * bit;
            const int high = int{wave.Level(middle - kSampleSpread * bit)} + int{wave.Level(middle)} +
                int{wave.Level(middle + kSampleSpread * bit)};
            return high >= 2;
        };
        // Where the receiver looks for the next falling edge: after the
        // last sample of the frame's last checked bit (or of a start bit
        // that read high: a spike, not a frame).
        int lastIndex = stopIndex;
        if (!sample(0)) {
            unsigned value = 0;
            for (int i = 0; i < dataBits; ++i)
                value |= static_cast<unsigned>(sample(1 + i)) << i;
            const bool parityError = hasParity && sample(1 + dataBits) != ParityBit(value, receiver.parity);
            const bool framingError = !sample(stopIndex);
            out.push_back({static_cast<std::uint8_t>(value & 0xFFu), framingError, parityError});
        } else {
            lastIndex = 0;
        }
        const double after = start + (lastIndex + 0.5 + kSampleSpread) * bit;
        if (!(after < wave.End()))
            break;
        edge = wave.NextFallingEdge(static_cast<std::int64_t>(std::floor(after)) + 1);
    }
    return out;
}

} // namespace

int LineFrame::BitsPerFrame() const
{
    return 1 + dataBits + (parity != 'N' ? 1 : 0) + stopBits;
}

std::string FrameName(const LineFrame& frame)
{
    const LineFrame f = Normalised(frame);
    char text[64];
    if (std::isfinite(f.baud) && f.baud == std::round(f.baud) && std::fabs(f.baud) < 1e15)
        std::snprintf(text, sizeof text, "%.0f %d%c%d", f.baud, f.dataBits, f.parity, f.stopBits);
    else
        std::snprintf(text, sizeof text, "%.2f %d%c%d", f.baud, f.dataBits, f.parity, f.stopBits);
    return text;
}

std::vector<ReceivedByte> Reframe(std::span<const std::uint8_t> bytes, const LineFrame& sender,
                                  const LineFrame& receiver)
{
    if (!UsableRate(sender.baud) || !UsableRate(receiver.baud))
        return {};
    const LineFrame from = Normalised(sender);
    const LineFrame to = Normalised(receiver);
    std::vector<ReceivedByte> out;
    if (from == to) {
        // The receiver samples every bit where it was sent: no waveform.
        const unsigned mask = DataMask(to.dataBits);
        out.reserve(bytes.size());
        for (const std::uint8_t byte : bytes)
            out.push_back({static_cast<std::uint8_t>(byte & mask), false, false});
        return out;
    }
    return Receive(ByteWave(bytes, from), from.baud / to.baud, to);
}

std::vector<ReceivedByte> ReadBreak(double seconds, const LineFrame& receiver)
{
    if (!UsableRate(receiver.baud) || !(seconds > 0.0))
        return {};
    return Receive(BreakWave(seconds * receiver.baud), 1.0, Normalised(receiver));
}

} // namespace sim
