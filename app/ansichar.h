// Characters of the 8-bit Western Windows code page (1252) and Unicode.
#pragma once

#include <cstdint>

namespace app {

// The code page's byte for `ch`, or -1 when the page has no such character.
int AnsiFromUnicode(char32_t ch);

// The character that byte `b` stands for (bytes the page leaves undefined
// map to the C1 control of the same number, as Windows does).
char32_t UnicodeFromAnsi(std::uint8_t b);

} // namespace app
