// Each end of the serial line with its own rate and frame: what a receiver
// reads of bytes sent back to back at another rate or in another frame, and
// of a break.
#include "sim/base/serial_frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <cstddef>
#include <numeric>
#include <string>
#include <vector>

namespace {

using sim::LineFrame;
using sim::ReceivedByte;

std::vector<std::uint8_t> AllValues()
{
    std::vector<std::uint8_t> bytes(256);
    std::iota(bytes.begin(), bytes.end(), std::uint8_t{0});
    return bytes;
}

LineFrame Frame(double baud, const char* shape)
{
    return {baud, shape[0] - '0', shape[1], shape[2] - '0'};
}

std::size_t FramingErrors(const std::vector<ReceivedByte>& got)
{
    return static_cast<std::size_t>(std::count_if(got.begin(), got.end(), [](const auto& b) { return b.framingError; }));
}

std::size_t ParityErrors(const std::vector<ReceivedByte>& got)
{
    return static_cast<std::size_t>(std::count_if(got.begin(), got.end(), [](const auto& b) { return b.parityError; }));
}

// Bytes read as sent, each without an error.
::testing::AssertionResult ReadClean(const std::vector<std::uint8_t>& sent, const std::vector<ReceivedByte>& got,
                                     unsigned mask = 0xFF)
{
    if (got.size() != sent.size())
        return ::testing::AssertionFailure() << got.size() << " bytes read of " << sent.size();
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const ReceivedByte expected{static_cast<std::uint8_t>(sent[i] & mask), false, false};
        if (!(got[i] == expected))
            return ::testing::AssertionFailure()
                << "byte " << i << " sent 0x" << std::hex << int{sent[i]} << " read 0x" << int{got[i].value}
                << (got[i].framingError ? " framing error" : "") << (got[i].parityError ? " parity error" : "");
    }
    return ::testing::AssertionSuccess();
}

TEST(SerialFrame, NamesAndLengths)
{
    EXPECT_EQ(sim::FrameName(LineFrame{}), "9600 8N1");
    EXPECT_EQ(sim::FrameName(Frame(115200, "7E2")), "115200 7E2");
    EXPECT_EQ(sim::FrameName(Frame(7'372'800.0 / (16 * 48) * 8 / 7.3728, "8N1")), "10416.67 8N1");
    EXPECT_EQ(LineFrame{}.BitsPerFrame(), 10);
    EXPECT_EQ(Frame(9600, "7E1").BitsPerFrame(), 10);
    EXPECT_EQ(Frame(9600, "8O2").BitsPerFrame(), 12);
    EXPECT_EQ(Frame(9600, "5N1").BitsPerFrame(), 7);
}

// Equal settings at both ends: every value read as sent; fewer data bits
// than 8 keep the low bits.
struct SameCase {
    const char* name;
    LineFrame frame;
    unsigned mask;
};

class SameFrame : public testing::TestWithParam<SameCase> {};

TEST_P(SameFrame, EveryValueReadsAsSent)
{
    const auto bytes = AllValues();
    EXPECT_TRUE(ReadClean(bytes, sim::Reframe(bytes, GetParam().frame, GetParam().frame), GetParam().mask));
}

INSTANTIATE_TEST_SUITE_P(Frames, SameFrame,
                         testing::Values(SameCase{"b9600_8N1", Frame(9600, "8N1"), 0xFF},
                                         SameCase{"b9600_7E1", Frame(9600, "7E1"), 0x7F},
                                         SameCase{"b115200_8O2", Frame(115200, "8O2"), 0xFF},
                                         SameCase{"b300_5N1", Frame(300, "5N1"), 0x1F},
                                         SameCase{"b1M_8N1", Frame(1e6, "8N1"), 0xFF}),
                         [](const auto& info) { return std::string(info.param.name); });

// Rates and frames that differ within what a receiver tolerates: all 256
// values back to back read as sent, no error.
struct PassCase {
    const char* name;
    LineFrame sender, receiver;
    unsigned mask;
};

class WithinTolerance : public testing::TestWithParam<PassCase> {};

