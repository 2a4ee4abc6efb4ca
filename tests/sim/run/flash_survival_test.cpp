// `talven-board run` with whatever the flash holds: data bytes, zeros, a
// jump to itself, every I/O register written, a sleep with interrupts off.
// The core runs it while COMMAND runs; the runner ends with COMMAND's exit
// status, keeps the board file as it was and reports how the core halted.
#include "sim/board/board.h"
#include "tests/sim/run/fixtures.h"
#include "tests/support/board_run.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFlash = 32 * 1024;

// A board file holding `flash` with factory fuses (the internal 1 MHz
// clock); nothing drives RESET, so it floats high and the core runs it.
bool MakeBoard(const std::string& path, const std::vector<std::uint8_t>& flash, std::string* error)
{
    sim::Board board;
    if (!board.AttachFile(path, error))
        return false;
    board.SetFlash(flash);
    return board.Save(error);
}

std::vector<std::uint8_t> BoardFlash(const std::string& path)
{
    sim::Board board;
    std::string error;
    if (!board.AttachFile(path, &error))
        return {};
    return board.Flash();
}

void RunAndCheck(const std::string& image, const std::string& script, int expectedStatus)
{
    const testsupport::ScratchDir scratch("talven-survival-" + image);
    ASSERT_TRUE(scratch.Made());
    const std::string board = (scratch / "board").string();
    std::vector<std::uint8_t> flash = simrun::HostileImage(image);
    ASSERT_FALSE(flash.empty());
    std::string error;
    ASSERT_TRUE(MakeBoard(board, flash, &error)) << error;

    const testsupport::BoardRun run =
        testsupport::RunBoard(scratch.Path(), board, scratch / "report.txt", "", "sh -c " + testsupport::ShellWord(script));
    EXPECT_EQ(run.status, expectedStatus);

    flash.resize(kFlash, 0xFF);
    EXPECT_TRUE(BoardFlash(board) == flash) << "the board file keeps its flash";
    const std::string& text = run.report;
    const std::string halts = testsupport::ReportEntry(text, "core_halts").value_or("");
    const std::string last = testsupport::ReportEntry(text, "core_last_halt").value_or("");
    ASSERT_FALSE(halts.empty()) << text;
    EXPECT_EQ(testsupport::ReportEntry(text, "core_deaths").value_or(""), "0")
        << "the core process ends only when the runner does";
    if (image == "sleep_cli") {
        EXPECT_EQ(halts, "1");
        EXPECT_EQ(last, "sleep_with_interrupts_off");
    } else if (image == "self_jump") {
        EXPECT_EQ(halts, "0") << "it runs until the end";
        EXPECT_EQ(last, "none");
    } else {
        EXPECT_TRUE(last == "none" || last == "crashed" || last == "sleep_with_interrupts_off") << last;
    }
}

class HostileFlash : public testing::TestWithParam<std::string> {};

TEST_P(HostileFlash, RunnerEndsWithTheCommandsStatusAndTheBoardFileIntact)
{
    RunAndCheck(GetParam(), "sleep 1; exit 7", 7);
}

INSTANTIATE_TEST_SUITE_P(Images, HostileFlash, testing::ValuesIn(simrun::kHostileImages),
                         [](const auto& info) { return info.param; });

// Long enough for data bytes to reach far into the flash and wrap around
// it, at the crystal's pace of the factory clock.
TEST(HostileFlashLong, DataImageRunsFiveSecondsAndTheRunnerStillEndsWell)
{
    RunAndCheck("random_5", "sleep 5; exit 0", 0);
}

} // namespace
