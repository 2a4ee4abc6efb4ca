// A part in memory for the debugger stub's tests: registers, the three
// memories at the ATmega32's sizes, and a "run" that walks the program
// counter one instruction (2 bytes) at a time until a breakpoint; and a
// packet framed as gdb sends it.
#pragma once

#include "sim/atmega32/gdb_remote.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace sim::gdb::testing {

// "$payload#cs", the checksum the modulo-256 sum of the payload in hex.
inline std::string Frame(const std::string& payload)
{
    unsigned sum = 0;
    for (const char c : payload)
        sum += static_cast<unsigned char>(c);
    // Two hex digits and the terminator fit exactly because the sum is masked to one byte: "OK"
    // gives 0x4F + 0x4B = 0x9A, so "$OK#9a". The payload goes in as it is, so a caller escapes any
    // '#', '$' or '}' first.
    char check[3];
    std::snprintf(check, sizeof check, "%02x", sum & 0xFF);
    return "$" + payload + "#" + check;
}

// State is public so that a test can set it up and look at it directly. Resume() only marks the
// part as running; the program counter moves in Step() and RunToBreakpoint(), which the test calls
// itself.
class FakeTarget : public Target {
public:
    FakeTarget()
    {
        for (std::size_t i = 0; i < regs.size(); ++i)
            regs[i] = static_cast<std::uint8_t>(0x10 + i);
        // The three memories get different patterns, so a read from the wrong one shows. Each
        // pattern repeats every 256 bytes (flash[1] and flash[257] are both 7), so an offset wrong
        // by a multiple of 256 does not.
        for (std::size_t i = 0; i < flash.size(); ++i)
            flash[i] = static_cast<std::uint8_t>(i * 7);
        for (std::size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<std::uint8_t>(i ^ 0xA5);
        for (std::size_t i = 0; i < eeprom.size(); ++i)
            eeprom[i] = static_cast<std::uint8_t>(0xFF - i);
    }

    std::uint32_t ReadRegister(int number) override
    {
        if (number < 32)
            return regs[static_cast<std::size_t>(number)];
        // Any number other than the registers, kSreg and kSp means the program counter, here and
        // in WriteRegister().
        return number == kSreg ? sreg : number == kSp ? sp : pc;
    }
    void WriteRegister(int number, std::uint32_t value) override
    {
        if (number < 32)
            regs[static_cast<std::size_t>(number)] = static_cast<std::uint8_t>(value);
        else if (number == kSreg)
            sreg = static_cast<std::uint8_t>(value);
        else if (number == kSp)
            sp = static_cast<std::uint16_t>(value);
        else
            pc = value;
    }

    std::uint32_t MemorySize(Space space) const override
    {
        return static_cast<std::uint32_t>(Memory(space).size());
    }
    // Offsets are not checked here: offset plus length must stay within MemorySize().
    void ReadMemory(Space space, std::uint32_t offset, std::span<std::uint8_t> out) override
    {
        const auto& memory = Memory(space);
        std::copy_n(memory.begin() + offset, out.size(), out.begin());
    }
    bool WriteMemory(Space space, std::uint32_t offset, std::span<const std::uint8_t> bytes) override
    {
        // Refused before the copy, so flash keeps its old bytes.
        if (space == Space::Flash && readOnlyFlash)
            return false;
        auto& memory = space == Space::Flash ? flash : space == Space::Data ? data : eeprom;
        std::copy(bytes.begin(), bytes.end(), memory.begin() + offset);
        return true;
    }

    void Halt() override
    {
        ++halts;
        running = false;
    }
    StopEvent Step() override
    {
        pc += 2;
        return StopEvent{StopKind::Step};
    }
    std::optional<StopEvent> Resume() override
    {
        // A crashed part reports at once and leaves `running` as it was.
        if (crashed)
            return StopEvent{StopKind::Crashed};
        running = true;
        return std::nullopt;
    }

    bool Supports(PointKind kind) const override { return kind != PointKind::Read; }
    // Does not ask Supports(), so that check is the caller's.
    bool InsertPoint(const Point& point) override { return points.Insert(point); }
    void RemovePoint(const Point& point) override { points.Remove(point); }
    void Detach() override
    {
        ++detaches;
        points.Clear();
        running = true;
    }

    // Runs until a breakpoint (at most `limit` instructions): the stop to
    // report, or none when it ran out.
    std::optional<StopEvent> RunToBreakpoint(int limit)
    {
        for (int i = 0; i < limit; ++i) {
            // Moves before it looks, so a breakpoint at the starting address does not stop the
            // run: from 0x54 with one at 0x58, the second pass stops. When the limit runs out,
            // `running` is left alone.
            pc += 2;
            if (const auto kind = points.BreakAt(pc)) {
                running = false;
                StopEvent stop{StopKind::Breakpoint};
                stop.point = *kind;
                return stop;
            }
        }
        return std::nullopt;
    }

    std::array<std::uint8_t, 32> regs{};
    std::uint8_t sreg = 0x82;
    // The last byte of data memory, whose size is 0x860.
    std::uint16_t sp = 0x085F;
    std::uint32_t pc = 0x0054;
    std::vector<std::uint8_t> flash = std::vector<std::uint8_t>(32 * 1024);
    // 32 registers, 64 I/O bytes and 2048 of SRAM. The register part is separate from `regs`:
    // writing one does not change the other.
    std::vector<std::uint8_t> data = std::vector<std::uint8_t>(0x860);
    std::vector<std::uint8_t> eeprom = std::vector<std::uint8_t>(1024);
    PointTable points;
    bool readOnlyFlash = false;
    bool crashed = false;
    bool running = true;
    int halts = 0;
    int detaches = 0;

private:
    const std::vector<std::uint8_t>& Memory(Space space) const
    {
        return space == Space::Flash ? flash : space == Space::Data ? data : eeprom;
    }
};

} // namespace sim::gdb::testing