TEST_P(WithinTolerance, EveryValueBackToBackReadsAsSent)
{
    const auto bytes = AllValues();
    EXPECT_TRUE(ReadClean(bytes, sim::Reframe(bytes, GetParam().sender, GetParam().receiver), GetParam().mask));
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, WithinTolerance,
    testing::Values(PassCase{"SenderTwoPercentFast", Frame(9600 * 1.02, "8N1"), Frame(9600, "8N1"), 0xFF},
                    PassCase{"SenderTwoPercentSlow", Frame(9600 * 0.98, "8N1"), Frame(9600, "8N1"), 0xFF},
                    PassCase{"SenderFourPercentFast", Frame(9600 * 1.04, "8N1"), Frame(9600, "8N1"), 0xFF},
                    PassCase{"SenderFourPercentSlow", Frame(9600 * 0.96, "8N1"), Frame(9600, "8N1"), 0xFF},
                    PassCase{"SevenEvenTwoPercentApart", Frame(115200, "7E1"), Frame(115200 * 1.02, "7E1"), 0x7F},
                    PassCase{"TwoStopBitsToOne", Frame(9600, "8N2"), Frame(9600, "8N1"), 0xFF},
                    // The receiver checks only the first stop bit.
                    PassCase{"OneStopBitToTwo", Frame(9600, "8N1"), Frame(9600, "8N2"), 0xFF},
                    PassCase{"OddParityTwoStopBitsTwoPercentSlow", Frame(9600 * 0.98, "8O2"), Frame(9600, "8O1"),
                             0xFF}),
    [](const auto& info) { return std::string(info.param.name); });

// Rates too far apart: wrong bytes and framing errors; at twice or half the
// rate not even the number of bytes survives.
struct FailCase {
    const char* name;
    double senderBaud, receiverBaud;
    bool countDiffers;
    std::size_t minFramingErrors; // of the 70 bytes sent
};

class BeyondTolerance : public testing::TestWithParam<FailCase> {};

TEST_P(BeyondTolerance, ReadsWrongBytesWithFramingErrors)
{
    const std::string text = "Talven hello: 9600 baud, every byte comes back, a count every second\r\n";
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    const auto got = sim::Reframe(bytes, Frame(GetParam().senderBaud, "8N1"), Frame(GetParam().receiverBaud, "8N1"));
    std::vector<std::uint8_t> values;
    for (const auto& b : got)
        values.push_back(b.value);
    EXPECT_NE(values, bytes);
    EXPECT_GE(FramingErrors(got), GetParam().minFramingErrors) << FramingErrors(got) << " framing errors in " << got.size();
    EXPECT_EQ(ParityErrors(got), 0u) << "no parity to check";
    if (GetParam().countDiffers) {
        EXPECT_NE(got.size(), bytes.size());
    }
    // The other direction fails as well.
    const auto back = sim::Reframe(bytes, Frame(GetParam().receiverBaud, "8N1"), Frame(GetParam().senderBaud, "8N1"));
    EXPECT_GE(FramingErrors(back), 3u);
}

INSTANTIATE_TEST_SUITE_P(Rates, BeyondTolerance,
                         testing::Values(
                             // The example built for the crystal, on the 8 MHz oscillator.
                             FailCase{"EightPointFivePercentFast", 8e6 / (16 * 48), 9600, false, 10},
                             FailCase{"EightPointFivePercentSlow", 9600 / 1.085, 9600, false, 10},
                             FailCase{"TwiceTheRate", 19200, 9600, true, 3},
                             FailCase{"HalfTheRate", 4800, 9600, true, 10}),
                         [](const auto& info) { return std::string(info.param.name); });

