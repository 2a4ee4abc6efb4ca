// The GDB remote serial protocol for an AVR part, as avr-gdb speaks it,
// over an abstract target: bytes from the debugger in, bytes to it out. No
// sockets here (gdb_listener.h carries the bytes) and no simulator
// (gdb_core_target.h is the core's target).
//
// avr-gdb's view of the part:
// - registers r0..r31 (1 byte each), SREG (1), SP (2) and PC (4, a byte
//   address), 39 bytes for 'g', little-endian;
// - one address space for memory: flash from 0x000000, data (registers, I/O,
//   SRAM) from 0x800000, EEPROM from 0x810000.
//
// Everything the debugger sends is checked: a packet with a bad checksum
// is refused ('-'), a packet that is too long, malformed or outside the
// part's memory gets an error reply, one the stub does not know gets the
// empty reply. Nothing the bytes say is trusted for a size or an index.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sim::gdb {

enum class Space { Flash, Data, Eeprom };

constexpr std::uint32_t kDataBase = 0x800000;
constexpr std::uint32_t kEepromBase = 0x810000;
constexpr std::uint32_t kSpacesEnd = 0x820000;

// avr-gdb's register numbers.
constexpr int kSreg = 32;
constexpr int kSp = 33;
constexpr int kPc = 34;
constexpr int kRegisterCount = 35;
constexpr std::size_t kRegisterBytes = 39; // the 'g' packet's registers

// Bytes of register `number` (0 for a number avr-gdb does not have).
std::size_t RegisterSize(int number);

// Breakpoints (Z0, Z1) and watchpoints (Z2 write, Z3 read, Z4 access).
enum class PointKind { Software = 0, Hardware, Write, Read, Access };

struct Point {
    PointKind kind = PointKind::Software;
    std::uint32_t address = 0; // gdb's address: flash for breakpoints, data for watchpoints
    std::uint32_t length = 0;  // watched bytes (breakpoints: the instruction's, 2)
    bool operator==(const Point&) const = default;
};

// Why the target stopped.
enum class StopKind {
    Halted,     // stopped on the debugger's request (attach, interrupt)
    Breakpoint, // at a breakpoint, before its instruction runs
    Step,       // one instruction done
    Watch,      // a watched byte was accessed
    Sleeping,   // the firmware slept with interrupts off: it cannot go on
    Crashed,    // the firmware left flash or the core gave up
};

struct StopEvent {
    StopKind kind = StopKind::Halted;
    // Breakpoint: which kind was hit; Watch: the watchpoint's kind.
    PointKind point = PointKind::Software;
    std::uint32_t watchAddress = 0; // Watch: gdb's address of the byte
    bool interrupted = false;       // Halted by the debugger's interrupt (SIGINT, else SIGTRAP)
};

// GDB's signal numbers in a stop reply.
int SignalOf(const StopEvent& stop);

// The part under the debugger. All calls come from the thread that drives
// the protocol, while the part is stopped (except Halt, which stops it).
class Target {
public:
    virtual ~Target() = default;

    // Registers in avr-gdb's numbering (0 <= number < kRegisterCount).
    virtual std::uint32_t ReadRegister(int number) = 0;
    virtual void WriteRegister(int number, std::uint32_t value) = 0;

    // Bytes in `space`; the protocol keeps every access within them.
    virtual std::uint32_t MemorySize(Space space) const = 0;
    virtual void ReadMemory(Space space, std::uint32_t offset, std::span<std::uint8_t> out) = 0;
    // False when the space cannot be written.
    virtual bool WriteMemory(Space space, std::uint32_t offset, std::span<const std::uint8_t> data) = 0;

    // Stops the part between two instructions, now.
    virtual void Halt() = 0;
    // Runs one instruction and stops again.
    virtual StopEvent Step() = 0;
    // Lets the part run; the driver reports its next stop with
    // Protocol::ReportStop. Returns a stop instead when it cannot run
    // (the firmware has halted).
    virtual std::optional<StopEvent> Resume() = 0;

    // Kinds the debugger may set; the others get the empty reply (gdb then
    // says the target lacks them).
    virtual bool Supports(PointKind kind) const = 0;
    // False when the point cannot be set (no room).
    virtual bool InsertPoint(const Point& point) = 0;
    virtual void RemovePoint(const Point& point) = 0;

