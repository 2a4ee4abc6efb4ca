/*
 * Converts between bytes and pairs of hexadecimal digits by arithmetic on character codes, with no
 * tables and no error result.
 */
#include "hex/hexconv.h"

namespace hex {

namespace {

std::uint8_t DigitValue(char c)
{
    // Lower-case digits count as their upper-case twins.
    if (c >= 'a' && c <= 'f')
        c = static_cast<char>(c - 'a' + 'A');
    // Wrapping byte arithmetic for everything else: "A" (65) gives 10.
    auto d = static_cast<std::uint8_t>(static_cast<std::uint8_t>(c) - 48u);
    // 'F' is 70: 70 - 48 = 22, less 7 gives 15.
    if (d > 9)
        d = static_cast<std::uint8_t>(d - 7u);
    return d;
}

char DigitChar(unsigned d)
{
    return static_cast<char>(d > 9 ? d + 48 + 7 : d + 48);
}

} // namespace

bool IsHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

std::uint8_t HexToByte(std::string_view text)
{
    const std::uint8_t hi = text.size() > 0 ? DigitValue(text[0]) : 0;
    const std::uint8_t lo = text.size() > 1 ? DigitValue(text[1]) : 0;
    // A non-digit can exceed 15 and wrap: "G0" is 16 x 16 + 0 = 256, which becomes 0.
    return static_cast<std::uint8_t>(16u * hi + lo);
}

std::string ByteToHex(int value)
{
    // The mask also covers negative values: -1 gives "FF".
    const auto b = static_cast<unsigned>(value) & 0xFFu;
    return {DigitChar(b >> 4), DigitChar(b & 0x0Fu)};
}

} // namespace hex
