// The flash image that the HEX loader fills and flash programming sends.
#pragma once

#include <array>
#include <cstdint>

namespace hex {

// The ATmega32's whole flash, boot section included: image addresses 0 to
// 0x7FFF; image address a is flash byte address a (word w in bytes 2w, low,
// and 2w+1, high).
inline constexpr int kFlashImageSize = 32768;

// The flash contents to program; every load starts from all 0xFF.
extern std::array<std::uint8_t, kFlashImageSize> FlashImage;

// One more than the highest image address the last good load stored a byte
// at; 0 when it stored none, and at start. At most 32,768.
extern std::uint16_t FlashImageTop;

// True once a load has succeeded since start-up: only then is there an
// image to program again when the dialog is cancelled.
extern bool FlashImageLoaded;

// Flash page size in 16-bit words (128 bytes a page, 256 pages).
inline constexpr std::int32_t PageWords = 64;

} // namespace hex
