/*
 * Checks the mapping between Unicode characters and single ANSI bytes: picked characters with
 * their codes, where -1 means no byte exists, then a round trip through both functions for the 256
 * byte values.
 */
#include "app/ansichar.h"

#include <gtest/gtest.h>

#include <utility>

namespace {

TEST(AnsiChar, KnownCharacters)
{
    const std::pair<char32_t, int> cases[] = {
        {U'A', 65}, {U'\r', 13}, {U'\b', 8}, {U'\0', 0}, {U'\x7f', 127},
        {U'ü', 0xFC}, {U'Ä', 0xC4}, {U'ß', 0xDF}, {U'ÿ', 0xFF}, {U'\u00A0', 0xA0},
        {U'€', 0x80}, {U'Ÿ', 0x9F}, {U'\u2014', 0x97},
        {U'\u0081', 0x81},                     // undefined in the page: kept as its C1 control
        {U'\u0080', -1}, {U'\u4E00', -1}, {U'\U0001F600', -1}, {U'\u0100', -1},
    };
    for (const auto& [ch, code] : cases)
        EXPECT_EQ(app::AnsiFromUnicode(ch), code) << static_cast<unsigned>(ch);
}

TEST(AnsiChar, EveryByteRoundTrips)
{
    // The counter is an int, since a std::uint8_t would wrap from 255 to 0 and never end the loop.
    for (int b = 0; b < 256; ++b)
        EXPECT_EQ(app::AnsiFromUnicode(app::UnicodeFromAnsi(static_cast<std::uint8_t>(b))), b) << b;
}

} // namespace
