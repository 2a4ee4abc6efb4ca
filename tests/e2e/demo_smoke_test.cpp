// The demo as ./scripts/demo starts it: talven-board run with --window and
// the tool built as the package installs it, with home, data, config and
// cache folders in a temporary folder. Both windows come up (the board's in
// the runner's window process, talven-board-window, the tool's in
// build/app/talven), the board file
// lands in the data folder it was given, the real home is left alone, and
// closing the tool's window ends the demo.
//
// On an X server (the test runs under xvfb-run when it is installed) the
// windows are found on the screen; without one, the runner and the tool run
// offscreen and the test checks that each loaded the platform plugin.
#include "tests/support/read_text.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "tests/support/x_driver.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kToolTitle = "Ferrotal  Talven    V1.3";
const std::string kBoardTitle = "Talven-Platine (simuliert)";

// What a path is now: missing, or its inode, size and change times.
struct Stamp {
    bool exists = false;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t mtimeNs = 0;
    std::int64_t ctimeNs = 0;
    bool operator==(const Stamp&) const = default;
};

Stamp StampOf(const fs::path& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return {};
    return {true, st.st_ino, st.st_size, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
            st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec};
}

using testsupport::ReadText;

// The demo's command as a child process; ended (TERM, then KILL) when
// dropped.
class Demo {
public:
    Demo(const fs::path& root, const fs::path& log, bool onX)
    {
        pid_ = ::fork();
        if (pid_ != 0)
            return;
        // Child: gtest's main thread is the only one here.
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        if (::chdir((root / "work").c_str()) != 0)
            ::_exit(126);
        ::setenv("HOME", (root / "home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
        ::unsetenv("WAYLAND_DISPLAY");
        if (onX) {
            ::unsetenv("QT_QPA_PLATFORM"); // the plugin a desktop uses
        } else {
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
            ::unsetenv("DISPLAY");
        }
        const std::string board = (root / "data/talven/demo-board").string();
        ::execl(TALVEN_BOARD_PATH, TALVEN_BOARD_PATH, "run", board.c_str(), "--window", "--", TALVEN_APP_PATH,
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ~Demo() { Stop(); }
    Demo(const Demo&) = delete;
    Demo& operator=(const Demo&) = delete;

    pid_t Pid() const { return pid_; }

    // Empty while the process runs; its wait status once it has ended.
    std::optional<int> Ended()
    {
        if (status_)
            return status_;
        int status = 0;
        if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_)
            status_ = status;
        return status_;
    }

    std::optional<int> WaitEnd(std::chrono::milliseconds limit)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!Ended() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(50ms);
        return Ended();
    }

    void Stop()
    {
        if (pid_ <= 0 || Ended())
            return;
        ::kill(pid_, SIGTERM);
        if (!WaitEnd(5s)) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            status_ = status;
        }
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// The first child process of `parent` other than the simulated core's own
// (talven-core), the runner's guard (talven-guard) and its board window
// (talven-board-window), or 0; with `window`, the board window's.
pid_t ChildOf(pid_t parent, bool window = false)
{
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string stat = ReadText(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        // ") S PPID ..."
        int ppid = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %*c %d", &ppid) != 1 || ppid != parent)
            continue;
        // The kernel keeps the first 15 characters of a process's name.
        const bool isWindow = stat.find("(talven-board-wi)") != std::string::npos;
        if (window ? isWindow
                   : !isWindow && stat.find("(talven-core)") == std::string::npos &&
                         stat.find("(talven-guard)") == std::string::npos)
            return static_cast<pid_t>(std::stol(name));
    }
    return 0;
}

bool Maps(pid_t pid, const std::string& library)
{
    return ReadText("/proc/" + std::to_string(pid) + "/maps").find(library) != std::string::npos;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

struct DisplayCloser {
    void operator()(Display* d) const { XCloseDisplay(d); }
};

// A viewable top-level window of the screen: its title and the process
// that shows it.
struct Shown {
    Window id = 0;
    std::string title;
    long pid = 0;
};

std::vector<Shown> ShownWindows(Display* display)
{
    std::vector<Shown> shown;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0)
        return shown;
    const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(display, children[i], &attributes) == 0 || attributes.map_state != IsViewable)
            continue;
        Shown window{children[i], {}, 0};
        char* name = nullptr;
        if (XFetchName(display, children[i], &name) != 0 && name != nullptr) {
            window.title = name;
            XFree(name);
        }
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, children[i], pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                               &data) == Success &&
            data != nullptr) {
            if (items == 1 && format == 32)
                window.pid = *reinterpret_cast<long*>(data);
            XFree(data);
        }
        shown.push_back(window);
    }
    if (children != nullptr)
        XFree(children);
    return shown;
}

