// simavr's core as the debugger's target, in the core process.
//
// Registers, flash and data are simavr's own state, read and written in
// place (SREG through its split flags, I/O writes through the core's
// handlers so that the peripherals see them; reads never touch a
// peripheral). EEPROM is the EEPROM module's bytes. A step is one
// instruction; a run is sliced like the core's own loop, with every
// instruction's address checked against the breakpoints and the watched
// bytes compared after it.
//
// The core's loop, while a debugger is attached:
// - runs no slice while Held() (the debugger has the part stopped);
// - else runs its slice with RunSlice instead of calling avr_run itself, and
//   hands the stop it returns, if any, to the server (Server::ReportStop);
// - simulated time stood still while held: realign real-time pacing after.
#pragma once

#include "sim/atmega32/gdb_remote.h"

#include <cstdint>
#include <optional>
#include <vector>

struct avr_t;

namespace sim::gdb {

class CoreTarget : public Target {
public:
    // `flashCopies`: the flash is held that many times over in avr->flash
    // (the core mirrors it); a flash write changes every copy.
    explicit CoreTarget(avr_t* avr, unsigned flashCopies = 1);

    std::uint32_t ReadRegister(int number) override;
    void WriteRegister(int number, std::uint32_t value) override;
    std::uint32_t MemorySize(Space space) const override;
    void ReadMemory(Space space, std::uint32_t offset, std::span<std::uint8_t> out) override;
    bool WriteMemory(Space space, std::uint32_t offset, std::span<const std::uint8_t> data) override;
    void Halt() override;
    StopEvent Step() override;
    std::optional<StopEvent> Resume() override;
    bool Supports(PointKind kind) const override;
    bool InsertPoint(const Point& point) override;
    void RemovePoint(const Point& point) override;
    void Detach() override;

    // The debugger holds the part: the loop must not run it.
    bool Held() const { return held_; }
    // Breakpoints or watchpoints are set: the loop's slice must go through RunSlice.
    bool Watching() const { return !points_.Points().empty(); }

    struct Slice {
        int state = 0;                  // simavr's cpu state after the slice
        std::optional<StopEvent> stop;  // the part stopped for the debugger: report it
    };
    // Runs until the core's cycle count reaches `endCycle`, a breakpoint or
    // watchpoint stops it, or the firmware halts (then held, and the stop
    // says why).
    Slice RunSlice(std::uint64_t endCycle);

private:
    std::optional<StopEvent> HaltedFirmware();
    void WriteData(std::uint32_t address, std::uint8_t value);
    std::uint8_t ReadData(std::uint32_t address) const;
    void SnapshotWatched();
    std::optional<StopEvent> WatchHit() const;

    avr_t* const avr_;
    const unsigned flashCopies_;
    std::uint8_t* eeprom_ = nullptr;
    std::uint32_t eepromSize_ = 0;
    PointTable points_;
    std::vector<std::uint8_t> watched_; // the watched bytes before the instruction, in table order
    bool held_ = false;
    bool leaveBreakpoint_ = false; // the first instruction after a resume runs, breakpoint or not
};

} // namespace sim::gdb
