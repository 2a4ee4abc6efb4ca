/*
 * Ties the runner's socket messages to a gdb connection that steers the simulated part. A message
 * taken before the firmware starts is parked until Started; later ones go straight to Apply, which
 * builds a connection around the descriptor they bring. Service then feeds socket events into that
 * connection and RunSlice feeds it stops, and either drops it when it returns false. Both end in
 * Report, which sends the session to the runner only when it differs from what was last sent.
 */
#include "sim/atmega32/core_debugger.h"

#include <sys/socket.h>

#include <cstring>
#include <vector>

namespace sim {

namespace link = core_link;

CoreDebugger::CoreDebugger(avr_t* avr, unsigned flashCopies, int runnerSocket)
    : target_(avr, flashCopies), runnerSocket_(runnerSocket)
{
}

void CoreDebugger::Take(const std::uint8_t* payload, std::size_t size, common::UniqueFd fd, bool started)
{
    link::DebuggerDown down;
    if (size < sizeof down)
        return;
    std::memcpy(&down, payload, sizeof down);
    if (!started) {
        // A second message before the start overwrites the first together with its descriptor, so
        // only the newest is applied.
        pending_ = down;
        pendingFd_ = std::move(fd);
        return;
    }
    Apply(down, std::move(fd));
}

void CoreDebugger::Started()
{
    if (!pending_)
        return;
    // Copied out first, because the reset destroys the stored value that Apply still needs.
    const link::DebuggerDown down = *pending_;
    pending_.reset();
    Apply(down, std::move(pendingFd_));
}

void CoreDebugger::Apply(const link::DebuggerDown& down, common::UniqueFd fd)
{
    if (!fd.Ok()) {
        // No debugger yet: the firmware waits for one when asked to.
        if (down.waitAtStart != 0 && connection_ == nullptr)
            target_.Halt();
        return;
    }
    if (down.hasSession != 0)
        connection_ = std::make_unique<gdb::Connection>(std::move(fd), target_, down.session);
    else
        connection_ = std::make_unique<gdb::Connection>(std::move(fd), target_);
    // A stop answered on taking the session goes out now.
    Service(POLLOUT);
}

void CoreDebugger::Service(short revents)
{
    if (connection_ != nullptr && !connection_->Service(revents))
        connection_.reset();
    Report();
}

int CoreDebugger::RunSlice(std::uint64_t endCycle)
{
    const auto slice = target_.RunSlice(endCycle);
    // A connection that fails here is dropped before Report runs, so the runner hears attached 0.
    if (slice.stop && connection_ != nullptr && !connection_->ReportStop(*slice.stop))
        connection_.reset();
    if (slice.stop)
        Report();
    return slice.state;
}

void CoreDebugger::Report()
{
    link::DebuggerUp up;
    up.attached = connection_ != nullptr ? 1 : 0;
    up.held = connection_ != nullptr && target_.Held() ? 1 : 0;
    if (connection_ != nullptr)
        up.session = connection_->State();
    if (everReported_ && up.attached == reported_.attached && up.held == reported_.held &&
        up.session == reported_.session)
        return;
    // Nothing to say before a debugger ever came.
    if (!everReported_ && up.attached == 0)
        return;
    everReported_ = true;
    reported_ = up;
    link::Up header;
    header.kind = link::UpKind::Debugger;
    // Header and body share one buffer because each send on this socket is one message; two sends
    // would reach the runner as two separate messages.
    std::vector<std::uint8_t> message(sizeof header + sizeof up);
    std::memcpy(message.data(), &header, sizeof header);
    std::memcpy(message.data() + sizeof header, &up, sizeof up);
    ::send(runnerSocket_, message.data(), message.size(), MSG_NOSIGNAL);
}

} // namespace sim
