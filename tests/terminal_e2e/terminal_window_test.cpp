// The terminal in the real window: pseudo-terminals stand in for the COM
// ports (COM3 links to one; COM5 links to nothing), and a recording layer
// under the serial module shows the modem lines a pseudo-terminal lacks.
#include "tests/terminal_e2e/terminal_window.h"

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
