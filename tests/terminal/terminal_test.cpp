#include "fake_terminal.h"

#include "terminal/serialline.h"
#include "terminal/terminal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using faketerm::FakeSerial;
using faketerm::FakeView;
using Lines = std::vector<std::string>;

std::vector<int> Repeat(int value, int n)
{
    return std::vector<int>(static_cast<std::size_t>(n), value);
}

std::vector<int> Text(const std::string& s)
{
    std::vector<int> bytes;
    for (const char c : s)
        bytes.push_back(static_cast<unsigned char>(c));
    return bytes;
}

std::string Times(const std::string& s, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

class Terminal : public ::testing::Test {
protected:
    void SetUp() override
    {
        terminal::ResetState();
        terminal::SetSerialLine(&serial);
    }
    void TearDown() override { terminal::SetSerialLine(nullptr); }

    void Type(const std::string& keys)
    {
        for (const char k : keys)
            terminal::Memo1OnkeyPress(static_cast<std::uint8_t>(k));
    }

    faketerm::Log log;
    FakeSerial serial{log};
    FakeView view{log};
};

TEST_F(Terminal, ReceivedBytesFillTheDecimalAndTextViews)
{
    struct Case {
        const char* what;
        std::vector<int> bytes;
        Lines bin;
        Lines text;
    };
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyz";
    const Case cases[] = {
        {"Hi CR LF", {72, 105, 13, 10}, {"72 105 13 10 "}, {"Hi\r", ""}},
        {"ten 255s fill 40 characters", Repeat(255, 10), {Times("255 ", 10)}, {Times("\xFF", 10)}},
        {"the eleventh 255 ends the line", Repeat(255, 11), {Times("255 ", 11), ""}, {Times("\xFF", 11)}},
        {"the twelfth starts the next", Repeat(255, 12), {Times("255 ", 11), "255 "}, {Times("\xFF", 12)}},
        {"twenty zeros", Repeat(0, 20), {Times("0 ", 20)}, {}},
        {"the 21st zero ends the line", Repeat(0, 21), {Times("0 ", 21), ""}, {}},
        {"25 printable", Text(alphabet.substr(0, 25)), {}, {alphabet.substr(0, 25)}},
        {"the 26th ends the text line", Text(alphabet), {}, {alphabet, ""}},
        {"the 27th goes to the next", Text(alphabet + "A"), {}, {alphabet, "A"}},
        {"a lone LF starts no line", Text("ab\ncd\n"), {}, {"abcd"}},
        {"LF-ended text breaks only every 26", Text(Times("0123456789\n", 3)), {}, {Times("0123456789", 2) + "012345", "6789"}},
        {"a CR as 26th character starts one line", Text(alphabet.substr(0, 25) + "\r"), {}, {alphabet.substr(0, 25) + "\r", ""}},
        {"controls and high bytes are kept", {1, 9, 27, 127, 128, 228}, {"1 9 27 127 128 228 "}, {"\x01\x09\x1B\x7F\x80\xE4"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        terminal::ClearClick(view);
        serial.Receive(c.bytes);
        terminal::Timer1Timer(view);
        if (!c.bin.empty()) {
            EXPECT_EQ(view.binIn.all(), c.bin);
        }
        EXPECT_EQ(view.textIn.all(), c.text);
        EXPECT_EQ(terminal::BinInRow, view.binIn.LineCount() - 1);
        EXPECT_EQ(terminal::TextInRow, std::max(0, view.textIn.LineCount() - 1));
        EXPECT_TRUE(serial.rx.empty());
    }
}

TEST_F(Terminal, DecimalLinesHoldTheNumbersOfTheText)
{
    // The decimal view is filled for every byte, whatever the text view does.
    serial.Receive(Text("abc\n"));
    terminal::Timer1Timer(view);
    EXPECT_EQ(view.binIn.all(), Lines{"97 98 99 10 "});
}

TEST_F(Terminal, ABacklogIsShownWholeOverAsManyTicksAsItTakes)
{
    struct Case {
        int waiting;
        int ticks; // until nothing waits
    };
    const int limit = static_cast<int>(terminal::kTickByteLimit);
    for (const Case c : {Case{0, 1}, Case{501, 1}, Case{limit, 1}, Case{limit + 1, 2}, Case{3 * limit + 7, 4}}) {
        SCOPED_TRACE(c.waiting);
        terminal::ClearClick(view);
        std::vector<int> stream;
        for (int i = 0; i < c.waiting; ++i)
            stream.push_back(i % 251);
        serial.Receive(stream);
        int ticks = 0;
        bool more = true;
        while (more && ticks < 100) {
            const std::size_t before = serial.rx.size();
            more = terminal::Timer1Timer(view);
            ++ticks;
            // A tick handles what waits, up to its limit, and says whether
            // it left any.
            EXPECT_EQ(before - serial.rx.size(), std::min(before, static_cast<std::size_t>(limit)));
            EXPECT_EQ(more, !serial.rx.empty());
            serial.WriteByte(ticks); // typed between ticks: never lost
        }
        EXPECT_EQ(ticks, c.ticks);
        EXPECT_EQ(serial.purges, 0);
        std::vector<int> shown;
        for (const auto& line : view.binIn.all()) {
            int value = -1;
            for (const char ch : line) {
                if (ch == ' ') {
                    shown.push_back(value);
                    value = -1;
                } else {
                    value = (value < 0 ? 0 : value * 10) + (ch - '0');
                }
            }
        }
        EXPECT_EQ(shown, stream);
        std::vector<int> typed;
        for (int t = 1; t <= c.ticks; ++t)
            typed.push_back(t);
        EXPECT_EQ(serial.sent, typed);
        serial.sent.clear();
    }
}

TEST_F(Terminal, APortThatCountsBytesItCannotDeliverDoesNotHangThePoll)
{
    serial.vanished = true;
    terminal::Timer1Timer(view);
    EXPECT_EQ(serial.reads, 1);
    EXPECT_EQ(view.binIn.LineCount(), 0);
    EXPECT_EQ(view.textIn.LineCount(), 0);
}

TEST_F(Terminal, DecimalEntrySendsTheTypedNumberCappedAt255)
{
    struct Case {
        const char* keys;
        std::vector<int> sent;
    };
    const Case cases[] = {
        {"\r", {0}},
        {"300\r", {255}},
        {"255\r", {255}},
        {"256\r", {255}},
        {"99999999999999999999\r", {255}}, // far past any integer: still 255, never wrapped
        {"12\b3\r", {123}},                // Backspace is not an edit of the number
        {"1a 2-\r", {12}},
        {"7\r8\r\r", {7, 8, 0}},
        {"12", {}},                        // nothing without Enter
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        terminal::ResetState();
        serial.sent.clear();
        Type(c.keys);
        EXPECT_EQ(serial.sent, c.sent);
        EXPECT_GE(terminal::BinEntry, 0);
        EXPECT_LE(terminal::BinEntry, terminal::kBinEntryCap);
    }
}

TEST_F(Terminal, ClearKeepsTheDigitsTypedSoFar)
{
    serial.Receive({65, 13});
    terminal::Timer1Timer(view);
    Type("12");
    terminal::ClearClick(view);
    EXPECT_EQ(log, (faketerm::Log{"clear BinIn", "clear BinOut", "clear TextIn", "clear TextOut"}));
    EXPECT_EQ(view.textIn.LineCount(), 0);
    EXPECT_EQ(terminal::BinInRow, 0);
    EXPECT_EQ(terminal::TextInRow, 0);
    Type("3\r");
    EXPECT_EQ(serial.sent, std::vector<int>{123});
}

TEST_F(Terminal, TextEntrySendsEveryCharacterAtOnce)
{
    for (const int key : {65, 13, 8, 0xE4, 0})
        terminal::Memo3OnkeyPress(static_cast<std::uint8_t>(key));
    EXPECT_EQ(serial.sent, (std::vector<int>{65, 13, 8, 0xE4, 0}));
}

TEST_F(Terminal, OpenTerminalPortReopensTheSelectedPortAt9600WithRtsOn)
{
    struct Case {
        std::int32_t port;
        bool openable;
        std::int32_t result;
        faketerm::Log log;
        std::vector<int> ticked;
    };
    const Case cases[] = {
        {3, true, 1, {"close", "open COM3:9600,N,8,1", "tick 3", "timeouts 300", "rts 1"}, {3}},
        {9, false, 0, {"close", "open COM9:9600,N,8,1", "timeouts 300", "rts 1"}, {}},
        {0, true, 0, {"close", "timeouts 300", "rts 1"}, {}},
        {10, true, 0, {"close", "timeouts 300", "rts 1"}, {}},
        {-1, true, 0, {"close", "timeouts 300", "rts 1"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        log.clear();
        view.ticks.fill(true);
        serial.openable = c.openable ? std::set<std::string>{"COM" + std::to_string(c.port)} : std::set<std::string>{};
        EXPECT_EQ(terminal::OpenTerminalPort(c.port, view), c.result);
        EXPECT_EQ(log, c.log);
        EXPECT_EQ(view.Ticked(), c.ticked);
    }
}

TEST_F(Terminal, TheComMenuSelectsAPortOrNoneWhenItCannotBeOpened)
{
    serial.openable = {"COM3"};
    std::int32_t portNumber = 5;
    terminal::ComMenuClick(3, portNumber, view);
    EXPECT_EQ(portNumber, 3);
    EXPECT_EQ(view.Ticked(), std::vector<int>{3});
    EXPECT_TRUE(serial.isOpen);
    EXPECT_FALSE(view.timerOn); // the menu starts no polling

    terminal::ComMenuClick(4, portNumber, view);
    EXPECT_EQ(portNumber, 0);
    EXPECT_TRUE(view.Ticked().empty());
    EXPECT_FALSE(serial.isOpen);

    // A later baud change names COM0, which opens nothing.
    log.clear();
    terminal::BaudSelChange(portNumber, "19200", view);
    EXPECT_EQ(log, (faketerm::Log{"open COM0:19200,N,8,1", "timeouts 2", "timer on"}));
    EXPECT_FALSE(serial.isOpen);
}

TEST_F(Terminal, ABaudChangeReopensWithTheBoxTextShortTimeoutsAndNoRts)
{
    serial.openable = {"COM3"};
    std::int32_t portNumber = 3;
    terminal::ComMenuClick(3, portNumber, view);
    log.clear();
    for (const char* text : {"19200", "1", "abc", ""}) {
        terminal::BaudSelChange(portNumber, text, view);
        EXPECT_EQ(log, (faketerm::Log{std::string("open COM3:") + text + ",N,8,1", "timeouts 2", "timer on"}));
        EXPECT_EQ(view.Ticked(), std::vector<int>{3}); // ticks left alone
        log.clear();
    }
}

TEST_F(Terminal, TabStepsOpenCloseAndPollAsEachTabNeeds)
{
    struct Case {
        int tab;
        faketerm::Log log;
    };
    const Case cases[] = {
        {terminal::kTabStart, {"timer off"}},
        {terminal::kTabFuses, {"close", "timer off"}},
        {terminal::kTabFlash, {"close", "timer on"}},
        {terminal::kTabTerminal,
         {"close", "open COM2:9600,N,8,1", "tick 2", "timeouts 300", "rts 1", "clear BinIn", "clear BinOut",
          "clear TextIn", "clear TextOut", "timer on", "purge"}},
    };
    serial.openable = {"COM2"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tab);
        log.clear();
        terminal::TabSteps(c.tab, 2, view);
        EXPECT_EQ(log, c.log);
    }
}

TEST_F(Terminal, TheTerminalTabResetsEntryAndViewsButNotThePortNumber)
{
    serial.Receive(Text("abc\r"));
    terminal::Timer1Timer(view);
    Type("12");
    serial.openable = {};
    terminal::TabSteps(terminal::kTabTerminal, 6, view); // fails to open: nothing ticked
    EXPECT_EQ(terminal::BinEntry, 0);
    EXPECT_EQ(terminal::BinInRow, 0);
    EXPECT_EQ(terminal::TextInRow, 0);
    EXPECT_EQ(view.binIn.LineCount(), 0);
    EXPECT_TRUE(view.Ticked().empty());
    Type("3\r");
    EXPECT_EQ(serial.sent, std::vector<int>{3});
}

TEST_F(Terminal, ViewsKeepAtMostTheBoundAndTheRowsStayOnTheLastLine)
{
    // Text view: each CR starts a line.
    for (const int b : Text("A\r"))
        terminal::ShowReceivedByte(static_cast<std::uint8_t>(b), view);
    for (int i = 0; i < terminal::kMaxViewLines; ++i)
        terminal::ShowReceivedByte(13, view);
    EXPECT_EQ(view.textIn.LineCount(), terminal::kMaxViewLines);
    EXPECT_EQ(terminal::TextInRow, terminal::kMaxViewLines - 1);
    EXPECT_EQ(view.textIn.Line(0), "\r"); // "A\r" and one more went
    terminal::ShowReceivedByte('B', view);
    EXPECT_EQ(view.textIn.Line(terminal::TextInRow), "B");
    EXPECT_EQ(view.textIn.LineCount(), terminal::kMaxViewLines);

    // Decimal view: 11 bytes a line. It also got a line per 14 CRs above.
    terminal::ClearClick(view);
    terminal::ShowReceivedByte(7, view);
    for (long i = 0; i < 11L * terminal::kMaxViewLines; ++i)
        terminal::ShowReceivedByte(255, view);
    EXPECT_EQ(view.binIn.LineCount(), terminal::kMaxViewLines);
    EXPECT_EQ(terminal::BinInRow, terminal::kMaxViewLines - 1);
    EXPECT_EQ(view.binIn.Line(0).substr(0, 4), "255 ");
    EXPECT_EQ(view.binIn.Line(terminal::BinInRow), "255 ");
}

} // namespace
