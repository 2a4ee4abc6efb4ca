// The tool's own window, offscreen, on the simulated board as the demo wires
// it: the example is programmed through "HEX  >  Flash", greets on COM1 in
// the Terminal tab after the board's reset, counts and echoes; the fuse
// preset for the internal oscillator makes the board run at 8 MHz; and
// firmware that halts or crashes shows as halted while the tool goes on.
#include "devices/rscom.h"
#include "isp/fuses.h"
#include "sim/board/board.h"
#include "sim/runner/running_board.h"
#include "terminal/terminal.h"
#include "tests/support/board_window_on_board.h"
#include "tests/support/qt_wait.h"
#include "tests/support/window_on_board.h"

#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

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
        ASSERT_TRUE(running_.Pty().Ok());
        std::filesystem::create_symlink(running_.Pty().SlavePath(), ports_.path().toStdString() + "/COM1");
        devices::SerialSetPortFolder(ports_.path().toStdString());
        terminal::ResetState();
        tool_.Start();
    }
    void TearDown() override
    {
        tool_.form.Timer1.stop();
        devices::SerialClose();
        devices::SerialSetPortFolder("");
        std::filesystem::current_path(oldDir_);
    }

    void SelectTab(int index) { tool_.ShowTab(index); }

    void SetFuses(QPushButton& button, QLineEdit& result)
    {
        SelectTab(terminal::kTabFuses);
        button.click();
        EXPECT_EQ(result.text().toStdString(), " ok ");
    }
    void Flash(const std::string& hexFile)
    {
        SelectTab(terminal::kTabFlash);
        tool_.chosenFile = QString::fromStdString(hexFile);
        tool_.form.Upload.click();
        EXPECT_EQ(tool_.form.Edit6.text().toStdString(), "  ok  ");
    }
    void OpenTerminalOnCom1()
    {
        tool_.form.Com11.trigger();
        SelectTab(terminal::kTabTerminal);
    }
    // What MemoTextIn shows, without the breaks the terminal puts into long
    // lines.
    std::string TextIn() const
    {
        std::string text = tool_.form.MemoTextIn.toPlainText().toStdString();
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
    // The board factory-fresh, on its 1 MHz internal clock.
    testsupport::WindowOnBoard tool_{testsupport::Waits::Real, {.start = testsupport::Start::Later}};
    sim::RunningBoard running_{tool_.board};
};

TEST_F(ToolOnSimulatedBoard, ExampleGreetsCountsAndEchoesThenRunsAtEightMegahertz)
{
    testsupport::BoardWindowOnBoard window(tool_.board, running_);

    SetFuses(tool_.form.ProgramHex, tool_.form.Edit4); // "Fuses: Externer Quarz"
    Flash(TALVEN_EXAMPLE_HEX);
    EXPECT_TRUE(tool_.board.Violations().empty());
    window.Refresh();
    EXPECT_EQ(window.clock.text().toStdString(), "7.3728 MHz");

    OpenTerminalOnCom1(); // entering the tab purges what the board sent so far
    running_.PressReset();
    ASSERT_TRUE(TextInShows("Talven hello: 9600 baud, every byte comes back, a count every second"))
        << tool_.form.MemoTextIn.toPlainText().toStdString();
    ASSERT_TRUE(TextInShows("count 1"));
    EXPECT_LT(TextIn().find("Talven hello"), TextIn().find("count 1")) << "the counter follows the greeting";

    QTest::keyClicks(&tool_.form.MemoTextOut, "Moin");
    ASSERT_TRUE(TextInShows("Moin"));

    SetFuses(tool_.form.ButtonKal, tool_.form.Edit5); // "Fuses: Interner Oszillator 8 MHz"
    EXPECT_EQ(tool_.board.LowFuse(), isp::PresetFor(isp::FuseButton::ButtonKal).low);
    running_.Runner().Sync();
    EXPECT_EQ(running_.Runner().ClockHz(), 8'000'000u) << "released from programming, the part runs on 8 MHz";
    window.Refresh();
    EXPECT_EQ(window.clock.text().toStdString(), "8 MHz");
    EXPECT_EQ(window.coreState.text().toStdString(), "läuft");

    OpenTerminalOnCom1();
    running_.PressReset();
    ASSERT_TRUE(TextInShows("count 2"));
    EXPECT_TRUE(tool_.dialogs->shown.empty());
}

class HaltingFirmware : public ToolOnSimulatedBoard, public ::testing::WithParamInterface<const char*> {};

TEST_P(HaltingFirmware, ShowsTheBoardHaltedAndTheToolGoesOn)
{
    testsupport::BoardWindowOnBoard window(tool_.board, running_);
    SetFuses(tool_.form.ProgramHex, tool_.form.Edit4);
    Flash(Firmware(GetParam()));
    ASSERT_TRUE(WaitFor([&] { return running_.Runner().State() == sim::CoreState::Halted; }));
    window.Refresh();
    EXPECT_NE(window.coreState.text().toStdString().find("angehalten"), std::string::npos);

    // The tool works on: the port opens, a reset runs the halted program
    // again, and the example programmed next greets.
    OpenTerminalOnCom1();
    QTest::keyClicks(&tool_.form.MemoTextOut, "?");
    running_.PressReset();
    ASSERT_TRUE(WaitFor([&] { return running_.Runner().State() == sim::CoreState::Halted; }));
    Flash(TALVEN_EXAMPLE_HEX);
    OpenTerminalOnCom1();
    running_.PressReset();
    EXPECT_TRUE(TextInShows("Talven hello"));
    window.Refresh();
    EXPECT_EQ(window.coreState.text().toStdString(), "läuft");
    EXPECT_TRUE(tool_.dialogs->shown.empty());
}

INSTANTIATE_TEST_SUITE_P(Firmware, HaltingFirmware, ::testing::Values("sleep_cli", "jump_out"),
                         [](const auto& info) { return std::string(info.param); });

} // namespace
