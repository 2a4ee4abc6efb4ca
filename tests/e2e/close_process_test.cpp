// The real program as a process on an X server (run under xvfb-run), on a
// simulated board behind the USB wire of talven-board run, with Debian's
// libftdi1 and libusb-1.0: the window manager's close
// request (WM_DELETE_WINDOW, what the title bar's close button and the
// close key send) arrives while a fuse or flash run lasts. The window must
// stay until the run has ended: whenever it is seen gone, the board already
// holds what was written and the settings file is there; then the process
// exits by itself. And a stop signal (SIGTERM, SIGHUP, SIGINT, passed on by
// the runner) while the file dialog or an error box is open, or while a
// flash run lasts: the dialog goes as its cancel or OK would, a run goes to
// its end, and the program exits with the settings file written.
//
//   talven_close_process_tests TALVEN_BINARY TALVEN_BOARD_BINARY
//
// Input comes through the XTEST extension, as from a keyboard and mouse.
#include "app/layout.h"
#include "isp/fuse_presets.h"
#include "sim/board/board.h"
#include "tests/support/intel_hex_file.h"
#include "tests/support/tool_window_test.h"

#include <gtest/gtest.h>

// Xlib last: it defines macros such as None and Success.
#include "tests/support/x_driver.h"
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string g_talven;
std::string g_runner;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Sixty-four pages: the run lasts seconds, far longer than the close takes
// to arrive.
std::vector<std::uint8_t> WriteImage(const std::filesystem::path& path)
{
    std::vector<std::uint8_t> image = testsupport::PatternImage(64, 13, 5, 253);
    testsupport::WriteIntelHex(path, image);
    return image;
}

using xdriver::Screen;

