// The talven-demo program itself, started offscreen with its home, data,
// config and cache folders in a temporary folder: it comes up, keeps
// running, puts its board file in the data folder it was given and leaves
// the real home alone. No display server: DISPLAY and WAYLAND_DISPLAY are
// cleared for it.
#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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

// A temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir()
    {
        std::string pattern = (fs::temp_directory_path() / "talven-demo-smoke-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr)
            path_ = pattern;
    }
    ~TempDir()
    {
        std::error_code ec;
        if (!path_.empty())
            fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& Path() const { return path_; }

private:
    fs::path path_;
};

// The demo as a child process; ended (TERM, then KILL) when dropped.
class Demo {
public:
    Demo(const fs::path& root, const fs::path& log)
    {
        pid_ = ::fork();
        if (pid_ != 0)
            return;
        // Child: only async-signal-safe work would be strictly right after a
        // fork in a threaded process; gtest's main thread is the only one here.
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
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        ::execl(TALVEN_DEMO_PATH, TALVEN_DEMO_PATH, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ~Demo() { Stop(); }
    Demo(const Demo&) = delete;
    Demo& operator=(const Demo&) = delete;

    bool Started() const { return pid_ > 0; }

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

    void Stop()
    {
        if (pid_ <= 0 || Ended())
            return;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 100 && !Ended(); ++i)
            std::this_thread::sleep_for(50ms);
        if (!Ended()) {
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

std::string ReadText(const fs::path& path)
{
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string Describe(int status)
{
    if (WIFEXITED(status))
        return "exited with " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "killed by signal " + std::to_string(WTERMSIG(status));
    return "ended";
}

} // namespace

TEST(DemoProgram, RunsOffscreenAndKeepsItsBoardInTheDataFolderItIsGiven)
{
    const char* realHomeEnv = std::getenv("HOME");
    const fs::path realHome = realHomeEnv ? realHomeEnv : "/root";
    const fs::path realData = realHome / ".local/share/talven";
    const fs::path realBoard = realData / "demo-board";
    const Stamp realDataBefore = StampOf(realData);
    const Stamp realBoardBefore = StampOf(realBoard);

    TempDir root;
    ASSERT_FALSE(root.Path().empty());
    for (const char* sub : {"home", "data", "config", "cache", "state", "runtime", "work"})
        fs::create_directory(root.Path() / sub);
    fs::permissions(root.Path() / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    const fs::path log = root.Path() / "demo.log";
    const fs::path board = root.Path() / "data/talven/demo-board";

    const auto start = std::chrono::steady_clock::now();
    Demo demo(root.Path(), log);
    ASSERT_TRUE(demo.Started());

    // Up and still running a few seconds on; the board file appears early
    // (a fresh board is written as soon as the demo binds to its file).
    bool boardSeen = false;
    while (std::chrono::steady_clock::now() - start < 4s) {
        if (const auto status = demo.Ended())
            FAIL() << "the demo " << Describe(*status) << ":\n" << ReadText(log);
        boardSeen = boardSeen || fs::exists(board);
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(boardSeen) << "no board file at " << board << "\n" << ReadText(log);
    EXPECT_FALSE(demo.Ended().has_value()) << ReadText(log);
    demo.Stop();

    if (boardSeen) {
        EXPECT_EQ(fs::file_size(board), 33808u) << "a whole board file";
    }
    EXPECT_TRUE(StampOf(realData) == realDataBefore) << realData << " was touched";
    EXPECT_TRUE(StampOf(realBoard) == realBoardBefore) << realBoard << " was touched";
}
