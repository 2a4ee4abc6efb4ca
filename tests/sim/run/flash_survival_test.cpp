// `talven-board run` with whatever the flash holds: data bytes, zeros, a
// jump to itself, every I/O register written, a sleep with interrupts off.
// The core runs it while COMMAND runs; the runner ends with COMMAND's exit
// status, keeps the board file as it was and reports how the core halted.
#include "sim/board.h"
#include "tests/sim/run/fixtures.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFlash = 32 * 1024;

// A folder of its own for each test, removed afterwards.
class Scratch {
public:
    explicit Scratch(const std::string& name)
        : dir_(fs::temp_directory_path() / ("talven_survival_" + std::to_string(::getpid()) + "_" + name))
    {
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    ~Scratch() { fs::remove_all(dir_); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    std::string Path(const std::string& file) const { return (dir_ / file).string(); }

private:
    fs::path dir_;
};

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

// Runs `talven-board run BOARD --report REPORT -- sh -c SCRIPT`; returns its
// exit status as the shell would show it (128 + signal when killed).
int RunBoard(const std::string& board, const std::string& report, const std::string& script)
{
    std::vector<std::string> args = {TALVEN_BOARD_PATH, "run", board, "--report", report, "--", "sh", "-c", script};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The value of `key=` in a report, or "" when the line is missing.
std::string ReportValue(const std::string& report, const std::string& key)
{
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(key + "="))
            return line.substr(key.size() + 1);
    return {};
}

void RunAndCheck(const std::string& image, const std::string& script, int expectedStatus)
{
    const Scratch scratch(image);
    const std::string board = scratch.Path("board");
    const std::string report = scratch.Path("report.txt");
    std::vector<std::uint8_t> flash = simrun::HostileImage(image);
    ASSERT_FALSE(flash.empty());
    std::string error;
    ASSERT_TRUE(MakeBoard(board, flash, &error)) << error;

    EXPECT_EQ(RunBoard(board, report, script), expectedStatus);

    flash.resize(kFlash, 0xFF);
    EXPECT_TRUE(BoardFlash(board) == flash) << "the board file keeps its flash";
    const std::string text = ReadFile(report);
    const std::string halts = ReportValue(text, "core_halts");
    const std::string last = ReportValue(text, "core_last_halt");
    ASSERT_FALSE(halts.empty()) << text;
    EXPECT_EQ(ReportValue(text, "core_deaths"), "0") << "the core process ends only when the runner does";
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
