// The tool's own window, offscreen, on the simulated board as the demo wires
// it: the example is programmed through "HEX  >  Flash", greets on COM1 in
// the Terminal tab after the board's reset, counts and echoes; the fuse
// preset for the internal oscillator makes the board run at 8 MHz; and
// firmware that halts or crashes shows as halted while the tool goes on.
#include "tests/support/qt_wait.h"
#include "app/dialogs.h"
#include "app/form1.h"
#include "devices/d2xxunit.h"
#include "devices/rscom.h"
#include "sim/board.h"
#include "sim/window/board_window.h"
#include "sim/running_board.h"
#include "sim/ftdi_chip/sim_adapter.h"
#include "terminal/terminal.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace {

bool WaitFor(const std::function<bool()>& done, int timeoutMs = 10000)
{
    return testsupport::WaitForWithEvents(done, timeoutMs);
}

std::string Firmware(const std::string& name) { return std::string(TALVEN_FIRMWARE_DIR) + "/" + name + ".hex"; }

class ToolOnSimulatedBoard : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(work_.isValid() && ports_.isValid());
        oldDir_ = std::filesystem::current_path();
        std::filesystem::current_path(work_.path().toStdString()); // the settings file goes here
        devices::UsbSetAdapter(&adapter_);
        ASSERT_TRUE(running_.Pty().Ok());
        std::filesystem::create_symlink(running_.Pty().SlavePath(), ports_.path().toStdString() + "/COM1");
        devices::SerialSetPortFolder(ports_.path().toStdString());
        terminal::ResetState();
        auto dialogs = std::make_unique<app::RecordingDialogs>();
        dialogs_ = dialogs.get();
        form_ = std::make_unique<app::TForm1>();
        form_->SetDialogs(std::move(dialogs));
        form_->FormCreate();
        form_->show();
    }
    void TearDown() override
    {
        form_->Timer1.stop();
        devices::SerialClose();
        form_.reset();
        devices::UsbSetAdapter(nullptr);
        devices::SerialSetPortFolder("");
        std::filesystem::current_path(oldDir_);
    }

    void SelectTab(int index) { form_->TabControl1.Tabs()->setCurrentIndex(index); }

    void SetFuses(QPushButton& button, QLineEdit& result)
    {
        SelectTab(terminal::kTabFuses);
        button.click();
        EXPECT_EQ(result.text().toStdString(), " ok ");
    }
    void Flash(const std::string& hexFile)
    {
        SelectTab(terminal::kTabFlash);
        form_->SetHexFileChooser([hexFile] { return QString::fromStdString(hexFile); });
        form_->Upload.click();
        EXPECT_EQ(form_->Edit6.text().toStdString(), "  ok  ");
    }
    void OpenTerminalOnCom1()
    {
        form_->Com11.trigger();
        SelectTab(terminal::kTabTerminal);
    }
    // What MemoTextIn shows, without the breaks the terminal puts into long
    // lines.
    std::string TextIn() const
    {
        std::string text = form_->MemoTextIn.toPlainText().toStdString();
        std::erase(text, '\n');
        return text;
    }
    bool TextInShows(const std::string& text, int timeoutMs = 10000)
    {
        return WaitFor([&] { return TextIn().find(text) != std::string::npos; }, timeoutMs);
    }

    QTemporaryDir work_;
    QTemporaryDir ports_;
    std::filesystem::path oldDir_;
    sim::Board board_; // factory-fresh, on its 1 MHz internal clock
    sim::SimAdapter adapter_{board_};
    sim::RunningBoard running_{board_};
    std::unique_ptr<app::TForm1> form_;
    app::RecordingDialogs* dialogs_ = nullptr;
};

TEST_F(ToolOnSimulatedBoard, ExampleGreetsCountsAndEchoesThenRunsAtEightMegahertz)
{
    sim::window::BoardWindow window(board_, running_);

    SetFuses(form_->ProgramHex, form_->Edit4); // "Fuses: Externer Quarz"
    Flash(TALVEN_EXAMPLE_HEX);
    EXPECT_TRUE(board_.Violations().empty());
    window.Refresh();
    EXPECT_EQ(window.clock.text().toStdString(), "7.3728 MHz");

    OpenTerminalOnCom1(); // entering the tab purges what the board sent so far
    running_.PressReset();
    ASSERT_TRUE(TextInShows("Talven hello: 9600 baud, every byte comes back, a count every second"))
        << form_->MemoTextIn.toPlainText().toStdString();
    ASSERT_TRUE(TextInShows("count 1"));
    EXPECT_LT(TextIn().find("Talven hello"), TextIn().find("count 1")) << "the counter follows the greeting";

    QTest::keyClicks(&form_->MemoTextOut, "Moin");
    ASSERT_TRUE(TextInShows("Moin"));

    SetFuses(form_->ButtonKal, form_->Edit5); // "Fuses: Interner Oszillator 8 MHz"
    EXPECT_EQ(board_.LowFuse(), 0xA4);
    running_.Runner().Sync();
    EXPECT_EQ(running_.Runner().ClockHz(), 8'000'000u) << "released from programming, the part runs on 8 MHz";
    window.Refresh();
    EXPECT_EQ(window.clock.text().toStdString(), "8 MHz");
    EXPECT_EQ(window.coreState.text().toStdString(), "läuft");

    OpenTerminalOnCom1();
    running_.PressReset();
    ASSERT_TRUE(TextInShows("count 2"));
    EXPECT_TRUE(dialogs_->shown.empty());
}

class HaltingFirmware : public ToolOnSimulatedBoard, public ::testing::WithParamInterface<const char*> {};

TEST_P(HaltingFirmware, ShowsTheBoardHaltedAndTheToolGoesOn)
{
    sim::window::BoardWindow window(board_, running_);
    SetFuses(form_->ProgramHex, form_->Edit4);
    Flash(Firmware(GetParam()));
    ASSERT_TRUE(WaitFor([&] { return running_.Runner().State() == sim::CoreState::Halted; }));
    window.Refresh();
    EXPECT_NE(window.coreState.text().toStdString().find("angehalten"), std::string::npos);

    // The tool works on: the port opens, a reset runs the halted program
    // again, and the example programmed next greets.
    OpenTerminalOnCom1();
    QTest::keyClicks(&form_->MemoTextOut, "?");
    running_.PressReset();
    ASSERT_TRUE(WaitFor([&] { return running_.Runner().State() == sim::CoreState::Halted; }));
    Flash(TALVEN_EXAMPLE_HEX);
    OpenTerminalOnCom1();
    running_.PressReset();
    EXPECT_TRUE(TextInShows("Talven hello"));
    window.Refresh();
    EXPECT_EQ(window.coreState.text().toStdString(), "läuft");
    EXPECT_TRUE(dialogs_->shown.empty());
}

INSTANTIATE_TEST_SUITE_P(Firmware, HaltingFirmware, ::testing::Values("sleep_cli", "jump_out"),
                         [](const auto& info) { return std::string(info.param); });

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests (ctest's discovery, which runs without the tests'
    // environment) needs no window system.
    if (GTEST_FLAG_GET(list_tests))
        return RUN_ALL_TESTS();
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    return RUN_ALL_TESTS();
}
