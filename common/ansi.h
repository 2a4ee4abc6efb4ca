// The 8-bit Western Windows code page (1252): the terminal's bytes as
// Unicode characters and typed characters as bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace common {

// The character byte `b` stands for. The five bytes the code page leaves
// undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) map to the C1 control of the same
// number, so every byte has a character and converts back to itself.
char32_t AnsiToUnicode(std::uint8_t b);

// The byte of `ch`, or -1 when the code page has no code for it.
int UnicodeToAnsi(char32_t ch);

// True for the bytes that are no printable character: 0x00-0x1F, 0x7F and
// the five undefined bytes.
bool AnsiIsControl(std::uint8_t b);

// Whole texts. Characters without a code become '?' on the way to bytes.
std::u32string AnsiToUnicode(std::string_view bytes);
std::string UnicodeToAnsi(std::u32string_view text);

} // namespace common
