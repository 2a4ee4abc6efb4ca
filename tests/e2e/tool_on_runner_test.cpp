// The tool's own binary, unmodified, under `talven-board run` on an X
// server (run under xvfb-run): the real libftdi1 and libusb-1.0 talk to the
// simulated FT232R through umockdev's usbfs, and the tests drive the real
// window with keys and clicks (XTEST), as a user would.
//
//   talven_tool_on_runner_tests TALVEN_BINARY [gtest options]
//
// What the window shows is read through the clipboard (click into the
// result box, Ctrl+A, Ctrl+C): exact texts, blanks included, independent of
// fonts and theme. Dialogs are the top-level windows beside the main one,
// counted with their titles and answered with Return (a message box copies
// nothing on Linux, so their texts are not read). What reached the board is read from the board file and the
// runner's report once the tool has closed.
#include "tests/e2e/tool_on_runner.h"

#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <fstream>
#include <map>

namespace {

using namespace toolrun;

// Each fuse preset through its button: " ok ", and the board file holds
// the preset; the tool runs on Debian's libftdi1 and libusb-1.0.
TEST_F(ToolOnRunner, EachFusePresetEndsOkOnDebiansLibraries)
{
    for (const FusePreset& preset : kPresets) {
        SCOPED_TRACE(preset.name);
        Start({"--pacing", "instant"});
        if (HasFatalFailure())
            return;
        ExpectDebiansLibraries(ToolMaps());
        const Outcome outcome = Fuses(preset);
        EXPECT_EQ(outcome.text, " ok ") << outcome;
        EXPECT_TRUE(outcome.dialogs.empty()) << outcome;
        Close();
        EXPECT_EQ(Memories().highFuse, preset.high);
        EXPECT_EQ(Memories().lowFuse, preset.low);
        EXPECT_TRUE(Reported("violations=0\n")) << report_;
    }
}

// A full 32 KB image through the file dialog: "  ok  ", the board holds it;
// the chip was given 9600 baud (divisor 312.5) for the exchanges and 38400
// (78.125) for the page frames, through libftdi1's own divisor code.
TEST_F(ToolOnRunner, AFullFlashEndsOkAndTheChipGotTheDivisors)
{
    const std::vector<std::uint8_t> image = Image(256);
    const fs::path hex = HexFile(image, "full.hex");
    Start({"--pacing", "instant"});
    ASSERT_FALSE(HasFatalFailure());
    ExpectDebiansLibraries(ToolMaps());
    const Outcome outcome = Flash(hex);
    EXPECT_EQ(outcome.text, "  ok  ") << outcome;
    EXPECT_TRUE(outcome.dialogs.empty()) << outcome;
    Close();
    EXPECT_TRUE(FlashHolds(image));
    EXPECT_TRUE(Reported("baud_rate=9600 divisor=312.5 ")) << report_;
    EXPECT_TRUE(Reported("baud_rate=38400 divisor=78.125 ")) << report_;
    EXPECT_TRUE(Reported("violations=0\n")) << report_;
}


// The adapter pulled out at a point of a run (--pull-after N: N control and
// bulk transfers). The points are placed by their share of the transfers
// of an undisturbed run of the same kind, measured first through the
// window; the shares were read off the board's memories when the adapter
// went at each N (a fuse run of 159 transfers: high fuse written by 70,
// low fuse by 100, the rest read-back and release; a 12-page flash of 298:
// erase by 70, a page every ~8 up to 170, then read-back and release).
enum class RunKind { Fuses, Flash };

struct PullPoint {
    RunKind kind;
    const char* name;
    double share;  // of the undisturbed run's transfers
    long fromEnd;  // or counted back from its end (when share is 0)
};

void PrintTo(const PullPoint& p, std::ostream* out) { *out << p.name; }

const PullPoint kPullPoints[] = {
    {RunKind::Fuses, "FuseRunEnable", 0.125, 0},
    {RunKind::Fuses, "FuseRunHighFuseWrite", 0.41, 0},
    {RunKind::Fuses, "FuseRunLowFuseWrite", 0.60, 0},
    {RunKind::Fuses, "FuseRunReadBack", 0.75, 0},
    {RunKind::Fuses, "FuseRunRelease", 0, 4},
    {RunKind::Flash, "FlashRunEnable", 0.067, 0},
    {RunKind::Flash, "FlashRunErase", 0.228, 0},
    {RunKind::Flash, "FlashRunEarlyPage", 0.28, 0},
    {RunKind::Flash, "FlashRunReadBack", 0.77, 0},
    {RunKind::Flash, "FlashRunRelease", 0, 6},
};

class PulledOut : public ToolOnRunner, public ::testing::WithParamInterface<PullPoint> {
protected:
    static constexpr std::size_t kPages = 12;

