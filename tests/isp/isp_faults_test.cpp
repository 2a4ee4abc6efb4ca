// Fault injection on the simulated board, at the level of the programming
// runs: each fuse preset and a flash run of a small image, with
//  - the adapter pulled out after call N, for every N from the first call
//    that reaches it to the last;
//  - the board taken off the adapter after adapter call K, for every K;
//  - no adapter at all.
// Each run must end (an adapter that keeps being called far beyond a real
// run counts as a hang), show its result text, report every failed adapter
// call once through the error dialog and in order, stop at the first failed
// call (after it only the release is tried, which stops at its own first
// failed call: at most two dialogs), release the lines where the adapter
// still answers, and leave the tool working: a run after the adapter and
// board are back succeeds and programs the board. No run with a failed call
// ends with an ok text, and no run ends ok unless the board holds what it
// wrote.
#include "devices/d2xxunit.h"
#include "isp/enable.h"
#include "isp/flashprog.h"
#include "isp/fuses.h"
#include "isp/isplink.h"
#include "isp/pacing.h"
#include "isp/runguard.h"
#include "sim/board/board.h"
#include "sim/faces/sim_adapter.h"
#include "tests/support/counting_adapter.h"
#include "tests/support/isp_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using isp::FuseButton;

// What one kind of run does and how its outcome is read.
struct Job {
    std::string name;
    // Runs once; returns the result text shown.
    std::function<std::string()> run;
    std::string ok;
    std::string failed;
    // The board holds what the run programs.
    std::function<bool(const sim::Board&)> programmed;
    // The pins as the release leaves them (bits of RESET, SCK, MOSI).
    std::uint8_t releaseMask;
    std::uint8_t releaseLevels;
};

// Two pages and a bit: a short run that still crosses a page boundary.
std::vector<std::uint8_t> SmallImage()
{
    std::vector<std::uint8_t> image(300);
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return image;
}

// The board's device clock runs ahead by the time charged to each USB call
// (instant pacing). With every call charged 10 ms, longer than the part's
// longest busy time after a write (9 ms), the part has finished each write
// before the next instruction reaches it, although the run's own waits do
// not pass; so the hundreds of runs here take seconds.
sim::ChipSettings SlowUsb()
{
    sim::ChipSettings settings;
    settings.pacing = sim::Pacing::Instant;
    settings.usbCallSeconds = 10e-3;
    return settings;
}

class FaultRun : public ::testing::Test {
protected:
    sim::Board board{SlowUsb()};
    sim::SimAdapter simAdapter{board};
    faults::CountingAdapter adapter{simAdapter, board};
    // No real waiting: the waits do nothing here (see SlowUsb for how the
    // part still gets its busy time).
    testsupport::IspClient client{isp::Seams{.adapter = &adapter, .delay = [](double) {}, .sleep = [](int) {}}};
    std::vector<std::string>& dialogs = client.dialogs;
    const std::vector<std::uint8_t> image = SmallImage();

    // Figures for the summary printed at the end of each test.
    int runs = 0;
    int readBackBoxes = 0;  // boxes of the last flash run

    void SetUp() override
    {
        isp::IspFailed = 0;
    }

    Job FuseJob(const isp::FusePreset& preset)
    {
        return Job{
            preset.caption,
            [this, &preset] {
                EXPECT_TRUE(client.Fuses(preset)) << "a run was still in progress";
                return client.Result(preset);
            },
            isp::kFuseOk,
            isp::kFuseFailed,
            [&preset](const sim::Board& b) { return b.HighFuse() == preset.high && b.LowFuse() == preset.low; },
            isp::kReset | isp::kSck | isp::kMosi,
            isp::kReset | isp::kSck | isp::kMosi,
        };
    }

