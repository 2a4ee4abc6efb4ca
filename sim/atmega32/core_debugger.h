// The debugger in the core process: the connection the runner hands down
// (the runner listens and keeps the connection across core processes), the
// core as its target, and the session reported up whenever it changes so
// that the next core process goes on with it.
//
// What the core's loop does with it:
// - Take() on every Debugger message;
// - poll Fd() for Events() beside its other descriptors, and Service() it;
// - run no slice while Held(); else run the slice with RunSlice() while
//   Steers(), avr_run as usual when not;
// - Realign real-time pacing after a hold (simulated time stood still).
#pragma once

#include "common/unique_fd.h"
#include "sim/atmega32/core_link.h"
#include "sim/atmega32/gdb_core_target.h"
#include "sim/atmega32/gdb_listener.h"

#include <cstdint>
#include <memory>
#include <optional>

struct avr_t;

namespace sim {

class CoreDebugger {
public:
    // `runnerSocket`: where the session goes up.
    CoreDebugger(avr_t* avr, unsigned flashCopies, int runnerSocket);

    // A Debugger message: `payload` follows the header, `fd` the
    // connection it brought (not Ok: none). Before the process's first
    // start it waits for Started: the session needs a part out of reset.
    void Take(const std::uint8_t* payload, std::size_t size, common::UniqueFd fd, bool started);
    // The firmware was started.
    void Started();

    int Fd() const { return connection_ ? connection_->Fd() : -1; }
    short Events() const { return connection_ ? connection_->Events() : short{0}; }
    void Service(short revents);

    bool Held() const { return target_.Held(); }
    // A debugger is attached: the slice goes through RunSlice (its
    // breakpoints, watchpoints and stops).
    bool Steers() const { return connection_ != nullptr; }
    // One slice up to `endCycle`; simavr's state after it.
    int RunSlice(std::uint64_t endCycle);

private:
    void Apply(const core_link::DebuggerDown& down, common::UniqueFd fd);
    void Report();

    gdb::CoreTarget target_;
    const int runnerSocket_;
    std::unique_ptr<gdb::Connection> connection_;
    std::optional<core_link::DebuggerDown> pending_; // with pendingFd_, until the first start
    common::UniqueFd pendingFd_;
    core_link::DebuggerUp reported_{};
    bool everReported_ = false;
};

} // namespace sim
