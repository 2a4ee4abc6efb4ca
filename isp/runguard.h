// Only one fuse or flash run at a time. The runs let the window process
// messages at fixed points, so a click on another run's button can arrive
// while one is in progress; such a click takes a guard that is not
// acquired and starts nothing. The installed seams' run-state observer is
// told when a run begins and ends, so that the window can disable the
// buttons that would start another.
#pragma once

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

} // namespace isp
