// Through the window: the adapter pulled out at named points of a fuse run
// and of a flash run (enable, the writes, early and late pages, the
// read-back, the release), or not there at all. No such run ends with an ok
// text; the run stops at the failed call and only its release is tried
// after it, so at most two "Fehler" boxes come, each with the message of
// its call, and no read-back box on top; and once the adapter is back the
// next click programs the board and ends ok.
#include "tests/support/programming_seams.h"
#include "tests/support/intel_hex_file.h"
#include "app/dialogs.h"
#include "app/form1.h"
#include "devices/d2xxunit.h"
#include "isp/flashprog.h"
#include "isp/fuses.h"
#include "isp/pacing.h"
#include "sim/board.h"
#include "sim/ftdi_chip/sim_adapter.h"
#include "tests/support/counting_adapter.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTabBar>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// Notes, for every adapter call of a run, the mode and rate it ran under
// and how many calls had reached the board's adapter chip before it, so
// that a pull-out point can be named by what the run was doing.
class CallLog final : public devices::FtdiAdapter {
public:
    struct Entry {
        std::string op;
        int mode;
        std::uint32_t rate;
        std::uint64_t deviceCallsBefore;
    };

    CallLog(devices::FtdiAdapter& inner, const sim::Board& board) : inner_(inner), board_(board) {}
    std::vector<Entry> entries;

    devices::FtStatus Open(int index, devices::FtHandle* handle) override
    {
        Note("open");
        return inner_.Open(index, handle);
    }
    devices::FtStatus Close(devices::FtHandle handle) override
    {
        Note("close");
        return inner_.Close(handle);
    }
    devices::FtStatus Read(devices::FtHandle handle, std::uint8_t* buffer, std::uint32_t count,
                           std::uint32_t* got) override
    {
        Note("read");
        return inner_.Read(handle, buffer, count, got);
    }
    devices::FtStatus Write(devices::FtHandle handle, const std::uint8_t* buffer, std::uint32_t count,
                            std::uint32_t* written) override
    {
        Note("write");
        return inner_.Write(handle, buffer, count, written);
    }
    devices::FtStatus SetBaudRate(devices::FtHandle handle, std::uint32_t rate) override
    {
        rate_ = rate;
        Note("rate");
        return inner_.SetBaudRate(handle, rate);
    }
    devices::FtStatus SetBitMode(devices::FtHandle handle, std::uint8_t mask, std::uint8_t mode) override
    {
        mode_ = mode;
        Note("mode");
        return inner_.SetBitMode(handle, mask, mode);
    }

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
    void Note(const char* op) { entries.push_back({op, mode_, rate_, board_.Chip().deviceCalls}); }

    devices::FtdiAdapter& inner_;
    const sim::Board& board_;
    int mode_ = -1;
    std::uint32_t rate_ = 0;
};

// Twelve pages of bytes other than 0xFF, as an Intel HEX file.
std::vector<std::uint8_t> WriteImage(const std::filesystem::path& path)
{
    std::vector<std::uint8_t> image = testsupport::PatternImage(12, 5, 1, 251);
    testsupport::WriteIntelHex(path, image);
    return image;
}

class WindowFault : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto recording = std::make_unique<app::RecordingDialogs>();
        dialogs = recording.get();
        form.SetDialogs(std::move(recording));
        form.SetHexFileChooser([this] { return QString::fromStdString(hexFile.string()); });
        form.FormCreate();
        form.show();
    }
    void TearDown() override
    {
        std::filesystem::remove(hexFile);
    }

    static sim::ChipSettings SlowUsb()
    {
        sim::ChipSettings settings;
        settings.usbCallSeconds = 10e-3;
        return settings;
    }

    int Shown(app::DialogKind kind) const
    {
        int n = 0;
        for (const auto& d : dialogs->shown)
            n += d.kind == kind ? 1 : 0;
        return n;
    }

    // A click with the adapter pulled out after `deviceCalls` calls (never
    // there when negative): it ends with `failed`; then, plugged in again,
    // the next click ends with `ok` and leaves the board programmed.
    void PullOutThenAgain(const std::string& what, long deviceCalls, const std::function<void()>& click,
                          const std::function<QString()>& result, const QString& ok, const QString& failed,
                          const std::function<bool()>& programmed)
    {
        SCOPED_TRACE(what);
        board.ResetToFactory();
        counting.Reset();
        dialogs->shown.clear();
        if (deviceCalls < 0)
            board.SetAdapterAbsent(true);
        else
            board.PullOutAfter(static_cast<int>(deviceCalls));
        click();
        EXPECT_EQ(result().toStdString(), failed.toStdString());
        EXPECT_FALSE(board.AdapterPresent());
        ASSERT_FALSE(counting.failed.empty());
        ASSERT_EQ(Shown(app::DialogKind::DeviceError), static_cast<int>(counting.failed.size()));
        EXPECT_LE(counting.failed.size(), 2u);
        EXPECT_EQ(counting.failed.back().call, counting.calls) << "a call after the release failed";
        for (std::size_t i = 0; i < counting.failed.size(); ++i) {
            EXPECT_EQ(dialogs->shown[i].title, QStringLiteral("Fehler"));
            EXPECT_EQ(dialogs->shown[i].text.toStdString(),
                      devices::UsbErrorMessage(counting.failed[i].name, counting.failed[i].status));
        }
        EXPECT_EQ(Shown(app::DialogKind::Error), 0) << "a read-back box through a failing adapter";

        board.SetAdapterAbsent(false);
        board.PullOutAfter(-1);
        counting.Reset();
        dialogs->shown.clear();
        click();
        EXPECT_EQ(result().toStdString(), ok.toStdString());
        EXPECT_TRUE(dialogs->shown.empty());
        EXPECT_TRUE(programmed());
    }

    sim::Board board{SlowUsb()};
    sim::SimAdapter simAdapter{board};
    faults::CountingAdapter counting{simAdapter, board};
    CallLog adapter{counting, board};
    // USB calls charged 10 ms each cover the part's busy times without
    // real waits (see isp_faults_test.cpp). Installed before the window's
    // own seams and taken out after them.
    testsupport::ProgrammingSeams seams{isp::Seams{.adapter = &adapter, .delay = [](double) {}, .sleep = [](int) {}}};
    app::TForm1 form;
    app::RecordingDialogs* dialogs = nullptr;
    std::filesystem::path hexFile =
        std::filesystem::temp_directory_path() / ("talven-window-fault-" + std::to_string(getpid()) + ".hex");
};

