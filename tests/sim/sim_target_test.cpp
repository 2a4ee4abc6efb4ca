// The ATmega32 programming model driven line by line, as a programmer would.
#include "sim/atmega32/avr_target.h"

#include <gtest/gtest.h>

#include <array>

namespace {

using sim::AvrTarget;
using sim::Violation;
using Instr = std::array<std::uint8_t, 4>;

// Drives RESET, SCK and MOSI with a fixed step between line changes.
struct Spi {
    AvrTarget target;
    double t = 0;
    double step = 10e-6; // 10 us phases: fine for the 1 MHz factory clock
    bool reset = true;

    void Lines(bool rst, bool sck, bool mosi)
    {
        t += step;
        reset = rst;
        target.SetLines(rst, sck, mosi, t);
    }
    void ResetPulse()
    {
        Lines(true, false, false);
        Lines(false, false, false);
        t += 0.025; // the 20 ms the part wants before Programming Enable
    }
    std::uint8_t Byte(std::uint8_t out)
    {
        std::uint8_t in = 0;
        for (int bit = 7; bit >= 0; --bit) {
            const bool mosi = ((out >> bit) & 1) != 0;
            Lines(reset, false, mosi);
            Lines(reset, true, mosi);
            in = static_cast<std::uint8_t>((in << 1) | (target.Miso() ? 1 : 0)); // sampled while SCK high
            Lines(reset, false, mosi);
        }
        return in;
    }
    Instr Send(Instr bytes)
    {
        Instr answer{};
        for (std::size_t i = 0; i < 4; ++i)
            answer[i] = Byte(bytes[i]);
        return answer;
    }
    void Wait(double seconds) { t += seconds; }
    bool Enable() { return Send({0xAC, 0x53, 0x00, 0x00})[2] == 0x53; }
    std::uint8_t Read(Instr bytes) { return Send(bytes)[3]; }
    std::size_t Count(Violation::Kind kind) const
    {
        std::size_t n = 0;
        for (const auto& v : target.Violations())
            n += v.kind == kind ? 1 : 0;
        return n;
    }
};

TEST(AvrTarget, ProgrammingEnableEchoesInStepAndNeedsNewResetPulseOutOfStep)
{
    Spi spi;
    spi.ResetPulse();
    EXPECT_TRUE(spi.Enable());
    EXPECT_TRUE(spi.target.InProgrammingMode());

    Spi late;
    late.ResetPulse();
    late.Lines(false, true, false); // one stray clock: out of step by a bit
    late.Lines(false, false, false);
    EXPECT_FALSE(late.Enable());
    EXPECT_FALSE(late.Enable()) << "still out of step without a RESET pulse";
    EXPECT_FALSE(late.target.InProgrammingMode());
    late.ResetPulse();
    EXPECT_TRUE(late.Enable());

    spi.Lines(true, false, false); // RESET high: the part runs
    EXPECT_FALSE(spi.target.InProgrammingMode());
    EXPECT_TRUE(spi.target.ResetHigh());
    EXPECT_TRUE(spi.target.Violations().empty());
}

TEST(AvrTarget, InstructionsBeforeEnableDoNothing)
{
    Spi spi;
    spi.ResetPulse();
    spi.Send({0xAC, 0xA0, 0x00, 0x00}); // Write Fuse bits, not enabled yet
    spi.Wait(0.01);
    EXPECT_EQ(spi.target.Memories().lowFuse, sim::kFactoryLowFuse);
}

TEST(AvrTarget, SignatureFusesLockAndCalibrationReadBack)
{
    Spi spi;
    spi.ResetPulse();
    ASSERT_TRUE(spi.Enable());
    const auto& cal = spi.target.Memories().calibration;
    const struct {
        Instr instr;
        std::uint8_t expected;
    } rows[] = {
        {{0x30, 0x00, 0x00, 0x00}, 0x1E}, {{0x30, 0x00, 0x01, 0x00}, 0x95}, {{0x30, 0x00, 0x02, 0x00}, 0x02},
        {{0x50, 0x00, 0x00, 0x00}, 0xE1}, {{0x58, 0x08, 0x00, 0x00}, 0x99}, {{0x58, 0x00, 0x00, 0x00}, 0xFF},
        {{0x38, 0x00, 0x00, 0x00}, cal[0]}, {{0x38, 0x00, 0x03, 0x00}, cal[3]},
    };
    for (const auto& row : rows)
        EXPECT_EQ(spi.Read(row.instr), row.expected) << std::hex << int(row.instr[0]) << " " << int(row.instr[2]);

    // Written fuses read back once the write time has passed, and set the clock.
    spi.Send({0xAC, 0xA0, 0x00, 0xA4});
    spi.Wait(sim::kFuseWriteBusy);
    spi.Send({0xAC, 0xA8, 0x00, 0xDF});
    spi.Wait(sim::kFuseWriteBusy);
    EXPECT_EQ(spi.Read({0x50, 0x00, 0x00, 0x00}), 0xA4);
    EXPECT_EQ(spi.Read({0x58, 0x08, 0x00, 0x00}), 0xDF);
    EXPECT_DOUBLE_EQ(spi.target.ClockHz(), 8e6);
    EXPECT_TRUE(spi.target.Violations().empty());
}

// Loads one word and writes it to the page holding word address `word`.
void WriteWord(Spi& spi, unsigned word, std::uint8_t low, std::uint8_t high)
{
    const auto index = static_cast<std::uint8_t>(word & 0x3F);
    spi.Send({0x40, 0x00, index, low});
    spi.Send({0x48, 0x00, index, high});
    spi.Send({0x4C, static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word & 0xC0), 0x00});
}

