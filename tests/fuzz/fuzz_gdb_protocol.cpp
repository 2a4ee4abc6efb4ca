// Any bytes from a debugger through the stub's protocol, on a part in
// memory that checks every call it gets: each memory access lies within the
// space it names, each register number is avr-gdb's, and stops come only
// while the protocol waits for one. Checked after each input as well:
//  - what the stub sent is at most one ack and one packet a byte it took
//    (a '-' resends one), each packet at most PacketSize long;
//  - a stub still in session answers a fresh '?' with a stop reply.
#include "sim/atmega32/gdb_remote.h"
#include "tests/fuzz/fuzz_file.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using fuzzsupport::Fail;
using namespace sim::gdb;

class CheckingTarget final : public Target {
public:
    std::uint32_t ReadRegister(int number) override
    {
        CheckRegister(number);
        return number == kPc ? pc : static_cast<std::uint32_t>(number);
    }
    void WriteRegister(int number, std::uint32_t value) override
    {
        CheckRegister(number);
        if (number == kPc)
            pc = value;
    }
    std::uint32_t MemorySize(Space space) const override { return static_cast<std::uint32_t>(Memory(space).size()); }
    void ReadMemory(Space space, std::uint32_t offset, std::span<std::uint8_t> out) override
    {
        const auto& memory = Memory(space);
        Check(space, offset, out.size());
        std::copy_n(memory.begin() + offset, out.size(), out.begin());
    }
    bool WriteMemory(Space space, std::uint32_t offset, std::span<const std::uint8_t> data) override
    {
        Check(space, offset, data.size());
        auto& memory = space == Space::Flash ? flash : space == Space::Data ? ram : eeprom;
        std::copy(data.begin(), data.end(), memory.begin() + offset);
        return space != Space::Flash;
    }
    void Halt() override { running = false; }
    StopEvent Step() override
    {
        pc += 2;
        return StopEvent{StopKind::Step};
    }
    std::optional<StopEvent> Resume() override
    {
        if ((pc & 0x0E) == 0x0E)
            return StopEvent{StopKind::Crashed};
        running = true;
        return std::nullopt;
    }
    bool Supports(PointKind kind) const override { return kind != PointKind::Read; }
    bool InsertPoint(const Point& point) override
    {
        if (point.kind == PointKind::Software || point.kind == PointKind::Hardware) {
            if (point.address >= flash.size() || point.address % 2 != 0)
                Fail("a breakpoint outside flash reached the target");
        } else if (point.address < kDataBase || point.address - kDataBase + point.length > ram.size() ||
                   point.length == 0) {
            Fail("a watchpoint outside data reached the target");
        }
        return points.Insert(point);
    }
    void RemovePoint(const Point& point) override { points.Remove(point); }
    void Detach() override
    {
        points.Clear();
        running = true;
    }

    std::uint32_t pc = 0;
    bool running = true;
    PointTable points;
    std::vector<std::uint8_t> flash = std::vector<std::uint8_t>(32 * 1024, 0xFF);
    std::vector<std::uint8_t> ram = std::vector<std::uint8_t>(0x860);
    std::vector<std::uint8_t> eeprom = std::vector<std::uint8_t>(1024, 0xFF);

private:
    static void CheckRegister(int number)
    {
        if (number < 0 || number >= kRegisterCount)
            Fail("a register avr-gdb does not have reached the target");
    }
    void Check(Space space, std::uint32_t offset, std::size_t size) const
    {
        const std::size_t total = Memory(space).size();
        if (size == 0 || offset > total || size > total - offset)
            Fail("a memory access outside its space reached the target");
    }
    const std::vector<std::uint8_t>& Memory(Space space) const
    {
        return space == Space::Flash ? flash : space == Space::Data ? ram : eeprom;
    }
};

// Every framed packet in `out` at most PacketSize long.
void CheckPackets(const std::string& out)
{
    std::size_t at = 0;
    while ((at = out.find('$', at)) != std::string::npos) {
        const std::size_t end = out.find('#', at);
        if (end == std::string::npos || end + 2 >= out.size() || end - at - 1 > Protocol::kPacketSize)
            Fail("a reply that is not a whole packet of at most PacketSize");
        at = end + 3;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    CheckingTarget target;
    Protocol protocol(target);
    // In pieces, as reads from a socket come: the first byte says how large.
    const std::size_t piece = size == 0 ? 1 : 1 + data[0] % 61;
    std::size_t taken = 0;
    for (std::size_t at = 0; at < size && !protocol.Finished(); at += piece) {
        const std::size_t n = std::min(piece, size - at);
        protocol.Receive(std::span(data + at, n));
        taken += n;
        if (protocol.Output().size() > taken * (Protocol::kPacketSize + 8))
            Fail("more output than one packet a byte");
        CheckPackets(protocol.Output());
        protocol.Output().clear();
        // The loop's side: a part that runs stops at some point.
        if (protocol.Running() && target.pc % 3 == 0)
            protocol.ReportStop(StopEvent{StopKind::Breakpoint});
    }
    if (!protocol.Finished()) {
        if (protocol.Running())
            protocol.ReportStop(StopEvent{StopKind::Step});
        // "#00" ends an open packet (which may then be a detach).
        const std::string end = "#00$?#3f";
        protocol.Output().clear();
        protocol.Receive(std::span(reinterpret_cast<const std::uint8_t*>(end.data()), end.size()));
        if (!protocol.Finished() && protocol.Output().find("$T") == std::string::npos)
            Fail("a stub in session that does not answer '?'");
    }
    return 0;
}