std::optional<Shown> FindShown(Display* display, const std::string& title)
{
    for (const Shown& window : ShownWindows(display))
        if (window.title == title)
            return window;
    return std::nullopt;
}

} // namespace

TEST(Demo, BoardWindowBesideTheRunnerAndTheInstalledToolBesideIt)
{
    const char* realHomeEnv = std::getenv("HOME");
    const fs::path realHome = realHomeEnv ? realHomeEnv : "/root";
    const fs::path realData = realHome / ".local/share/talven";
    const Stamp realDataBefore = StampOf(realData);
    const Stamp realBoardBefore = StampOf(realData / "demo-board");

    const testsupport::ScratchDir root("talven-demo-smoke");
    ASSERT_FALSE(root.Path().empty());
    for (const char* sub : {"home", "data/talven", "config", "cache", "state", "runtime", "work"})
        fs::create_directories(root.Path() / sub);
    fs::permissions(root.Path() / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    const fs::path log = root.Path() / "demo.log";
    const fs::path board = root.Path() / "data/talven/demo-board";

    const char* displayName = std::getenv("DISPLAY");
    const std::unique_ptr<Display, DisplayCloser> display(
        displayName != nullptr && *displayName != '\0' ? XOpenDisplay(nullptr) : nullptr);
    Demo demo(root.Path(), log, display != nullptr);
    ASSERT_GT(demo.Pid(), 0);

    // The tool is the runner's child and the binary the package installs.
    pid_t tool = 0;
    ASSERT_TRUE(WaitFor([&] { return demo.Ended() || (tool = ChildOf(demo.Pid())) != 0; }, 20s))
        << "no tool under the runner\n" << ReadText(log);
    ASSERT_FALSE(demo.Ended()) << ReadText(log);
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(tool) + "/exe", ec), fs::canonical(TALVEN_APP_PATH));
    // The board window's process is the runner's child too, built beside it.
    pid_t boardProcess = 0;
    ASSERT_TRUE(WaitFor([&] { return demo.Ended() || (boardProcess = ChildOf(demo.Pid(), true)) != 0; }, 20s))
        << "no board window's process under the runner\n" << ReadText(log);
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(boardProcess) + "/exe", ec),
              fs::canonical(TALVEN_BOARD_PATH).parent_path() / "talven-board-window");
    EXPECT_FALSE(Maps(demo.Pid(), "libQt6Core")) << "no Qt in the runner";

    if (display) {
        std::optional<Shown> toolWindow, boardWindow;
        EXPECT_TRUE(WaitFor(
            [&] {
                toolWindow = FindShown(display.get(), kToolTitle);
                boardWindow = FindShown(display.get(), kBoardTitle);
                return (toolWindow && boardWindow) || demo.Ended();
            },
            30s))
            << ReadText(log);
        ASSERT_TRUE(toolWindow && boardWindow) << "windows not shown\n" << ReadText(log);
        EXPECT_EQ(toolWindow->pid, tool) << "the tool's window in the tool's process";
        EXPECT_EQ(boardWindow->pid, boardProcess) << "the board window in the runner's window process";

        std::this_thread::sleep_for(1s); // both stay up
        ASSERT_FALSE(demo.Ended()) << ReadText(log);
        xdriver::AskToClose(display.get(), toolWindow->id);
        const std::optional<int> status = demo.WaitEnd(20s);
        ASSERT_TRUE(status.has_value()) << "closing the tool's window did not end the demo";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status << "\n" << ReadText(log);
    } else {
        const fs::path runnerBinary = fs::canonical(TALVEN_BOARD_PATH);
        EXPECT_TRUE(WaitFor(
            [&] { return demo.Ended() || (Maps(boardProcess, "libqoffscreen") && Maps(tool, "libqoffscreen")); },
            30s))
            << "no window in the runner or the tool\n" << ReadText(log);
        std::this_thread::sleep_for(1s);
        ASSERT_FALSE(demo.Ended()) << ReadText(log);
        // SIGTERM is the tool's close request: it ends as by its close button.
        ::kill(tool, SIGTERM);
        const std::optional<int> status = demo.WaitEnd(20s);
        ASSERT_TRUE(status.has_value()) << "the runner outlived the tool";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
    }
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(boardProcess))) << "the board window's process outlived the run";

    ASSERT_TRUE(fs::exists(board)) << ReadText(log);
    EXPECT_EQ(fs::file_size(board), 33808u) << "a whole board file";
    EXPECT_TRUE(StampOf(realData) == realDataBefore) << realData << " was touched";
    EXPECT_TRUE(StampOf(realData / "demo-board") == realBoardBefore) << "the real demo board was touched";
}
