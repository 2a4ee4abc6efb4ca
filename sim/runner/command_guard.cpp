#include "sim/runner/command_guard.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace sim {

namespace {

// The guard's life, right after fork in a process with many threads: only
// async-signal-safe calls, and raw system calls where umockdev's preload
// library wraps the libc call (read) and might wait for a lock another
// thread of the runner held at fork.
[[noreturn]] void GuardMain(int readFd)
{
    // Out of the runner's group and deaf to every signal it may get (a
    // kill of the runner's group, the terminal's keys): it ends when the
    // runner does.
    ::setpgid(0, 0);
    // Told apart from COMMAND among the runner's children by its name.
    ::prctl(PR_SET_NAME, kCommandGuardName);
    sigset_t all;
    sigfillset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    // Keeps nothing of the runner's open but the pipe: no lock, no
    // terminal, no pipe a caller reads to its end.
    if (readFd != 3)
        ::dup2(readFd, 3);
    ::syscall(SYS_close_range, 0U, 2U, 0U);
    ::syscall(SYS_close_range, 4U, ~0U, 0U);
    pid_t group = 0;
    for (;;) {
        pid_t told = 0;
        const long n = ::syscall(SYS_read, 3, &told, sizeof told);
        if (n == sizeof told) {
            group = told;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 && group > 0)
            ::kill(-group, SIGKILL);
        ::_exit(0);
    }
}

} // namespace

CommandGuard::CommandGuard()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return;
    common::UniqueFd readEnd(fds[0]);
    common::UniqueFd writeEnd(fds[1]);
    const pid_t pid = ::fork();
    if (pid == 0)
        GuardMain(readEnd.Get());
    if (pid < 0)
        return;
    pid_ = pid;
    pipe_ = std::move(writeEnd);
}

CommandGuard::~CommandGuard()
{
    Release();
    pipe_.Reset();
    if (pid_ > 0)
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
}

void CommandGuard::Watch(pid_t group) { Tell(group); }

void CommandGuard::Release() { Tell(0); }

void CommandGuard::Tell(pid_t group)
{
    if (pipe_.Ok())
        [[maybe_unused]] const auto n = ::write(pipe_.Get(), &group, sizeof group);
}

} // namespace sim
