#include "sim/atmega32/clock_from_fuses.h"

namespace sim {

double ClockHzFromFuses(std::uint8_t lowFuse, std::uint8_t /*highFuse*/)
{
    // CKSEL3..0 are the low fuse's bits 3..0 (0 = programmed). CKOPT in the
    // high fuse only changes the crystal amplifier, not the frequency.
    const unsigned cksel = lowFuse & 0x0F;
    switch (cksel) {
    case 0x0: // external clock: the board feeds none, so take its crystal's
        return kBoardCrystalHz;
    case 0x1: return 1'000'000.0; // calibrated internal RC (factory setting)
    case 0x2: return 2'000'000.0;
    case 0x3: return 4'000'000.0;
    case 0x4: return 8'000'000.0;
    case 0x5: case 0x6: case 0x7: case 0x8:
        return 0.0; // external RC oscillator: the board has no RC network
    case 0x9: // low-frequency crystal: the board's crystal does not start
              // in this mode either; the oscillator drives it as a 32 kHz one
        return 32'768.0;
    default: // 0xA..0xF: external crystal or resonator
        return kBoardCrystalHz;
    }
}

} // namespace sim
