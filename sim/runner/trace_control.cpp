/*
 * Puts one mutex around the board's trace, so that starts, stops and status queries made here do
 * not interleave, and remembers a refused start. While refused_ holds text, Status answers from it
 * instead of asking the trace.
 */
#include "sim/runner/trace_control.h"

#include "sim/runner/output_path.h"

#include <utility>

namespace sim {

TraceControl::TraceControl(BoardTrace& trace, std::string board, std::uint64_t limitBytes)
    : trace_(trace), board_(std::move(board)), limitBytes_(limitBytes)
{
}

bool TraceControl::Start(const std::string& path)
{
    const std::lock_guard lock(mutex_);
    // A new start ends the dump under way, whether or not the new one can begin.
    trace_.Stop();
    std::string error;
    const bool started = !path.empty() && CheckOutputPath(board_, path, "trace", &error) &&
                         trace_.Start(path, limitBytes_, &error);
    // The chain above ends at an empty path without setting error, and Status would read an empty
    // refused_ as no refusal.
    if (path.empty())
        error = "no path for the trace";
    refusedPath_ = started ? "" : path;
    refused_ = started ? "" : error;
    return started;
}

void TraceControl::Stop()
{
    const std::lock_guard lock(mutex_);
    refusedPath_.clear();
    refused_.clear();
    trace_.Stop();
}

TraceStatus TraceControl::Status() const
{
    const std::lock_guard lock(mutex_);
    if (refused_.empty())
        return trace_.Status();
    TraceStatus status;
    status.state = TraceStatus::State::Refused;
    status.path = refusedPath_;
    status.reason = refused_;
    return status;
}

} // namespace sim
