/*
 * Gives a debugger access to simavr's state and decides when the part may run. Register and memory
 * calls work directly on the core's arrays, with data addresses passing through ReadData and
 * WriteData so that SREG and the I/O registers get their special handling. Halt, Step and every
 * stop inside RunSlice set the held flag, and RunSlice runs nothing until Resume or Detach clears
 * it. Step runs the core itself while held, whereas Resume only arms the next RunSlice.
 */
#include "sim/atmega32/gdb_core_target.h"

#include <simavr/avr_eeprom.h>
#include <simavr/sim_avr.h>
#include <simavr/sim_core.h>
#include <simavr/sim_io.h>
#include <simavr/sim_irq.h>

#include <algorithm>
#include <cstdio>

namespace sim::gdb {

namespace {

constexpr std::uint32_t kSregAddress = R_SREG;
constexpr std::uint32_t kSplAddress = R_SPL;
constexpr std::uint32_t kSphAddress = R_SPH;
constexpr std::uint32_t kFirstIo = 32;

// A step from sleep waits for the wake-up at most this many simulated
// cycles (then reports the step done, the part still asleep).
constexpr std::uint64_t kStepSleepCycles = 16'000'000;

bool Runs(int state) { return state == cpu_Running || state == cpu_Sleeping; }

} // namespace

// At least one copy is assumed, since a count of 0 would make WriteMemory's flash loop write
// nothing yet report success.
CoreTarget::CoreTarget(avr_t* avr, unsigned flashCopies) : avr_(avr), flashCopies_(std::max(1u, flashCopies))
{
    // The EEPROM module hands out its bytes when asked with no buffer.
    avr_eeprom_desc_t desc{};
    avr_ioctl(avr_, AVR_IOCTL_EEPROM_GET, &desc);
    // Without an EEPROM the size stays 0, so the range checks turn away every non-empty access
    // before the null pointer is used.
    if (desc.ee != nullptr) {
        eeprom_ = desc.ee;
        eepromSize_ = avr_->e2end + 1;
    }
}

std::uint32_t CoreTarget::ReadRegister(int number)
{
    if (number >= 0 && number < 32)
        return avr_->data[number];
    switch (number) {
    case kSreg:
        return ReadData(kSregAddress);
    case kSp:
        // The stack pointer is split over two bytes: SPH 0x08 and SPL 0x5F read as 0x085F.
        return avr_->data[kSplAddress] | (avr_->data[kSphAddress] << 8);
    case kPc:
        return avr_->pc;
    default:
        return 0;
    }
}

void CoreTarget::WriteRegister(int number, std::uint32_t value)
{
    if (number >= 0 && number < 32) {
        avr_->data[number] = static_cast<std::uint8_t>(value);
        return;
    }
    switch (number) {
    case kSreg:
        WriteData(kSregAddress, static_cast<std::uint8_t>(value));
        return;
    case kSp:
        avr_->data[kSplAddress] = static_cast<std::uint8_t>(value);
        avr_->data[kSphAddress] = static_cast<std::uint8_t>(value >> 8);
        return;
    // With 32768 bytes of flash, 0x8003 wraps to 3 and is then rounded down to 2.
    case kPc:
        // Within flash, on an instruction.
        avr_->pc = (value % MemorySize(Space::Flash)) & ~1u;
        return;
    default:
        return;
    }
}

std::uint32_t CoreTarget::MemorySize(Space space) const
{
    switch (space) {
    case Space::Flash:
        return avr_->flashend + 1;
    case Space::Data:
        return avr_->ramend + 1u;
    case Space::Eeprom:
        return eepromSize_;
    }
    return 0;
}

void CoreTarget::ReadMemory(Space space, std::uint32_t offset, std::span<std::uint8_t> out)
{
    const std::uint32_t size = MemorySize(space);
    // Comparing with what is left after the offset avoids the wrap that offset plus length could
    // suffer. In 1024 bytes, offset 1020 leaves 4, so a length of 5 is refused and `out` stays
    // untouched.
    if (offset > size || out.size() > size - offset)
        return;
    switch (space) {
    case Space::Flash:
        std::copy_n(avr_->flash + offset, out.size(), out.begin());
        return;
    case Space::Data:
        // Goes byte by byte through ReadData, because a plain copy would pick up the stale SREG
        // byte.
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = ReadData(offset + static_cast<std::uint32_t>(i));
        return;
    case Space::Eeprom:
        std::copy_n(eeprom_ + offset, out.size(), out.begin());
        return;
    }
}

bool CoreTarget::WriteMemory(Space space, std::uint32_t offset, std::span<const std::uint8_t> data)
{
    const std::uint32_t size = MemorySize(space);
    // Checked before the first byte is stored, so a refused write changes nothing.
    if (offset > size || data.size() > size - offset)
        return false;
    switch (space) {
    case Space::Flash:
        // The copies lie one flash size apart: with 32768 bytes, offset 0x100 is also written at
        // 0x8100 for the second copy. Skipping one would leave old code in that mirror.
        for (unsigned copy = 0; copy < flashCopies_; ++copy)
            std::copy(data.begin(), data.end(), avr_->flash + copy * size + offset);
        return true;
    case Space::Data:
        for (std::size_t i = 0; i < data.size(); ++i)
            WriteData(offset + static_cast<std::uint32_t>(i), data[i]);
        return true;
    case Space::Eeprom:
        std::copy(data.begin(), data.end(), eeprom_ + offset);
        return true;
    }
    return false;
}

std::uint8_t CoreTarget::ReadData(std::uint32_t address) const
{
    if (address == kSregAddress) {
        // The core keeps SREG as eight flags; the byte in data is not kept up.
        std::uint8_t sreg = 0;
        READ_SREG_INTO(avr_, sreg);
        return sreg;
    }
    return avr_->data[address];
}

void CoreTarget::WriteData(std::uint32_t address, std::uint8_t value)
{
    if (address == kSregAddress) {
        avr_->data[kSregAddress] = value;
        SET_SREG_FROM(avr_, value);
        return;
    }
    // The working registers below 32 and the memory beyond the I/O range have no handlers, so a
    // plain store is enough.
    if (address < kFirstIo || address > avr_->ioend) {
        avr_->data[address] = value;
        return;
    }
    // An I/O register as an instruction writes it: its handler, then its
    // interrupt lines (the pins' watchers among them).
    const avr_io_addr_t io = AVR_DATA_TO_IO(address);
    // A register with a write handler leaves the store to that handler; the byte is set here only
    // when there is none.
    if (avr_->io[io].w.c != nullptr)
        avr_->io[io].w.c(avr_, static_cast<avr_io_addr_t>(address), value, avr_->io[io].w.param);
    else
        avr_->data[address] = value;
    if (avr_->io[io].irq != nullptr) {
        avr_raise_irq(avr_->io[io].irq + AVR_IOMEM_IRQ_ALL, value);
        for (int bit = 0; bit < 8; ++bit)
            avr_raise_irq(avr_->io[io].irq + bit, (value >> bit) & 1);
    }
}

std::optional<StopEvent> CoreTarget::HaltedFirmware()
{
    // Tested before Runs, which is false for cpu_Done too; in the other order a final sleep would
    // be reported as a crash.
    if (avr_->state == cpu_Done)
        return StopEvent{StopKind::Sleeping};
    if (!Runs(avr_->state))
        return StopEvent{StopKind::Crashed};
    return std::nullopt;
}

void CoreTarget::Halt() { held_ = true; }

StopEvent CoreTarget::Step()
{
    held_ = true;
    if (const auto halted = HaltedFirmware())
        return *halted;
    // One avr_run is one instruction while running (and the interrupt it
    // lets in); asleep, it runs none: wait for the wake-up, boundedly.
    const std::uint64_t giveUp = avr_->cycle + kStepSleepCycles;
    for (;;) {
        // Sampled before the run because the instruction may change the state. A SLEEP that is
        // stepped over leaves the part asleep, yet it counts as the executed instruction and ends
        // the step.
        const bool executes = avr_->state == cpu_Running;
        const int state = avr_run(avr_);
        // Runs being false means HaltedFirmware has a stop to give, so the dereference holds.
        if (!Runs(state))
            return *HaltedFirmware();
        if (executes || avr_->cycle >= giveUp)
            break;
    }
    return StopEvent{StopKind::Step};
}

std::optional<StopEvent> CoreTarget::Resume()
{
    // Firmware that has halted cannot go on, so its stop is returned at once and the held flag is
    // left as it was.
    if (const auto halted = HaltedFirmware())
        return halted;
    held_ = false;
    // Without this, resuming on a breakpoint's address would stop there again before executing
    // anything.
    leaveBreakpoint_ = true;
    return std::nullopt;
}

bool CoreTarget::Supports(PointKind kind) const
{
    // Reads leave no trace to compare: no read or access watchpoints.
    return kind == PointKind::Software || kind == PointKind::Hardware || kind == PointKind::Write;
}

bool CoreTarget::InsertPoint(const Point& point)
{
    if (!Supports(point.kind))
        return false;
    return points_.Insert(point);
}

void CoreTarget::RemovePoint(const Point& point) { points_.Remove(point); }

void CoreTarget::Detach()
{
    // The points go as well as the hold; a breakpoint left behind could stop the part with no
    // debugger to resume it.
    points_.Clear();
    held_ = false;
    leaveBreakpoint_ = false;
}

void CoreTarget::SnapshotWatched()
{
    watched_.clear();
    for (const Point& point : points_.Points()) {
        if (point.kind != PointKind::Write)
            continue;
        // Point addresses carry the debugger's data offset, which is subtracted to index simavr's
        // data.
        for (std::uint32_t i = 0; i < point.length; ++i)
            watched_.push_back(ReadData(point.address - kDataBase + i));
    }
}

std::optional<StopEvent> CoreTarget::WatchHit() const
{
    std::size_t at = 0;
    for (const Point& point : points_.Points()) {
        if (point.kind != PointKind::Write)
            continue;
        for (std::uint32_t i = 0; i < point.length; ++i, ++at) {
            // `at` advances in step with the order SnapshotWatched stored the bytes, so the table
            // must not change between the two calls. Values are compared, so writing the same
            // value again is no hit.
            if (at < watched_.size() && ReadData(point.address - kDataBase + i) != watched_[at]) {
                StopEvent stop{StopKind::Watch};
                stop.point = PointKind::Write;
                // Names the byte that changed, not the start of the range: a change in the second
                // byte of a point gives its address plus 1.
                stop.watchAddress = point.address + i;
                return stop;
            }
        }
    }
    return std::nullopt;
}

CoreTarget::Slice CoreTarget::RunSlice(std::uint64_t endCycle)
{
    Slice slice;
    slice.state = avr_->state;
    if (held_)
        return slice;
    const bool breakpoints = points_.HasBreakpoints();
    const bool watchpoints = points_.HasWatchpoints();
    // The limit is tested between runs, so the last avr_run may carry the cycle count past
    // endCycle.
    while (avr_->cycle < endCycle) {
        // Checked before the instruction executes, so the part stops with pc still on the
        // breakpoint. A sleeping part is not about to execute at pc and is let through.
        if (breakpoints && avr_->state == cpu_Running && !leaveBreakpoint_) {
            if (const auto kind = points_.BreakAt(avr_->pc)) {
                held_ = true;
                StopEvent stop{StopKind::Breakpoint};
                stop.point = *kind;
                slice.stop = stop;
                return slice;
            }
        }
        // The exemption covers a single avr_run; from the next pass on, breakpoints count again.
        leaveBreakpoint_ = false;
        // Taken afresh before each run, so that a hit reflects only what that run changed and not
        // an earlier edit by the debugger.
        if (watchpoints)
            SnapshotWatched();
        slice.state = avr_run(avr_);
        if (!Runs(slice.state)) {
            // Holding here keeps later slices from running halted firmware while the debugger
            // looks at it.
            held_ = true;
            slice.stop = HaltedFirmware();
            return slice;
        }
        if (watchpoints) {
            if (const auto hit = WatchHit()) {
                held_ = true;
                slice.stop = hit;
                return slice;
            }
        }
    }
    return slice;
}

} // namespace sim::gdb
