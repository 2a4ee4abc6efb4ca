/*
 * Translates between single bytes and Unicode characters in both directions. Bytes 0x80-0x9F go
 * through one 32-entry table and all others keep their number, so both directions rest on the same
 * data. The whole-text overloads apply the single-character ones element by element.
 */
#include "common/ansi.h"

#include <array>

namespace common {

namespace {

// 0x80-0x9F, where the code page differs from Latin-1.
constexpr std::array<char32_t, 32> kHigh = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F, // 88-8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178, // 98-9F
};

// The table maps these five bytes to their own number, so a change to such an entry must be
// matched here.
bool Undefined(std::uint8_t b)
{
    return b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D;
}

} // namespace

char32_t AnsiToUnicode(std::uint8_t b)
{
    if (b >= 0x80 && b <= 0x9F)
        return kHigh[b - 0x80u];
    return b;
}

int UnicodeToAnsi(char32_t ch)
{
    if (ch < 0x80 || (ch >= 0xA0 && ch <= 0xFF))
        return static_cast<int>(ch);
    // The index gives the byte: U+2122 sits at index 25, so the result is 0x80 + 25 = 0x99.
    for (std::size_t i = 0; i < kHigh.size(); ++i)
        if (kHigh[i] == ch)
            return static_cast<int>(0x80 + i);
    return -1; // includes the C1 controls the code page redefines (0x80, 0x82, ...)
}

bool AnsiIsControl(std::uint8_t b)
{
    return b < 0x20 || b == 0x7F || Undefined(b);
}

std::u32string AnsiToUnicode(std::string_view bytes)
{
    std::u32string text;
    text.reserve(bytes.size());
    for (const char c : bytes)
        text.push_back(AnsiToUnicode(static_cast<std::uint8_t>(c)));
    return text;
}

std::string UnicodeToAnsi(std::u32string_view text)
{
    std::string bytes;
    bytes.reserve(text.size());
    for (const char32_t ch : text) {
        // Held as int so that -1 stays distinct from byte 0xFF.
        const int b = UnicodeToAnsi(ch);
        bytes.push_back(static_cast<char>(b < 0 ? '?' : b));
    }
    return bytes;
}

} // namespace common
