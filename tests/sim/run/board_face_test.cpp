// What the running board's pins show and how fast its core runs: the pins
// firmware's light runs across port B in order, its PWM shows at its duty,
// inputs and pull-ups show as such; paused, the core stands still (over a
// new start too) and the line's bytes wait for it; slowed down, the board's
// time goes at that share of the wall clock; the serial LEDs blink.
#include "sim/atmega32/avr_runner.h"
#include "sim/atmega32/uart_pty.h"
#include "sim/board/board.h"
#include "sim/faces/sim_adapter.h"
#include "sim/runner/board_face_sampler.h"
#include "sim/runner/running_board.h"
#include "tests/sim/run/fixtures.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/ioctl.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

namespace {

using namespace std::chrono_literals;
using simrun::Firmware;
using simrun::SerialEnd;
using simrun::WaitFor;
using Clock = std::chrono::steady_clock;

// Cycles in one second of board time. The tests derive their figures from it: kCrystal / 10 is a
// tenth of a board second (737,280 cycles), and at a hundredth of the speed 73,728 cycles should
// pass in each wall second.
constexpr std::uint32_t kCrystal = 7'372'800;
// Indexes into the readings' pin arrays, eight to a port: bit n of port B is 8 + n, port C begins
// at 16, and PD5 is 24 + 5 = 29.
constexpr int kPb0 = 8;  // port B, bit 0
constexpr int kPc0 = 16; // pull-up on
constexpr int kPc1 = 17; // no pull-up
constexpr int kPd5 = 29; // the PWM
// 7373 cycles are one millisecond at the crystal, rounded up, so a step is 73,730 cycles or about
// 10 ms of board time: 100 ms of wall time at a tenth of the speed, one second at a hundredth.
constexpr std::uint64_t kStepCycles = 10 * 7373; // the light's step

struct Bench {
    explicit Bench(const std::string& firmware, sim::Speed speed = sim::Speed::Run)
    {
        // Flash and fuses go in before the RunningBoard is made, so the core's first start already
        // finds the program and the clock choice.
        board.SetFlash(Firmware(firmware));
        board.SetFuses(0xBF, 0xDF); // the crystal
        running = std::make_unique<sim::RunningBoard>(board, true, speed);
    }
    sim::AvrRunner& Runner() { return running->Runner(); }
    bool WaitForState(sim::CoreState state)
    {
        return WaitFor([&] { return Runner().State() == state; });
    }
    void DriveReset(bool high) { simrun::DriveReset(adapter, high); }
    // The lit pin of port B, -1 for none or more than one.
    int LitOnPortB()
    {
        // One reading serves all eight bits; asking anew for each bit could mix pins from before
        // and after a move of the light.
        const sim::PinsReading pins = Runner().Pins();
        int lit = -1;
        for (int bit = 0; bit < 8; ++bit) {
            if (pins.pins[static_cast<std::size_t>(kPb0 + bit)].mode == sim::PinMode::OutputHigh) {
                if (lit >= 0)
                    return -1;
                lit = bit;
            }
        }
        return lit;
    }