    Job FlashJob()
    {
        return Job{
            "flash",
            [this] {
                EXPECT_TRUE(client.Flash(image, static_cast<std::int32_t>(image.size()), 64))
                    << "a run was still in progress";
                const testsupport::RunViews& view = client.views;
                EXPECT_EQ(view.progress, 0) << "progress bar not back at 0";
                EXPECT_LE(view.readBackBoxes.size(), 1u) << "more than one read-back box";
                if (!view.readBackBoxes.empty()) {
                    EXPECT_EQ(view.edit6, isp::kFlashFailed) << "a read-back box with an ok text";
                }
                readBackBoxes = static_cast<int>(view.readBackBoxes.size());
                return view.edit6;
            },
            isp::kFlashOk,
            isp::kFlashFailed,
            [this](const sim::Board& b) {
                const std::vector<std::uint8_t> flash = b.Flash();
                return std::equal(image.begin(), image.end(), flash.begin());
            },
            isp::kReset | isp::kSck,
            isp::kReset,
        };
    }

    // One run from a cleared record; checks what holds for every run.
    std::string Run(const Job& job, const std::string& what)
    {
        adapter.Reset();
        dialogs.clear();
        readBackBoxes = 0;
        ++runs;
        const std::string result = job.run();
        EXPECT_FALSE(adapter.runaway) << what << ": the run did not end";
        EXPECT_FALSE(isp::RunGuard::Running()) << what << ": the run guard was not released";
        EXPECT_TRUE(result == job.ok || result == job.failed) << what << ": result text '" << result << "'";
        if (!adapter.failed.empty()) {
            EXPECT_EQ(result, job.failed) << what << ": an adapter call failed, yet the run ended ok";
        }
        if (result == job.ok) {
            EXPECT_TRUE(job.programmed(board)) << what << ": ok, but the board does not hold what was written";
        }
        // Every failed call once, in order, by its name.
        EXPECT_EQ(dialogs.size(), adapter.failed.size()) << what;
        for (std::size_t i = 0; i < std::min(dialogs.size(), adapter.failed.size()); ++i) {
            const faults::FailedCall& call = adapter.failed[i];
            EXPECT_EQ(dialogs[i], devices::UsbErrorMessage(call.name, call.status))
                << what << ": dialog " << i << " for failed " << call.name;
        }
        // The adapter stays away once pulled out, so the release attempt
        // fails too, at the latest at its first open (after closing the
        // device the failed transfer left open), and nothing follows.
        if (!adapter.failed.empty()) {
            EXPECT_LE(adapter.failed.size(), 2u) << what;
            EXPECT_EQ(adapter.failed.back().call, adapter.calls) << what << ": calls after the release failed";
            EXPECT_LE(adapter.calls - adapter.failed.front().call, 2) << what << ": calls after the first failure";
        }
        return result;
    }

    // The run on a fresh board with the adapter in place: it succeeds and
    // programs the board. Returns the number of calls that reached the
    // adapter chip.
    std::uint64_t CleanRun(const Job& job, const std::string& what)
    {
        board.SetBoardAbsent(false);
        board.SetAdapterAbsent(false);
        board.PullOutAfter(-1);
        board.ResetToFactory();
        const std::uint64_t before = board.Chip().deviceCalls;
        EXPECT_EQ(Run(job, what), job.ok) << what;
        EXPECT_TRUE(dialogs.empty()) << what << ": " << (dialogs.empty() ? "" : dialogs.front());
        EXPECT_EQ(readBackBoxes, 0) << what;
        EXPECT_TRUE(job.programmed(board)) << what << ": board not programmed";
        EXPECT_EQ(board.ViolationCount(), 0u) << what << ": the part saw what real silicon would not accept: "
                                              << (board.Violations().empty() ? std::string()
                                                                             : board.Violations().front().detail);
        board.ClearViolations();
        ExpectReleased(job, what);
        return board.Chip().deviceCalls - before;
    }

    void ExpectReleased(const Job& job, const std::string& what)
    {
        const sim::ChipInfo chip = board.Chip();
        EXPECT_FALSE(chip.open) << what << ": adapter left open";
        EXPECT_EQ(chip.mode, 0) << what << ": bit-bang mode left on";
        EXPECT_EQ(chip.latch & job.releaseMask, job.releaseLevels) << what << ": lines not released";
    }

