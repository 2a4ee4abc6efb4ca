// Through the window: the adapter pulled out at named points of a fuse run
// and of a flash run (enable, the writes, early and late pages, the
// read-back, the release), or not there at all. No such run ends with an ok
// text; the run stops at the failed call and only its release is tried
// after it, so at most two "Fehler" boxes come, each with the message of
// its call, and no read-back box on top; and once the adapter is back the
// next click programs the board and ends ok.
#include "app/dialogs.h"
#include "app/form1.h"
#include "devices/d2xxunit.h"
#include "isp/flashprog.h"
#include "isp/fuses.h"
#include "sim/board/board.h"
#include "tests/support/counting_adapter.h"
#include "tests/support/intel_hex_file.h"
#include "tests/support/programming_seams.h"
#include "tests/support/recording_adapter.h"
#include "tests/support/window_on_board.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// Notes, for every adapter call of a run, the mode and rate it ran under
// and how many calls had reached the board's adapter chip before it, so
// that a pull-out point can be named by what the run was doing.
class CallLog final : public testsupport::AdapterTap {
public:
    struct Entry {
        std::string op;
        int mode;
        std::uint32_t rate;
        std::uint64_t deviceCallsBefore;
    };

    CallLog(devices::FtdiAdapter& inner, const sim::Board& board) : AdapterTap(inner)
    {
        before = [this, &board](const testsupport::AdapterCall& call) {
            if (call.op == "rate")
                rate_ = call.value;
            else if (call.op == "mode")
                mode_ = static_cast<int>(call.value);
            entries.push_back({call.op, mode_, rate_, board.Chip().deviceCalls});
            return true;
        };
    }
    std::vector<Entry> entries;

    // The n-th (0-based) write in `mode` at `rate`; -1 for the last one.
    const Entry& NthWrite(int mode, std::uint32_t rate, int n) const
    {
        std::vector<const Entry*> found;
        for (const Entry& e : entries)
            if (e.op == "write" && e.mode == mode && e.rate == rate)
                found.push_back(&e);
        EXPECT_FALSE(found.empty());
        return n < 0 ? *found.back() : *found.at(static_cast<std::size_t>(n));
    }
    // The call that ends bit-bang mode at the very end.
    const Entry& LastModeReset() const
    {
        for (auto it = entries.rbegin(); it != entries.rend(); ++it)
            if (it->op == "mode" && it->mode == 0)
                return *it;
        ADD_FAILURE() << "no release";
        return entries.back();
    }

private:
    int mode_ = -1;
    std::uint32_t rate_ = 0;
};

// A run started by its button, and how it ends.
struct ButtonRun {
    std::function<void()> click;
    std::function<QString()> result;
    QString ok;
    QString failed;
    std::function<bool()> programmed;  // the board holds what the run writes
};

// A point to pull the adapter out at: after so many calls reached the
// board's adapter chip; never there when negative.
struct PullPoint {
    const char* what;
    long deviceCalls;
};

// USB calls charged 10 ms each cover the part's busy times without real
// waits (see isp_faults_test.cpp). The window goes before the adapters that
// log its calls.
class WindowFault : public ::testing::Test, protected testsupport::BoardBehindAdapter {
protected:
    WindowFault() : BoardBehindAdapter(testsupport::Waits::Charged) {}

    void TearDown() override { std::filesystem::remove(hexFile); }

    // A click with the adapter pulled out at `point`: it ends with `failed`;
    // then, plugged in again, the next click ends with `ok` and leaves the
    // board programmed.
    void PullOutThenAgain(const PullPoint& point, const ButtonRun& run)
    {
        SCOPED_TRACE(point.what);
        board.ResetToFactory();
        counting.Reset();
        window.dialogs->shown.clear();
        if (point.deviceCalls < 0)
            board.SetAdapterAbsent(true);
        else
            board.PullOutAfter(static_cast<int>(point.deviceCalls));
        run.click();
        EXPECT_EQ(run.result().toStdString(), run.failed.toStdString());
        EXPECT_FALSE(board.AdapterPresent());
        ASSERT_FALSE(counting.failed.empty());
        ASSERT_EQ(window.Shown(app::DialogKind::DeviceError), static_cast<int>(counting.failed.size()));
        EXPECT_LE(counting.failed.size(), 2u);
        EXPECT_EQ(counting.failed.back().call, counting.calls) << "a call after the release failed";
        for (std::size_t i = 0; i < counting.failed.size(); ++i) {
            EXPECT_EQ(window.dialogs->shown[i].title, QStringLiteral("Fehler"));
            EXPECT_EQ(window.dialogs->shown[i].text.toStdString(),
                      devices::UsbErrorMessage(counting.failed[i].name, counting.failed[i].status));
        }
        EXPECT_EQ(window.Shown(app::DialogKind::Error), 0) << "a read-back box through a failing adapter";

        board.SetAdapterAbsent(false);
        board.PullOutAfter(-1);
        counting.Reset();
        window.dialogs->shown.clear();
        run.click();
        EXPECT_EQ(run.result().toStdString(), run.ok.toStdString());
        EXPECT_TRUE(window.dialogs->shown.empty());
        EXPECT_TRUE(run.programmed());
    }

