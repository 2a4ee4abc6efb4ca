#include "hex/hexconv.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct PairCase {
    const char* text;
    int value;
};

TEST(HexToByte, ConvertsByTheDigitArithmetic)
{
    // Upper- and lower-case digits give their values; everything else goes
    // through the wrapping arithmetic, without complaint.
    const PairCase cases[] = {
        {"00", 0},   {"0A", 10},  {"FF", 255}, {"7F", 127}, {"A0", 160}, {"10", 16},
        {"0a", 10},  {"a0", 160}, {"ff", 255}, {"cB", 0xCB}, {"Ab", 0xAB},
        {"G0", 0},   // 'G' is worth 16
        {":0", 48},  // ':' is worth 3
        {"@@", 153}, // '@' is worth 9
        {" 1", 145}, // ' ' wraps below '0' to 233
        {"FFx", 255}, // only two characters are read
    };
    for (const auto& c : cases)
        EXPECT_EQ(hex::HexToByte(c.text), c.value) << c.text;
}

TEST(IsHexDigit, AcceptsTheTwentyTwoDigitsOnly)
{
    const std::string digits = "0123456789ABCDEFabcdef";
    for (int c = 0; c < 256; ++c) {
        const char ch = static_cast<char>(c);
        EXPECT_EQ(hex::IsHexDigit(ch), digits.find(ch) != std::string::npos) << "code " << c;
    }
}

TEST(HexToByte, ReadsNothingBeyondAShortText)
{
    EXPECT_EQ(hex::HexToByte("F"), 0xF0);
    EXPECT_EQ(hex::HexToByte(""), 0);
}

TEST(ByteToHex, GivesTwoUpperCaseDigits)
{
    const PairCase cases[] = {{"00", 0}, {"0A", 10}, {"FF", 255}, {"09", 9}, {"A0", 160}, {"7F", 127}};
    for (const auto& c : cases)
        EXPECT_EQ(hex::ByteToHex(c.value), c.text) << c.value;
}

TEST(ByteToHex, RoundTripsEveryByte)
{
    for (int v = 0; v < 256; ++v) {
        const std::string text = hex::ByteToHex(v);
        ASSERT_EQ(text.size(), 2u);
        EXPECT_EQ(hex::HexToByte(text), v);
    }
}

} // namespace
