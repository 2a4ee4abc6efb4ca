// simavr's core as the debugger's target: its registers, memories, steps,
// breakpoints and watchpoints on hand-assembled code; then avr-gdb itself
// against the stub serving a core that runs a compiled board program.
#include "sim/atmega32/gdb_core_target.h"
#include "sim/atmega32/gdb_listener.h"

#include <simavr/avr_eeprom.h>
#include <simavr/avr_ioport.h>
#include <simavr/sim_avr.h>

#include <sys/eventfd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace sim::gdb {
namespace {

// A fresh ATmega32 core with `code` at address 0, out of reset.
struct Core {
    explicit Core(const std::vector<std::uint8_t>& code)
    {
        avr = avr_make_mcu_by_name("atmega32");
        avr_init(avr);
        avr->log = LOG_NONE;
        // The image covers the whole flash, padded with 0xFF as erased flash reads. The code must
        // fit in 32 KB, since the copy does not check.
        std::vector<std::uint8_t> image(32 * 1024, 0xFF);
        std::copy(code.begin(), code.end(), image.begin());
        // This must follow avr_init, which allocates the flash that the image is copied into.
        avr_loadcode(avr, image.data(), static_cast<std::uint32_t>(image.size()), 0);
        avr_reset(avr);
        avr->frequency = 8'000'000;
        avr->state = cpu_Running;
    }
    ~Core()
    {
        avr_terminate(avr);
        // avr_terminate releases what the core holds, but not the avr_t block itself, which simavr
        // took from malloc.
        std::free(avr);
    }
    // The destructor frees the core, so a copy would free it twice.
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    avr_t* avr = nullptr;
};

// Little-endian instruction words as flash bytes.
std::vector<std::uint8_t> Code(std::initializer_list<std::uint16_t> words)
{
    std::vector<std::uint8_t> bytes;
    for (const std::uint16_t word : words) {
        // Low byte first: 0x9503 becomes 0x03, 0x95.
        bytes.push_back(static_cast<std::uint8_t>(word));
        bytes.push_back(static_cast<std::uint8_t>(word >> 8));
    }
    return bytes;
}

// 0: lds r16, 0x0060; 4: inc r16; 6: sts 0x0060, r16; 10: rjmp 0
const std::vector<std::uint8_t> kCounting = Code({0x9100, 0x0060, 0x9503, 0x9300, 0x0060, 0xCFFA});

TEST(GdbCoreTarget, RegistersAndMemoriesAreTheCoresOwn)
{
    Core core(kCounting);
    CoreTarget target(core.avr);
    EXPECT_EQ(target.MemorySize(Space::Flash), 32u * 1024);
    // 32 registers, 64 I/O registers and 2048 bytes of SRAM: 0x20 + 0x40 + 0x800 = 0x860.
    EXPECT_EQ(target.MemorySize(Space::Data), 0x860u);
    EXPECT_EQ(target.MemorySize(Space::Eeprom), 1024u);

    // SREG is the core's eight flags, both ways.
    target.WriteRegister(kSreg, 0x83);
    // 0x83 is bits 7, 1 and 0, which are I, Z and C. Clearing Z in the core below must therefore
    // read back as 0x81.
    EXPECT_EQ(core.avr->sreg[S_C], 1);
    EXPECT_EQ(core.avr->sreg[S_Z], 1);
    EXPECT_EQ(core.avr->sreg[S_N], 0);
    EXPECT_EQ(core.avr->sreg[S_I], 1);
    core.avr->sreg[S_Z] = 0;
    EXPECT_EQ(target.ReadRegister(kSreg), 0x81u);
    std::array<std::uint8_t, 1> byte{};
    // SREG is also a data address, 0x5F. simavr keeps the flags one by one in sreg[], so a read
    // here has to assemble the byte from them just as the register read does.
    target.ReadMemory(Space::Data, 0x5F, byte);
    EXPECT_EQ(byte[0], 0x81);

    // SP and PC.
    target.WriteRegister(kSp, 0x0456);
    EXPECT_EQ(core.avr->data[0x5D], 0x56);
    EXPECT_EQ(core.avr->data[0x5E], 0x04);
    EXPECT_EQ(target.ReadRegister(kSp), 0x0456u);
    target.WriteRegister(kPc, 0x0006);
    EXPECT_EQ(core.avr->pc, 0x0006u);
    target.WriteRegister(kPc, 0x8007); // outside flash, odd: kept on an instruction in flash
    EXPECT_LT(core.avr->pc, 0x8000u);
    EXPECT_EQ(core.avr->pc % 2, 0u);
    target.WriteRegister(17, 0xAB);
    // The general registers are the first 32 bytes of data space, so r17 is data[17].
    EXPECT_EQ(core.avr->data[17], 0xAB);

    // An I/O register written through its handler: PORTB's pins follow.
    const std::array<std::uint8_t, 1> ones{0xFF};
    const std::array<std::uint8_t, 1> pattern{0x5A};
    // The direction comes first so that PORTB drives the pins. Storing straight into data[] would
    // satisfy the check of data[0x38] but not the one of the pin IRQ, which changes when the
    // port's write handler runs.
    ASSERT_TRUE(target.WriteMemory(Space::Data, 0x37, ones));    // DDRB
    ASSERT_TRUE(target.WriteMemory(Space::Data, 0x38, pattern)); // PORTB
    EXPECT_EQ(core.avr->data[0x38], 0x5A);
    avr_irq_t* portB = avr_io_getirq(core.avr, AVR_IOCTL_IOPORT_GETIRQ('B'), IOPORT_IRQ_PIN_ALL);
    ASSERT_NE(portB, nullptr);
    EXPECT_EQ(portB->value, 0x5Au);

    // EEPROM is the EEPROM module's bytes.
    const std::array<std::uint8_t, 2> stored{0x12, 0x34};
    // 0x3FE and 0x3FF are the last two bytes of the 1024. They are read back through the module's
    // own ioctl, so the check does not depend on the target's read path.
    ASSERT_TRUE(target.WriteMemory(Space::Eeprom, 0x3FE, stored));
    std::array<std::uint8_t, 2> fromModule{};
    avr_eeprom_desc_t desc{fromModule.data(), 0x3FE, 2};
    avr_ioctl(core.avr, AVR_IOCTL_EEPROM_GET, &desc);
    EXPECT_EQ(fromModule, stored);

    // Flash.
    std::array<std::uint8_t, 4> flash{};
    target.ReadMemory(Space::Flash, 0, flash);
    EXPECT_EQ(std::vector<std::uint8_t>(flash.begin(), flash.end()),
              std::vector<std::uint8_t>(kCounting.begin(), kCounting.begin() + 4));
    const std::array<std::uint8_t, 2> nop{0x00, 0x00};
    // The last word of flash, which held 0xFF from the padding, so the zero shows that the write
    // reached it.
    ASSERT_TRUE(target.WriteMemory(Space::Flash, 0x7FFE, nop));
    EXPECT_EQ(core.avr->flash[0x7FFE], 0x00);
    // Out of range: refused, nothing touched.
    EXPECT_FALSE(target.WriteMemory(Space::Eeprom, 0x3FF, stored));
}

TEST(GdbCoreTarget, StepsBreakpointsAndWatchpoints)
{
    Core core(kCounting);
    CoreTarget target(core.avr);
    target.Halt();
    EXPECT_TRUE(target.Held());
    EXPECT_FALSE(target.RunSlice(core.avr->cycle + 1000).stop.has_value()); // held: nothing runs
    EXPECT_EQ(core.avr->pc, 0u);

    // The lds takes two words, so the first step goes from 0 to 4; the inc takes one and leads to
    // 6. The counter at 0x60 started at 0, hence r16 is 1.
    EXPECT_EQ(target.Step().kind, StopKind::Step);
    EXPECT_EQ(core.avr->pc, 4u);
    EXPECT_EQ(target.Step().kind, StopKind::Step);
    EXPECT_EQ(core.avr->pc, 6u);
    EXPECT_EQ(core.avr->data[16], 0x01);

    // A breakpoint on the store: every round stops there, once.
    ASSERT_TRUE(target.InsertPoint({PointKind::Software, 0x0006, 2}));
    // The part already stands on the breakpoint's address. Resuming has to execute that store
    // before points count again, or it would stop at once with 0x60 still 0. At the next stop
    // memory holds 1 and r16 already holds 2.
    ASSERT_FALSE(target.Resume().has_value());
    auto slice = target.RunSlice(core.avr->cycle + 100'000);
    ASSERT_TRUE(slice.stop.has_value());
    EXPECT_EQ(slice.stop->kind, StopKind::Breakpoint);
    EXPECT_EQ(slice.stop->point, PointKind::Software);
    EXPECT_EQ(core.avr->pc, 6u);
    EXPECT_EQ(core.avr->data[0x60], 0x01); // it ran one round: the store at 6 went through once
    EXPECT_TRUE(target.Held());
    ASSERT_FALSE(target.Resume().has_value());
    slice = target.RunSlice(core.avr->cycle + 100'000);
    ASSERT_TRUE(slice.stop.has_value());
    EXPECT_EQ(core.avr->pc, 6u);
    EXPECT_EQ(core.avr->data[0x60], 0x02);
    // Without this the breakpoint at 6 would compete with the watchpoint set next.
    target.RemovePoint({PointKind::Software, 0x0006, 2});

    // A write watch on the counter stops right after the store.
    EXPECT_FALSE(target.Supports(PointKind::Read));
    // Points name data addresses with kDataBase added, and the stop reports them the same way,
    // while data[] takes the bare address. The store of 3 is still pending at 6, so it is the
    // first instruction to run; being two words long, it leaves the PC at 10.
    ASSERT_TRUE(target.InsertPoint({PointKind::Write, kDataBase + 0x60, 1}));
    ASSERT_FALSE(target.Resume().has_value());
    slice = target.RunSlice(core.avr->cycle + 100'000);
    ASSERT_TRUE(slice.stop.has_value());
    EXPECT_EQ(slice.stop->kind, StopKind::Watch);
    EXPECT_EQ(slice.stop->watchAddress, kDataBase + 0x60);
    EXPECT_EQ(core.avr->pc, 10u);
    EXPECT_EQ(core.avr->data[0x60], 0x03);

    // Detached: no point is left and the part runs freely.
    target.Detach();
    EXPECT_FALSE(target.Held());
    EXPECT_FALSE(target.Watching());
    // A round takes 2 + 1 + 2 + 2 = 7 cycles, so this slice makes about 1,428 rounds. The byte
    // counter wraps five times and ends near 151, so the comparison below depends on the slice's
    // length.
    slice = target.RunSlice(core.avr->cycle + 10'000);
    EXPECT_FALSE(slice.stop.has_value());
    EXPECT_GT(core.avr->data[0x60], 0x03);
}

TEST(GdbCoreTarget, FirmwareThatSleepsWithInterruptsOffStopsForGood)
{
    // 0: nop; 2: cli; 4: sleep
    Core core(Code({0x0000, 0x94F8, 0x9588}));
    CoreTarget target(core.avr);
    ASSERT_FALSE(target.Resume().has_value());
    const auto slice = target.RunSlice(core.avr->cycle + 100'000);
    ASSERT_TRUE(slice.stop.has_value());
    EXPECT_EQ(slice.stop->kind, StopKind::Sleeping);
    EXPECT_EQ(slice.state, cpu_Done);
    EXPECT_TRUE(target.Held());
    // Nothing can run it again.
    const auto again = target.Resume();
    // Resume returns nothing when the part runs. Here it returns the stop at once, so a caller
    // does not wait for one that would never come.
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->kind, StopKind::Sleeping);
    EXPECT_EQ(target.Step().kind, StopKind::Sleeping);
}

// The core's loop in small: the part runs in slices, the server between them.
class ServedCore {
public:
    ServedCore(const std::vector<std::uint8_t>& flash) : core_(flash), target_(core_.avr)
    {
        std::string error;
        Listener listener = Listener::Open(0, &error);
        EXPECT_TRUE(listener.Ok()) << error;
        // Port 0 lets the system pick a free port. It has to be read here, before the listener is
        // moved into the server.
        port_ = listener.Port();
        server_ = std::make_unique<Server>(std::move(listener), target_);
        // Started last, once everything Loop uses exists. From here on the core, the target and
        // the server belong to that thread; the test's thread uses the port number, the atomic
        // PORTB copy and the stop event.
        thread_ = std::thread([this] { Loop(); });
    }
    ~ServedCore()
    {
        const std::uint64_t one = 1;
        // Loop never reads the event, so it stays signalled and is seen even if it is written in
        // the middle of a slice. The join has to finish before the members Loop uses are
        // destroyed.
        [[maybe_unused]] const auto n = ::write(stop_.Get(), &one, sizeof one);
        thread_.join();
    }
    ServedCore(const ServedCore&) = delete;
    ServedCore& operator=(const ServedCore&) = delete;

    std::uint16_t Port() const { return port_; }
    // PORTB as the loop last saw it.
    std::uint8_t PortB() const { return portB_.load(); }

private:
    void Loop()
    {
        for (;;) {
            const bool runs = !target_.Held();
            if (runs) {
                // 8000 cycles are 1 ms of the part's time at 8 MHz. The server gets its turn after
                // each slice, so a debugger's interrupt waits for one slice at most.
                const auto slice = target_.RunSlice(core_.avr->cycle + 8000);
                if (slice.stop)
                    server_->ReportStop(*slice.stop);
                portB_.store(core_.avr->data[0x38]);
            }
            pollfd served[2];
            server_->PollFds(served);
            // The stop event joins the server's two descriptors in one poll. The poll does not
            // wait while the part runs, and waits up to 100 ms while it is held.
            pollfd fds[3] = {served[0], served[1], {stop_.Get(), POLLIN, 0}};
            ::poll(fds, 3, runs ? 0 : 100);
            if (fds[2].revents != 0)
                return;
            // poll wrote its results into fds, and Service takes them from served.
            served[0] = fds[0];
            served[1] = fds[1];
            server_->Service(served);
        }
    }

    // The order matters: the target uses the core and the server uses the target, and members are
    // destroyed in reverse, so each user goes before what it uses.
    Core core_;
    CoreTarget target_;
    std::uint16_t port_ = 0;
    std::unique_ptr<Server> server_;
    std::atomic<std::uint8_t> portB_{0};
    common::UniqueFd stop_{::eventfd(0, EFD_CLOEXEC)};
    std::thread thread_;
};

// A file that cannot be opened gives an empty vector, which the caller has to check.
std::vector<std::uint8_t> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// avr-gdb in batch mode with `commands`; its output, stderr with it.
std::string RunGdb(std::uint16_t port, const std::vector<std::string>& commands)
{
    // The time limit ends a gdb that hangs, and -nx keeps a user's init files from changing the
    // output.
    std::string line = "timeout 120 " AVR_GDB_PATH " -nx -batch -ex 'set confirm off' -ex 'set pagination off'";
    line += " -ex 'target remote 127.0.0.1:" + std::to_string(port) + "'";
    // Single quotes keep the shell from expanding $pc and the like, so a command must not contain
    // a single quote itself.
    for (const std::string& command : commands)
        line += " -ex '" + command + "'";
    line += " " GDB_PROBE_ELF " 2>&1";
    std::string out;
    FILE* pipe = ::popen(line.c_str(), "r");
    if (pipe == nullptr)
        return out;
    char buffer[4096];
    std::size_t got = 0;
    // Reads to the end of the output, so gdb is not left blocked on a full pipe.
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, got);
    ::pclose(pipe);
    return out;
}

TEST(GdbCoreTarget, AvrGdbDebugsTheRunningCore)
{
    const auto flash = ReadFile(GDB_PROBE_BIN);
    ASSERT_FALSE(flash.empty());
    ServedCore served(flash);
    const std::string out = RunGdb(served.Port(), {
        "info registers pc",
        "break tick",
        "continue",
        "print counter",
        "continue",
        "print counter",
        "set var counter = 100",
        "continue",
        "print counter",
        "delete",
        "watch counter",
        "continue",
        "delete",
        "stepi",
        "print $pc != 0",
        "set {unsigned char}0x810010 = 0x5a",
        "x/2xb 0x810010",
        "print/x $sp",
        "x/2xh 0",
        "print $r1",
        "detach",
    });
    SCOPED_TRACE(out);
    EXPECT_NE(out.find("Breakpoint 1 at 0x"), std::string::npos);
    EXPECT_NE(out.find("Breakpoint 1, "), std::string::npos);
    EXPECT_NE(out.find("tick ()"), std::string::npos);
    // The core ran before gdb came: one round of the loop between two stops.
    unsigned first = 0;
    unsigned second = 0;
    // gdb numbers the values that print shows, while set and x take no number. $1 to $3 are thus
    // the counter, $4 the PC test, $5 SP and $6 r1; adding a print among the commands shifts those
    // after it.
    const auto at1 = out.find("$1 = ");
    const auto at2 = out.find("$2 = ");
    ASSERT_NE(at1, std::string::npos);
    ASSERT_NE(at2, std::string::npos);
    ASSERT_EQ(std::sscanf(out.c_str() + at1, "$1 = %u", &first), 1);
    ASSERT_EQ(std::sscanf(out.c_str() + at2, "$2 = %u", &second), 1);
    // The first value is unknown, as the firmware ran freely before gdb attached, so just the
    // difference is checked; 255 is followed by 0.
    EXPECT_EQ(second, (first + 1) % 256);
    EXPECT_NE(out.find("$3 = 101"), std::string::npos);
    // Number 2 although the breakpoint was deleted: gdb does not reuse numbers.
    EXPECT_NE(out.find("Hardware watchpoint 2: counter"), std::string::npos);
    EXPECT_NE(out.find("Old value = 101"), std::string::npos);
    EXPECT_NE(out.find("New value = 102"), std::string::npos);
    EXPECT_NE(out.find("$4 = 1"), std::string::npos);
    // avr-gdb maps EEPROM at 0x810000, so this is EEPROM byte 0x10 as written above, followed by
    // one still erased.
    EXPECT_NE(out.find("0x810010:\t0x5a\t0xff"), std::string::npos);
    EXPECT_NE(out.find("$5 = 0x85"), std::string::npos); // inside tick: just under RAMEND
    EXPECT_NE(out.find("0x0 <__vectors>:\t0x940c"), std::string::npos); // the reset vector's jmp
    EXPECT_NE(out.find("$6 = 0"), std::string::npos);       // r1, avr-gcc's zero register
    EXPECT_NE(out.find("[Inferior 1 (Remote target) detached]"), std::string::npos);
    EXPECT_EQ(out.find("Remote connection closed"), std::string::npos);
    EXPECT_EQ(out.find("error"), std::string::npos);

    // Detached, the firmware runs on: the counter moves.
    const std::uint8_t before = served.PortB();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The loop's thread publishes PORTB at its own pace, so the test polls for a change and gives
    // up after ten seconds.
    while (served.PortB() == before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(served.PortB(), before);
}

} // namespace
} // namespace sim::gdb
