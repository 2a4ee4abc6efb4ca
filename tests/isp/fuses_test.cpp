/*
 * Drives the fuse programming run through FuseButtonClick and compares the adapter traffic, the
 * simulated part's fuses and the displayed texts with what is expected. The base fixture plays the
 * part: chip answers each byte exchanged, while highFuse and lowFuse hold what the part has
 * stored. An expected run is joined from the enable sequence, the fuse stream and the release, so
 * a run that stops early is described by leaving out the middle piece. Programming state outlives
 * a run, so the tests that loop over cases reset it before each click.
 */
#include "isp/fuses.h"
#include "isp/runguard.h"

#include "isp_fixture.h"

#include <map>

namespace {

using isptest::Concat;
using isptest::EnableScript;
using isptest::Hex;
using isp::FuseBox;
using isp::FuseButton;

// writes keeps the order of the updates, boxes the last text of each box. A box that was blanked
// and then given its result appears twice in writes but once in boxes.
struct RecordingFuseView final : isp::FuseView {
    std::vector<std::pair<FuseBox, std::string>> writes;
    std::map<FuseBox, std::string> boxes;
    void SetFuseResult(FuseBox box, const std::string& text) override
    {
        writes.emplace_back(box, text);
        boxes[box] = text;
    }
};

// The writes, then Read Fuse bits and Read Fuse High bits.
std::vector<std::string> FuseScript(std::uint8_t high, std::uint8_t low)
{
    // The leading 00 is the fourth byte of the enable instruction, sent once the enable echo was
    // right. With the three bytes in EnableScript the stream makes 3 + 17 = 20 exchanges. Counted
    // from 0, bytes 4-7 write the high fuse, 8-11 write the low fuse, 12-15 read the low fuse and
    // 16-19 read the high fuse.
    return {"xchg 00", "delay 10", "xchg AC", "xchg A8", "xchg " + Hex(high), "xchg " + Hex(high), "delay 30",
            "xchg AC", "xchg A0", "xchg " + Hex(low), "xchg " + Hex(low), "delay 10",
            "xchg 50", "xchg 00", "xchg 00", "xchg 00", "xchg 58", "xchg 08", "xchg 00", "xchg 00"};
}

// After the reads the last byte exchanged is 0x00, so MOSI is low when the
// release raises RESET, then SCK, then MOSI.
std::vector<std::string> ReleaseScript()
{
    // Each drive adds one line to the last: 08 is RESET, 08 + 40 adds SCK, 48 + 80 adds MOSI. The
    // final C8 is the value the tests expect in IspLatch.
    return {"delay 50", "drive 08", "drive 48", "drive C8", "bitbang off"};
}


class FuseRun : public isptest::RunFixture {
protected:
    RecordingFuseView view;

