// The terminal in the real window: pseudo-terminals stand in for the COM
// ports (COM3 links to one; COM5 links to nothing), and a recording layer
// under the serial module shows the modem lines a pseudo-terminal lacks.
#include "tests/support/qt_wait.h"
#include "app/dialogs.h"
#include "app/form1.h"
#include "app/qtlinemodel.h"
#include "devices/rscom.h"
#include "terminal/terminal.h"

#include "tests/devices_serial/recording_serial_sys.h"
#include "tests/devices_serial/serial_fixture.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTabBar>
#include <QTest>
#include <QKeyEvent>
#include <QTextBlock>

#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;

// The lines a memo shows, as the bytes they stand for.
Lines Shown(const QPlainTextEdit& memo)
{
    Lines lines;
    if (memo.document()->isEmpty())
        return lines;
    for (QTextBlock b = memo.document()->begin(); b.isValid(); b = b.next()) {
        std::string bytes;
        for (const QChar ch : b.text())
            bytes.push_back(app::QtLineModel::ByteOf(ch));
        lines.push_back(bytes);
    }
    return lines;
}

bool WaitFor(const std::function<bool()>& done, int timeoutMs = 3000)
{
    return testsupport::WaitForWithEvents(done, timeoutMs);
}

// Lets the event loop run for a while (ticks of Timer1 included).
void Pump(int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Types characters the test keyboard map does not know (non-ASCII ones).
void TypeText(QWidget& widget, const QString& text)
{
    for (const QChar ch : text) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(ch));
        QApplication::sendEvent(&widget, &press);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(ch));
        QApplication::sendEvent(&widget, &release);
    }
}

std::string Times(const std::string& s, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

class TerminalWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        oldDir_ = std::filesystem::current_path();
        std::filesystem::current_path(work_.path()); // the settings file goes here
        std::filesystem::create_symlink(pty_.path(), ports_ / "COM3");
        devices::SerialSetPortFolder(ports_.path());
        devices::SerialSetSys(&sys_);
        terminal::ResetState();
        auto dialogs = std::make_unique<app::RecordingDialogs>();
        dialogs_ = dialogs.get();
        form_.SetDialogs(std::move(dialogs));
        form_.FormCreate();
        form_.show();
    }
    void TearDown() override
    {
        form_.Timer1.stop();
        devices::SerialClose();
        devices::SerialSetSys(nullptr);
        devices::SerialSetPortFolder("");
        std::filesystem::current_path(oldDir_);
        EXPECT_TRUE(dialogs_->shown.empty()); // serial failures are silent
    }

    void SelectTab(int index)
    {
        form_.TabControl1.Tabs()->setCurrentIndex(index);
        ASSERT_EQ(form_.TabControl1.TabIndex(), index);
    }

    // The COM3 item chosen and the Terminal tab shown, nothing received yet.
    void OpenTerminalOnCom3()
    {
        form_.COM31.trigger();
        SelectTab(terminal::kTabTerminal);
        ASSERT_TRUE(PortOpen());
    }

    bool PortOpen() const { return !sys_.modem_lines.empty(); }
    bool RtsOn() const
    {
        return !sys_.modem_lines.empty() && (sys_.modem_lines.begin()->second & TIOCM_RTS) != 0;
    }
    bool DtrOn() const
    {
        return !sys_.modem_lines.empty() && (sys_.modem_lines.begin()->second & TIOCM_DTR) != 0;
    }
    std::vector<int> Ticked()
    {
        std::vector<int> on;
        int port = 1;
        for (QAction* item : form_.ComItems()) {
            if (item->isChecked())
                on.push_back(port);
            ++port;
        }
        return on;
    }

    // What the board sends, and the views once they show `bin` lines.
    void Receive(const Bytes& bytes) { pty_.Send(bytes); }
    bool BinInShows(const Lines& lines, int timeoutMs = 3000)
    {
        return WaitFor([&] { return Shown(form_.MemoBinIn) == lines; }, timeoutMs);
    }

    // What the window sent.
    Bytes Sent(std::size_t count) { return pty_.Receive(count, 1000); }

    serial_test::TempFolder work_;
    serial_test::TempFolder ports_;
    serial_test::Pty pty_;
    serial_test::RecordingSerialSys sys_;
    std::filesystem::path oldDir_;
    app::TForm1 form_;
    app::RecordingDialogs* dialogs_ = nullptr;
};