// 7 data bits with even parity against 8N1, both ways.
TEST(SerialFrame, EightNoParityAgainstSevenEven)
{
    const auto bytes = AllValues();
    auto evenParity = [](unsigned v) { return (std::popcount(v) & 1) != 0; };

    // The 7E1 receiver takes the eighth data bit as its parity bit.
    const auto got = sim::Reframe(bytes, Frame(9600, "8N1"), Frame(9600, "7E1"));
    ASSERT_EQ(got.size(), bytes.size());
    for (unsigned v = 0; v < 256; ++v) {
        SCOPED_TRACE(v);
        EXPECT_EQ(got[v].value, v & 0x7F);
        EXPECT_EQ(got[v].parityError, ((v & 0x80) != 0) != evenParity(v & 0x7F));
        EXPECT_FALSE(got[v].framingError);
    }
    EXPECT_EQ(ParityErrors(got), 128u);

    // The 8N1 receiver takes the parity bit as its eighth data bit: wrong
    // bytes, nothing it could flag.
    const auto back = sim::Reframe(bytes, Frame(9600, "7E1"), Frame(9600, "8N1"));
    ASSERT_EQ(back.size(), bytes.size());
    for (unsigned v = 0; v < 256; ++v) {
        SCOPED_TRACE(v);
        EXPECT_EQ(back[v], (ReceivedByte{static_cast<std::uint8_t>((v & 0x7F) | (evenParity(v & 0x7F) ? 0x80 : 0)),
                                         false, false}));
    }

    // A sender with fewer data bits than the receiver: its stop bit reads
    // as the top data bit, and the idle line after it as the stop bit.
    const std::vector<std::uint8_t> zero{0x00};
    EXPECT_EQ(sim::Reframe(zero, Frame(9600, "7N1"), Frame(9600, "8N1")),
              (std::vector<ReceivedByte>{{0x80, false, false}}));
    // Back to back, the next start bit reads as the stop bit, and the
    // receiver, past that frame's falling edge, finds the one after it.
    const std::vector<std::uint8_t> zeros(4, 0x00);
    EXPECT_EQ(sim::Reframe(zeros, Frame(9600, "7N1"), Frame(9600, "8N1")),
              (std::vector<ReceivedByte>{{0x80, true, false}, {0x80, true, false}}));
}

// A break is the line held low: one 0x00 with a framing error, however long;
// shorter than a frame, its low bits; shorter than half a bit, nothing.
struct BreakCase {
    const char* name;
    double bits; // of the receiver's bit time
    std::vector<ReceivedByte> read;
};

class Break : public testing::TestWithParam<BreakCase> {};

TEST_P(Break, ReadsAsTheReceiverSamplesIt)
{
    for (const double baud : {9600.0, 115200.0}) {
        const LineFrame receiver = Frame(baud, "8N1");
        EXPECT_EQ(sim::ReadBreak(GetParam().bits / baud, receiver), GetParam().read) << baud;
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, Break,
                         testing::Values(BreakCase{"OneSecond", 9600, {{0x00, true, false}}},
                                         BreakCase{"TwoFrames", 20, {{0x00, true, false}}},
                                         BreakCase{"ThreeBits", 3, {{0xFC, false, false}}},
                                         BreakCase{"QuarterBit", 0.25, {}},
                                         BreakCase{"None", 0, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SerialFrame, EmptyInputAndUnusableSettingsReadNothing)
{
    const std::vector<std::uint8_t> none;
    const std::vector<std::uint8_t> some{0x55, 0xAA};
    EXPECT_TRUE(sim::Reframe(none, LineFrame{}, LineFrame{}).empty());
    EXPECT_TRUE(sim::Reframe(none, Frame(19200, "7E2"), LineFrame{}).empty());
    for (const double bad : {0.0, -9600.0, std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN()}) {
        EXPECT_TRUE(sim::Reframe(some, Frame(bad, "8N1"), LineFrame{}).empty()) << bad;
        EXPECT_TRUE(sim::Reframe(some, LineFrame{}, Frame(bad, "8N1")).empty()) << bad;
        EXPECT_TRUE(sim::ReadBreak(1.0, Frame(bad, "8N1")).empty()) << bad;
    }
    EXPECT_TRUE(sim::ReadBreak(-1.0, LineFrame{}).empty());
    EXPECT_TRUE(sim::ReadBreak(std::numeric_limits<double>::quiet_NaN(), LineFrame{}).empty());
    EXPECT_EQ(sim::ReadBreak(std::numeric_limits<double>::infinity(), LineFrame{}),
              (std::vector<ReceivedByte>{{0x00, true, false}}));
    // Settings out of range are taken as the nearest valid ones.
    EXPECT_TRUE(ReadClean(some, sim::Reframe(some, LineFrame{9600, 4, 'x', 0}, Frame(9600, "5N1")), 0x1F));
    EXPECT_TRUE(ReadClean(some, sim::Reframe(some, LineFrame{9600, 12, 'e', 3}, Frame(9600, "9E2"))));
    // Rates a billion times apart end, whichever end is fast.
    EXPECT_LE(sim::Reframe(some, Frame(1e12, "8N1"), Frame(1e-3, "8N1")).size(), some.size());
    EXPECT_LE(sim::Reframe(some, Frame(1e-3, "8N1"), Frame(1e12, "8N1")).size(), 20 * some.size());
}

} // namespace
