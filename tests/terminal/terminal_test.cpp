/*
 * Tests the terminal's handlers without a real port or window. Received bytes go through
 * Timer1Timer or ShowReceivedByte into the views, typed keys go through the key handlers to the
 * line, and menu, tab and baud changes lead to opens and closes. The fake line and the fake view
 * write into one event log, so a test can compare a whole sequence of steps. The row counters and
 * the current line belong to the terminal namespace, not to the fixture, so each test starts with
 * a reset. Inside a table test the cases share the fixture, and each loop clears what the next
 * case must not see.
 */
#include "tests/support/fake_serial_line.h"
#include "tests/support/fake_terminal_view.h"

#include "devices/rscom.h"
#include "terminal/serialline.h"
#include "terminal/terminal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using testsupport::EventLog;
using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;

std::vector<int> Repeat(int value, int n)
{
    return std::vector<int>(static_cast<std::size_t>(n), value);
}

// The step through unsigned char keeps bytes above 127 at 128 to 255; where char is signed they
// would turn negative.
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

// The log is declared first because the line and the view are built with it; it is also destroyed
// after them.
class Terminal : public ::testing::Test {
protected:
    void SetUp() override
    {
        terminal::ResetState();
        terminal::SetSerialLine(&serial);
    }
    // The line is a member of the fixture and goes with it, so the terminal must not keep a
    // pointer to it.
    void TearDown() override { terminal::SetSerialLine(nullptr); }

    EventLog log;
    testsupport::FakeSerialLine serial{log};
    testsupport::FakeTerminalView view{log};
};

// A decimal line ends once it is longer than 40 characters: ten "255 " make exactly 40 and stay,
// the eleventh makes 44 and starts a new line. Zeros take two characters each, so the 21st, at 42,
// does the same. A text line ends at a CR or at its 26th character; when the 26th is the CR, only
// one line starts. LF and zero bytes don't appear in the text view, so three times ten digits with
// LFs give 26 and then "6789".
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
        // Empties the views and resets the rows, so each case starts from its first line.
        terminal::ClearClick(view);
        serial.Receive(c.bytes);
        terminal::Timer1Timer(view);
        // An empty `bin` means that the case does not check the decimal view, not that the view
        // should be empty.
        if (!c.bin.empty()) {
            EXPECT_EQ(view.binIn.lines(), c.bin);
        }
        EXPECT_EQ(view.textIn.lines(), c.text);
        EXPECT_EQ(terminal::BinInRow, view.binIn.LineCount() - 1);
        // A text view without lines has row 0, not -1. The decimal view needs no such floor here,
        // since every case sends at least one byte.
        EXPECT_EQ(terminal::TextInRow, std::max(0, view.textIn.LineCount() - 1));
        EXPECT_TRUE(serial.rx.empty());
    }
}

TEST_F(Terminal, DecimalLinesHoldTheNumbersOfTheText)
{
    // The decimal view is filled for every byte, whatever the text view does.
    serial.Receive(Text("abc\n"));
    terminal::Timer1Timer(view);
    EXPECT_EQ(view.binIn.lines(), Lines{"97 98 99 10 "});
}