TEST_F(TerminalWindow, ChoosingTheComItemTicksItAndOpensThePortWithRts)
{
    EXPECT_FALSE(PortOpen());
    form_.COM31.trigger();
    EXPECT_EQ(app::PortNumber, 3);
    EXPECT_EQ(Ticked(), std::vector<int>{3});
    EXPECT_TRUE(PortOpen());
    EXPECT_TRUE(RtsOn());
    EXPECT_FALSE(DtrOn());
    EXPECT_FALSE(form_.Timer1.isActive()); // the menu starts no polling
}

TEST_F(TerminalWindow, TheTerminalTabReopensAt9600AndPurgesWhatWaited)
{
    form_.COM31.trigger();
    Receive({1, 2, 3}); // arrives while nothing polls
    Pump(100);
    const auto opensBefore = sys_.OpenedPaths().size();
    SelectTab(terminal::kTabTerminal);
    EXPECT_EQ(sys_.OpenedPaths().size(), opensBefore + 1);
    EXPECT_EQ(pty_.SlaveRate(), 9600u);
    EXPECT_TRUE(RtsOn());
    EXPECT_TRUE(form_.Timer1.isActive());
    Pump(300);
    EXPECT_TRUE(Shown(form_.MemoBinIn).empty());
    Receive({72, 105, 13, 10});
    ASSERT_TRUE(BinInShows({"72 105 13 10 "}));
    EXPECT_EQ(Shown(form_.MemoTextIn), (Lines{"Hi\r", ""}));
    EXPECT_EQ(terminal::TextInRow, 1);
}

TEST_F(TerminalWindow, DecimalAndTextLinesBreakWhereTheRulesSay)
{
    OpenTerminalOnCom3();
    // The eleventh 255 makes the line 44 long, the 21st zero 42 long.
    Receive(Bytes(11, 255));
    Receive(Bytes(21, 0));
    ASSERT_TRUE(BinInShows({Times("255 ", 11), Times("0 ", 21), ""}));
    EXPECT_EQ(Shown(form_.MemoTextIn), Lines{std::string(11, '\xFF')});

    form_.Clear.click();
    // 26 printable characters end a text line; a lone LF starts none.
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyz";
    Receive(Bytes(alphabet.begin(), alphabet.end()));
    Receive({'x', 10, 'y', 10});
    ASSERT_TRUE(WaitFor([&] { return Shown(form_.MemoTextIn) == Lines{alphabet, "xy"}; }))
        << Shown(form_.MemoTextIn).size();
    EXPECT_EQ(terminal::TextInRow, 1);
}

TEST_F(TerminalWindow, TypedNumbersAndTextAreSentAsBytes)
{
    OpenTerminalOnCom3();
    form_.MemoBinOut.setFocus();
    QTest::keyClick(&form_.MemoBinOut, Qt::Key_Return);       // Enter alone: 0
    QTest::keyClicks(&form_.MemoBinOut, "300");
    QTest::keyClick(&form_.MemoBinOut, Qt::Key_Return);       // 255
    QTest::keyClicks(&form_.MemoBinOut, "12");
    QTest::keyClick(&form_.MemoBinOut, Qt::Key_Backspace);
    QTest::keyClicks(&form_.MemoBinOut, "3");
    QTest::keyClick(&form_.MemoBinOut, Qt::Key_Return);       // 123, though the box shows 13
    EXPECT_EQ(Sent(3), (Bytes{0, 255, 123}));
    EXPECT_EQ(form_.MemoBinOut.toPlainText(), QString("\n300\n13\n"));

    QTest::keyClicks(&form_.MemoBinOut, "12");
    form_.Clear.click();                                      // Clear keeps the digits
    EXPECT_TRUE(form_.MemoBinOut.toPlainText().isEmpty());
    QTest::keyClicks(&form_.MemoBinOut, "3");
    QTest::keyClick(&form_.MemoBinOut, Qt::Key_Return);
    EXPECT_EQ(Sent(1), Bytes{123});

    form_.MemoTextOut.setFocus();
    TypeText(form_.MemoTextOut, QString::fromUtf8("A€ä"));
    QTest::keyClick(&form_.MemoTextOut, Qt::Key_Return);
    QTest::keyClick(&form_.MemoTextOut, Qt::Key_Backspace);
    TypeText(form_.MemoTextOut, QString::fromUtf8("→")); // no code: sends nothing
    EXPECT_EQ(Sent(6), (Bytes{65, 0x80, 0xE4, 13, 8}));
}