    void SetUp() override
    {
        RunFixture::SetUp();
        // These are globals, so a value left by an earlier test could otherwise pass for a result
        // of this run.
        isp::FuseHigh = 0;
        isp::FuseLow = 0;
        isp::IspFailed = 0;
    }
};

TEST_F(FuseRun, SuccessfulRunSendsTheWholeStreamAndShowsOk)
{
    // True means that the run was started, not that it succeeded: the failing runs below return
    // true as well, and a refused click returns false.
    ASSERT_TRUE(isp::FuseButtonClick(FuseButton::ProgramHex, view));

    EXPECT_EQ(Script(), Concat({EnableScript("80", "80", "88"), FuseScript(0xDF, 0xBF),
                                ReleaseScript()}));
    EXPECT_EQ(isp::FuseHigh, 0xDF);
    EXPECT_EQ(isp::FuseLow, 0xBF);
    EXPECT_EQ(isp::IspFailed, 0);
    EXPECT_EQ(isp::IspLatch, 0xC8);
    const std::vector<std::pair<FuseBox, std::string>> expected = {
        {FuseBox::Edit4, " "}, {FuseBox::Edit5, " "}, {FuseBox::Edit7, " "}, {FuseBox::Edit4, " ok "}};
    EXPECT_EQ(view.writes, expected);
    EXPECT_EQ(dialogs, 0);
}

// Each preset: its bytes and its box, and the part holds them afterwards.
TEST_F(FuseRun, EachPresetWritesItsBytesAndReadsThemBack)
{
    for (const auto& preset : isp::kFusePresets) {
        SCOPED_TRACE(preset.caption);
        // A finished run leaves the latch at C8, which would make the next run's first drive 88
        // instead of the 80 expected here.
        testsupport::ResetProgrammingState();
        adapter.calls.clear();
        previous = 0;
        view = {};
        // Old text in each box proves that the run blanks the boxes of the other presets; an empty
        // map could not show a text being replaced.
        for (const auto& other : isp::kFusePresets)
            view.boxes[other.box] = "old";

        ASSERT_TRUE(isp::FuseButtonClick(preset.button, view));

        EXPECT_EQ(Script(), Concat({EnableScript("80", "80", "88"), FuseScript(preset.high, preset.low),
                                    ReleaseScript()}));
        EXPECT_EQ(highFuse, preset.high);
        EXPECT_EQ(lowFuse, preset.low);
        EXPECT_EQ(isp::IspLatch, 0xC8);
        for (const auto& other : isp::kFusePresets)
            EXPECT_EQ(view.boxes[other.box], other.box == preset.box ? " ok " : " ") << other.caption;
        EXPECT_EQ(view.boxes.size(), isp::kFusePresets.size()) << "a box of no preset written";
    }
}

// Every echo right, yet the part does not hold what was written: the run
// fails, with the same stream.
TEST_F(FuseRun, FusesThatDidNotTakeFailTheRun)
{
    struct Case {
        const char* what;
        std::function<void()> arrange;
    };
    // A read instruction returns the fuse with its fourth byte, hence n 15 for low and 19 for
    // high. Each wrong answer is one bit off: BE for BF, 5F for DF.
    const Case cases[] = {
        {"fuse writes without effect", [&] { fusesStuck = true; }},
        {"low fuse reads back otherwise",
         [&] { chip = [this](int n, std::uint8_t sent) { const auto out = DefaultChip(sent); return n == 15 ? std::uint8_t{0xBE} : out; }; }},
        {"high fuse reads back otherwise",
         [&] { chip = [this](int n, std::uint8_t sent) { const auto out = DefaultChip(sent); return n == 19 ? std::uint8_t{0x5F} : out; }; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::ResetProgrammingState();
        adapter.calls.clear();
        chip = [this](int, std::uint8_t sent) { return DefaultChip(sent); };
        previous = 0;
        history = {};
        exchanges = 0;
        dialogs = 0;
        fusesStuck = false;
        // The starting fuses must differ from DF and BF, or writes without effect would still read
        // back as correct.
        lowFuse = 0xE1;
        highFuse = 0x99;
        view = {};
        // Must come after the resets, which would undo fusesStuck or the replaced chip.
        c.arrange();

        ASSERT_TRUE(isp::FuseButtonClick(FuseButton::ProgramHex, view));

        EXPECT_EQ(Script(), Concat({EnableScript("80", "80", "88"), FuseScript(0xDF, 0xBF), ReleaseScript()}));
        EXPECT_EQ(isp::IspFailed, 1);
        EXPECT_EQ(view.boxes[FuseBox::Edit4], "Fehler");
    }
}

TEST_F(FuseRun, EnableEchoFailingSendsOnlyThreeBytesAndStillReleases)
{
    for (const std::uint8_t answer : {0x00, 0xFF, 0x52}) {
        SCOPED_TRACE(Hex(answer));
        testsupport::ResetProgrammingState();
        adapter.calls.clear();
        chip = [answer](int, std::uint8_t) { return answer; };

        ASSERT_TRUE(isp::FuseButtonClick(FuseButton::ButtonKal, view));

        // The last byte exchanged was 0x00, so MOSI is low at the release.
        EXPECT_EQ(Script(), Concat({EnableScript("80", "80", "88"), ReleaseScript()}));
        EXPECT_EQ(isp::IspFailed, 1);
        EXPECT_EQ(view.boxes[FuseBox::Edit5], "Fehler");
        EXPECT_EQ(isp::IspLatch, 0xC8);
    }
}

TEST_F(FuseRun, HighFuseEchoFailingStillSendsEveryByte)
{
    // A copy of the handler, because calling chip from within its own replacement would recurse
    // without end.
    const auto good = chip;
    chip = [good](int n, std::uint8_t sent) {
        const std::uint8_t echo = good(n, sent);
        // The part echoes the previous byte, so A8 is due here and A9 is one bit off. The part
        // still receives the right fuse bytes, so the wrong echo alone fails the run.
        return n == 6 ? static_cast<std::uint8_t>(0xA9) : echo; // third byte of Write Fuse High bits
    };

    ASSERT_TRUE(isp::FuseButtonClick(FuseButton::ProgBoot, view));

    EXPECT_EQ(Script(), Concat({EnableScript("80", "80", "88"), FuseScript(0xDA, 0xBF),
                                ReleaseScript()}));
    EXPECT_EQ(exchanges, 20);
    EXPECT_EQ(isp::IspFailed, 1);
    EXPECT_EQ(view.boxes[FuseBox::Edit7], "Fehler");
}

TEST_F(FuseRun, NothingReceivedDuringTheLowFuseInstructionChangesTheResult)
{
    for (const std::uint8_t answer : {0x00, 0xFF, 0x53, 0xA8, 0xA0}) {
        SCOPED_TRACE(Hex(answer));
        testsupport::ResetProgrammingState();
        previous = 0;
        history = {};
        chip = [this, answer](int n, std::uint8_t sent) {
            // Called for each byte, even where its answer is dropped, so that the simulated part
            // still takes the write and the later read returns BF.
            const std::uint8_t out = DefaultChip(sent);
            return n >= 8 && n < 12 ? answer : out;
        };
        exchanges = 0;

        ASSERT_TRUE(isp::FuseButtonClick(FuseButton::ProgramHex, view));

        EXPECT_EQ(exchanges, 20);
        EXPECT_EQ(isp::IspFailed, 0);
        EXPECT_EQ(view.boxes[FuseBox::Edit4], " ok ");
    }
}

TEST_F(FuseRun, FirstDriveIs80OnTheFirstRunAnd88AfterACompletedRun)
{
    // No state reset between the two clicks: the latch stays at C8, and C8 without SCK (40) gives
    // the 88 that opens the second run.
    ASSERT_TRUE(isp::FuseButtonClick(FuseButton::ButtonKal, view));
    adapter.calls.clear();
    previous = 0;

    ASSERT_TRUE(isp::FuseButtonClick(FuseButton::ProgramHex, view));

    // RESET is high for the first 50 ms, then pulses low-high-low.
    EXPECT_EQ(Script(), Concat({EnableScript("88", "80", "88"), FuseScript(0xDF, 0xBF),
                                ReleaseScript()}));
    EXPECT_EQ(view.boxes[FuseBox::Edit4], " ok ");
    EXPECT_EQ(view.boxes[FuseBox::Edit5], " ");
}

// Clicks that the message pumps let through while a run is in progress
// start nothing: no box changes and no byte goes out.
TEST_F(FuseRun, ClickDuringARunStartsNothing)
{
    std::vector<bool> states;
    int nested = 0;
    {
        const testsupport::WithSeams clicking([&](isp::Seams& s) {
            s.runStateObserver = [&](bool running) { states.push_back(running); };
            s.messagePump = [&] {
                Mark("pump");
                // A separate view, so that a write by a refused click shows up here and not among
                // those of the outer run.
                RecordingFuseView other;
                for (const auto& p : isp::kFusePresets)
                    if (!isp::FuseButtonClick(p.button, other))
                        ++nested;
                EXPECT_TRUE(other.writes.empty());
                EXPECT_TRUE(isp::RunGuard::Running());
            };
        });
        ASSERT_TRUE(isp::FuseButtonClick(FuseButton::ProgramHex, view));
    }

    // With three presets that makes 2 * 3 = 6 refused clicks.
    EXPECT_EQ(nested, static_cast<int>(2 * isp::kFusePresets.size())); // every button at each of the two pumps
    EXPECT_EQ(Script(), Concat({EnableScript("80", "80", "88"), FuseScript(0xDF, 0xBF),
                                ReleaseScript()}));
    // A nested run that started would have added its own true and false.
    EXPECT_EQ(states, (std::vector<bool>{true, false}));
    EXPECT_FALSE(isp::RunGuard::Running());
    EXPECT_EQ(view.writes.size(), isp::kFusePresets.size() + 1); // the boxes blanked, then the result
}

} // namespace