// The tick counts follow from the limit: limit + 1 bytes take two ticks, and 3 * limit + 7 take
// three full ones and a fourth for the last 7. With nothing waiting the loop still runs its one
// tick, which reports that nothing is left.
TEST_F(Terminal, ABacklogIsShownWholeOverAsManyTicksAsItTakes)
{
    struct Case {
        int waiting;
        int ticks; // until nothing waits
    };
    const int limit = static_cast<int>(terminal::kTickByteLimit);
    serial.isOpen = true; // takes what is typed between ticks
    for (const Case c : {Case{0, 1}, Case{501, 1}, Case{limit, 1}, Case{limit + 1, 2}, Case{3 * limit + 7, 4}}) {
        SCOPED_TRACE(c.waiting);
        terminal::ClearClick(view);
        std::vector<int> stream;
        for (int i = 0; i < c.waiting; ++i)
            stream.push_back(i % 251);
        serial.Receive(stream);
        int ticks = 0;
        bool more = true;
        // The bound of 100 ends the loop if a tick keeps reporting more; the tick count then fails
        // the test.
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
        // The backlog has to be worked off by reading, not by emptying the line's buffer.
        EXPECT_EQ(serial.purges, 0);
        std::vector<int> shown;
        for (const auto& line : view.binIn.lines()) {
            // Reads the numbers back from the view: "255 " goes through 2, 25 and 255, and the
            // blank stores it. The -1 means that no digit has been seen yet, so a blank without a
            // number before it would store -1 and break the comparison.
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
        // Tick t was followed by the byte t, so two ticks must have sent 1 and 2, in that order.
        Bytes typed;
        for (int t = 1; t <= c.ticks; ++t)
            typed.push_back(static_cast<std::uint8_t>(t));
        EXPECT_EQ(serial.sent, typed);
        // ClearClick empties the views only; what was sent has to be cleared here for the next
        // case.
        serial.sent.clear();
    }
}

TEST_F(Terminal, APortThatCountsBytesItCannotDeliverDoesNotHangThePoll)
{
    serial.vanished = true;
    terminal::Timer1Timer(view);
    // One failed read must end the poll even though the line still counts bytes as waiting, and
    // the failure must not be shown as a byte.
    EXPECT_EQ(serial.reads, 1);
    EXPECT_EQ(view.binIn.LineCount(), 0);
    EXPECT_EQ(view.textIn.LineCount(), 0);
}

// The digits are joined across whatever stands between them: "1a2" gives 12, and "12 34" gives
// 1234, which is over 255 and becomes the cap. A sign is passed over like any other character, so
// "-5" is 5. A line without digits is 0.
TEST(BinEntry, IsTheLinesDigitsInOrderCappedAbove255)
{
    struct Case {
        const char* line;
        std::int32_t number;
    };
    // One literal is written as two pieces, "25\x80" and "5", because a hex escape would otherwise
    // take the 5 as one more of its digits.
    const Case cases[] = {
        {"", 0},
        {"abc  ", 0},
        {"0", 0},
        {"007", 7},
        {"255", 255},
        {"256", terminal::kBinEntryCap},
        {"300", terminal::kBinEntryCap},
        {"99999999999999999999", terminal::kBinEntryCap}, // far past any integer: never wrapped
        {"25\x80" "5", 255},                               // any byte that is no digit is passed over
        {"1a2", 12},
        {"12 34", terminal::kBinEntryCap},
        {" 4 ", 4},
        {"-5", 5},
        {"2\t0\t0", 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(terminal::BinEntry(c.line), c.number);
    }
}

// Only CR sends, and it sends a single byte for the whole line: an empty line gives 0, and "300"
// goes out as 255. LF is not taken for Enter, and digits and backspace send nothing by themselves.
TEST_F(Terminal, DecimalEntrySendsTheLineEnterEndsAndNothingElse)
{
    struct Case {
        int key;
        const char* line; // up to the cursor, before the key goes in
        Bytes sent;
    };
    const Case cases[] = {
        {'\r', "", {0}},       {'\r', "42", {42}},   {'\r', "300", {255}},
        {'\r', "1a2", {12}},   {'7', "12", {}},       {'\b', "12", {}},
        {'\n', "12", {}},      {'a', "", {}},
    };
    serial.isOpen = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.key) + " after \"" + c.line + "\"");
        serial.sent.clear();
        terminal::Memo1OnkeyPress(static_cast<std::uint8_t>(c.key), c.line);
        EXPECT_EQ(serial.sent, c.sent);
    }
}

TEST_F(Terminal, ClearEmptiesTheFourViewsInOrderAndResetsTheRows)
{
    // A CR between two letters puts the text view on its second line, so the row is 1 and the
    // reset to 0 can be seen.
    serial.Receive(std::vector<int>{65, 13, 66});
    terminal::Timer1Timer(view);
    // An ASSERT, since the checks after the clear prove nothing if the row never left 0.
    ASSERT_EQ(terminal::TextInRow, 1);
    terminal::ClearClick(view);
    // The log was not cleared after the poll, so this also holds that showing received bytes logs
    // nothing.
    EXPECT_EQ(log, (EventLog{"clear BinIn", "clear BinOut", "clear TextIn", "clear TextOut"}));
    EXPECT_EQ(view.textIn.LineCount(), 0);
    EXPECT_EQ(terminal::BinInRow, 0);
    EXPECT_EQ(terminal::TextInRow, 0);
}

