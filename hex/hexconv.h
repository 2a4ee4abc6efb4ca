// Two-digit hexadecimal conversions of the HEX loader and its listing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace hex {

// The byte of the first two characters of `text` (high digit first). Each
// character's value is its code minus 48, less 7 again where that exceeds 9,
// in 8-bit unsigned arithmetic; the byte is 16 x high + low, modulo 256.
// "0"-"9" and "A"-"F" give their hexadecimal values; nothing is rejected, so
// lower-case digits do not. Missing characters (a text shorter than two)
// count as "0", so nothing beyond the text is ever read.
std::uint8_t HexToByte(std::string_view text);

// The two upper-case digits of `value` (its low 8 bits), high digit first.
std::string ByteToHex(int value);

} // namespace hex