class Process {
public:
    Process(const std::filesystem::path& dir, const std::filesystem::path& board)
    {
        pid_ = fork();
        if (pid_ == 0) {
            if (chdir(dir.c_str()) != 0)
                _exit(126);
            // A group of its own: the runner and the program under it end together.
            setpgid(0, 0);
            setenv("QT_QPA_PLATFORM", "xcb", 1);
            execl(g_runner.c_str(), g_runner.c_str(), "run", board.c_str(), "--", g_talven.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        if (pid_ > 0)
            setpgid(pid_, pid_); // also here, so that a kill right after the fork reaches the group
    }
    ~Process()
    {
        if (pid_ > 0 && !status_) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool Running()
    {
        if (status_)
            return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_)
            status_ = status;
        return !status_;
    }
    // To the runner, which passes it on to the program.
    void Signal(int sig) const { kill(pid_, sig); }
    std::optional<int> WaitExit(std::chrono::seconds limit)
    {
        for (const auto end = Clock::now() + limit; Clock::now() < end && Running();)
            std::this_thread::sleep_for(10ms);
        return status_;
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

constexpr const char* kTitle = "Ferrotal  Talven    V1.3";

// From the keyboard: the "Start" tab takes the focus, the arrow keys choose
// the Fuses tab (one step) or the Flash tab (two), Tab goes on to its first
// button (on the Flash tab past the listing) and Space clicks it.
void ClickFirstButtonOfTab(Screen& screen, const XWindowAttributes& at, bool flashTab)
{
    const int menuHeight = at.height - app::kClientHeight;
    screen.Click(at.x + 15, at.y + menuHeight + 8);
    std::this_thread::sleep_for(300ms);
    screen.Key(XK_Right);
    if (flashTab)
        screen.Key(XK_Right);
    screen.Key(XK_Tab);
    if (flashTab)
        screen.Key(XK_Tab);
    screen.Key(XK_space);
}

// Types `name` into the open dialog and takes it; true once the dialog has
// gone.
bool ChooseFile(Screen& screen, Window dialog, const char* name)
{
    screen.Focus(dialog);
    std::this_thread::sleep_for(300ms);
    screen.Type(name);
    screen.Key(XK_Return);
    // A first Return may only take the completer's suggestion.
    std::this_thread::sleep_for(300ms);
    if (screen.Viewable(dialog))
        screen.Key(XK_Return);
    return screen.WaitGone(dialog, 20s);
}

std::string SettingsFile(const std::filesystem::path& dir)
{
    std::ifstream settings(dir / "Talven.ini", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(settings)), std::istreambuf_iterator<char>());
}

enum class RunKind { Fuses, Flash };

void PrintTo(RunKind kind, std::ostream* out) { *out << (kind == RunKind::Fuses ? "fuse run" : "flash run"); }

class CloseProcess : public testsupport::ToolWindowTest<::testing::TestWithParam<RunKind>> {
protected:
    CloseProcess() : ToolWindowTest("talven-close") {}
    void SetUp() override
    {
        ToolWindowTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        image_ = WriteImage(dir_ / "image.hex");
    }
    sim::AvrMemories BoardNow() const
    {
        sim::AvrMemories memories;
        std::string error;
        EXPECT_TRUE(sim::LoadBoardFile(board_.string(), &memories, &error)) << error;
        return memories;
    }
    bool Written(RunKind kind) const
    {
        const sim::AvrMemories m = BoardNow();
        if (kind == RunKind::Fuses)
            // The Fuses tab's first button: the table's first preset.
            return m.highFuse == isp::kFusePresets[0].high && m.lowFuse == isp::kFusePresets[0].low;
        return std::equal(image_.begin(), image_.end(), m.flash.begin());
    }

    std::vector<std::uint8_t> image_;
};

TEST_P(CloseProcess, CloseDuringRunWaitsForItsEndThenTheProcessExits)
{
    const RunKind kind = GetParam();
    Process talven(dir_, board_);
    const Window window = screen_.WaitFor(kTitle, 20s);
    ASSERT_NE(window, 0u) << "no window";
    ClickFirstButtonOfTab(screen_, screen_.Attributes(window), kind == RunKind::Flash);
    if (kind == RunKind::Flash) {
        const Window dialog = screen_.WaitFor("Öffnen", 20s);
        ASSERT_NE(dialog, 0u) << "no open dialog";
        // A close asked for while the dialog is open is refused by the
        // dialog's modality; the run starts once it has gone.
        ASSERT_TRUE(ChooseFile(screen_, dialog, "image.hex")) << "the dialog did not take the file";
    }
    screen_.AskToClose(window);

    // Until the window goes, the run may still be under way; once it has
    // gone, the run must be over.
    bool sawOpenBeforeSettings = false;
    const auto end = Clock::now() + 60s;
    while (Clock::now() < end && screen_.Viewable(window) && talven.Running()) {
        sawOpenBeforeSettings = sawOpenBeforeSettings || !std::filesystem::exists(dir_ / "Talven.ini");
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(Written(kind)) << "the window went before the run had ended";
    EXPECT_TRUE(sawOpenBeforeSettings) << "the settings file was written at the close request";

    const std::optional<int> status = talven.WaitExit(30s);
    ASSERT_TRUE(status) << "the process did not exit";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
    EXPECT_EQ(SettingsFile(dir_), "COM0\r\n");
    EXPECT_TRUE(Written(kind));
}

INSTANTIATE_TEST_SUITE_P(Runs, CloseProcess, ::testing::Values(RunKind::Fuses, RunKind::Flash),
                         [](const ::testing::TestParamInfo<RunKind>& info) {
                             return info.param == RunKind::Fuses ? std::string("FuseRun") : std::string("FlashRun");
                         });

enum class Holding { FileDialog, ErrorBox, FlashRun };

struct SignalCase {
    int sig;
    const char* sigName;
    Holding holding;
};

std::string CaseName(const SignalCase& c)
{
    const char* const held[] = {"FileDialog", "ErrorBox", "FlashRun"};
    return std::string(c.sigName) + "With" + held[static_cast<int>(c.holding)];
}

void PrintTo(const SignalCase& c, std::ostream* out) { *out << CaseName(c); }

class SignalProcess : public testsupport::ToolWindowTest<::testing::TestWithParam<SignalCase>> {
protected:
    SignalProcess() : ToolWindowTest("talven-signal") {}
    void SetUp() override
    {
        ToolWindowTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        image_ = WriteImage(dir_ / "image.hex");
        // A record whose checksum is wrong: the file is refused whole, in a box.
        std::ofstream(dir_ / "bad.hex") << ":100000000C942A000C9434000C9434000C943400FF\n:00000001FF\n";
    }
    bool FlashHolds(const std::vector<std::uint8_t>& image) const
    {
        sim::AvrMemories memories;
        std::string error;
        EXPECT_TRUE(sim::LoadBoardFile(board_.string(), &memories, &error)) << error;
        return std::equal(image.begin(), image.end(), memories.flash.begin());
    }

    std::vector<std::uint8_t> image_;
};

TEST_P(SignalProcess, TheDialogGoesAndTheProgramExitsWithItsSettingsWritten)
{
    const SignalCase c = GetParam();
    Process talven(dir_, board_);
    const Window window = screen_.WaitFor(kTitle, 20s);
    ASSERT_NE(window, 0u) << "no window";
    // The Flash tab's button opens the dialog.
    ClickFirstButtonOfTab(screen_, screen_.Attributes(window), true);
    const Window dialog = screen_.WaitFor("Öffnen", 20s);
    ASSERT_NE(dialog, 0u) << "no open dialog";
    if (c.holding != Holding::FileDialog) {
        ASSERT_TRUE(ChooseFile(screen_, dialog, c.holding == Holding::ErrorBox ? "bad.hex" : "image.hex"))
            << "the dialog did not take the file";
    }
    if (c.holding == Holding::ErrorBox) {
        Window box = 0;
        for (const auto end = Clock::now() + 20s; Clock::now() < end && box == 0; std::this_thread::sleep_for(20ms))
            box = screen_.FindOther(window);
        ASSERT_NE(box, 0u) << "no error box";
        std::this_thread::sleep_for(300ms);
        ASSERT_TRUE(screen_.Viewable(box));
    }
    if (c.holding == Holding::FileDialog) {
        std::this_thread::sleep_for(300ms);
        ASSERT_TRUE(screen_.Viewable(dialog));
    }
    // A flash run is under way by now: the chip erase and the first pages
    // take longer than the signal takes to arrive.
    ASSERT_FALSE(std::filesystem::exists(dir_ / "Talven.ini"));

    talven.Signal(c.sig);

    const std::optional<int> status = talven.WaitExit(60s);
    ASSERT_TRUE(status) << "the program did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
    EXPECT_EQ(SettingsFile(dir_), "COM0\r\n");
    // A cancelled dialog or a refused file programs nothing; a run that had
    // begun went to its end.
    EXPECT_EQ(FlashHolds(image_), c.holding == Holding::FlashRun);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, SignalProcess,
    ::testing::Values(SignalCase{SIGTERM, "SIGTERM", Holding::FileDialog},
                      SignalCase{SIGHUP, "SIGHUP", Holding::FileDialog},
                      SignalCase{SIGINT, "SIGINT", Holding::FileDialog},
                      SignalCase{SIGTERM, "SIGTERM", Holding::ErrorBox},
                      SignalCase{SIGHUP, "SIGHUP", Holding::ErrorBox},
                      SignalCase{SIGINT, "SIGINT", Holding::ErrorBox},
                      SignalCase{SIGTERM, "SIGTERM", Holding::FlashRun},
                      SignalCase{SIGHUP, "SIGHUP", Holding::FlashRun},
                      SignalCase{SIGINT, "SIGINT", Holding::FlashRun}),
    [](const ::testing::TestParamInfo<SignalCase>& info) { return CaseName(info.param); });

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (argc >= 3) {
        g_talven = argv[1];
        g_runner = argv[2];
    }
    return RUN_ALL_TESTS();
}