// Unlike the decimal entry, there is no waiting for Enter and no character is special: CR,
// backspace, a high byte and even 0 go out as they are.
TEST_F(Terminal, TextEntrySendsEveryCharacterAtOnce)
{
    serial.isOpen = true;
    for (const int key : {65, 13, 8, 0xE4, 0})
        terminal::Memo3OnkeyPress(static_cast<std::uint8_t>(key));
    EXPECT_EQ(serial.sent, (Bytes{65, 13, 8, 0xE4, 0}));
}

// The baud box is read as a descriptor's baud field.
TEST(SerialBaudRate, TakesDigitsAloneFrom1To4294967295)
{
    // At most ten digits are taken, leading zeros included: "0019200" has seven and gives 19200,
    // while "00000009600" has eleven and is refused. The highest rate is the largest 32-bit value;
    // one more has ten digits too but no longer fits. Zero is no rate.
    struct Case {
        const char* text;
        std::optional<std::uint32_t> rate;
    };
    const Case cases[] = {
        {"9600", 9600u},       {"250000", 250000u},   {"1", 1u},
        {"0019200", 19200u},   {"4294967295", 4294967295u},
        {"", std::nullopt},    {"0", std::nullopt},   {"4294967296", std::nullopt},
        {"00000009600", std::nullopt}, // more digits than any rate has
        {"96a", std::nullopt}, {" 9600", std::nullopt}, {"9600 ", std::nullopt},
        {"+9600", std::nullopt}, {"-300", std::nullopt}, {"9600,E", std::nullopt},
        {"19.2k", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(devices::SerialBaudRate(c.text), c.rate);
    }
}

// The old port is closed first, and the timeouts and RTS are set even when nothing opened. A box
// text that is no rate is replaced by 9600; a valid rate that fails is followed by one try at
// 9600, unless it was 9600 already. The box is rewritten only when the port opened at a rate other
// than the one it shows, so "0300" stays although the descriptor says 300. Ports outside 1 to 9
// are not tried at all.
TEST_F(Terminal, OpenTerminalPortReopensAtTheRateTheBoxShowsWithRtsOn)
{
    struct Case {
        const char* what;
        std::int32_t port;
        bool openable;
        const char* box;
        std::set<std::string> refused;
        std::int32_t result;
        EventLog log;
        std::vector<int> ticked;
        const char* boxAfter;
    };
    const Case cases[] = {
        {"the box's rate", 3, true, "19200", {}, 1,
         {"close", "open COM3:19200,N,8,1", "tick 3", "timeouts 300", "rts 1"}, {3}, "19200"},
        {"a rate outside the list", 3, true, "250000", {}, 1,
         {"close", "open COM3:250000,N,8,1", "tick 3", "timeouts 300", "rts 1"}, {3}, "250000"},
        {"leading zeros", 3, true, "0300", {}, 1,
         {"close", "open COM3:300,N,8,1", "tick 3", "timeouts 300", "rts 1"}, {3}, "0300"},
        {"half a number", 3, true, "96a", {}, 1,
         {"close", "open COM3:9600,N,8,1", "show baud 9600", "tick 3", "timeouts 300", "rts 1"}, {3}, "9600"},
        {"an empty box", 3, true, "", {}, 1,
         {"close", "open COM3:9600,N,8,1", "show baud 9600", "tick 3", "timeouts 300", "rts 1"}, {3}, "9600"},
        {"a rate the port refuses", 3, true, "250000", {"250000"}, 1,
         {"close", "open COM3:250000,N,8,1", "open COM3:9600,N,8,1", "show baud 9600", "tick 3", "timeouts 300",
          "rts 1"},
         {3}, "9600"},
        {"a port that cannot be opened", 9, false, "19200", {}, 0,
         {"close", "open COM9:19200,N,8,1", "open COM9:9600,N,8,1", "timeouts 300", "rts 1"}, {}, "19200"},
        {"a port that cannot be opened, no rate", 9, false, "x", {}, 0,
         {"close", "open COM9:9600,N,8,1", "timeouts 300", "rts 1"}, {}, "x"},
        {"9600 refused: not tried twice", 3, true, "9600", {"9600"}, 0,
         {"close", "open COM3:9600,N,8,1", "timeouts 300", "rts 1"}, {}, "9600"},
        {"no port", 0, true, "x", {}, 0, {"close", "timeouts 300", "rts 1"}, {}, "x"},
        {"port 10", 10, true, "19200", {}, 0, {"close", "timeouts 300", "rts 1"}, {}, "19200"},
        {"port -1", -1, true, "19200", {}, 0, {"close", "timeouts 300", "rts 1"}, {}, "19200"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        // All ports start ticked, so the check of Ticked() also shows that the open takes the
        // other ticks away.
        view.ticks.fill(true);
        view.baudSel = c.box;
        // For ports 0, 10 and -1 the matching name is made openable too, so that the missing
        // "open" entry is the handler's doing and not the fake line's.
        serial.openable = c.openable ? std::set<std::string>{"COM" + std::to_string(c.port)} : std::set<std::string>{};
        serial.refusedRates = c.refused;
        EXPECT_EQ(terminal::OpenTerminalPort(c.port, view), c.result);
        EXPECT_EQ(log, c.log);
        EXPECT_EQ(view.Ticked(), c.ticked);
        EXPECT_EQ(view.baudSel, c.boxAfter);
    }
}

TEST_F(Terminal, TheComMenuSelectsAPortOrNoneWhenItCannotBeOpened)
{
    serial.openable = {"COM3"};
    // Starts at a port that is neither opened nor clicked here, so the 3 below can only come from
    // the menu.
    std::int32_t portNumber = 5;
    terminal::ComMenuClick(3, portNumber, view);
    EXPECT_EQ(portNumber, 3);
    EXPECT_EQ(view.Ticked(), std::vector<int>{3});
    EXPECT_TRUE(serial.isOpen);
    EXPECT_FALSE(view.timerOn); // the menu starts no polling

    // COM3 is open at this point. The menu closes it before it tries COM4, so after the failure no
    // port is open, none is ticked and the number is 0.
    terminal::ComMenuClick(4, portNumber, view);
    EXPECT_EQ(portNumber, 0);
    EXPECT_TRUE(view.Ticked().empty());
    EXPECT_FALSE(serial.isOpen);

    // A later baud change names COM0, which opens nothing.
    log.clear();
    terminal::BaudSelChange(portNumber, "19200", view);
    EXPECT_EQ(log, (EventLog{"open COM0:19200,N,8,1", "timeouts 2", "timer on"}));
    EXPECT_FALSE(serial.isOpen);
}

// A baud change takes a shorter way than OpenTerminalPort: no close, no ticks, no RTS and no
// second try at 9600, with timeouts of 2 instead of 300, and it starts the timer.
TEST_F(Terminal, ABaudChangeReopensWithTheBoxTextShortTimeoutsAndNoRts)
{
    serial.openable = {"COM3"};
    std::int32_t portNumber = 3;
    terminal::ComMenuClick(3, portNumber, view);
    // Drops the entries of the menu click, so each comparison sees the steps of one baud change.
    log.clear();
    // The text goes into the descriptor unchecked: "abc" gives "COM3:abc,N,8,1", and the empty
    // text "COM3:,N,8,1".
    for (const char* text : {"19200", "1", "abc", ""}) {
        terminal::BaudSelChange(portNumber, text, view);
        EXPECT_EQ(log, (EventLog{std::string("open COM3:") + text + ",N,8,1", "timeouts 2", "timer on"}));
        EXPECT_EQ(view.Ticked(), std::vector<int>{3}); // ticks left alone
        log.clear();
    }
}

// The start tab only stops the timer and leaves the port as it is. The fuse and flash tabs close
// the port and differ in the timer. Only the terminal tab opens one: it then empties the four
// views, starts the timer and purges last, which drops bytes that came in during those steps.
TEST_F(Terminal, TabStepsOpenCloseAndPollAsEachTabNeeds)
{
    struct Case {
        int tab;
        EventLog log;
    };
    const Case cases[] = {
        {terminal::kTabStart, {"timer off"}},
        {terminal::kTabFuses, {"close", "timer off"}},
        {terminal::kTabFlash, {"close", "timer on"}},
        {terminal::kTabTerminal,
         {"close", "open COM2:9600,N,8,1", "tick 2", "timeouts 300", "rts 1", "clear BinIn", "clear BinOut",
          "clear TextIn", "clear TextOut", "timer on", "purge"}},
    };
    // The port given to TabSteps below, so the terminal tab's open succeeds and no second try
    // appears in its log.
    serial.openable = {"COM2"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tab);
        log.clear();
        terminal::TabSteps(c.tab, 2, view);
        EXPECT_EQ(log, c.log);
    }
}

TEST_F(Terminal, TheTerminalTabEmptiesTheViewsAndResetsTheRowsWhenTheOpenFails)
{
    // Gives both views lines and moves the text row to 1, so that there is something to empty and
    // reset.
    serial.Receive(Text("abc\r"));
    terminal::Timer1Timer(view);
    serial.openable = {};
    terminal::TabSteps(terminal::kTabTerminal, 6, view); // fails to open: nothing ticked
    EXPECT_EQ(terminal::BinInRow, 0);
    EXPECT_EQ(terminal::TextInRow, 0);
    EXPECT_EQ(view.binIn.LineCount(), 0);
    EXPECT_EQ(view.textIn.LineCount(), 0);
    EXPECT_TRUE(view.Ticked().empty());
    // Polling starts although no port is open.
    EXPECT_TRUE(view.timerOn);
}

// Four of the steps open the port: the menu, the terminal tab, the baud change and the terminal
// tab again. The start and fuse tabs between them open nothing, so the list must hold two opens at
// 19200 and then two at 38400.
TEST_F(Terminal, TheTabAndTheComMenuOpenAtTheRateTheBoxShows)
{
    serial.openable = {"COM2"};
    std::int32_t portNumber = 0;
    view.baudSel = "19200";
    terminal::ComMenuClick(2, portNumber, view);
    terminal::TabSteps(terminal::kTabStart, portNumber, view);
    terminal::TabSteps(terminal::kTabTerminal, portNumber, view);
    terminal::BaudSelChange(portNumber, "38400", view);
    // BaudSelChange is given the new text but does not write it to the box, so the test sets the
    // box as the user's choice would have; the next tab change reads the rate from there.
    view.baudSel = "38400";
    terminal::TabSteps(terminal::kTabFuses, portNumber, view);
    terminal::TabSteps(terminal::kTabTerminal, portNumber, view);
    std::vector<std::string> opens;
    for (const std::string& entry : log)
        if (entry.rfind("open ", 0) == 0)
            opens.push_back(entry);
    EXPECT_EQ(opens, (std::vector<std::string>{"open COM2:19200,N,8,1", "open COM2:19200,N,8,1",
                                               "open COM2:38400,N,8,1", "open COM2:38400,N,8,1"}));
}

// Feeds ShowReceivedByte directly, without the serial line, so the limit on bytes per tick plays
// no part.
TEST_F(Terminal, ViewsKeepAtMostTheBoundAndTheRowsStayOnTheLastLine)
{
    // Text view: each CR starts a line.
    for (const int b : Text("A\r"))
        terminal::ShowReceivedByte(static_cast<std::uint8_t>(b), view);
    // "A\r" leaves two lines, the second one empty. Each CR in the loop ends a line and starts
    // another, so kMaxViewLines + 2 lines are made in all and the two oldest are dropped.
    for (int i = 0; i < terminal::kMaxViewLines; ++i)
        terminal::ShowReceivedByte(13, view);
    EXPECT_EQ(view.textIn.LineCount(), terminal::kMaxViewLines);
    EXPECT_EQ(terminal::TextInRow, terminal::kMaxViewLines - 1);
    EXPECT_EQ(view.textIn.Line(0), "\r"); // "A\r" and one more went
    // The last line is empty at this point, so the letter goes into it and the count stays at the
    // bound.
    terminal::ShowReceivedByte('B', view);
    EXPECT_EQ(view.textIn.Line(terminal::TextInRow), "B");
    EXPECT_EQ(view.textIn.LineCount(), terminal::kMaxViewLines);

    // Decimal view: 11 bytes a line. It also got a line per 14 CRs above.
    terminal::ClearClick(view);
    // The 7 marks the first line. "7 " and ten "255 " make 42 characters, so that line holds 11
    // bytes like the others. With 11 * kMaxViewLines + 1 bytes in all, kMaxViewLines lines are
    // full and one byte is left for the next; that is one line too many, so the line with the 7
    // goes and the last one holds a single "255 ".
    terminal::ShowReceivedByte(7, view);
    for (long i = 0; i < 11L * terminal::kMaxViewLines; ++i)
        terminal::ShowReceivedByte(255, view);
    EXPECT_EQ(view.binIn.LineCount(), terminal::kMaxViewLines);
    EXPECT_EQ(terminal::BinInRow, terminal::kMaxViewLines - 1);
    EXPECT_EQ(view.binIn.Line(0).substr(0, 4), "255 ");
    EXPECT_EQ(view.binIn.Line(terminal::BinInRow), "255 ");
}

} // namespace
