// A long paste into "Text senden" through the tool's own window under
// `talven-board run`, the board running an echo firmware at the line's rate:
// 80,000 characters pasted with Ctrl+V. Whatever part of the paste the line
// took, the box shows exactly that part and the board receives exactly it:
// the box is the start of the pasted text, the report counts as many bytes
// to the board as the box holds, and the echo brings back the same
// characters in order.
//
// The paste does not get through whole: once the cable's buffer (the
// pseudo-terminal's, about 19 KB) is full, room comes back in steps of 512
// bytes, half a second apart at 9600 baud and 17 s at 300, longer than the
// write time-out after a rate set in the baud box (12 ms a byte) or after
// the tab opened the port (310 ms). So the box shows some 20,000 characters;
// at 300 baud they take the line 11 minutes, of which one is checked.
#include "tests/e2e/tool_on_runner.h"
#include "tests/support/image_board_file.h"

#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <cstdio>
#include <iostream>

namespace {

using namespace toolrun;

// Numbered lines of 40 characters with their line break, `size` in all: a
// part cut anywhere names where it ends.
std::string PasteText(std::size_t size)
{
    std::string text;
    for (unsigned n = 0; text.size() < size; ++n) {
        char line[48];
        std::snprintf(line, sizeof line, "%05u the board takes every byte it gets\n", n);
        text += line;
    }
    text.resize(size);
    return text;
}

struct PasteCase {
    const char* name;
    int baud;
    const char* firmware; // the echo firmware built for this rate (crystal fuses)
    bool baudBox;         // the rate set in the baud box (2 ms time-out), not left as the tab opened it (300 ms)
};

void PrintTo(const PasteCase& c, std::ostream* out) { *out << c.name; }

const PasteCase kCases[] = {
    {"Baud9600", 9600, "echo_9600", true},
    {"Baud300", 300, "echo_300", true},
    // The longer time-out: writes that waited for room and got it.
    {"Baud9600AsTheTabOpensIt", 9600, "echo_9600", false},
};

constexpr std::size_t kPasteSize = 80000;

class LongPaste : public ToolOnRunner, public ::testing::WithParamInterface<PasteCase> {
protected:
    // The board file: the firmware on the crystal's fuses.
    void Program(const std::string& firmware)
    {
        ASSERT_NO_FATAL_FAILURE(testsupport::SaveImageBoardFile(
            board_, fs::path(TALVEN_FIRMWARE_DIR) / (firmware + ".bin"), kPresets[0].low, kPresets[0].high));
    }
    // The baud box's text typed anew: each change reopens the port.
    void SetBaud(int baud)
    {
        screen_.Click(left_ + kBaudSelX, top_ + kBaudSelY);
        std::this_thread::sleep_for(200ms);
        screen_.Chord(XK_Control_L, XK_a);
        screen_.Type(std::to_string(baud));
        std::this_thread::sleep_for(500ms);
    }
    // What the send box shows on the screen (inside its frame).
    std::string SendBoxPixels() const
    {
        return screen_.Pixels(left_ + 8 + 16 + 3, top_ + 32 + 176 + 3, 185 - 6, 121 - 6);
    }
};

TEST_P(LongPaste, TheBoardGetsWhatTheBoxShows)
{
    const PasteCase& c = GetParam();
    Program(c.firmware);
    ASSERT_FALSE(HasFatalFailure());
    Start({});
    ASSERT_FALSE(HasFatalFailure());
    ChooseCom1();
    Tab(3);
    if (c.baudBox)
        SetBaud(c.baud);

    const std::string pasted = PasteText(kPasteSize);
    screen_.Click(left_ + kTextOutX, top_ + kTextOutY);
    std::this_thread::sleep_for(300ms);
    const auto started = Clock::now();
    ASSERT_TRUE(screen_.Paste(pasted, 10s)) << "the tool did not take the clipboard";
    // The focus goes to the receive view, so that no cursor blinks in the
    // send box: once its picture stays the same for a while, the paste has
    // ended (the box shows its newest line, which the numbers make differ).
    screen_.Click(left_ + kTextInX, top_ + kTextInY);
    const double pasteLineSeconds = kPasteSize * 10.0 / c.baud;
    const auto pasteBound = std::chrono::seconds(static_cast<int>(std::min(3 * pasteLineSeconds, 400.0)) + 30);
    std::string last = SendBoxPixels();
    auto changed = Clock::now();
    for (const auto end = started + pasteBound; Clock::now() < end && Clock::now() - changed < 5s;) {
        std::this_thread::sleep_for(500ms);
        if (std::string now = SendBoxPixels(); now != last) {
            last = std::move(now);
            changed = Clock::now();
        }
    }
    ASSERT_GE(Clock::now() - changed, 5s) << "the paste did not end within " << pasteBound.count() << " s";
    const double pasteSeconds = std::chrono::duration<double>(changed - started).count();

    const std::optional<std::string> box = screen_.CopyAllFrom(left_ + kTextOutX, top_ + kTextOutY, 5s);
    ASSERT_TRUE(box) << "the send box was not copied";
    EXPECT_FALSE(box->empty());
    EXPECT_TRUE(pasted.starts_with(*box)) << "the box is no start of the pasted text; it ends with \""
                                          << box->substr(box->size() - std::min<std::size_t>(box->size(), 80)) << "\"";

    // The echo: every byte the line took comes back once the board got it.
    // What the box holds at 300 baud (the cable's whole buffer) takes the
    // line about 11 minutes: there a minute of it is checked, the rest is
    // still in the cable when the tool closes.
    const std::string sent = Flat(*box);
    const double lineSeconds = box->size() * 10.0 / c.baud;
    const bool whole = lineSeconds <= 150;
    const auto drainBound = std::chrono::seconds(whole ? static_cast<int>(2 * lineSeconds) + 60 : 60);
    const auto draining = Clock::now();
    std::string echoed;
    for (const auto end = draining + drainBound; Clock::now() < end; std::this_thread::sleep_for(2s)) {
        echoed = Flat(TextReceived().value_or(""));
        if (echoed.size() >= sent.size())
            break;
    }
    const double drainSeconds = std::chrono::duration<double>(Clock::now() - draining).count();
    EXPECT_TRUE(sent.starts_with(echoed)) << "the echo is no start of the box: " << echoed.size() << " characters";

    Close();
    const long toBoard = ReportValue(report_, "serial_bytes_to_board");
    if (whole) {
        EXPECT_EQ(echoed.size(), sent.size()) << "not all came back within " << drainBound.count() << " s";
        EXPECT_EQ(toBoard, static_cast<long>(box->size())) << report_;
    } else {
        // The line went on at its rate (loosely: a loaded machine) and
        // carried no more than the box shows.
        EXPECT_GE(echoed.size(), static_cast<std::size_t>(drainSeconds * c.baud / 10 / 2)) << "the line hardly moved";
        EXPECT_GE(toBoard, static_cast<long>(echoed.size())) << report_;
        EXPECT_LE(toBoard, static_cast<long>(box->size())) << report_;
    }
    EXPECT_TRUE(Reported("serial_baud_last=" + std::to_string(c.baud) + "\n")) << report_;
    EXPECT_TRUE(Reported("serial_framing_errors_board=0\n")) << report_;
    std::cout << c.name << ": the box shows " << box->size() << " of " << kPasteSize << " characters (line time "
              << lineSeconds << " s), the paste ended after " << pasteSeconds << " s; " << toBoard
              << " bytes reached the board, " << echoed.size() << " characters echoed, " << drainSeconds
              << " s after the paste ended\n";
}

INSTANTIATE_TEST_SUITE_P(Rates, LongPaste, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PasteCase>& info) { return std::string(info.param.name); });

} // namespace
