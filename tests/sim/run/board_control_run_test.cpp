// `talven-board reset-button|power|adapter|speed BOARD` on a running board,
// from a program under the run (a script on /dev/ttyUSB0, no window): the
// reset button and power bring the example's greeting again, the adapter
// leaves the bus and comes back; a board no run holds, bad usage, a peer of
// another user and two runs sharing the board.
#include "sim/board/board.h"
#include "tests/sim/run/python_serial.h"
#include "tests/support/board_run.h"
#include "tests/support/image_board_file.h"
#include "tests/support/read_text.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

using simrun::HavePyserial;
using simrun::kPython;
constexpr const char* kBoardTool = TALVEN_BOARD_PATH;

// A step that runs a command: its words joined for the client script.
std::string RunStep(const std::vector<std::string>& words)
{
    std::string step = "run";
    for (const auto& w : words)
        step += "|" + w;
    return step;
}

class BoardControl : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(scratch_.Made());
        // The 7.3728 MHz crystal the example's 9600 baud needs.
        ASSERT_NO_FATAL_FAILURE(testsupport::SaveImageBoardFile(board_, TALVEN_EXAMPLE_BIN, 0xBF, 0xDF));
        fs::create_symlink(board_, dir_ / "link.bin");
    }
    void TearDown() override
    {
        if (HasFailure()) {
            std::cout << "kept for inspection: " << dir_ << "\n";
            scratch_.Keep();
        }
    }

    // The client script's steps under `talven-board run BOARD`.
    testsupport::BoardRun Steps(const std::vector<std::string>& steps)
    {
        std::vector<std::string> command = {"env", "ASAN_OPTIONS=detect_leaks=0", kPython, TALVEN_CONTROL_CLIENT};
        command.insert(command.end(), steps.begin(), steps.end());
        return testsupport::RunBoard(dir_, board_, "", "", testsupport::ShellWords(command), "", 120);
    }

    // The script's findings ("> " lines), in order.
    static std::vector<std::string> Findings(const std::string& output)
    {
        std::vector<std::string> found;
        std::istringstream lines(output);
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with("> "))
                found.push_back(line.substr(2));
        return found;
    }

    // talven-board with `args`, not under a run: exit status and both streams.
    std::pair<int, std::string> Tool(const std::vector<std::string>& args)
    {
        return testsupport::RunShell(testsupport::ShellWords(args), dir_ / "tool.out");
    }

    static bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

    // Other users (the peer test's) reach the board's lock file.
    testsupport::ScratchDir scratch_{"talven-control", {.openToOthers = true}};
    const fs::path dir_ = scratch_.Path();
    const fs::path board_ = dir_ / "b.bin";
};

// Each switch from a script under the run, by the board's path or a link to
// it: the reset button and power off/on start the firmware again (its
// greeting comes), power off silences it, power on while on changes
// nothing, the adapter pulled out leaves the bus (the tool finds no device)
// and comes back as a new device.
TEST_F(BoardControl, EachSwitchActsOnTheRunningBoard)
{
    if (!HavePyserial())
        GTEST_SKIP() << "needs python3-serial";
    const std::string b = board_.string(), link = (dir_ / "link.bin").string(),
                      spelled = (dir_ / "." / "b.bin").string();
    const std::string isp = ISP_CLIENT_PATH;
    struct Case {
        const char* name;
        std::vector<std::string> steps;
        std::vector<std::string> findings;
        const char* says; // in the output too, when given
    };
    const Case cases[] = {
        {"reset button",
         {"forget", RunStep({kBoardTool, "reset-button", b}), "greeting", RunStep({kBoardTool, "reset-button", link}),
          "greeting", RunStep({kBoardTool, "reset-button", spelled}), "greeting"},
         {"status=0", "greeting=1", "status=0", "greeting=1", "status=0", "greeting=1"},
         nullptr},
        {"power",
         {"forget", RunStep({kBoardTool, "power", b, "off"}), "silent", RunStep({kBoardTool, "power", link, "on"}),
          "greeting", RunStep({kBoardTool, "power", b, "on"}), "no-greeting"},
         {"status=0", "silent=1", "status=0", "greeting=1", "status=0", "greeting=0"},
         nullptr},
        {"adapter",
         {RunStep({kBoardTool, "adapter", b, "out"}), "usb-gone", RunStep({isp, "fuses", "1"}),
          RunStep({kBoardTool, "adapter", link, "in"}), "usb-back", RunStep({isp, "fuses", "1"})},
         {"status=0", "usb-gone=1", "status=1", "status=0", "usb-back=1", "status=0"},
         "Device not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const testsupport::BoardRun run = Steps(c.steps);
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(Findings(run.output), c.findings) << run.output;
        EXPECT_FALSE(Has(run.output, "reached")) << "one run only: " << run.output;
        if (c.says != nullptr) {
            EXPECT_TRUE(Has(run.output, c.says)) << run.output;
        }
    }
}

// Without a run: each command says no run holds the board, for a board file
// as for a missing one, and ends 1; bad usage ends 125 with the usage,
// before any run is looked for.
TEST_F(BoardControl, NoRunAndBadUsageAreTold)
{
    const std::string b = board_.string(), missing = (dir_ / "missing.bin").string();
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"reset-button", b}, {"power", b, "off"}, {"adapter", missing, "in"}, {"speed", b, "1/100"}}) {
        SCOPED_TRACE(args[0]);
        const auto [status, output] = Tool([&] {
            std::vector<std::string> words = {kBoardTool};
            words.insert(words.end(), args.begin(), args.end());
            return words;
        }());
        EXPECT_EQ(status, 1) << output;
        EXPECT_EQ(output, "talven-board: no run holds " + args[1] + "\n");
    }
    struct Bad {
        std::vector<std::string> args;
        const char* says;
    };
    const Bad bad[] = {
        {{"reset-button"}, "usage:"},
        {{"reset-button", b, "now"}, "too many arguments"},
        {{"power", b}, "missing value"},
        {{"power", b, "up"}, "power takes off or on"},
        {{"power", b, "on", "off"}, "too many arguments"},
        {{"power", b, "on\npower off"}, "not a request"},
        {{"adapter", b, "on"}, "adapter takes out or in"},
        {{"speed", b, "1/2"}, "speed takes run, pause, 1/10, 1/100 or 1/1000"},
        {{"speed", b, "RUN"}, "speed takes"},
        {{"speed", "", "run"}, "missing FILE"},
    };
    for (const Bad& c : bad) {
        std::vector<std::string> words = {kBoardTool};
        words.insert(words.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(testsupport::ShellWords(words));
        const auto [status, output] = Tool(words);
        EXPECT_EQ(status, 125) << output;
        EXPECT_TRUE(Has(output, c.says)) << output;
        EXPECT_TRUE(Has(output, "usage: talven-board")) << output;
        EXPECT_FALSE(Has(output, "no run holds")) << output;
    }
}

