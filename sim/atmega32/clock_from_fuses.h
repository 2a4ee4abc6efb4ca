// The ATmega32's system clock as its fuses select it on this board.
#pragma once

#include <cstdint>

namespace sim {

// The board's crystal.
constexpr double kBoardCrystalHz = 7'372'800.0;

// Clock in Hz from the low and high fuse bytes; 0 when the selected source
// does not exist on the board (an external RC network), so the part has no
// clock and does not answer.
double ClockHzFromFuses(std::uint8_t lowFuse, std::uint8_t highFuse);

} // namespace sim