    // An undisturbed run first, which must end ok: its calls place the
    // points. Then the run with the adapter pulled out at each: not there at
    // all, at programming enable, at the run's own `points`, at the release.
    void PullOutAtEachPoint(const ButtonRun& run, const std::function<std::vector<PullPoint>()>& points)
    {
        board.ResetToFactory();
        run.click();
        ASSERT_EQ(run.result(), run.ok);
        std::vector<PullPoint> all = {{"no adapter", -1}, {"enable", Before(log.NthWrite(4, 9600, 1))}};
        for (const PullPoint& p : points())
            all.push_back(p);
        all.push_back({"release", Before(log.LastModeReset())});
        for (const PullPoint& p : all)
            PullOutThenAgain(p, run);
    }

    static long Before(const CallLog::Entry& call) { return static_cast<long>(call.deviceCallsBefore); }

    faults::CountingAdapter counting{adapter, board};
    CallLog log{counting, board};
    const testsupport::WithSeams logged{[this](isp::Seams& seams) { seams.adapter = &log; }};
    testsupport::StartedWindow window;
    std::filesystem::path hexFile =
        std::filesystem::temp_directory_path() / ("talven-window-fault-" + std::to_string(getpid()) + ".hex");
};

TEST_F(WindowFault, FuseRunPulledOutAtAnyPointNeverEndsOk)
{
    const isp::FusePreset& preset = isp::PresetFor(isp::FuseButton::ProgramHex);
    window.ShowTab(1);
    // Exchanges: 0-2 enable, 3 its fourth byte, 4-7 high fuse, 8-11 low
    // fuse, 12-19 the two reads.
    PullOutAtEachPoint({[&] { window.form.ProgramHex.click(); }, [&] { return window.form.Edit4.text(); },
                        QString::fromLatin1(isp::kFuseOk), QString::fromLatin1(isp::kFuseFailed),
                        [&] { return FusesHold(preset); }},
                       [&]() -> std::vector<PullPoint> {
                           return {
                               {"high fuse write", Before(log.NthWrite(4, 9600, 6))},
                               {"low fuse write", Before(log.NthWrite(4, 9600, 10))},
                               {"low fuse read-back", Before(log.NthWrite(4, 9600, 15))},
                               {"high fuse read-back", Before(log.NthWrite(4, 9600, 19))},
                           };
                       });
}

TEST_F(WindowFault, FlashRunPulledOutAtAnyPointNeverEndsOk)
{
    // Twelve pages of bytes other than 0xFF.
    const std::vector<std::uint8_t> image = testsupport::PatternImage(12, 5, 1, 251);
    ASSERT_TRUE(window.ChooseHexFile(hexFile, image));
    window.ShowTab(2);
    PullOutAtEachPoint({[&] { window.form.Upload.click(); }, [&] { return window.form.Edit6.text(); },
                        QString::fromLatin1(isp::kFlashOk), QString::fromLatin1(isp::kFlashFailed),
                        [&] { return FlashHolds(image); }},
                       [&]() -> std::vector<PullPoint> {
                           return {
                               {"erase", Before(log.NthWrite(4, 9600, 5))},
                               {"early page", Before(log.NthWrite(1, 38400, 1))},
                               {"late page", Before(log.NthWrite(1, 38400, -1))},
                               {"read-back", Before(log.NthWrite(4, 38400, 1))},
                               {"last read-back frame", Before(log.NthWrite(4, 38400, -1))},
                           };
                       });
}

} // namespace