    void PullOutEveryCall(const Job& job)
    {
        const std::uint64_t total = CleanRun(job, job.name + " clean");
        ASSERT_GT(total, 0u);
        for (std::uint64_t n = 0; n < total; ++n) {
            const std::string what = job.name + ", pulled out after " + std::to_string(n) + " of " +
                                     std::to_string(total) + " calls";
            board.ResetToFactory();
            board.PullOutAfter(static_cast<int>(n));
            const std::string result = Run(job, what);
            EXPECT_FALSE(board.AdapterPresent()) << what;
            EXPECT_FALSE(adapter.failed.empty()) << what << ": no call failed";
            EXPECT_EQ(result, job.failed) << what;
            EXPECT_EQ(readBackBoxes, 0) << what << ": a read-back through a failing adapter brought a box";
            CleanRun(job, what + ", then plugged in again");
            if (HasFailure())
                return;  // one broken N tells enough; the rest would repeat it
        }
        std::printf("[ figures  ] %s: adapter pulled out after each of %llu calls: %llu runs ended with "
                    "the failure text, each followed by a good run\n",
                    job.name.c_str(), static_cast<unsigned long long>(total), static_cast<unsigned long long>(total));
    }

    void RemoveBoardAfterEveryCall(const Job& job)
    {
        CleanRun(job, job.name + " clean");
        const long total = adapter.calls;
        ASSERT_GT(total, 0);
        int oks = 0;
        int boxes = 0;
        for (long k = 0; k < total; ++k) {
            const std::string what = job.name + ", board removed after adapter call " + std::to_string(k) +
                                     " of " + std::to_string(total);
            board.ResetToFactory();
            adapter.Reset();
            adapter.removeBoardAfter = k;
            dialogs.clear();
            ++runs;
            readBackBoxes = 0;
            const std::string result = job.run();
            EXPECT_FALSE(adapter.runaway) << what;
            EXPECT_TRUE(result == job.ok || result == job.failed) << what << ": '" << result << "'";
            // Ok only when the board holds what was written.
            if (result == job.ok) {
                ++oks;
                EXPECT_TRUE(job.programmed(board)) << what << ": ok, but the board does not hold it";
            }
            boxes += readBackBoxes;
            // The adapter answers throughout: nothing fails, the release runs.
            EXPECT_TRUE(adapter.failed.empty()) << what;
            EXPECT_TRUE(dialogs.empty()) << what;
            ExpectReleased(job, what);
            if (k == 0) {
                EXPECT_EQ(result, job.failed) << what << ": no board, yet no failure shown";
            }
            CleanRun(job, what + ", then put back");
            if (HasFailure())
                return;
        }
        std::printf("[ figures  ] %s: board removed after each of %ld adapter calls: %ld runs ended, "
                    "released, each followed by a good run; ok (board programmed) %d, read-back boxes %d\n",
                    job.name.c_str(), total, total, oks, boxes);
    }

    void NoAdapter(const Job& job)
    {
        board.SetAdapterAbsent(true);
        const std::string what = job.name + " without adapter";
        EXPECT_EQ(Run(job, what), job.failed) << what;
        EXPECT_EQ(dialogs, (std::vector<std::string>{"FT_Open - Device not found...", "FT_Open - Device not found..."}))
            << what;
        CleanRun(job, what + ", then plugged in");
    }
};

TEST_F(FaultRun, FusePresetsSurviveThePullOutAtEveryCall)
{
    for (const isp::FusePreset& preset : isp::kFusePresets)
        PullOutEveryCall(FuseJob(preset));
}

TEST_F(FaultRun, FlashRunSurvivesThePullOutAtEveryCall)
{
    PullOutEveryCall(FlashJob());
}

TEST_F(FaultRun, FusePresetsSurviveTheBoardRemovedAtEveryCall)
{
    for (const isp::FusePreset& preset : isp::kFusePresets)
        RemoveBoardAfterEveryCall(FuseJob(preset));
}

TEST_F(FaultRun, FlashRunSurvivesTheBoardRemovedAtEveryCall)
{
    RemoveBoardAfterEveryCall(FlashJob());
}

TEST_F(FaultRun, EveryRunWithoutAdapterFailsAndTheNextOneWorks)
{
    for (const isp::FusePreset& preset : isp::kFusePresets)
        NoAdapter(FuseJob(preset));
    NoAdapter(FlashJob());
}

} // namespace
