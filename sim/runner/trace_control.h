// The board's trace as the runner starts and stops it while COMMAND runs
// (the board window's button): a path is checked as --trace's is (never the
// board file, its lock file or a link to them) and a refusal is kept for
// the window to show until the next start or stop.
#pragma once

#include "sim/runner/board_trace.h"
#include "sim/runner/trace_status.h"

#include <cstdint>
#include <mutex>
#include <string>

namespace sim {

class TraceControl {
public:
    TraceControl(BoardTrace& trace, std::string board, std::uint64_t limitBytes);

    // Stops the dump under way, then starts one to `path`; false with the
    // reason kept (and in Status) when it cannot start.
    bool Start(const std::string& path);
    void Stop();
    TraceStatus Status() const;

private:
    BoardTrace& trace_;
    const std::string board_;
    const std::uint64_t limitBytes_;
    mutable std::mutex mutex_;
    std::string refusedPath_;
    std::string refused_; // "" while nothing was refused since the last start or stop
};

} // namespace sim
