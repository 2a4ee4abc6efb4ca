// The millisecond clock and the busy-wait delay.
#include "devices/rscom.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>

namespace {

using devices::ClockElapsedMs;
using devices::ClockMsPerTick;
using devices::ClockStart;
using devices::ClockStartCount;
using devices::DelayMs;

// Reads steady_clock directly, giving the delay tests a measure that does not pass through the
// clock functions under test.
double MsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// RUSAGE_THREAD limits the count to the calling thread, so switches in other threads do not
// disturb it.
long VoluntarySwitches() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

// Must stay the first test of this program: nothing has started the clock.
TEST(Clock, HoldsItsStartValuesUntilStarted) {
    EXPECT_EQ(ClockMsPerTick, 0.000838);
    EXPECT_EQ(ClockStartCount, 0);
}

TEST(Clock, StartSetsMillisecondsPerTickFromTheCounterRate) {
    ClockStart();
    using Period = std::chrono::steady_clock::period;
    // Period is the tick length in seconds as a fraction. With nanosecond ticks, 1000 * 1 /
    // 1000000000 gives 0.000001 ms.
    EXPECT_DOUBLE_EQ(ClockMsPerTick, 1000.0 * Period::num / Period::den);
    EXPECT_NE(ClockStartCount, 0);
    const double elapsed = ClockElapsedMs();
    EXPECT_GE(elapsed, 0.0);
    EXPECT_LT(elapsed, 100.0);
}

TEST(Clock, RestartBringsElapsedBackNearZero) {
    ClockStart();
    DelayMs(20);
    EXPECT_GE(ClockElapsedMs(), 20.0);
    ClockStart();
    // The 20 ms delay already put the reading at 20 or more, so a smaller one shows that the
    // second start moved the origin.
    EXPECT_LT(ClockElapsedMs(), 20.0);
}

TEST(Clock, ElapsedNeverDecreases) {
    ClockStart();
    double last = ClockElapsedMs();
    for (int i = 0; i < 200000; ++i) {
        const double now = ClockElapsedMs();
        // Equal readings pass. ASSERT ends the test at the first drop instead of reporting up to
        // 200000 of them.
        ASSERT_GE(now, last) << "reading " << i;
        last = now;
    }
}

TEST(Delay, ZeroOrLessReturnsAtOnce) {
    ClockStart();
    // Taken without its sign, the last value would wait more than eleven days.
    for (const double ms : {0.0, -5.0, -1e9}) {
        const auto start = std::chrono::steady_clock::now();
        DelayMs(ms);
        EXPECT_LT(MsSince(start), 50.0) << ms;
    }
}

TEST(Delay, NeverReturnsEarly) {
    ClockStart();
    // 0.5 catches a delay cut down to whole milliseconds, which would return at once.
    for (const double ms : {10.0, 20.0, 30.0, 50.0, 0.5}) {
        const auto start = std::chrono::steady_clock::now();
        const double before = ClockElapsedMs();
        DelayMs(ms);
        EXPECT_GE(ClockElapsedMs() - before, ms) << ms;
        EXPECT_GE(MsSince(start), ms) << ms;
    }
}

// A sleep or a yield gives up the processor voluntarily; a spin does not.
TEST(Delay, SpinsWithoutSleeping) {
    ClockStart();
    const long before = VoluntarySwitches();
    DelayMs(50);
    // Being preempted counts as an involuntary switch, so a busy machine does not change this
    // number.
    EXPECT_EQ(VoluntarySwitches(), before);
}

} // namespace
