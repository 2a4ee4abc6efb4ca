// The COM menu's history and the adapter choice, through the real window
// under `talven-board run --serial-ftdi`: the board's serial line is
// /dev/ttyUSB0 (COM1) behind an FT232R of its own, listed before the
// adapter. Whatever was chosen, left or failed in the menu, and whether
// some other process holds the line open, no run drives the serial line's
// chip. The cases hold whether or not COM1 opens under the runner: each
// only needs COM1 to have been named, never to be open.
#include "tests/e2e/tool_on_runner.h"

#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace toolrun;

struct ComHistory {
    const char* name;
    const char* ini;            // Talven.ini at start; nullptr: none
    std::vector<int> clicks;    // COM menu items chosen, in order, before the runs
    bool lineHeld;              // another process holds /dev/ttyUSB0 open
    bool adapter;               // the programming adapter is on the bus
    const char* iniAfter;       // Talven.ini after the close; nullptr: either
};

void PrintTo(const ComHistory& h, std::ostream* out) { *out << h.name; }

const ComHistory kHistories[] = {
    {"Com1FromTheSettings", "COM1\r\n", {}, false, true, "COM1\r\n"},
    {"Com1Chosen", nullptr, {1}, false, true, nullptr},
    // A port that does not open unselects COM1; its cable stays.
    {"Com1ThenAFailedClick", "COM1\r\n", {7}, false, true, "COM0\r\n"},
    {"Com1ChosenThenLeft", "COM0\r\n", {1, 2}, false, true, "COM0\r\n"},
    {"LineHeldByAnotherProcess", nullptr, {}, true, true, "COM0\r\n"},
    // Only the serial line's chip: nothing is left to take.
    {"Com1ThenAFailedClickSerialChipAlone", "COM1\r\n", {7}, false, false, "COM0\r\n"},
    {"LineHeldSerialChipAlone", nullptr, {}, true, false, "COM0\r\n"},
};

class ComHistoryOnRunner : public ToolOnRunner, public ::testing::WithParamInterface<ComHistory> {
protected:
    // "COM" > "COMn:" with the keyboard: a click opens "Datei", Right moves
    // to "COM" with its first item active.
    void ChooseCom(int n)
    {
        const XWindowAttributes at = screen_.Attributes(window_);
        screen_.Click(left_ + 15, at.y + (top_ - at.y) / 2);
        std::this_thread::sleep_for(300ms);
        screen_.Key(XK_Right);
        std::this_thread::sleep_for(300ms);
        for (int i = 1; i < n; ++i)
            screen_.Key(XK_Down);
        screen_.Key(XK_Return);
        std::this_thread::sleep_for(300ms);
    }
};

TEST_P(ComHistoryOnRunner, NoRunDrivesTheSerialLinesChip)
{
    const ComHistory& h = GetParam();
    if (h.ini != nullptr)
        std::ofstream(dir_ / "Talven.ini", std::ios::binary) << h.ini;
    const std::vector<std::uint8_t> image = Image(4);
    const fs::path hex = HexFile(image, "four.hex");
    std::vector<std::string> options = {"--pacing", "instant", "--serial-ftdi"};
    if (!h.adapter)
        options.push_back("--no-adapter");
    Start(options);
    ASSERT_FALSE(HasFatalFailure());

    int held = -1;
    if (h.lineHeld) {
        // The line as the testbed has it (a pseudo-terminal), opened from
        // outside the tool, as a terminal program would.
        held = ::open((Testbed() / "dev/ttyUSB0").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(held, 0) << "cannot open the testbed's ttyUSB0";
    }
    for (const int n : h.clicks)
        ChooseCom(n);

    const Outcome fuses = Fuses(kPresets[0]);
    if (h.adapter) {
        EXPECT_EQ(fuses.text, " ok ") << fuses;
        EXPECT_TRUE(fuses.dialogs.empty()) << fuses;
        const Outcome flash = Flash(hex);
        EXPECT_EQ(flash.text, "  ok  ") << flash;
        EXPECT_TRUE(flash.dialogs.empty()) << flash;
    } else {
        // As with no adapter at all: "device not found", nothing sent.
        EXPECT_EQ(fuses.text, "Fehler") << fuses;
        EXPECT_GE(fuses.dialogs.size(), 1u) << fuses;
        EXPECT_LE(fuses.dialogs.size(), 2u) << fuses;
    }
    Close();
    if (held >= 0)
        ::close(held);
    EXPECT_TRUE(Reported("serial_chip_transfers=0\n")) << report_;
    if (h.adapter) {
        EXPECT_EQ(Memories().lowFuse, kPresets[0].low);
        EXPECT_TRUE(FlashHolds(image));
    } else {
        EXPECT_NE(Memories().lowFuse, kPresets[0].low);
    }
    if (h.iniAfter != nullptr) {
        EXPECT_EQ(ReadText(dir_ / "Talven.ini"), h.iniAfter);
    }
}

INSTANTIATE_TEST_SUITE_P(Histories, ComHistoryOnRunner, ::testing::ValuesIn(kHistories),
                         [](const ::testing::TestParamInfo<ComHistory>& info) { return std::string(info.param.name); });

} // namespace
