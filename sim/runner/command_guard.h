// A small process of the runner's that ends COMMAND's process group when the
// runner dies without having ended it (SIGKILL, the OOM killer): COMMAND
// itself dies with the runner by its parent-death signal, but the processes
// it started would run on, orphaned, on a USB bus that is gone.
//
// The guard waits on a pipe from the runner; the pipe's end (the runner's
// last descriptor on it closing, however the runner went) without the
// runner's word that the group ended makes it kill the group.
#pragma once

#include "common/unique_fd.h"

#include <sys/types.h>

namespace sim {

// The guard's process name (/proc/PID/comm).
constexpr const char* kCommandGuardName = "talven-guard";

class CommandGuard {
public:
    // Starts the guard; without one (no process could be made) the run goes
    // on unguarded.
    CommandGuard();
    // Tells the guard the group ended (Release) and waits for it.
    ~CommandGuard();
    CommandGuard(const CommandGuard&) = delete;
    CommandGuard& operator=(const CommandGuard&) = delete;

    // The group to kill should the runner die.
    void Watch(pid_t group);
    // The group ended: nothing to kill any more.
    void Release();

private:
    void Tell(pid_t group);
    common::UniqueFd pipe_;
    pid_t pid_ = -1;
};

} // namespace sim