TEST(AvrTarget, PageWriteWithoutEraseOnlyClearsBits)
{
    Spi spi;
    spi.ResetPulse();
    ASSERT_TRUE(spi.Enable());
    WriteWord(spi, 0x1C5, 0x0F, 0x3C); // page 7, word 5
    spi.Wait(sim::kPageWriteBusy);
    EXPECT_EQ(spi.Read({0x20, 0x01, 0xC5, 0x00}), 0x0F);
    EXPECT_EQ(spi.Read({0x28, 0x01, 0xC5, 0x00}), 0x3C);
    WriteWord(spi, 0x1C5, 0xF5, 0xFF); // no erase between
    spi.Wait(sim::kPageWriteBusy);
    EXPECT_EQ(spi.Read({0x20, 0x01, 0xC5, 0x00}), 0x05);
    EXPECT_EQ(spi.Read({0x28, 0x01, 0xC5, 0x00}), 0x3C);
    EXPECT_EQ(spi.target.Memories().flash[2 * 0x1C5], 0x05);
    EXPECT_EQ(spi.target.Memories().flash[2 * 0x1C5 + 2], 0xFF) << "other words of the page stay erased";

    spi.Send({0xAC, 0x80, 0x00, 0x00}); // Chip Erase sets every bit again
    spi.Wait(sim::kChipEraseBusy);
    EXPECT_EQ(spi.Read({0x20, 0x01, 0xC5, 0x00}), 0xFF);
    EXPECT_TRUE(spi.target.Violations().empty());
}

TEST(AvrTarget, InstructionDuringPageWriteIsLostAndRecorded)
{
    Spi spi;
    spi.ResetPulse();
    ASSERT_TRUE(spi.Enable());
    WriteWord(spi, 0, 0x12, 0x34);
    WriteWord(spi, 64, 0x56, 0x78); // page 1 at once, while page 0 is written
    EXPECT_EQ(spi.Count(Violation::Kind::BusyInstruction), 3u);
    // A read meanwhile is the part's data polling: 0xFF, and no violation.
    EXPECT_EQ(spi.Read({0x20, 0x00, 0x00, 0x00}), 0xFF);
    EXPECT_EQ(spi.Count(Violation::Kind::BusyInstruction), 3u);
    spi.Wait(sim::kPageWriteBusy);
    EXPECT_EQ(spi.Read({0x20, 0x00, 0x00, 0x00}), 0x12);
    EXPECT_EQ(spi.target.Memories().flash[128], 0xFF) << "the lost page write changed nothing";
    EXPECT_EQ(spi.target.ViolationCount(), 3u);
}

TEST(AvrTarget, ShortSckPhasesDependOnTheClockTheFusesSelect)
{
    const struct {
        std::uint8_t lowFuse;
        double step;
        bool violation;
    } rows[] = {
        {0xE1, 1.5e-6, true},  // factory 1 MHz: 2 us needed
        {0xE1, 2.5e-6, false},
        {0xA4, 0.3e-6, false}, // 8 MHz: 0.25 us
        {0xBF, 0.2e-6, true},  // crystal 7.3728 MHz: 0.27 us
    };
    for (const auto& row : rows) {
        Spi spi;
        spi.target.Memories().lowFuse = row.lowFuse;
        spi.ResetPulse();
        spi.step = row.step;
        spi.Byte(0xAC);
        EXPECT_EQ(spi.Count(Violation::Kind::ShortSckPhase) > 0, row.violation)
            << std::hex << int(row.lowFuse) << " step " << row.step;
    }
}

TEST(AvrTarget, ResetChangedWhileSckHighIsRecordedNotRefused)
{
    Spi spi;
    spi.ResetPulse();
    spi.Lines(false, true, false);
    spi.Lines(true, true, false); // RESET up with SCK high
    spi.Lines(false, true, false);
    spi.Lines(false, false, false);
    EXPECT_EQ(spi.Count(Violation::Kind::ResetWhileSckHigh), 2u);
    EXPECT_TRUE(spi.Enable()) << "the part still follows";
}

TEST(AvrTarget, NoClockSourceMeansNoAnswer)
{
    Spi spi;
    spi.target.Memories().lowFuse = 0xE5; // external RC: the board has none
    spi.ResetPulse();
    EXPECT_FALSE(spi.Enable());
    EXPECT_FALSE(spi.target.MisoDriven());
}

TEST(AvrTarget, EepromByteAndPageWrites)
{
    Spi spi;
    spi.ResetPulse();
    ASSERT_TRUE(spi.Enable());
    spi.Send({0xC0, 0x03, 0xFF, 0x5A}); // last byte
    spi.Wait(sim::kEepromWriteBusy);
    spi.Send({0xC1, 0x00, 0x01, 0x11});
    spi.Send({0xC1, 0x00, 0x02, 0x22});
    spi.Send({0xC2, 0x00, 0x10, 0x00});
    spi.Wait(sim::kEepromWriteBusy);
    EXPECT_EQ(spi.Read({0xA0, 0x03, 0xFF, 0x00}), 0x5A);
    EXPECT_EQ(spi.Read({0xA0, 0x00, 0x11, 0x00}), 0x11);
    EXPECT_EQ(spi.Read({0xA0, 0x00, 0x12, 0x00}), 0x22);
    EXPECT_EQ(spi.Read({0xA0, 0x00, 0x10, 0x00}), 0xFF) << "bytes not loaded stay";
    EXPECT_TRUE(spi.target.Violations().empty());
}

} // namespace
