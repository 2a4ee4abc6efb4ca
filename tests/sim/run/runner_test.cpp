// The core in its own process with its UART on a pseudo-terminal: the example
// firmware greets, counts and echoes; frame times follow the baud divider
// whatever order the shared UBRRH/UCSRC register is written in; firmware
// that stops or crashes, and a core process that dies, leave the core
// halted and the runner usable.
#include "sim/atmega32/avr_runner.h"
#include "sim/atmega32/uart_pty.h"
#include "tests/sim/run/fixtures.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <optional>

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
    std::uint64_t frameCycles;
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

    // The first byte goes straight into the shift register, so 99 frames
    // pass before the last one starts and one more until it has left.
    const std::uint64_t frame = GetParam().frameCycles;
    const std::uint64_t cycles = core.runner.Stats().cycles;
    EXPECT_GE(cycles, 99 * frame);
    EXPECT_LE(cycles, 101 * frame);
    EXPECT_TRUE(line.WaitForText(std::string(100, 'U')));
    EXPECT_EQ(line.Received(), std::string(100, 'U'));
    EXPECT_EQ(core.pty.BoardFrame(), std::nullopt) << "the firmware stopped";
}

// UBRR 47: 16 x 48 = 768 cycles a bit; UBRR 7 with U2X: 8 x 8 = 64. A frame
// is a start bit, the data bits, the parity bit if any and the stop bits.
INSTANTIATE_TEST_SUITE_P(SharedRegister, FrameTime,
                         testing::Values(FrameCase{"burst_divider_first", 10 * 768},
                                         FrameCase{"burst_format_first", 10 * 768},
                                         FrameCase{"burst_8n2", 11 * 768}, FrameCase{"burst_7n1", 9 * 768},
                                         FrameCase{"burst_8o2_u2x", 12 * 64}),
                         [](const auto& info) { return std::string(info.param.firmware); });

// The rate and frame the firmware set, as the runner reads them.
struct BoardFrameCase {
    const char* name;
    const char* firmware;
    std::uint32_t clockHz;
    std::optional<sim::LineFrame> frame;
};

class BoardFrame : public testing::TestWithParam<BoardFrameCase> {};

TEST_P(BoardFrame, RunnerReadsTheFirmwaresRateAndFrameWhileItRuns)
{
    Core core;
    EXPECT_EQ(core.pty.BoardFrame(), std::nullopt) << "no firmware yet";
    core.runner.Start(Firmware(GetParam().firmware), GetParam().clockHz);
    ASSERT_TRUE(core.WaitForState(sim::CoreState::Running));
    const auto& want = GetParam().frame;
    if (want) {
        ASSERT_TRUE(WaitFor([&] { return core.pty.BoardFrame().has_value(); }));
        const sim::LineFrame got = *core.pty.BoardFrame();
        EXPECT_NEAR(got.baud, want->baud, 0.001);
        EXPECT_EQ(sim::FrameName(got), sim::FrameName(*want));
    } else {
        // Long enough for the firmware to have set its registers many times.
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(core.pty.BoardFrame(), std::nullopt);
    }
    core.runner.Stop();
    core.runner.Sync();
    EXPECT_EQ(core.pty.BoardFrame(), std::nullopt) << "held in reset";
}

