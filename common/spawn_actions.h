// posix_spawn's file actions and attributes, made and destroyed together,
// with the set-ups the simulated board's helper processes share.
#pragma once

#include <signal.h>
#include <spawn.h>

namespace common {

struct SpawnActions {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attr{};
    SpawnActions()
    {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnActions()
    {
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;

    // `fd` becomes descriptor `target` in the child; with no `fd` (< 0),
    // `target` is closed there.
    void PlaceOrClose(int fd, int target)
    {
        if (fd >= 0)
            posix_spawn_file_actions_adddup2(&actions, fd, target);
        else
            posix_spawn_file_actions_addclose(&actions, target);
    }

    // Signals as a new process has them, whatever the parent blocks or
    // ignores, and a process group of its own, so that the terminal's keys
    // reach only the program under the runner.
    void FreshSignalsOwnGroup()
    {
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &all);
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    }
};

} // namespace common
