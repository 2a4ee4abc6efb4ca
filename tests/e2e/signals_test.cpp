// Stop signals to `talven-board run`: the runner passes SIGTERM, SIGHUP and
// SIGINT on to the program under it and waits for it; the tool takes each
// as a close request, so a run it is in goes to its end. The runner then
// saves the board, removes its testbed and ends with the program's status;
// a program that ignores the signal is killed after --kill-after seconds.
#include "tests/e2e/tool_on_runner.h"

#include <gtest/gtest.h>

#include <csignal>
#include <ostream>

namespace {

using namespace toolrun;

bool Gone(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

// umockdev's testbed folders under `tmp` (the runner's TMPDIR).
std::vector<fs::path> Testbeds(const fs::path& tmp)
{
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(tmp))
        if (entry.path().filename().string().starts_with("umockdev."))
            found.push_back(entry.path());
    return found;
}

struct StopCase {
    int sig;
    const char* name;
    const char* pacing;
};

void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name << ", " << c.pacing << " pacing"; }

class Stopped : public ToolOnRunner, public ::testing::WithParamInterface<StopCase> {};

// A stop signal to the runner while the tool flashes a full 32 KB image,
// sent once the box shows " ........": the run goes to its end, the board
// holds the image, Talven.ini is written, and the tool's status (0) is the
// runner's; no tool, runner or testbed folder is left. At real pacing this
// also shows that the default bound is long enough for a full run.
TEST_P(Stopped, DuringAFullFlashTheRunEndsAndNothingIsLeft)
{
    const StopCase stop = GetParam();
    const std::vector<std::uint8_t> image = Image(256);
    const fs::path hex = HexFile(image, "full.hex");
    Start({"--pacing", stop.pacing});
    ASSERT_FALSE(HasFatalFailure());
    const Outcome chosen = ChooseForFlash(hex);
    ASSERT_TRUE(chosen.text.empty()) << chosen;
    const Outcome going = Await(kEdit6X, kEdit6Y, {" ........", "  ok  ", " Fehler"});
    ASSERT_EQ(going.text, " ........") << going;
    const pid_t tool = runner_->Tool();
    ASSERT_GT(tool, 0);
    const fs::path testbed = Testbed();
    ASSERT_TRUE(testbed.string().starts_with((dir_ / "tmp").string())) << testbed;
    ASSERT_TRUE(fs::exists(testbed));
    ASSERT_FALSE(fs::exists(dir_ / "Talven.ini"));

    runner_->Signal(stop.sig);

    const std::optional<int> status = runner_->WaitExit(300s);
    ASSERT_TRUE(status) << "the runner did not end; runner: " << ReadText(dir_ / "runner.log");
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << "status " << *status << "; runner: " << ReadText(dir_ / "runner.log");
    EXPECT_TRUE(Gone(tool));
    if (!Gone(tool))
        kill(tool, SIGKILL);  // orphaned: not for the next test to meet
    EXPECT_FALSE(fs::exists(testbed));
    EXPECT_TRUE(Testbeds(dir_ / "tmp").empty());
    EXPECT_EQ(ReadText(dir_ / "Talven.ini"), "COM0\r\n");
    EXPECT_TRUE(FlashHolds(image));
    report_ = ReadText(dir_ / "report.txt");
    EXPECT_TRUE(Reported("violations=0\n")) << report_;
}

// One row at real pacing (a full run takes about a minute), the others
// instant, where the run still lasts seconds after " ........".
INSTANTIATE_TEST_SUITE_P(Signals, Stopped,
                         ::testing::Values(StopCase{SIGTERM, "SIGTERM", "real"},
                                           StopCase{SIGHUP, "SIGHUP", "instant"},
                                           StopCase{SIGINT, "SIGINT", "instant"}),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

class Stubborn : public ToolOnRunner, public ::testing::WithParamInterface<bool> {};

// A program that ignores SIGTERM is killed once --kill-after has passed
// (with the board window up, too: its Qt threads must not take the
// signal): the runner ends with 128 + SIGKILL, the board file is saved and
// the testbed folder is gone.
TEST_P(Stubborn, AProgramThatIgnoresTheStopIsKilledAfterTheBound)
{
    const bool window = GetParam();
    std::vector<std::string> options = {"--pacing", "instant", "--kill-after", "1"};
    if (window)
        options.push_back("--window");
    runner_ = std::make_unique<Runner>(dir_, board_, options,
                                       std::vector<std::string>{"sh", "-c", "trap '' TERM; exec sleep 600"});
    if (window) {
        ASSERT_NE(screen_.WaitFor("Talven-Platine (simuliert)", 30s), 0u)
            << "no board window; runner: " << ReadText(dir_ / "runner.log");
    }
    // Once the shell has become sleep, the ignored SIGTERM is in place.
    pid_t command = -1;
    for (const auto end = Clock::now() + 30s; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
        command = runner_->Tool();
        if (command > 0 && ReadText("/proc/" + std::to_string(command) + "/comm") == "sleep\n")
            break;
        command = -1;
    }
    ASSERT_GT(command, 0) << "runner: " << ReadText(dir_ / "runner.log");
    const fs::path testbed = Testbed();
    ASSERT_TRUE(fs::exists(testbed)) << testbed;

    runner_->Signal(SIGTERM);

    const std::optional<int> status = runner_->WaitExit(60s);
    ASSERT_TRUE(status) << "the runner did not end; runner: " << ReadText(dir_ / "runner.log");
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 128 + SIGKILL)
        << "status " << *status << "; runner: " << ReadText(dir_ / "runner.log");
    EXPECT_NE(ReadText(dir_ / "runner.log").find("killed"), std::string::npos) << ReadText(dir_ / "runner.log");
    EXPECT_TRUE(Gone(command));
    if (!Gone(command))
        kill(command, SIGKILL);
    EXPECT_FALSE(fs::exists(testbed));
    EXPECT_TRUE(Testbeds(dir_ / "tmp").empty());
    EXPECT_EQ(Memories().lowFuse, 0xE1);  // saved and readable
    EXPECT_FALSE(ReadText(dir_ / "report.txt").empty());
}

// (Xlib's Bool macro hides ::testing::Bool.)
INSTANTIATE_TEST_SUITE_P(Signals, Stubborn, ::testing::Values(false, true),
                         [](const auto& info) {
                             return std::string(info.param ? "WithBoardWindow" : "Alone");
                         });

} // namespace
