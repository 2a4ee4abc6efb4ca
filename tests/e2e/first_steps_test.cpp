// The README's first steps on the simulated board, through the real window
// with the board window beside it (--window), as a newcomer takes them:
// the crystal fuses, the example flashed, then COM1 and the Terminal tab,
// and the board's reset button: the greeting and the counter arrive under
// "Text empfangen", and what is typed under "Text senden" comes back.
#include "tests/e2e/tool_on_runner.h"
#include "tests/support/counter_lines.h"

#include <gtest/gtest.h>


namespace {

using namespace toolrun;

TEST_F(ToolOnRunner, TheReadmesFirstStepsGreetCountAndEcho)
{
    const fs::path hex = TALVEN_EXAMPLE_HEX;
    ASSERT_TRUE(fs::exists(hex)) << hex;
    StartWithBoardWindow({});
    ASSERT_FALSE(HasFatalFailure());

    // 1. "Fuses: Externer Quarz": the board runs on its crystal.
    const Outcome fuses = Fuses(kPresets[0]);
    EXPECT_EQ(fuses.text, " ok ") << fuses;
    EXPECT_TRUE(fuses.dialogs.empty()) << fuses;
    // 2. "HEX  >  Flash" with the example.
    const Outcome flash = Flash(hex);
    ASSERT_EQ(flash.text, "  ok  ") << flash;
    EXPECT_TRUE(flash.dialogs.empty()) << flash;

    // 3. "COM" > "COM1:", the Terminal tab, the board's reset button.
    ChooseCom1();
    Tab(3);
    PressReset();
    const std::string greeting = "Talven hello: 9600 baud, every byte comes back, a count every second";
    std::string received;
    for (const auto end = Clock::now() + 30s; Clock::now() < end; std::this_thread::sleep_for(500ms)) {
        received = Flat(TextReceived().value_or(""));
        if (received.find(greeting) != std::string::npos && received.find("count 2") != std::string::npos)
            break;
    }
    EXPECT_NE(received.find(greeting), std::string::npos) << received;
    EXPECT_NE(received.find("count 1"), std::string::npos) << received;
    EXPECT_NE(received.find("count 2"), std::string::npos) << received;

    const std::string typed = "Hallo Platine";
    TypeToBoard(typed);
    std::string echoed;
    for (const auto end = Clock::now() + 30s; Clock::now() < end; std::this_thread::sleep_for(500ms)) {
        echoed = testsupport::WithoutCounterLines(Flat(TextReceived().value_or("")), "");
        if (echoed.find(typed) != std::string::npos)
            break;
    }
    EXPECT_NE(echoed.find(typed), std::string::npos) << echoed;

    Close();
    EXPECT_TRUE(Reported("serial_baud=9600\n")) << report_;
    EXPECT_GE(ReportValue(report_, "serial_bytes_to_board"), static_cast<long>(typed.size())) << report_;
    EXPECT_TRUE(Reported("violations=0\n")) << report_;
}

} // namespace
