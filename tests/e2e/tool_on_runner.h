// The tool's own binary under `talven-board run` on an X server, driven
// through its real window (see tool_on_runner_test.cpp): the runner, the
// fixture that starts the tool and clicks its buttons, and what a run ended with.
#pragma once

#include "app/layout.h"
#include "isp/fuse_presets.h"
#include "sim/board/board.h"
#include "tests/support/board_run.h"
#include "tests/support/intel_hex_file.h"
#include "tests/support/read_text.h"
#include "tests/support/tool_window_test.h"

#include <gtest/gtest.h>

// After gtest: Xlib's macros (None, Bool) would clash with its names.
#include "tests/support/x_driver.h"

#include <X11/keysym.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace toolrun {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The tool under test (main sets it from the command line).
inline std::string g_talven;

inline constexpr const char* kTitle = "Ferrotal  Talven    V1.3";
// The runner's board window (--window).
inline constexpr const char* kBoardTitle = "Talven-Platine (simuliert)";

using testsupport::ReadText;

// A flash image of `pages` pages with no byte 0xFF, so that every page is
// programmed and read back.
inline std::vector<std::uint8_t> Image(std::size_t pages)
{
    std::vector<std::uint8_t> image(pages * 128);
    for (std::size_t a = 0; a < image.size(); ++a)
        image[a] = static_cast<std::uint8_t>((a * 13 + a / 256 + 5) % 253);
    return image;
}

// A value of the report ("name=value" at the start of a line), or -1.
inline long ReportValue(const std::string& report, const std::string& name)
{
    const std::optional<std::string> value = testsupport::ReportEntry(report, name);
    return value ? std::strtol(value->c_str(), nullptr, 10) : -1;
}

inline long Transfers(const std::string& report)
{
    return ReportValue(report, "control_transfers") + ReportValue(report, "bulk_out_transfers")
           + ReportValue(report, "bulk_in_transfers");
}

