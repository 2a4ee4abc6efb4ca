/*
 * Decides when the simulated core runs: construction, RESET changes, the reset button and the
 * power switch all end in FollowLocked, which stops the core or starts it with the board's current
 * flash and clock. following_ lets one such decision finish before the next, while sampling_
 * separately serialises the callers of the face sampler.
 */
#include "sim/runner/running_board.h"

#include "sim/runner/board_face_sampler.h"

#include <algorithm>
#include <cmath>

namespace sim {

RunningBoard::RunningBoard(Board& board, bool powered, sim::Speed speed, DebugPort debugPort, SharedTrace* trace)
    : board_(board), runner_(&pty_, true, std::move(debugPort), trace), powered_(powered)
{
    runner_.SetSpeed(speed);
    if (!powered)
        board_.SetBoardAbsent(true);
    board_.SetResetListener([this](bool resetHigh) { Follow(resetHigh); });
    // Applies the level RESET already has, so that the core need not wait for a change to start.
    Follow(board_.ResetHigh());
    sampler_ = std::make_unique<FaceSampler>(*this);
}

RunningBoard::~RunningBoard()
{
    // The listener captures this, and the board outlives it.
    board_.SetResetListener({});
}

void RunningBoard::Follow(bool resetHigh)
{
    const std::lock_guard lock(following_);
    FollowLocked(resetHigh);
}

void RunningBoard::FollowLocked(bool resetHigh)
{
    resetHigh_ = resetHigh;
    if (!resetHigh || !powered_.load()) {
        runner_.Stop();
        return;
    }
    const double hz = board_.ClockHz();
    // Not reached while RESET is low or power is off, so noClock_ then keeps its last value.
    noClock_ = hz <= 0.0;
    if (hz <= 0.0) {
        startedClockHz_ = 0.0;
        runner_.Stop();
        return;
    }
    startedClockHz_ = hz;
    runner_.Start(board_.Flash(), static_cast<std::uint32_t>(std::lround(hz)));
}

BoardFace RunningBoard::SampleFace()
{
    const std::lock_guard lock(sampling_);
    return sampler_->Sample();
}

void RunningBoard::PressReset()
{
    // Held across stop and restart, so that no other decision comes between; if RESET is low the
    // core stays stopped.
    const std::lock_guard lock(following_);
    runner_.Stop();
    FollowLocked(board_.ResetHigh());
}

void RunningBoard::SetPowered(bool on)
{
    // A switch already in that position stays: power on again does not
    // restart the core, whoever asks (the window, the control socket).
    if (powered_.exchange(on) == on)
        return;
    board_.SetBoardAbsent(!on);
    Follow(board_.ResetHigh());
}

std::size_t ProgrammedBytes(const std::vector<std::uint8_t>& flash)
{
    return static_cast<std::size_t>(std::count_if(flash.begin(), flash.end(), [](std::uint8_t b) { return b != 0xFF; }));
}

} // namespace sim
