// The flash image that the HEX loader fills and flash programming sends.
#pragma once

#include <array>
#include <cstdint>

namespace hex {

// Image addresses 0 to 32,000; image address a is flash byte address a
// (word w in bytes 2w, low, and 2w+1, high).
inline constexpr int kFlashImageSize = 32001;

// The flash contents to program; every load starts from all 0xFF.
extern std::array<std::uint8_t, kFlashImageSize> FlashImage;

// One more than the highest image address the last load that opened its
// file stored a byte at; 0 when it stored none, and at start. At most 32,001.
extern std::uint16_t FlashImageTop;

// Flash page size in 16-bit words (128 bytes a page).
inline constexpr std::int32_t PageWords = 64;

} // namespace hex
