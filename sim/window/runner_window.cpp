#include "sim/window/runner_window.h"

#include "common/spawn_actions.h"
#include "common/unique_fd.h"
#include "sim/base/beside_program.h"
#include "sim/window/board_facts.h"
#include "sim/window/window_wire.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace sim::window {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kSocketFd = 3; // the window's end, in the window's process
// While the facts change they are looked at 25 times a second; a second
// after the last change, four times a second.
constexpr auto kBusyTick = 40ms;
constexpr auto kIdleTick = 250ms;
constexpr auto kBusyFor = 1s;

// A variable set to an empty string counts as unset.
bool Set(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

std::string WindowPath()
{
    return BesideProgram(kWindowProgram, X_OK, TALVEN_WINDOW_PATH);
}

// The runner's environment without umockdev's preload library: the window
// talks to no device.
std::vector<std::string> WindowEnvironment()
{
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        if (entry.starts_with("LD_PRELOAD=")) {
            std::string kept;
            const std::string list = entry.substr(std::strlen("LD_PRELOAD="));
            for (std::size_t at = 0; at <= list.size();) {
                const std::size_t colon = std::min(list.find(':', at), list.size());
                const std::string item = list.substr(at, colon - at);
                if (!item.empty() && item.find(kUmockdevPreload) == std::string::npos)
                    kept += (kept.empty() ? "" : ":") + item;
                at = colon + 1;
            }
            if (kept.empty())
                continue;
            entry = "LD_PRELOAD=" + kept;
        }
        env.push_back(entry);
    }
    return env;
}

using common::SpawnActions;

// The window's process while it is there: its pid and the runner's end of
// the socket. Ended and reaped when dropped.
class WindowProcess {
public:
    WindowProcess() = default;
    ~WindowProcess() { End(); }
    WindowProcess(const WindowProcess&) = delete;
    WindowProcess& operator=(const WindowProcess&) = delete;

    // errno-style: 0, or why the process could not start.
    int Start()
    {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
            return errno;
        common::UniqueFd ours(pair[0]);
        // Above descriptor 3, so that placing it there cannot overwrite another.
        const common::UniqueFd theirs(::fcntl(pair[1], F_DUPFD_CLOEXEC, 10));
        ::close(pair[1]);
        if (!theirs.Ok())
            return errno;
        SpawnActions spawn;
        posix_spawn_file_actions_adddup2(&spawn.actions, theirs.Get(), kSocketFd);
        // Nothing else of the runner's (the board's pseudo-terminal, the
        // testbed's sockets) stays open in the window, whoever opened it.
        posix_spawn_file_actions_addclosefrom_np(&spawn.actions, kSocketFd + 1);
        // Signals as a new process has them, whatever the runner blocks; a
        // group of its own, so that the terminal's keys reach COMMAND only.
        spawn.FreshSignalsOwnGroup();

        std::string path = WindowPath();
        std::string parent = std::to_string(::getpid());
        char* argv[] = {path.data(), parent.data(), nullptr};
        std::vector<std::string> env = WindowEnvironment();
        std::vector<char*> envp;
        for (std::string& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_t pid = 0;
        if (const int failed = posix_spawn(&pid, path.c_str(), &spawn.actions, &spawn.attr, argv, envp.data());
            failed != 0)
            return failed;
        pid_ = pid;
        socket_ = std::move(ours);
        return 0;
    }

    bool Up() const { return socket_.Ok(); }
    int Socket() const { return socket_.Get(); }

    // Closes the socket (the window ends at its end) and reaps the process,
    // killed when it has not ended within a second.
    void End()
    {
        socket_.Reset();
        if (pid_ <= 0)
            return;
        const auto giveUp = Clock::now() + 1s;
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() > giveUp) {
                ::kill(pid_, SIGKILL);
                while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
                }
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        pid_ = -1;
    }

    pid_t Pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    common::UniqueFd socket_;
};

// Does what the window's messages ask; false once the window's end is gone.
bool TakeActions(int socket, Board& board, RunningBoard& running, const BoardLinks& links)
{
    for (;;) {
        ActionWire message{};
        // MSG_TRUNC: the message's own length, so that a longer one is
        // refused by its size rather than taken cut to fit.
        const ssize_t n = ::recv(socket, &message, sizeof message, MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        if (n <= 0)
            return false;
        if (const std::optional<WindowAction> action = ActionFromWire(&message, static_cast<std::size_t>(n)))
            ApplyAction(*action, board, running, links);
    }
}

// 1: sent; 0: the window is busy (try again); -1: its end is gone.
int SendFacts(int socket, const BoardFacts& facts)
{
    const FactsWire message = ToWire(facts);
    for (;;) {
        if (::send(socket, &message, sizeof message, MSG_NOSIGNAL | MSG_DONTWAIT) == sizeof message)
            return 1;
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

} // namespace

bool WindowCanOpen()
{
    return Set("QT_QPA_PLATFORM") || Set("DISPLAY") || Set("WAYLAND_DISPLAY");
}

void ShowBoardWindow(const RunningParts& parts)
{
    BoardLinks links;
    static_cast<BoardHooks&>(links) = parts.hooks;
    links.serialPath = parts.serialPath;

    WindowProcess window;
    if (const int failed = window.Start(); failed != 0)
        std::fprintf(stderr, "talven-board: cannot start the board window: %s; the run goes on without it\n",
                     std::strerror(failed));
    std::optional<BoardFacts> sent;
    Clock::time_point changed = Clock::now();
    while (!parts.commandEnded()) {
        const auto tick = Clock::now() - changed < kBusyFor ? kBusyTick : kIdleTick;
        std::array<pollfd, 2> fds{{{parts.endedFd, POLLIN, 0}, {window.Socket(), POLLIN, 0}}};
        const int timeout = window.Up() ? static_cast<int>(tick.count())
                            : parts.endedFd >= 0 ? -1
                                                 : static_cast<int>(kIdleTick.count());
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR)
            std::this_thread::sleep_for(kBusyTick);
        if (!window.Up())
            continue;
        bool gone = (fds[1].revents & POLLIN) != 0 && !TakeActions(window.Socket(), parts.board, parts.running, links);
        gone = gone || (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
        if (!gone) {
            BoardFacts facts = ReadFacts(parts.board, parts.running, links);
            if (!sent || !(facts == *sent)) {
                changed = Clock::now();
                const int result = SendFacts(window.Socket(), facts);
                if (result > 0)
                    sent = std::move(facts);
                gone = result < 0;
            }
        }
        if (gone) {
            window.End();
            std::fputs("talven-board: the board window ended; the run goes on without it\n", stderr);
        }
    }
}

} // namespace sim::window