TEST_F(WindowFault, FuseRunPulledOutAtAnyPointNeverEndsOk)
{
    const isp::FusePreset& preset = isp::PresetFor(isp::FuseButton::ProgramHex);
    form.TabControl1.Tabs()->setCurrentIndex(1);
    const auto click = [&] { form.ProgramHex.click(); };
    const auto result = [&] { return form.Edit4.text(); };
    const auto programmed = [&] { return board.HighFuse() == preset.high && board.LowFuse() == preset.low; };

    board.ResetToFactory();
    click();
    ASSERT_EQ(result(), QString::fromLatin1(isp::kFuseOk));
    // Exchanges: 0-2 enable, 3 its fourth byte, 4-7 high fuse, 8-11 low
    // fuse, 12-19 the two reads.
    const struct {
        const char* what;
        long calls;
    } points[] = {
        {"no adapter", -1},
        {"enable", static_cast<long>(adapter.NthWrite(4, 9600, 1).deviceCallsBefore)},
        {"high fuse write", static_cast<long>(adapter.NthWrite(4, 9600, 6).deviceCallsBefore)},
        {"low fuse write", static_cast<long>(adapter.NthWrite(4, 9600, 10).deviceCallsBefore)},
        {"low fuse read-back", static_cast<long>(adapter.NthWrite(4, 9600, 15).deviceCallsBefore)},
        {"high fuse read-back", static_cast<long>(adapter.NthWrite(4, 9600, 19).deviceCallsBefore)},
        {"release", static_cast<long>(adapter.LastModeReset().deviceCallsBefore)},
    };
    for (const auto& p : points)
        PullOutThenAgain(p.what, p.calls, click, result, QString::fromLatin1(isp::kFuseOk),
                         QString::fromLatin1(isp::kFuseFailed), programmed);
}

TEST_F(WindowFault, FlashRunPulledOutAtAnyPointNeverEndsOk)
{
    const std::vector<std::uint8_t> image = WriteImage(hexFile);
    form.TabControl1.Tabs()->setCurrentIndex(2);
    const auto click = [&] { form.Upload.click(); };
    const auto result = [&] { return form.Edit6.text(); };
    const auto programmed = [&] {
        const auto flash = board.Flash();
        return std::equal(image.begin(), image.end(), flash.begin());
    };

    board.ResetToFactory();
    click();
    ASSERT_EQ(result(), QString::fromLatin1(isp::kFlashOk));
    const struct {
        const char* what;
        long calls;
    } points[] = {
        {"no adapter", -1},
        {"enable", static_cast<long>(adapter.NthWrite(4, 9600, 1).deviceCallsBefore)},
        {"erase", static_cast<long>(adapter.NthWrite(4, 9600, 5).deviceCallsBefore)},
        {"early page", static_cast<long>(adapter.NthWrite(1, 38400, 1).deviceCallsBefore)},
        {"late page", static_cast<long>(adapter.NthWrite(1, 38400, -1).deviceCallsBefore)},
        {"read-back", static_cast<long>(adapter.NthWrite(4, 38400, 1).deviceCallsBefore)},
        {"last read-back frame", static_cast<long>(adapter.NthWrite(4, 38400, -1).deviceCallsBefore)},
        {"release", static_cast<long>(adapter.LastModeReset().deviceCallsBefore)},
    };
    for (const auto& p : points)
        PullOutThenAgain(p.what, p.calls, click, result, QString::fromLatin1(isp::kFlashOk),
                         QString::fromLatin1(isp::kFlashFailed), programmed);
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests))
        return RUN_ALL_TESTS();
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    return RUN_ALL_TESTS();
}
