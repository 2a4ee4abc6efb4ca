// The core on its own thread with its UART on a pseudo-terminal: the example
// firmware greets, counts and echoes; frame times follow the baud divider
// whatever order the shared UBRRH/UCSRC register is written in; firmware
// that stops or crashes leaves the core halted and the runner usable.
#include "sim/atmega32/avr_runner.h"
#include "sim/atmega32/uart_pty.h"
#include "tests/sim_run/fixtures.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using simrun::Firmware;
using simrun::SerialEnd;
using simrun::WaitFor;

constexpr std::uint32_t kCrystal = 7'372'800;

struct Core {
    sim::UartPty pty;
    sim::AvrRunner runner{&pty};

    bool WaitForState(sim::CoreState state)
    {
        return WaitFor([&] { return runner.State() == state; });
    }
};

TEST(AvrRunner, ExampleGreetsCountsAndEchoesOnThePseudoTerminal)
{
    Core core;
    ASSERT_TRUE(core.pty.Ok());
    SerialEnd line(core.pty.SlavePath());
    ASSERT_TRUE(line.Ok());
    core.runner.Start(Firmware("hello"), kCrystal);

    ASSERT_TRUE(line.WaitForText(simrun::kGreeting));
    EXPECT_EQ(line.Received().find(simrun::kGreeting), 2u) << "CR LF, then the greeting";
    ASSERT_TRUE(line.WaitForText("count 1\r\n", 5s));
    line.Send("echo me");
    ASSERT_TRUE(line.WaitForText("echo me", 5s));
    EXPECT_EQ(core.runner.State(), sim::CoreState::Running);
    EXPECT_EQ(core.runner.ClockHz(), kCrystal);
    EXPECT_GE(core.pty.BytesIn(), 7u);
}

TEST(AvrRunner, LineSurvivesTheToolClosingAndReopeningThePort)
{
    Core core;
    core.runner.Start(Firmware("hello"), kCrystal);
    {
        SerialEnd first(core.pty.SlavePath());
        ASSERT_TRUE(first.WaitForText("count 1\r\n"));
    }
    // No terminal attached for a while: the core goes on and our end stays up.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(core.runner.State(), sim::CoreState::Running);
    SerialEnd second(core.pty.SlavePath());
    second.Send("x");
    EXPECT_TRUE(second.WaitForText("x"));
}

// Unpaced runs: the figures are simulated cycles, not wall time.
struct FrameCase {
    const char* firmware;
};

class FrameTime : public testing::TestWithParam<FrameCase> {};

TEST_P(FrameTime, HundredBytesTakeHundredFramesOfTheDivider)
{
    Core core;
    SerialEnd line(core.pty.SlavePath());
    core.runner.SetRealTime(false);
    core.runner.Start(Firmware(GetParam().firmware), kCrystal);
    ASSERT_TRUE(core.WaitForState(sim::CoreState::Halted));
    EXPECT_EQ(core.runner.Halt(), sim::HaltReason::SleepWithInterruptsOff);

    // UBRR 47: 16 x 48 = 768 cycles a bit, 10 bits a frame (8N1). The first
    // byte goes straight into the shift register, so 99 frames pass before
    // the last one starts and one more until it has left.
    constexpr std::uint64_t kFrame = 7680;
    const std::uint64_t cycles = core.runner.Stats().cycles;
    EXPECT_GE(cycles, 99 * kFrame);
    EXPECT_LE(cycles, 101 * kFrame);
    EXPECT_TRUE(line.WaitForText(std::string(100, 'U')));
    EXPECT_EQ(line.Received(), std::string(100, 'U'));
}

INSTANTIATE_TEST_SUITE_P(SharedRegister, FrameTime,
                         testing::Values(FrameCase{"burst_divider_first"}, FrameCase{"burst_format_first"}),
                         [](const auto& info) { return std::string(info.param.firmware); });

struct HaltCase {
    const char* firmware;
    sim::HaltReason reason;
};

class Halts : public testing::TestWithParam<HaltCase> {};

TEST_P(Halts, FirmwareThatStopsOrCrashesLeavesTheCoreHaltedAndTheRunnerUsable)
{
    Core core;
    SerialEnd line(core.pty.SlavePath());
    core.runner.Start(Firmware(GetParam().firmware), kCrystal);
    ASSERT_TRUE(core.WaitForState(sim::CoreState::Halted));
    EXPECT_EQ(core.runner.Halt(), GetParam().reason);
    // Bytes sent to a halted part go nowhere, and do not wait for the next run.
    line.Send("lost");
    core.runner.Sync();

    core.runner.Start(Firmware("hello"), kCrystal);
    EXPECT_TRUE(core.WaitForState(sim::CoreState::Running));
    ASSERT_TRUE(line.WaitForText(simrun::kGreeting));
    EXPECT_EQ(line.Received().find("lost"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Firmware, Halts,
                         testing::Values(HaltCase{"sleep_cli", sim::HaltReason::SleepWithInterruptsOff},
                                         HaltCase{"run_off", sim::HaltReason::Crashed},
                                         HaltCase{"jump_out", sim::HaltReason::Crashed},
                                         HaltCase{"", sim::HaltReason::Crashed}), // erased flash
                         [](const auto& info) {
                             const std::string name = info.param.firmware;
                             return name.empty() ? std::string("erased") : name;
                         });

TEST(AvrRunner, StopHoldsTheCoreAndStartRunsFromReset)
{
    Core core;
    SerialEnd line(core.pty.SlavePath());
    core.runner.Start(Firmware("hello"), kCrystal);
    ASSERT_TRUE(line.WaitForText(simrun::kGreeting));
    core.runner.Stop();
    core.runner.Sync();
    EXPECT_EQ(core.runner.State(), sim::CoreState::Stopped);
    const std::uint64_t cycles = core.runner.Stats().cycles;
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(core.runner.Stats().cycles, cycles) << "a held core does not run";

    line.Forget();
    core.runner.Start(Firmware("hello"), 8'000'000);
    ASSERT_TRUE(line.WaitForText(simrun::kGreeting));
    EXPECT_EQ(core.runner.ClockHz(), 8'000'000u);
}

TEST(AvrRunner, FlashAboveThirtyTwoKilobytesReadsAsTheLowerHalf)
{
    // LPM takes a 16-bit address; the part ignores its top bit.
    Core core;
    SerialEnd line(core.pty.SlavePath());
    const std::vector<std::uint8_t> image = Firmware("lpm_high");
    ASSERT_GT(image.size(), 2u);
    core.runner.Start(image, kCrystal);
    ASSERT_TRUE(WaitFor([&] { return !line.Received().empty(); }));
    EXPECT_EQ(static_cast<std::uint8_t>(line.Received()[0]), image[2]);
}

TEST(AvrRunner, OversizedImageIsCutToTheFlash)
{
    Core core;
    std::vector<std::uint8_t> image = Firmware("hello");
    image.resize(40 * 1024, 0x00);
    SerialEnd line(core.pty.SlavePath());
    core.runner.Start(image, kCrystal);
    EXPECT_TRUE(line.WaitForText(simrun::kGreeting));
}

} // namespace
