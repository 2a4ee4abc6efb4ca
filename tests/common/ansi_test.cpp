/*
 * Checks the conversion between single bytes and Unicode code points in both directions, first
 * against fixed pairs and then over all 256 byte values. The reverse lookup answers -1 for a
 * character without a byte, and the string form puts '?' in its place.
 */
#include "common/ansi.h"

#include <gtest/gtest.h>

namespace {

TEST(Ansi, MapsTheWesternCodePage)
{
    struct Case {
        int byte;
        char32_t ch;
    };
    const Case cases[] = {
        {0x00, 0x0000}, {0x0D, 0x000D}, {0x41, U'A'},   {0x7F, 0x007F}, {0x80, 0x20AC}, // euro sign
        {0x8A, 0x0160}, {0x96, 0x2013}, {0x9F, 0x0178}, {0xA0, 0x00A0}, {0xC4, U'Ä'},
        {0xDF, U'ß'},   {0xE4, U'ä'},   {0xFC, U'ü'},   {0xFF, U'ÿ'},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(common::AnsiToUnicode(static_cast<std::uint8_t>(c.byte)), c.ch) << c.byte;
        EXPECT_EQ(common::UnicodeToAnsi(c.ch), c.byte) << c.byte;
    }
}

TEST(Ansi, EveryByteRoundTripsIncludingTheUndefinedOnes)
{
    for (int b = 0; b < 256; ++b)
        EXPECT_EQ(common::UnicodeToAnsi(common::AnsiToUnicode(static_cast<std::uint8_t>(b))), b) << b;
    // These five bytes carry no character, so each maps to the code point of its own value. That
    // keeps the round trip whole: 0x81 gives U+0081, which gives 0x81 again.
    for (const int b : {0x81, 0x8D, 0x8F, 0x90, 0x9D}) {
        EXPECT_EQ(common::AnsiToUnicode(static_cast<std::uint8_t>(b)), static_cast<char32_t>(b));
        EXPECT_TRUE(common::AnsiIsControl(static_cast<std::uint8_t>(b)));
    }
}

TEST(Ansi, CharactersWithoutACodeHaveNoByte)
{
    // C1 controls the page reuses, and characters outside it.
    for (const char32_t ch : {char32_t{0x80}, char32_t{0x9F}, char32_t{U'Ł'}, char32_t{0x20AD}, char32_t{U'→'}, char32_t{0x1F600}, char32_t{0x2400}})
        EXPECT_EQ(common::UnicodeToAnsi(ch), -1) << static_cast<unsigned>(ch);
    EXPECT_EQ(common::UnicodeToAnsi(U"a€Łb"), "a\x80?b");
}

TEST(Ansi, ControlsAreTheUnprintableBytes)
{
    int controls = 0;
    for (int b = 0; b < 256; ++b)
        controls += common::AnsiIsControl(static_cast<std::uint8_t>(b));
    // 0x00 to 0x1F, then 0x7F, then the five undefined bytes: 38.
    EXPECT_EQ(controls, 32 + 1 + 5);
    EXPECT_FALSE(common::AnsiIsControl(' '));
    EXPECT_FALSE(common::AnsiIsControl(0xA0));
}

} // namespace
