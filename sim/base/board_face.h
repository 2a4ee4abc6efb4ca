// What the board shows of its firmware and its wiring, one frame at a time:
// the 32 pins of ports A to D as LEDs, and the board's own LEDs. Plain data
// (trivially copyable), so that it crosses to the board window's process as
// it is. The core publishes what the pins do; a sampler turns that into
// frames; the window draws them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <type_traits>

namespace sim {

constexpr int kPinCount = 32; // PA0 ... PD7: index = port * 8 + bit, A = 0

enum class PinMode : std::uint8_t {
    OutputLow,   // driven low (dark)
    OutputHigh,  // driven high (lit)
    Input,       // high impedance
    InputPullUp, // input with its pull-up on
};

struct PinShow {
    PinMode mode = PinMode::Input;
    // Share of the frame's time the pin was driven high, 0 to 1; it is what
    // an LED on the pin looks like (a 25 % PWM shows at a quarter).
    float share = 0.0f;
    // The pin changed within the frame: its state is the share, not a level.
    bool changed = false;
};

struct BoardFace {
    std::array<PinShow, kPinCount> pins{};
    bool power = false; // board present
    bool tx = false;    // the board sent on its serial line (held for a blink)
    bool rx = false;    // the board received on its serial line
    bool isp = false;   // the adapter holds RESET low
    std::uint64_t cycles = 0; // the core's cycle count over all its runs
};
static_assert(std::is_trivially_copyable_v<BoardFace>);

// "PA0" ... "PD7"; "" outside 0 to 31.
inline std::string PinName(int index)
{
    if (index < 0 || index >= kPinCount)
        return {};
    return {'P', static_cast<char>('A' + index / 8), static_cast<char>('0' + index % 8)};
}

// A share in whole per cent, 0 to 100, as the window shows it.
inline int SharePercent(float share)
{
    const float clamped = share < 0.0f ? 0.0f : share > 1.0f ? 1.0f : share;
    return static_cast<int>(clamped * 100.0f + 0.5f);
}

// The pin's state as the window names it (and the accessibility tree
// reads it): "hoch", "tief", "Eingang", "Eingang mit Pull-up", or the share
// as "37 %" when the pin changed within the frame.
inline std::string PinStateText(const PinShow& pin)
{
    if (pin.changed)
        return std::to_string(SharePercent(pin.share)) + " %";
    switch (pin.mode) {
    case PinMode::OutputHigh: return "hoch";
    case PinMode::OutputLow: return "tief";
    case PinMode::Input: return "Eingang";
    case PinMode::InputPullUp: return "Eingang mit Pull-up";
    }
    return {};
}

} // namespace sim