// A command from another user is refused by the run and changes nothing:
// the power stays on (the owner's reset that follows brings the greeting).
// The client is a copy of talven-board in a folder that user reaches,
// wherever the build is.
TEST_F(BoardControl, APeerOfAnotherUserIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the client as another user";
    if (!HavePyserial())
        GTEST_SKIP() << "needs python3-serial";
    const testsupport::ScratchDir binDir{"talven-control-bin", {.openToOthers = true}};
    ASSERT_TRUE(binDir.Made());
    const fs::path copy = binDir.Path() / "talven-board";
    fs::copy_file(kBoardTool, copy);
    const testsupport::BoardRun run =
        Steps({"forget",
               RunStep({"env", "-u", "LD_PRELOAD", "-u", "UMOCKDEV_DIR", "setpriv", "--reuid=65534", "--regid=65534",
                        "--clear-groups", copy.string(), "power", board_.string(), "off"}),
               "no-greeting", RunStep({kBoardTool, "reset-button", board_.string()}), "greeting"});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(Findings(run.output), (std::vector<std::string>{"status=1", "greeting=0", "status=0", "greeting=1"}))
        << run.output;
    EXPECT_TRUE(Has(run.output, "| talven-board: run ")) << run.output;
    EXPECT_TRUE(Has(run.output, "refused: this run answers only its own user")) << run.output;
}

// Two runs holding one board: a command reaches both and says so, and each
// run answers it.
TEST_F(BoardControl, ACommandReachesEveryRunThatHoldsTheBoard)
{
    const std::string tool = testsupport::ShellWord(kBoardTool);
    const std::string first = "sh -c 'touch a.ready; n=0; while [ ! -e a.done ] && [ $n -lt 600 ]; do sleep 0.05; "
                              "n=$((n+1)); done'";
    const std::string second = "sh -c 'n=0; while [ ! -e a.ready ] && [ $n -lt 600 ]; do sleep 0.05; n=$((n+1)); "
                               "done; "
                               + tool + " power link.bin off; echo status=$?; " + tool
                               + " speed b.bin pause; echo status=$?; touch a.done'";
    const fs::path out = dir_ / "two.out";
    const std::string line = "cd " + testsupport::ShellWord(dir_.string()) + " && { timeout 60 " + tool
                             + " run b.bin --pacing instant -- " + first + " & timeout 60 " + tool
                             + " run b.bin --pacing instant -- " + second + "; wait; } > "
                             + testsupport::ShellWord(out.string()) + " 2>&1";
    ASSERT_EQ(std::system(line.c_str()), 0);
    const std::string output = testsupport::ReadText(out);
    EXPECT_TRUE(Has(output, "talven-board: power off reached 2 runs of link.bin\nstatus=0\n")) << output;
    EXPECT_FALSE(Has(output, "not available")) << output;
    EXPECT_TRUE(Has(output, "talven-board: speed pause reached 2 runs of b.bin\nstatus=0\n")) << output;
}

} // namespace