// The runner with the tool (or `command`) under it, in a folder of its own
// (the tool's working directory: Talven.ini). Its TMPDIR, where the testbed
// goes, is the folder's "tmp".
class Runner {
public:
    Runner(const fs::path& dir, const fs::path& board, const std::vector<std::string>& options,
           const std::vector<std::string>& command = {})
    {
        std::vector<std::string> args = testsupport::BoardRunArgs(
            board, dir / "report.txt", options, command.empty() ? std::vector<std::string>{g_talven} : command);
        fs::create_directories(dir / "tmp");
        pid_ = fork();
        if (pid_ == 0) {
            if (chdir(dir.c_str()) != 0)
                _exit(126);
            const int log = open((dir / "runner.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (log >= 0) {
                dup2(log, 1);
                dup2(log, 2);
            }
            // As from a terminal, whatever this test was started with (a
            // background job ignores SIGINT).
            for (const int sig : {SIGTERM, SIGHUP, SIGINT})
                std::signal(sig, SIG_DFL);
            setenv("TMPDIR", (dir / "tmp").c_str(), 1);
            setenv("QT_QPA_PLATFORM", "xcb", 1);
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    ~Runner()
    {
        if (pid_ > 0 && !status_) {
            // The tool first: once the runner is gone it is no longer its child.
            if (const pid_t tool = Tool(); tool > 0)
                kill(tool, SIGKILL);
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    pid_t Pid() const { return pid_; }
    void Signal(int sig) const { kill(pid_, sig); }

    // The tool: the runner's child (the other one runs the simulated core).
    pid_t Tool() const
    {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename();
            if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit))
                continue;
            const std::string stat = ReadText(entry.path() / "stat");
            const auto close = stat.rfind(')');
            if (close == std::string::npos)
                continue;
            std::istringstream rest(stat.substr(close + 2));
            char state = 0;
            pid_t parent = 0;
            rest >> state >> parent;
            // Not the simulated core, nor the runner's guard.
            if (parent == pid_ && stat.find("(talven-core)") == std::string::npos
                && stat.find("(talven-guard)") == std::string::npos)
                return std::stoi(name);
        }
        return -1;
    }

    std::optional<int> WaitExit(std::chrono::seconds limit)
    {
        for (const auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = status;
                break;
            }
        }
        return status_;
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// What a run ended with: the result box's text and the titles of the
// dialogs shown on the way.
struct Outcome {
    std::string text;
    std::vector<std::string> dialogs;
    bool ended = false;
};

inline std::ostream& operator<<(std::ostream& out, const Outcome& o)
{
    out << "result \"" << o.text << "\"" << (o.ended ? "" : " (not ended)") << ", " << o.dialogs.size()
        << " dialog(s)";
    for (const auto& d : o.dialogs)
        out << "\n  dialog: " << d;
    return out;
}

struct FusePreset {
    std::string name;
    int buttonX, buttonY; // centre of the button in the client area
    int editX, editY;     // centre of its result box
    std::uint8_t high, low;
};

// The Fuses tab's presets, from the tool's table, with their buttons and
// boxes where the window's layout puts them (client-area coordinates).
inline std::vector<FusePreset> FusePresets()
{
    std::vector<FusePreset> presets;
    for (std::size_t i = 0; i < isp::kFusePresets.size(); ++i) {
        const isp::FusePreset& p = isp::kFusePresets[i];
        const app::Point button = app::FuseButtonCentre(i);
        const app::Point box = app::FuseBoxCentre(i);
        presets.push_back({std::string(p.Name()), button.x, button.y, box.x, box.y, p.high, p.low});
    }
    return presets;
}
inline const std::vector<FusePreset> kPresets = FusePresets();
// The Flash tab (panel at 16,24): "HEX  >  Flash" and its result box.
inline constexpr int kUploadX = 16 + 16 + 60, kUploadY = 24 + 296 + 16;
inline constexpr int kEdit6X = 16 + 352 + 36, kEdit6Y = 24 + 304 + 10;
// The Terminal tab (panel at 8,32): "Text senden" and "Text empfangen".
inline constexpr int kTextOutX = 8 + 16 + 92, kTextOutY = 32 + 176 + 60;
inline constexpr int kTextInX = 8 + 216 + 84, kTextInY = 32 + 176 + 60;
// The Terminal tab's baud box.
inline constexpr int kBaudSelX = 8 + 400 + 28, kBaudSelY = 32 + 36 + 10;
// The menu bar's "COM" (above the client area).
inline constexpr int kComMenuX = 63, kComMenuY = -10;
// The board window's "Reset-Taster", from its top-left corner (below the
// two switches).
inline constexpr int kResetX = 51, kResetY = 73;

class ToolOnRunner : public testsupport::ToolWindowTest<> {
protected:
    ToolOnRunner() : ToolWindowTest("talven-window") {}
    void TearDown() override
    {
        runner_.reset();
        if (HasFailure()) {
            std::cout << "kept for inspection: " << dir_ << "\n";
            scratch_.Keep();
        }
    }

    // Starts the tool under the runner and waits for its window.
    void Start(const std::vector<std::string>& options)
    {
        fs::remove(dir_ / "report.txt");
        runner_ = std::make_unique<Runner>(dir_, board_, options);
        window_ = screen_.WaitFor(kTitle, 30s);
        ASSERT_NE(window_, 0u) << "no window; runner: " << ReadText(dir_ / "runner.log");
        const XWindowAttributes at = screen_.Attributes(window_);
        left_ = at.x;
        top_ = at.y + at.height - app::kClientHeight; // the menu bar sits above the client area
        tab_ = -1;
    }
    // Starts the tool with the board window beside it (--window), moved
    // below the tool's window so that neither covers the other.
    void StartWithBoardWindow(const std::vector<std::string>& options)
    {
        std::vector<std::string> all = options;
        all.push_back("--window");
        Start(all);
        if (::testing::Test::HasFatalFailure())
            return;
        boardWindow_ = screen_.WaitFor(kBoardTitle, 30s);
        ASSERT_NE(boardWindow_, 0u) << "no board window; runner: " << ReadText(dir_ / "runner.log");
        const XWindowAttributes tool = screen_.Attributes(window_);
        screen_.Move(boardWindow_, 0, tool.y + tool.height + 4);
        std::this_thread::sleep_for(300ms);
    }
    void PressReset()
    {
        const XWindowAttributes at = screen_.Attributes(boardWindow_);
        screen_.Click(at.x + kResetX, at.y + kResetY);
    }
    // "COM" > "COM1:", through the keyboard once the menu is open.
    void ChooseCom1()
    {
        screen_.Click(left_ + kComMenuX, top_ + kComMenuY);
        std::this_thread::sleep_for(300ms);
        screen_.Key(XK_Down);
        screen_.Key(XK_Return);
        std::this_thread::sleep_for(300ms);
    }
    // What "Text empfangen" shows, or nothing when it is empty.
    std::optional<std::string> TextReceived()
    {
        return screen_.CopyFrom(left_ + kTextInX, top_ + kTextInY, 1s);
    }
    void TypeToBoard(const std::string& text)
    {
        screen_.Click(left_ + kTextOutX, top_ + kTextOutY);
        std::this_thread::sleep_for(200ms);
        screen_.Type(text);
    }

    // Closes the window as the window manager would; the runner ends with
    // the tool, then the board file and the report are written.
    void Close()
    {
        screen_.AskToClose(window_);
        const std::optional<int> status = runner_->WaitExit(60s);
        ASSERT_TRUE(status) << "the tool did not exit";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
            << "status " << *status << "; runner: " << ReadText(dir_ / "runner.log");
        runner_.reset();
        report_ = ReadText(dir_ / "report.txt");
    }

    void Tab(int index)
    {
        if (tab_ == index)
            return;
        // The "Start" tab takes the focus; the arrow keys go on from it.
        screen_.Click(left_ + 15, top_ + 8);
        std::this_thread::sleep_for(200ms);
        for (int i = 0; i < index; ++i)
            screen_.Key(XK_Right);
        std::this_thread::sleep_for(200ms);
        tab_ = index;
    }

    Outcome Fuses(const FusePreset& preset)
    {
        Tab(1);
        screen_.Click(left_ + preset.buttonX, top_ + preset.buttonY);
        return Await(preset.editX, preset.editY, {" ok ", "Fehler"});
    }

    Outcome Flash(const fs::path& hex)
    {
        if (Outcome chosen = ChooseForFlash(hex); !chosen.text.empty())
            return chosen;
        return Await(kEdit6X, kEdit6Y, {"  ok  ", " Fehler"});
    }
    // Clicks "HEX  >  Flash" and chooses `hex`: the run starts. An empty
    // text, or what went wrong with the dialog.
    Outcome ChooseForFlash(const fs::path& hex)
    {
        Tab(2);
        // The box keeps the last run's text until the new run has answered:
        // emptied first, as a user may, so that only this run's text counts.
        screen_.Click(left_ + kEdit6X, top_ + kEdit6Y);
        screen_.Chord(XK_Control_L, XK_a);
        screen_.Key(XK_Delete);
        screen_.Click(left_ + kUploadX, top_ + kUploadY);
        const Window dialog = screen_.WaitFor("Öffnen", 20s);
        if (dialog == 0)
            return {"(no file dialog)", {}, false};
        // On a busy machine the dialog may not take keys yet when it is first
        // shown (they are lost): typed again, after a longer wait, while it stays.
        bool taken = false;
        for (int attempt = 0; attempt < 3 && !taken; ++attempt) {
            screen_.Focus(dialog);
            std::this_thread::sleep_for(300ms + attempt * 1s);
            screen_.Chord(XK_Control_L, XK_a);
            screen_.Type(hex.string());
            screen_.Key(XK_Return);
            // A first Return may only take the completer's suggestion.
            std::this_thread::sleep_for(300ms);
            if (screen_.Viewable(dialog))
                screen_.Key(XK_Return);
            taken = screen_.WaitGone(dialog, attempt < 2 ? 8s : 20s);
        }
        if (!taken)
            return {"(the file dialog did not take the file)", {}, false};
        return {};
    }

    // Until the result box shows one of `finals`: error dialogs are copied
    // and answered with Return as they come.
    Outcome Await(int editX, int editY, const std::vector<std::string>& finals)
    {
        Outcome outcome;
        for (const auto end = Clock::now() + 180s; Clock::now() < end;) {
            if (const Window dialog = screen_.FindOther(window_, boardWindow_)) {
                outcome.dialogs.push_back(screen_.Title(dialog));
                screen_.Focus(dialog);
                std::this_thread::sleep_for(200ms);
                screen_.Key(XK_Return);
                if (!screen_.WaitGone(dialog, 10s))
                    return outcome;
                continue;
            }
            const std::optional<std::string> text = screen_.CopyFrom(left_ + editX, top_ + editY, 1s);
            if (text && std::find(finals.begin(), finals.end(), *text) != finals.end()) {
                outcome.text = *text;
                outcome.ended = true;
                // A read-back box would follow the text at once.
                std::this_thread::sleep_for(300ms);
                if (const Window dialog = screen_.FindOther(window_, boardWindow_)) {
                    outcome.dialogs.push_back(screen_.Title(dialog) + " (after the result)");
                    screen_.Focus(dialog);
                    std::this_thread::sleep_for(200ms);
                    screen_.Key(XK_Return);
                    screen_.WaitGone(dialog, 10s);
                }
                return outcome;
            }
            std::this_thread::sleep_for(100ms);
        }
        return outcome;
    }

    std::string ToolMaps() const
    {
        const pid_t tool = runner_->Tool();
        return tool > 0 ? ReadText("/proc/" + std::to_string(tool) + "/maps") : std::string();
    }

    // The testbed folder the tool sees (its UMOCKDEV_DIR).
    fs::path Testbed() const
    {
        const std::string env = ReadText("/proc/" + std::to_string(runner_->Tool()) + "/environ");
        for (std::size_t at = 0; at < env.size();) {
            const std::size_t end = std::min(env.find('\0', at), env.size());
            const std::string entry = env.substr(at, end - at);
            if (entry.starts_with("UMOCKDEV_DIR="))
                return entry.substr(13);
            at = end + 1;
        }
        return {};
    }
    // Waits until the adapter is (or is no longer) on the testbed's bus.
    bool AdapterOnBus(bool present, const fs::path& testbed) const
    {
        const fs::path device = testbed / "sys/bus/usb/devices/1-1";
        for (const auto end = Clock::now() + 20s; Clock::now() < end; std::this_thread::sleep_for(20ms))
            if (fs::exists(device) == present)
                return true;
        return false;
    }

    sim::AvrMemories Memories() const
    {
        sim::AvrMemories m;
        std::string error;
        EXPECT_TRUE(sim::LoadBoardFile(board_.string(), &m, &error)) << error;
        return m;
    }
    bool FlashHolds(const std::vector<std::uint8_t>& image) const
    {
        const sim::AvrMemories m = Memories();
        return std::equal(image.begin(), image.end(), m.flash.begin());
    }
    bool Reported(const std::string& text) const { return report_.find(text) != std::string::npos; }

    fs::path HexFile(const std::vector<std::uint8_t>& image, const std::string& name) const
    {
        const fs::path path = dir_ / name;
        EXPECT_TRUE(testsupport::WriteIntelHex(path, image));
        return path;
    }

    std::unique_ptr<Runner> runner_;
    Window window_ = 0;
    Window boardWindow_ = 0;
    int left_ = 0, top_ = 0, tab_ = -1;
    std::string report_;
};

// Every shared object the tool maps that speaks USB or FTDI is Debian's.
inline void ExpectDebiansLibraries(const std::string& maps)
{
    ASSERT_FALSE(maps.empty());
    EXPECT_NE(maps.find(" /usr/lib/x86_64-linux-gnu/libftdi1.so.2"), std::string::npos) << maps;
    EXPECT_NE(maps.find(" /usr/lib/x86_64-linux-gnu/libusb-1.0.so.0"), std::string::npos) << maps;
    std::istringstream in(maps);
    for (std::string line; std::getline(in, line);) {
        const auto slash = line.find(" /");
        if (slash == std::string::npos)
            continue;
        const std::string path = line.substr(slash + 1);
        const std::string file = fs::path(path).filename();
        if (file.find(".so") == std::string::npos)
            continue;
        const bool usbOrFtdi = file.find("ftdi") != std::string::npos || file.find("usb") != std::string::npos
                               || file.find("umockdev") != std::string::npos;
        if (usbOrFtdi) {
            EXPECT_TRUE(path.starts_with("/usr/lib/")) << path;
        }
        // The runner's serial-line shim is part of the board's environment,
        // as umockdev's preload is; it wraps termios calls only, no USB.
        if (file != "libtalven-line-preload.so") {
            EXPECT_EQ(file.find("talven"), std::string::npos) << path;
        }
    }
}

// The received view as one line of text: it breaks lines every 26
// characters and shows control bytes (a received CR among them) as
// pictures, so only printable ASCII is kept.
inline std::string Flat(const std::string& view)
{
    std::string flat;
    for (const char c : view)
        if (c >= ' ' && c <= '~')
            flat += c;
    return flat;
}

} // namespace toolrun
