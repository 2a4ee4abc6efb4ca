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
    // Upper-case digits give their values; everything else goes through the
    // same wrapping arithmetic, without complaint.
    const PairCase cases[] = {
        {"00", 0},   {"0A", 10},  {"FF", 255}, {"7F", 127}, {"A0", 160}, {"10", 16},
        {"0a", 42},  // 'a' is worth 42
        {"a0", 160}, // 42 x 16 wraps to 160
        {"ff", 31},  // (47 x 16 + 47) mod 256
        {"G0", 0},   // 'G' is worth 16
        {":0", 48},  // ':' is worth 3
        {"@@", 153}, // '@' is worth 9
        {" 1", 145}, // ' ' wraps below '0' to 233
        {"FFx", 255}, // only two characters are read
    };
    for (const auto& c : cases)
        EXPECT_EQ(hex::HexToByte(c.text), c.value) << c.text;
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
