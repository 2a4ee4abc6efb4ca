// The terminal in the real window: pseudo-terminals stand in for the COM
// ports (COM3 links to one; COM5 links to nothing), and a recording layer
// under the serial module shows the modem lines a pseudo-terminal lacks.
#include "tests/app/terminal_window.h"

#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace {

using namespace terminal_e2e;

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
    QTest::keyClick(&form_.MemoBinOut, Qt::Key_Return);       // 13, as the box shows
    EXPECT_EQ(Sent(3), (Bytes{0, 255, 13}));
    EXPECT_EQ(form_.MemoBinOut.toPlainText(), QString("\n300\n13\n"));

    form_.MemoTextOut.setFocus();
    TypeText(form_.MemoTextOut, QString::fromUtf8("A€ä"));
    QTest::keyClick(&form_.MemoTextOut, Qt::Key_Return);
    QTest::keyClick(&form_.MemoTextOut, Qt::Key_Backspace);
    TypeText(form_.MemoTextOut, QString::fromUtf8("→")); // no code: sends nothing
    EXPECT_EQ(Sent(6), (Bytes{65, 0x80, 0xE4, 13, 8}));
}

TEST_F(TerminalWindow, ABacklogOfThousandsOfBytesIsShownWholeAndTypingGoesOut)
{
    OpenTerminalOnCom3();
    Pump(150);
    // A burst of many ticks' worth while the window is busy: the first tick
    // finds it all waiting, and none of it is dropped.
    const std::size_t count = 3 * terminal::kTickByteLimit + 100;
    Bytes burst(count);
    for (std::size_t i = 0; i < count; ++i)
        burst[i] = static_cast<std::uint8_t>('a' + i % 26);
    std::atomic<bool> sent{false};
    std::thread board([&] {
        pty_.Send(burst); // blocks while the port holds all it can
        sent = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    form_.MemoTextOut.setFocus();
    QTest::keyClicks(&form_.MemoTextOut, "xyz"); // typed while the backlog waits
    const bool allSent = WaitFor([&] { return sent.load(); }, 30000);
    board.join();
    ASSERT_TRUE(allSent);
    const auto joined = [&] {
        std::string all;
        for (const std::string& line : Shown(form_.MemoTextIn))
            all += line;
        return all;
    };
    ASSERT_TRUE(WaitFor([&] { return joined().size() >= count; }, 30000)) << joined().size();
    EXPECT_EQ(joined(), std::string(burst.begin(), burst.end()));
    EXPECT_EQ(Sent(3), (Bytes{'x', 'y', 'z'}));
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

TEST_F(TerminalWindow, ABaudChangeReopensWithoutRtsAndTheTabKeepsTheRateShown)
{
    OpenTerminalOnCom3();
    form_.BaudSel.setCurrentIndex(6); // "19200"
    EXPECT_TRUE(PortOpen());
    EXPECT_FALSE(RtsOn());
    EXPECT_EQ(pty_.SlaveRate(), 19200u);
    EXPECT_EQ(Ticked(), std::vector<int>{3});
    Receive({42});
    EXPECT_TRUE(BinInShows({"42 "}));

    struct Case {
        int away;
        bool reopened; // the Start tab leaves the port open
    };
    for (const Case c : {Case{terminal::kTabStart, false}, Case{terminal::kTabFuses, true},
                         Case{terminal::kTabFlash, true}}) {
        SCOPED_TRACE(c.away);
        SelectTab(c.away);
        pty_.SetSlaveRate(300); // what the line ran at has to be set again
        SelectTab(terminal::kTabTerminal);
        EXPECT_EQ(pty_.SlaveRate(), 19200u);
        EXPECT_TRUE(RtsOn());
        EXPECT_EQ(Ticked(), std::vector<int>{3});
        EXPECT_EQ(form_.BaudSel.currentText(), QString("19200"));
    }
    // The line works at that rate.
    Receive({7});
    EXPECT_TRUE(BinInShows({"7 "}));
    form_.MemoTextOut.setFocus();
    QTest::keyClicks(&form_.MemoTextOut, "k");
    EXPECT_EQ(Sent(1), Bytes{'k'});
}

TEST_F(TerminalWindow, AComItemOpensAtTheRateTheBoxShows)
{
    // Chosen with no port selected, the rate opens nothing yet.
    form_.BaudSel.setCurrentIndex(7); // "38400"
    EXPECT_FALSE(PortOpen());
    pty_.SetSlaveRate(300);
    form_.COM31.trigger();
    EXPECT_EQ(Ticked(), std::vector<int>{3});
    EXPECT_TRUE(RtsOn());
    EXPECT_EQ(pty_.SlaveRate(), 38400u);

    // A rate typed into the box, one outside its list.
    SelectTab(terminal::kTabTerminal);
    QLineEdit& edit = *form_.BaudSel.lineEdit();
    edit.selectAll();
    QTest::keyClicks(&edit, "250000");
    EXPECT_EQ(pty_.SlaveRate(), 250000u);
    SelectTab(terminal::kTabFuses);
    EXPECT_FALSE(PortOpen());
    pty_.SetSlaveRate(300);
    form_.COM31.trigger();
    EXPECT_EQ(pty_.SlaveRate(), 250000u);
    EXPECT_EQ(form_.BaudSel.currentText(), QString("250000"));
    EXPECT_EQ(Ticked(), std::vector<int>{3});
}

// Text in the box that is no rate (half a number with a slip, nothing at
// all): the tab and the COM item open at 9600, and the box then shows 9600.
TEST_F(TerminalWindow, ABoxWithoutARateOpensAt9600AndThenShowsIt)
{
    struct Case {
        const char* what;
        const char* typed;
        bool byComItem;
    };
    const Case cases[] = {
        {"letters after digits, tab", "19k", false},
        {"empty box, tab", "", false},
        {"letters after digits, COM item", "1920o", true},
        {"empty box, COM item", "", true},
    };
    OpenTerminalOnCom3();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        form_.BaudSel.setCurrentIndex(8); // "115200"
        QLineEdit& edit = *form_.BaudSel.lineEdit();
        edit.selectAll();
        QTest::keyClick(&edit, Qt::Key_Backspace);
        QTest::keyClicks(&edit, c.typed);
        ASSERT_EQ(form_.BaudSel.currentText(), QString(c.typed));
        pty_.SetSlaveRate(300);
        if (c.byComItem) {
            form_.COM31.trigger();
        } else {
            SelectTab(terminal::kTabStart);
            SelectTab(terminal::kTabTerminal);
        }
        EXPECT_EQ(pty_.SlaveRate(), 9600u);
        EXPECT_EQ(form_.BaudSel.currentText(), QString("9600"));
        EXPECT_EQ(form_.BaudSel.currentIndex(), 5);
        EXPECT_EQ(Ticked(), std::vector<int>{3});
        EXPECT_TRUE(RtsOn()); // showing 9600 ran no baud change, which would drop RTS
    }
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