    // Declared first because the adapter and the running board are both built on it: members are
    // destroyed in reverse order, so the board goes last.
    sim::Board board;
    sim::SimAdapter adapter{board};
    std::unique_ptr<sim::RunningBoard> running;
};

TEST(BoardFace, LightRunsAcrossPortBInOrder)
{
    Bench bench("pins_50", sim::Speed::Tenth); // a step of 100 ms: every one is seen
    ASSERT_TRUE(bench.WaitForState(sim::CoreState::Running));
    std::vector<int> seen;
    const auto end = Clock::now() + 10s;
    while (seen.size() < 10 && Clock::now() < end) {
        const int lit = bench.LitOnPortB();
        // Polling every 2 ms sees the same pin many times within a step, so only a change is
        // recorded; a reading of -1 is skipped and does not break the sequence.
        if (lit >= 0 && (seen.empty() || seen.back() != lit))
            seen.push_back(lit);
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_GE(seen.size(), 10u);
    // The light may be anywhere when polling begins, so each entry is checked only against the one
    // before it; the modulo lets pin 7 be followed by pin 0.
    for (std::size_t i = 1; i < seen.size(); ++i)
        EXPECT_EQ(seen[i], (seen[i - 1] + 1) % 8) << "step " << i;

    // Each step's rise is one step of board time after the last.
    const sim::PinsReading pins = bench.Runner().Pins();
    const int lit = bench.LitOnPortB();
    ASSERT_GE(lit, 0);
    const std::uint64_t rose = pins.pins[static_cast<std::size_t>(kPb0 + lit)].lastChange;
    // The pin lit before this one: adding 7 modulo 8 steps back by one without going negative, so
    // for lit = 0 it is pin 7.
    const std::uint64_t fell = pins.pins[static_cast<std::size_t>(kPb0 + (lit + 7) % 8)].lastChange;
    // The lit pin's rise and its predecessor's fall must lie within 100 cycles, tiny against a
    // step of 73,730. The subtraction is unsigned, so a rise before the fall would wrap to a huge
    // number and fail.
    EXPECT_NEAR(static_cast<double>(rose - fell), 0.0, 100.0) << "the light moves in one write";
}

struct DutyCase {
    const char* firmware;
    float share;
};

class PwmShare : public testing::TestWithParam<DutyCase> {};

TEST_P(PwmShare, PinShowsItsDutyAndInputsShowTheirPullUps)
{
    Bench bench(GetParam().firmware);
    ASSERT_TRUE(bench.WaitForState(sim::CoreState::Running));
    sim::FaceSampler sampler(*bench.running);
    std::this_thread::sleep_for(50ms);
    // This face is thrown away: it ends the start-up frame, so the first share checked covers only
    // the 100 ms of steady running that follow.
    sampler.Sample();
    for (int frame = 0; frame < 5; ++frame) {
        std::this_thread::sleep_for(100ms);
        const sim::BoardFace face = sampler.Sample();
        const sim::PinShow& pwm = face.pins[kPd5];
        EXPECT_TRUE(pwm.changed);
        EXPECT_NEAR(pwm.share, GetParam().share, 0.05f) << "frame " << frame;
        // The text carries the share rounded to a whole percent: 0.496 gives 49.6 + 0.5 = 50.1,
        // cut to "50 %".
        EXPECT_EQ(sim::PinStateText(pwm), std::to_string(static_cast<int>(pwm.share * 100.0f + 0.5f)) + " %");
        EXPECT_EQ(face.pins[kPc0].mode, sim::PinMode::InputPullUp);
        EXPECT_EQ(face.pins[kPc1].mode, sim::PinMode::Input);
        EXPECT_FALSE(face.pins[kPc0].changed || face.pins[kPc1].changed);
        EXPECT_EQ(sim::PinStateText(face.pins[kPc0]), "Eingang mit Pull-up");
        EXPECT_EQ(sim::PinStateText(face.pins[kPc1]), "Eingang");
        EXPECT_TRUE(face.power);
        EXPECT_FALSE(face.isp);
        EXPECT_GT(face.cycles, 0u);
    }
}

// The firmware's name doubles as the case's name, so it must be unique and hold only letters,
// digits and underscores, as GoogleTest asks.
INSTANTIATE_TEST_SUITE_P(Duty, PwmShare,
                         testing::Values(DutyCase{"pins_10", 0.10f}, DutyCase{"pins_50", 0.50f},
                                         DutyCase{"pins_90", 0.90f}),
                         [](const auto& info) { return std::string(info.param.firmware); });

TEST(BoardFace, PausedTheCoreStandsStillOverANewStartAndProgramming)
{
    Bench bench("pins_50");
    ASSERT_TRUE(bench.WaitForState(sim::CoreState::Running));
    std::this_thread::sleep_for(50ms);
    bench.running->SetSpeed(sim::Speed::Pause);
    // The core runs in a process of its own, so the baseline is read only after Sync; a reading
    // taken sooner might still see it counting.
    bench.Runner().Sync();
    EXPECT_EQ(bench.running->Speed(), sim::Speed::Pause);
    const sim::PinsReading paused = bench.Runner().Pins();
    // Without this, a core that had never run would pass the standstill checks below with zero
    // equal to zero.
    ASSERT_GT(paused.now, 0u);
    std::this_thread::sleep_for(300ms);
    bench.Runner().Sync();
    const sim::PinsReading still = bench.Runner().Pins();
    EXPECT_EQ(still.now, paused.now) << "the cycle count stands";
    EXPECT_EQ(still.changes, paused.changes);
    // Pause is a speed and not a state: a paused core still reports Running, which is why the wait
    // after the new start below can succeed.
    EXPECT_EQ(bench.Runner().State(), sim::CoreState::Running);
    sim::FaceSampler sampler(*bench.running);
    const sim::BoardFace face = sampler.Sample();
    EXPECT_FALSE(face.pins[kPd5].changed) << "nothing moves in a frame of no board time";
    // With no cycles in the frame there is no duty to measure, so the share falls back to the
    // pin's level, 1 for high and 0 otherwise.
    EXPECT_EQ(face.pins[kPd5].share, face.pins[kPd5].mode == sim::PinMode::OutputHigh ? 1.0f : 0.0f);
    EXPECT_TRUE(sampler.Settled());

    // The adapter holds RESET for programming: the part's pins are inputs;
    // new flash, and RESET released starts it, still paused.
    bench.DriveReset(false);
    ASSERT_TRUE(bench.WaitForState(sim::CoreState::Stopped));
    const sim::BoardFace held = sampler.Sample();
    EXPECT_TRUE(held.isp);
    EXPECT_EQ(held.pins[kPb0 + 1].mode, sim::PinMode::Input);
    // PC0 showed its pull-up while the firmware ran; under RESET it must be a plain input.
    EXPECT_EQ(held.pins[kPc0].mode, sim::PinMode::Input);
    // Swapped while RESET is low, so that the start on its release runs the new program.
    bench.board.SetFlash(Firmware("pins_90"));
    bench.DriveReset(true);
    ASSERT_TRUE(bench.WaitForState(sim::CoreState::Running));
    std::this_thread::sleep_for(200ms);
    bench.Runner().Sync();
    // Compared with the count from before RESET: the new start must neither advance the cycles nor
    // set them back to zero.
    EXPECT_EQ(bench.Runner().Pins().now, still.now) << "a new start keeps the pause";
    EXPECT_FALSE(sampler.Sample().isp);

    bench.running->SetSpeed(sim::Speed::Run);
    ASSERT_TRUE(WaitFor([&] { return bench.Runner().Pins().now > still.now + kCrystal / 10; }));
    // Ends the frame that spans the pause and the restart, so the share checked next is measured
    // over the new firmware's running alone.
    sampler.Sample();
    std::this_thread::sleep_for(100ms);
    EXPECT_NEAR(sampler.Sample().pins[kPd5].share, 0.90f, 0.05f) << "the new flash runs";
    EXPECT_FALSE(sampler.Settled());
}

TEST(BoardFace, AtAHundredthTheBoardRunsAHundredTimesSlower)
{
    Bench bench("pins_50", sim::Speed::Hundredth);
    ASSERT_TRUE(bench.WaitForState(sim::CoreState::Running));
    // Board cycles per wall second, over a few seconds.
    std::this_thread::sleep_for(200ms);
    const auto wall0 = Clock::now();
    const std::uint64_t cycles0 = bench.Runner().Pins().now;
    // The light's steps in wall time: the first change seen after each
    // rise, polled finely (a step is a second).
    std::vector<Clock::time_point> steps;
    // Starting from the pin already lit keeps the step under way from being recorded at once; the
    // first entry is then a real move of the light.
    int lastLit = bench.LitOnPortB();
    while (steps.size() < 4 && Clock::now() - wall0 < 10s) {
        const int lit = bench.LitOnPortB();
        if (lit >= 0 && lit != lastLit) {
            steps.push_back(Clock::now());
            lastLit = lit;
        }
        std::this_thread::sleep_for(1ms);
    }
    const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
    const double rate = static_cast<double>(bench.Runner().Pins().now - cycles0) / wall;
    EXPECT_NEAR(rate / (kCrystal / 100.0), 1.0, 0.05) << rate << " cycles per wall second";
    ASSERT_EQ(steps.size(), 4u);
    // Four recorded moves enclose three whole steps, hence the division by 3.
    const double step = std::chrono::duration<double>(steps.back() - steps.front()).count() / 3.0;
    // 100 × 73,730 / 7,372,800 gives just over 1.00 s of wall time for a step.
    const double expected = 100.0 * static_cast<double>(kStepCycles) / kCrystal;
    EXPECT_NEAR(step / expected, 1.0, 0.05) << step << " s a step";
    EXPECT_EQ(bench.running->Speed(), sim::Speed::Hundredth);
}

// The pins' memory is the runner's: a core process killed (within a write,
// perhaps) leaves every pin an input and the board's time where it was, and
// the next process counts on from there.
TEST(BoardFace, PinsOutliveTheCoreProcessAndTheNextRunCountsOn)
{
    Bench bench("pins_50");
    ASSERT_TRUE(bench.WaitForState(sim::CoreState::Running));
    // A tenth of a board second gives the PWM pin time to gather the high cycles that are checked
    // after the kill.
    ASSERT_TRUE(WaitFor([&] { return bench.Runner().Pins().now > kCrystal / 10; }));
    // SIGKILL cannot be caught, so the core process gets no chance to tidy up; the inputs read
    // below cannot be its own doing.
    ASSERT_EQ(::kill(bench.Runner().CorePid(), SIGKILL), 0);
    ASSERT_TRUE(bench.WaitForState(sim::CoreState::Halted));
    bench.Runner().Sync();
    const sim::PinsReading dead = bench.Runner().Pins();
    EXPECT_GT(dead.now, kCrystal / 10u);
    for (const sim::PinReading& pin : dead.pins)
        EXPECT_EQ(pin.mode, sim::PinMode::Input);
    EXPECT_GT(dead.pins[kPd5].highCycles, 0u);

    bench.running->PressReset();
    ASSERT_TRUE(bench.WaitForState(sim::CoreState::Running));
    // Running alone does not show that the firmware has written its ports yet; a lit pin does.
    ASSERT_TRUE(WaitFor([&] { return bench.LitOnPortB() >= 0; }));
    const sim::PinsReading again = bench.Runner().Pins();
    EXPECT_GE(again.pins[kPb0].lastChange, dead.now) << "the new run's changes come after the old one's";
    EXPECT_GT(again.changes, dead.changes);
}

TEST(BoardFace, BytesSentWhilePausedArriveAfterTheResumeNoneLost)
{
    // Declared before the runner, which keeps working through its pointer, and so destroyed after
    // it.
    sim::UartPty pty;
    sim::AvrRunner runner(&pty);
    SerialEnd line(pty.SlavePath());
    ASSERT_TRUE(line.Ok());
    runner.Start(Firmware("echo_9600"), kCrystal);
    ASSERT_TRUE(WaitFor([&] { return pty.BoardFrame().has_value(); })) << "the UART is set up";
    line.Send("a");
    // The echo of one byte proves both directions work before the pause and fixes the counts that
    // follow at one byte in.
    ASSERT_TRUE(line.WaitForText("a"));
    runner.SetSpeed(sim::Speed::Pause);
    runner.Sync();
    const std::string text = "paused but not lost: 0123456789";
    line.Send(text);
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(line.Received(), "a") << "nothing is taken while paused";
    EXPECT_EQ(pty.BytesIn(), 1u);
    EXPECT_EQ(pty.BytesDropped(), 0u);
    int waiting = 0;
    // FIONREAD tells how many bytes could be read from the master side without taking them: all 31
    // of the text, while BytesIn still stands at 1.
    ASSERT_EQ(::ioctl(pty.MasterFd(), FIONREAD, &waiting), 0);
    EXPECT_EQ(waiting, static_cast<int>(text.size())) << "they wait in the pseudo-terminal";
    runner.SetSpeed(sim::Speed::Run);
    ASSERT_TRUE(line.WaitForText(text, 5s)) << line.Received();
    EXPECT_EQ(line.Received(), "a" + text);
    EXPECT_EQ(pty.BytesIn(), 1 + text.size());
    EXPECT_EQ(pty.BytesDropped(), 0u);
}

TEST(BoardFace, SerialLedsBlinkForABurstAndTheFaceSettles)
{
    Bench bench("echo_9600");
    ASSERT_TRUE(bench.WaitForState(sim::CoreState::Running));
    SerialEnd line(bench.running->Pty().SlavePath());
    ASSERT_TRUE(WaitFor([&] { return bench.running->Pty().BoardFrame().has_value(); }));
    sim::FaceSampler sampler(*bench.running);
    const auto t0 = Clock::now();
    // The sampler is handed its times here, so the LEDs' hold can be checked at chosen moments
    // without sleeping.
    sampler.Sample(t0);
    ASSERT_TRUE(WaitFor([&] { return sampler.Settled(); })) << "a sleeping echo shows nothing moving";
    line.Send("x");
    ASSERT_TRUE(line.WaitForText("x"));
    // The traffic unsettles the sampler before any new face is taken, so a caller that samples
    // only when unsettled would not miss the burst.
    EXPECT_FALSE(sampler.Settled());
    const auto t1 = Clock::now();
    // One echoed byte travels in both directions, so both LEDs light.
    const sim::BoardFace lit = sampler.Sample(t1);
    EXPECT_TRUE(lit.tx && lit.rx);
    const sim::BoardFace held = sampler.Sample(t1 + 40ms);
    EXPECT_TRUE(held.tx && held.rx) << "held for a blink";
    EXPECT_FALSE(sampler.Settled()) << "the LEDs are still to go dark";
    // Lit at 40 ms and dark at 60 ms with no new bytes between, so the hold must end somewhere
    // between the two.
    const sim::BoardFace dark = sampler.Sample(t1 + 60ms);
    EXPECT_FALSE(dark.tx || dark.rx);
    EXPECT_TRUE(sampler.Settled());
    EXPECT_TRUE(dark.power);
}

} // namespace
