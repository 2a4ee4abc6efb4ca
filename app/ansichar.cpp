#include "app/ansichar.h"

namespace app {

namespace {
// 0x80..0x9F; the five undefined bytes keep their own number.
constexpr char16_t kHighRow[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};
} // namespace

int AnsiFromUnicode(char32_t ch)
{
    if (ch < 0x80 || (ch >= 0xA0 && ch <= 0xFF))
        return static_cast<int>(ch);
    for (int i = 0; i < 32; ++i)
        if (kHighRow[i] == ch)
            return 0x80 + i;
    return -1;
}

char32_t UnicodeFromAnsi(std::uint8_t b)
{
    if (b >= 0x80 && b < 0xA0)
        return kHighRow[b - 0x80];
    return b;
}

} // namespace app