INSTANTIATE_TEST_SUITE_P(
    Firmware, BoardFrame,
    testing::Values(BoardFrameCase{"Crystal9600_8N1", "frame_9600_8n1", kCrystal, sim::LineFrame{9600, 8, 'N', 1}},
                    BoardFrameCase{"DoubleSpeed115200", "frame_115200_u2x", kCrystal, sim::LineFrame{115200, 8, 'N', 1}},
                    BoardFrameCase{"SevenEven", "frame_9600_7e1", kCrystal, sim::LineFrame{9600, 7, 'E', 1}},
                    BoardFrameCase{"TwoStopBits", "frame_9600_8n2", kCrystal, sim::LineFrame{9600, 8, 'N', 2}},
                    // UBRR 1535: the divider's high bits in UBRRH.
                    BoardFrameCase{"Divider1535Odd", "frame_300_8o1", kCrystal, sim::LineFrame{300, 8, 'O', 1}},
                    // The example built for the crystal, on the 8 MHz oscillator.
                    BoardFrameCase{"ExampleOnEightMegahertz", "hello", 8'000'000,
                                   sim::LineFrame{8e6 / (16 * 48), 8, 'N', 1}},
                    BoardFrameCase{"UartNotEnabled", "frame_off", kCrystal, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AvrRunner, BoardFrameGoesWithTheCoreProcess)
{
    Core core;
    core.runner.Start(Firmware("hello"), kCrystal);
    ASSERT_TRUE(WaitFor([&] { return core.pty.BoardFrame().has_value(); }));
    EXPECT_EQ(sim::FrameName(*core.pty.BoardFrame()), "9600 8N1");
    const pid_t pid = core.runner.CorePid();
    ASSERT_NE(pid, 0);
    ::kill(pid, SIGKILL);
    ASSERT_TRUE(core.WaitForState(sim::CoreState::Halted));
    EXPECT_TRUE(WaitFor([&] { return !core.pty.BoardFrame().has_value(); }));
    // A fresh start on another clock publishes afresh.
    core.runner.Start(Firmware("hello"), 1'000'000);
    ASSERT_TRUE(WaitFor([&] { return core.pty.BoardFrame().has_value(); }));
    EXPECT_NEAR(core.pty.BoardFrame()->baud, 1e6 / (16 * 48), 0.001);
}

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
    EXPECT_EQ(core.runner.Stats().halts, 1u);
    EXPECT_EQ(core.runner.Stats().lastHalt, GetParam().reason);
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

// The core's process dying (by a signal, or simavr taking it down) is a
// crash of the core: halted, counted; held in reset it stays held. The next
// start runs a fresh process on the same serial line.
struct DeathCase {
    const char* name;
    int signal;
    bool heldInReset;
};

class CoreDeath : public testing::TestWithParam<DeathCase> {};

TEST_P(CoreDeath, ShowsAsCrashedAndTheNextStartRunsAFreshCoreOnTheSameLine)
{
    Core core;
    const std::string path = core.pty.SlavePath();
    SerialEnd line(path);
    core.runner.Start(Firmware("hello"), kCrystal);
    ASSERT_TRUE(line.WaitForText(simrun::kGreeting));
    if (GetParam().heldInReset)
        core.runner.Stop();
    core.runner.Sync();
    const pid_t pid = core.runner.CorePid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, GetParam().signal), 0);
    ASSERT_TRUE(WaitFor([&] { return core.runner.CorePid() == 0; })) << "the process is gone";
    EXPECT_EQ(core.runner.Stats().deaths, 1u);
    if (GetParam().heldInReset) {
        EXPECT_EQ(core.runner.State(), sim::CoreState::Stopped);
        EXPECT_EQ(core.runner.Stats().halts, 0u);
    } else {
        EXPECT_EQ(core.runner.State(), sim::CoreState::Halted);
        EXPECT_EQ(core.runner.Halt(), sim::HaltReason::Crashed);
        EXPECT_EQ(core.runner.Stats().halts, 1u);
        EXPECT_EQ(core.runner.Stats().lastHalt, sim::HaltReason::Crashed);
    }
    // With no core, what the tool sends is dropped, not kept for the next run.
    const std::uint64_t dropped = core.pty.BytesDropped();
    line.Send("lost");
    EXPECT_TRUE(WaitFor([&] { return core.pty.BytesDropped() >= dropped + 4; }));

    line.Forget();
    core.runner.Start(Firmware("hello"), kCrystal);
    ASSERT_TRUE(line.WaitForText(simrun::kGreeting));
    EXPECT_EQ(core.runner.State(), sim::CoreState::Running);
    EXPECT_NE(core.runner.CorePid(), pid);
    EXPECT_EQ(core.pty.SlavePath(), path);
    line.Send("again");
    EXPECT_TRUE(line.WaitForText("again"));
    EXPECT_EQ(line.Received().find("lost"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Signals, CoreDeath,
                         testing::Values(DeathCase{"killed", SIGKILL, false}, DeathCase{"segfault", SIGSEGV, false},
                                         DeathCase{"killed_in_reset", SIGKILL, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Whatever the flash holds, the core runs or halts, never takes the runner
// with it, and the next start runs the next program.
class HostileImage : public testing::TestWithParam<std::string> {};

TEST_P(HostileImage, RunsOrHaltsAndTheNextStartRunsTheNextProgram)
{
    Core core;
    SerialEnd line(core.pty.SlavePath());
    core.runner.Start(simrun::HostileImage(GetParam()), kCrystal);
    std::this_thread::sleep_for(300ms); // let it do its worst
    core.runner.Sync();
    EXPECT_NE(core.runner.State(), sim::CoreState::Stopped);
    if (GetParam() == "sleep_cli") {
        EXPECT_EQ(core.runner.Halt(), sim::HaltReason::SleepWithInterruptsOff);
    }
    // A halt is the firmware's; the process itself ends only when told (a
    // sanitizer finding in it would end it early).
    EXPECT_EQ(core.runner.Stats().deaths, 0u);

    line.Forget();
    core.runner.Start(Firmware("hello"), kCrystal);
    ASSERT_TRUE(line.WaitForText(simrun::kGreeting));
    EXPECT_EQ(core.runner.State(), sim::CoreState::Running);
}

INSTANTIATE_TEST_SUITE_P(Images, HostileImage, testing::ValuesIn(simrun::kHostileImages),
                         [](const auto& info) { return info.param; });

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