    // The debugger has gone (detach, kill, closed connection): every point
    // is removed and the part runs on.
    virtual void Detach() = 0;
};

// A bounded table of breakpoints and watchpoints, for targets to keep.
class PointTable {
public:
    static constexpr std::size_t kMaxPoints = 64;

    // False when the table is full or the point makes no sense (an empty
    // or huge watch).
    bool Insert(const Point& point);
    void Remove(const Point& point);
    void Clear() { points_.clear(); }

    // A breakpoint of either kind at flash byte address `pc`.
    std::optional<PointKind> BreakAt(std::uint32_t pc) const;
    // The first watchpoint covering gdb's data address `address` for a write
    // (Write, Access) or a read (Read, Access).
    const Point* WatchAt(std::uint32_t address, bool write) const;

    bool HasBreakpoints() const;
    bool HasWatchpoints() const;
    const std::vector<Point>& Points() const { return points_; }

private:
    std::vector<Point> points_;
};

// What a session needs to go on with another target: the board's core
// process ends at every reset, the debugger's connection does not. Plain
// bytes, to pass between processes.
struct SessionState {
    static constexpr std::uint32_t kNoAck = 1;
    static constexpr std::uint32_t kSwbreak = 2;
    static constexpr std::uint32_t kHwbreak = 4;
    static constexpr std::uint32_t kRunning = 8; // the debugger waits for a stop
    std::uint32_t flags = 0;
    std::uint32_t pointCount = 0;
    std::array<Point, PointTable::kMaxPoints> points{};
    bool operator==(const SessionState&) const = default;
};

class Protocol {
public:
    // Largest packet taken or sent (advertised as PacketSize).
    static constexpr std::size_t kPacketSize = 4096;

    // A debugger that connects: the part stops.
    explicit Protocol(Target& target);
    // A session that goes on with `target`: its points are set again, and
    // the part runs on if the debugger was waiting for it to stop (else it
    // is held). A part that cannot run reports its stop at once.
    Protocol(Target& target, const SessionState& state);

    SessionState State() const;

    // Feeds bytes from the debugger; replies are appended to Output().
    void Receive(std::span<const std::uint8_t> bytes);
    // The target stopped after Resume (breakpoint, watchpoint, halt).
    void ReportStop(const StopEvent& stop);

    // Bytes to send to the debugger, in order; the driver erases what it sent.
    std::string& Output() { return output_; }
    const std::string& Output() const { return output_; }

    // The target runs and the debugger waits for its stop.
    bool Running() const { return running_; }
    // The debugger detached or killed: send what is left, then close.
    bool Finished() const { return finished_; }
    bool NoAck() const { return noAck_; }

private:
    enum class Parse { Idle, Packet, Check1, Check2 };

    void Byte(std::uint8_t byte);
    void EndPacket();
    void Handle(std::string_view packet);
    void Reply(std::string_view payload);
    void Detach();
    // Within the memory the point's kind watches.
    bool Fits(const Point& point) const;
    std::string StopReply(const StopEvent& stop) const;

    std::string ReadRegisters();
    std::string WriteRegisters(std::string_view hex);
    std::string ReadRegister(std::string_view args);
    std::string WriteRegister(std::string_view args);
    std::string ReadMemory(std::string_view args);
    std::string WriteMemory(std::string_view args, bool binary);
    std::string ChangePoint(std::string_view args, bool insert);
    std::optional<std::string> Resume(std::string_view args, bool withSignal, bool step);
    std::string Query(std::string_view packet);

    Target& target_;
    std::string output_;
    std::string lastReply_; // framed, for a resend on '-'

    Parse parse_ = Parse::Idle;
    std::string packet_;
    bool overflow_ = false;
    std::uint8_t sum_ = 0;
    int given_ = 0; // the checksum's digits as read

    bool noAck_ = false;
    bool swbreak_ = false; // gdb takes swbreak/hwbreak stop reasons
    bool hwbreak_ = false;
    bool running_ = false;
    bool finished_ = false;
    StopEvent lastStop_{};
    PointTable points_; // what the target took, to carry on with another
};

} // namespace sim::gdb
