// Only one fuse or flash run at a time. The runs let the window process
// messages at fixed points, so a click on another run's button can arrive
// while one is in progress; such a click takes a guard that is not
// acquired and starts nothing.
#pragma once

#include <functional>

namespace isp {

class RunGuard {
public:
    RunGuard();
    ~RunGuard();
    RunGuard(const RunGuard&) = delete;
    RunGuard& operator=(const RunGuard&) = delete;

    // True when this guard holds the run: no other run was in progress.
    bool Acquired() const { return acquired_; }

    static bool Running();

private:
    bool acquired_;
};

// Told true when a run begins and false when it ends, so that the window
// can disable the buttons that would start another.
void SetRunStateObserver(std::function<void(bool running)> observer);

} // namespace isp