    Outcome RunOnce(RunKind kind, const fs::path& hex)
    {
        return kind == RunKind::Fuses ? Fuses(kPresets[1]) : Flash(hex);
    }
    bool Written(RunKind kind) const
    {
        if (kind == RunKind::Fuses)
            return Memories().highFuse == kPresets[1].high && Memories().lowFuse == kPresets[1].low;
        return FlashHolds(Image(kPages));
    }
    // The transfers of an undisturbed run of this kind, through the window
    // (once per kind); the board is factory-fresh again afterwards.
    long Total(RunKind kind, const fs::path& hex)
    {
        static std::map<RunKind, long> totals;
        if (const auto it = totals.find(kind); it != totals.end())
            return it->second;
        Start({"--pacing", "instant"});
        if (HasFatalFailure())
            return -1;
        const Outcome outcome = RunOnce(kind, hex);
        EXPECT_TRUE(outcome.text == " ok " || outcome.text == "  ok  ") << outcome;
        Close();
        sim::Board board;
        std::string error;
        EXPECT_TRUE(board.AttachFile(board_.string(), &error)) << error;
        board.ResetToFactory();
        EXPECT_TRUE(board.Save(&error)) << error;
        return totals[kind] = Transfers(report_);
    }
};

// Never an ok text, one or two error dialogs (the failed call, and the
// release's own failure) and no read-back box, then, plugged in again, the next click ends ok
// and the board holds what was written.
TEST_P(PulledOut, NeverOkThenTheNextClickAfterPluggingBackIs)
{
    const PullPoint point = GetParam();
    const fs::path hex = HexFile(Image(kPages), "pages.hex");
    const long total = Total(point.kind, hex);
    ASSERT_GT(total, 20) << report_;
    const long n = point.share > 0 ? std::lround(point.share * static_cast<double>(total)) : total - point.fromEnd;
    SCOPED_TRACE("pulled out before transfer " + std::to_string(n) + " of " + std::to_string(total));

    Start({"--pacing", "instant", "--pull-after", std::to_string(n)});
    ASSERT_FALSE(HasFatalFailure());
    const fs::path testbed = Testbed();
    const Outcome pulled = RunOnce(point.kind, hex);
    EXPECT_TRUE(pulled.ended) << pulled;
    EXPECT_TRUE(pulled.text == "Fehler" || pulled.text == " Fehler") << pulled;
    EXPECT_GE(pulled.dialogs.size(), 1u) << pulled;
    EXPECT_LE(pulled.dialogs.size(), 2u) << pulled;
    // Error dialogs only: no read-back box for a run that stopped.
    EXPECT_EQ(std::count(pulled.dialogs.begin(), pulled.dialogs.end(), "Fehler"),
              static_cast<std::ptrdiff_t>(pulled.dialogs.size()))
        << pulled;
    ASSERT_TRUE(AdapterOnBus(false, testbed)) << "the adapter did not leave the bus";

    runner_->Signal(SIGUSR2);
    ASSERT_TRUE(AdapterOnBus(true, testbed)) << "the adapter did not come back";
    const Outcome again = RunOnce(point.kind, hex);
    EXPECT_TRUE(again.text == " ok " || again.text == "  ok  ") << again;
    EXPECT_TRUE(again.dialogs.empty()) << again;
    Close();
    EXPECT_TRUE(Written(point.kind));
    EXPECT_TRUE(Reported("plugged=2\n")) << report_;
}

INSTANTIATE_TEST_SUITE_P(Points, PulledOut, ::testing::ValuesIn(kPullPoints),
                         [](const ::testing::TestParamInfo<PullPoint>& info) { return std::string(info.param.name); });

// COM1 selected (Talven.ini) and the board's serial line behind an FT232R
// of its own, listed before the adapter: fuses and flash go to the adapter
// and not one transfer to the serial chip. With the serial chip alone the
// run ends as with no adapter at all.
TEST_F(ToolOnRunner, TheSerialLinesChipIsNeverTakenForTheAdapter)
{
    std::ofstream(dir_ / "Talven.ini", std::ios::binary) << "COM1\r\n";
    const std::vector<std::uint8_t> image = Image(4);
    const fs::path hex = HexFile(image, "four.hex");
    Start({"--pacing", "instant", "--serial-ftdi"});
    ASSERT_FALSE(HasFatalFailure());
    const Outcome fuses = Fuses(kPresets[0]);
    EXPECT_EQ(fuses.text, " ok ") << fuses;
    EXPECT_TRUE(fuses.dialogs.empty()) << fuses;
    const Outcome flash = Flash(hex);
    EXPECT_EQ(flash.text, "  ok  ") << flash;
    EXPECT_TRUE(flash.dialogs.empty()) << flash;
    Close();
    EXPECT_TRUE(Reported("serial_chip_transfers=0\n")) << report_;
    EXPECT_GT(ReportValue(report_, "bulk_out_transfers"), 0) << report_;
    EXPECT_EQ(Memories().highFuse, kPresets[0].high);
    EXPECT_EQ(Memories().lowFuse, kPresets[0].low);
    EXPECT_TRUE(FlashHolds(image));

    // What the tool shows with no adapter on the bus ...
    Start({"--pacing", "instant", "--no-adapter"});
    ASSERT_FALSE(HasFatalFailure());
    const Outcome none = Fuses(kPresets[1]);
    Close();
    EXPECT_EQ(none.text, "Fehler") << none;
    EXPECT_GE(none.dialogs.size(), 1u) << none;
    EXPECT_LE(none.dialogs.size(), 2u) << none;

    // ... it shows with only the serial line's chip there, and never
    // touches that chip.
    Start({"--pacing", "instant", "--serial-ftdi", "--no-adapter"});
    ASSERT_FALSE(HasFatalFailure());
    const Outcome serialOnly = Fuses(kPresets[1]);
    Close();
    EXPECT_EQ(serialOnly.text, none.text) << serialOnly;
    EXPECT_EQ(serialOnly.dialogs, none.dialogs) << serialOnly;
    EXPECT_TRUE(Reported("serial_chip_transfers=0\n")) << report_;
    EXPECT_EQ(Memories().lowFuse, kPresets[0].low);
}

// The terminal's rule for the modem lines, as the line itself saw them (the
// runner's report at each close): RTS on after a COM choice and after each
// entry to the Terminal tab, off after a baud change; DTR never on.
TEST_F(ToolOnRunner, TheTerminalsModemLinesReachTheLine)
{
    struct Step {
        const char* what;
        bool baudChange;   // a baud change in the Terminal tab
        bool enterAgain;   // then the Terminal tab left and entered again
        const char* rts;
    };
    const Step steps[] = {
        {"COM choice", false, false, "serial_rts=1\n"},
        {"baud change", true, false, "serial_rts=0\n"},
        {"Terminal tab entry", true, true, "serial_rts=1\n"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        fs::remove(dir_ / "Talven.ini");
        Start({"--pacing", "instant"});
        ASSERT_FALSE(HasFatalFailure());
        ChooseCom1();
        if (step.baudChange) {
            Tab(3);
            screen_.Click(left_ + kBaudSelX, top_ + kBaudSelY);
            std::this_thread::sleep_for(200ms);
            screen_.Key(XK_Down);
            std::this_thread::sleep_for(300ms);
        }
        if (step.enterAgain) {
            Tab(0);
            Tab(3);
        }
        Close();
        EXPECT_TRUE(Reported(step.rts)) << report_;
        EXPECT_TRUE(Reported("serial_dtr=0\nserial_dtr_changes=0\n")) << report_;
    }
}

// The adapter pulled out between runs (SIGUSR1 to the runner): the click
// fails; plugged in again (SIGUSR2), the next click ends ok.
TEST_F(ToolOnRunner, AnAdapterPulledBetweenRunsFailsTheClickUntilPluggedBack)
{
    Start({"--pacing", "instant"});
    ASSERT_FALSE(HasFatalFailure());
    const fs::path testbed = Testbed();
    runner_->Signal(SIGUSR1);
    ASSERT_TRUE(AdapterOnBus(false, testbed));
    const Outcome pulled = Fuses(kPresets[2]);
    EXPECT_EQ(pulled.text, "Fehler") << pulled;
    EXPECT_GE(pulled.dialogs.size(), 1u) << pulled;
    EXPECT_LE(pulled.dialogs.size(), 2u) << pulled;
    runner_->Signal(SIGUSR2);
    ASSERT_TRUE(AdapterOnBus(true, testbed));
    const Outcome again = Fuses(kPresets[2]);
    EXPECT_EQ(again.text, " ok ") << again;
    EXPECT_TRUE(again.dialogs.empty()) << again;
    Close();
    EXPECT_EQ(Memories().highFuse, kPresets[2].high);
}

} // namespace