TEST_F(TerminalWindow, MoreThan500WaitingBytesArePurged)
{
    OpenTerminalOnCom3();
    Pump(150);
    // A burst while the window is busy: the first tick finds it all waiting.
    Receive(Bytes(1000, 7));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ASSERT_TRUE(BinInShows({"7 "}));
    Pump(250);
    EXPECT_EQ(Shown(form_.MemoBinIn), Lines{"7 "}); // the other 999 went
    Receive({65});
    EXPECT_TRUE(BinInShows({"7 65 "}));
}

TEST_F(TerminalWindow, APortThatCannotBeOpenedLeavesNoneSelected)
{
    form_.COM31.trigger();
    ASSERT_EQ(Ticked(), std::vector<int>{3});
    form_.COM51.trigger(); // COM5 leads nowhere
    EXPECT_EQ(app::PortNumber, 0);
    EXPECT_TRUE(Ticked().empty());
    EXPECT_FALSE(PortOpen());
    // A later baud change names COM0 and opens nothing.
    form_.BaudSel.setCurrentIndex(6);
    EXPECT_FALSE(PortOpen());
    EXPECT_TRUE(Ticked().empty());
}

TEST_F(TerminalWindow, ABaudChangeReopensWithoutRtsAndTheTabGoesBackTo9600)
{
    OpenTerminalOnCom3();
    form_.BaudSel.setCurrentIndex(6); // "19200"
    EXPECT_TRUE(PortOpen());
    EXPECT_FALSE(RtsOn());
    EXPECT_EQ(pty_.SlaveRate(), 19200u);
    EXPECT_EQ(Ticked(), std::vector<int>{3});
    Receive({42});
    EXPECT_TRUE(BinInShows({"42 "}));

    SelectTab(terminal::kTabStart);
    SelectTab(terminal::kTabTerminal);
    EXPECT_EQ(pty_.SlaveRate(), 9600u);
    EXPECT_TRUE(RtsOn());
    EXPECT_EQ(form_.BaudSel.currentText(), QString("19200"));
}

TEST_F(TerminalWindow, FusesAndFlashCloseThePortAndStartLeavesItOpen)
{
    struct Case {
        int tab;
        bool open;
        bool polling;
    };
    for (const Case c : {Case{terminal::kTabStart, true, false}, Case{terminal::kTabFuses, false, false},
                         Case{terminal::kTabFlash, false, true}}) {
        SCOPED_TRACE(c.tab);
        OpenTerminalOnCom3();
        SelectTab(c.tab);
        EXPECT_EQ(PortOpen(), c.open);
        EXPECT_EQ(form_.Timer1.isActive(), c.polling);
    }
    // Chosen while the Fuses tab shows, COM3 opens there, unpolled.
    SelectTab(terminal::kTabFuses);
    form_.COM31.trigger();
    EXPECT_TRUE(PortOpen());
    EXPECT_FALSE(form_.Timer1.isActive());
}

TEST_F(TerminalWindow, APortThatDisappearsStopsReceptionWithoutHarm)
{
    OpenTerminalOnCom3();
    Receive({1, 2});
    ASSERT_TRUE(BinInShows({"1 2 "}));
    pty_.CloseMaster();
    QElapsedTimer clock;
    clock.start();
    Pump(500); // ticks keep running and return
    EXPECT_LT(clock.elapsed(), 5000);
    EXPECT_EQ(Shown(form_.MemoBinIn), Lines{"1 2 "});
    form_.MemoTextOut.setFocus();
    QTest::keyClicks(&form_.MemoTextOut, "abc"); // goes nowhere, quietly
    form_.BaudSel.setCurrentIndex(7);
    SelectTab(terminal::kTabStart);
    SelectTab(terminal::kTabTerminal);
    Pump(300);
    EXPECT_TRUE(Shown(form_.MemoBinIn).empty());
}

TEST_F(TerminalWindow, TheChosenPortIsWrittenToTheSettingsFileAtClose)
{
    form_.COM31.trigger();
    form_.close();
    std::ifstream in("Talven.ini", std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "COM3\r\n");
}

} // namespace
