// Two-digit hexadecimal conversions of the HEX loader and its listing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace hex {

// True for "0"-"9", "A"-"F" and "a"-"f".
bool IsHexDigit(char c);

// The byte of the first two characters of `text` (high digit first).
// "0"-"9", "A"-"F" and "a"-"f" give their hexadecimal values. Other
// characters are not rejected here (the loader checks each field with
// IsHexDigit first): their value is their code minus 48, less 7 again where
// that exceeds 9, in 8-bit unsigned arithmetic, and the byte is
// 16 x high + low, modulo 256. Missing characters (a text shorter than two)
// count as "0", so nothing beyond the text is ever read.
std::uint8_t HexToByte(std::string_view text);

// The two upper-case digits of `value` (its low 8 bits), high digit first.
std::string ByteToHex(int value);

} // namespace hex
