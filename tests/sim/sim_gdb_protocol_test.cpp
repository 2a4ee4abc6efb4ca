// The debugger stub's protocol against a part in memory: what avr-gdb
// sends and what it must get back, packet by packet.
#include "sim/atmega32/gdb_remote.h"
#include "sim/fake_gdb_target.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

namespace sim::gdb {
namespace {

using testing::FakeTarget;
using testing::Frame;

std::string Hex(const std::vector<std::uint8_t>& bytes)
{
    std::string out;
    char pair[3];
    for (const std::uint8_t byte : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", byte);
        out += pair;
    }
    return out;
}

class ProtocolTest : public ::testing::Test {
protected:
    // Sends raw bytes; returns what the stub sent back, and takes it.
    std::string SendRaw(const std::string& bytes)
    {
        protocol.Receive(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        return Take();
    }
    std::string Take()
    {
        std::string out = protocol.Output();
        protocol.Output().clear();
        return out;
    }
    // One packet in ack mode: the ack, then exactly one framed reply,
    // whose payload is returned.
    std::string Ask(const std::string& payload)
    {
        const std::string out = SendRaw(Frame(payload));
        if (out.size() < 5 || out[0] != '+' || out[1] != '$') {
            ADD_FAILURE() << "no acked reply to " << payload << ": " << out;
            return "<none>";
        }
        const std::string reply = out.substr(2, out.size() - 5);
        EXPECT_EQ(out, "+" + Frame(reply)) << "for " << payload;
        return reply;
    }

    FakeTarget target;
    Protocol protocol{target};
};

TEST_F(ProtocolTest, ConnectingHaltsThePartAndQueriesGetGdbsAnswers)
{
    EXPECT_EQ(target.halts, 1);
    EXPECT_FALSE(target.running);
    const struct {
        const char* packet;
        const char* reply;
    } cases[] = {
        {"qSupported:multiprocess+;swbreak+;hwbreak+;qRelocInsn+",
         "PacketSize=1000;QStartNoAckMode+;swbreak+;hwbreak+"},
        {"?", "T05"},
        {"qAttached", "1"},
        {"qAttached:1", "1"},
        {"qC", "QC1"},
        {"qfThreadInfo", "m1"},
        {"qsThreadInfo", "l"},
        {"Hg0", "OK"},
        {"Hc-1", "OK"},
        {"qSymbol::", "OK"},
        // Unknown or declined: the empty reply. vCont? so, gdb resumes with c and s.
        {"vCont?", ""},
        {"vMustReplyEmpty", ""},
        {"qTStatus", ""},
        {"qXfer:features:read:target.xml:0,fff", ""},
        {"!", ""},
        {"", ""},
        {"\x01\x7f garbage", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Ask(c.packet), c.reply) << "packet " << c.packet;
}

TEST_F(ProtocolTest, RegistersInAvrGdbsLayout)
{
    // r0..r31, SREG, SP (little-endian), PC (4 bytes, little-endian, byte address).
    std::vector<std::uint8_t> all(target.regs.begin(), target.regs.end());
    all.insert(all.end(), {0x82, 0x5F, 0x08, 0x54, 0x00, 0x00, 0x00});
    ASSERT_EQ(all.size(), kRegisterBytes);
    EXPECT_EQ(Ask("g"), Hex(all));

    const struct {
        const char* packet;
        const char* reply;
    } cases[] = {
        {"p0", "10"}, {"p1f", "2f"}, {"p20", "82"}, {"p21", "5f08"}, {"p22", "54000000"},
        {"p23", "E02"}, {"pffffffff", "E02"}, {"p", "E01"}, {"pxx", "E01"}, {"p123456789", "E01"},
        {"P22=02010000", "OK"},  // PC = 0x102
        {"P21=ff07", "OK"},      // SP = 0x7ff
        {"P5=ab", "OK"},
        {"P22=0201", "E01"},     // PC takes four bytes
        {"P5=abcd", "E01"},
        {"P5=", "E01"},
        {"P5=zz", "E01"},
        {"P23=00", "E02"},
        {"P5", "E01"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Ask(c.packet), c.reply) << "packet " << c.packet;
    EXPECT_EQ(target.pc, 0x102u);
    EXPECT_EQ(target.sp, 0x7FF);
    EXPECT_EQ(target.regs[5], 0xAB);

    // G writes all 39 bytes; one byte short or long changes nothing.
    std::vector<std::uint8_t> written(kRegisterBytes);
    for (std::size_t i = 0; i < written.size(); ++i)
        written[i] = static_cast<std::uint8_t>(0xC0 + i);
    EXPECT_EQ(Ask("G" + Hex(written).substr(2)), "E01");
    EXPECT_EQ(Ask("G" + Hex(written) + "00"), "E01");
    EXPECT_EQ(target.regs[0], 0x10);
    EXPECT_EQ(Ask("G" + Hex(written)), "OK");
    EXPECT_EQ(Ask("g"), Hex(written));
    EXPECT_EQ(target.sreg, 0xE0);
    EXPECT_EQ(target.sp, 0xE2E1);
    EXPECT_EQ(target.pc, 0xE6E5E4E3u);
}

TEST_F(ProtocolTest, MemoryReadsByAddressSpace)
{
    const struct {
        std::string packet;
        std::string reply;
    } cases[] = {
        {"m0,4", Hex({0x00, 0x07, 0x0E, 0x15})},                 // flash
        {"m100,2", Hex({0x00, 0x07})},
        {"m800060,2", Hex({0x60 ^ 0xA5, 0x61 ^ 0xA5})},          // SRAM
        {"m80005f,1", Hex({0x5F ^ 0xA5})},                        // an I/O register
        {"m810000,3", Hex({0xFF, 0xFE, 0xFD})},                   // EEPROM
        {"m8103ff,1", Hex({0x00})},
        // Across a space's end: what there is.
        {"m7ffe,4", Hex({static_cast<std::uint8_t>(0x7FFE * 7), static_cast<std::uint8_t>(0x7FFF * 7)})},
        {"m80085f,4", Hex({static_cast<std::uint8_t>(0x85F ^ 0xA5)})},
        {"m8103fe,8", Hex({0x01, 0x00})},
        // Past a space's end, or outside every space.
        {"m8000,1", "E02"},
        {"m7fffff,1", "E02"},
        {"m800860,1", "E02"},
        {"m810400,1", "E02"},
        {"m820000,1", "E02"},
        {"mffffffff,1", "E02"},
        {"m0,0", "E02"},
        // More than a reply holds.
        {"m0,801", "E04"},
        {"m0,ffffffff", "E04"},
        // Malformed.
        {"m", "E01"},
        {"m0", "E01"},
        {"m,4", "E01"},
        {"m0,", "E01"},
        {"m0,4g", "E01"},
        {"m-1,4", "E01"},
        {"m100000000,1", "E01"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Ask(c.packet), c.reply) << "packet " << c.packet;

    // The largest read fits a packet.
    EXPECT_EQ(Ask("m0,800").size(), Protocol::kPacketSize);
}

TEST_F(ProtocolTest, MemoryWritesByAddressSpaceAndNeverInPart)
{
    EXPECT_EQ(Ask("M800060,2:abcd"), "OK");
    EXPECT_EQ(target.data[0x60], 0xAB);
    EXPECT_EQ(target.data[0x61], 0xCD);
    EXPECT_EQ(Ask("M810010,1:5a"), "OK");
    EXPECT_EQ(target.eeprom[0x10], 0x5A);
    EXPECT_EQ(Ask("M200,2:0c94"), "OK");
    EXPECT_EQ(target.flash[0x200], 0x0C);
    EXPECT_EQ(target.flash[0x201], 0x94);

    // X: binary, with '}' escapes ('#' 0x23, '$' 0x24, '}' 0x7d as '}' then xor 0x20).
    const char escaped[] = "X800070,4:}\x03}\x04}]\x00";
    EXPECT_EQ(Ask(std::string(escaped, sizeof escaped - 1)), "OK");
    EXPECT_EQ(target.data[0x70], 0x23);
    EXPECT_EQ(target.data[0x71], 0x24);
    EXPECT_EQ(target.data[0x72], 0x7D);
    EXPECT_EQ(target.data[0x73], 0x00);
    EXPECT_EQ(Ask("X800070,0:"), "OK"); // gdb's probe

    const auto before = target.data;
    const auto eepromBefore = target.eeprom;
    const struct {
        std::string packet;
        std::string reply;
    } refused[] = {
        {"M800060,2:abc", "E01"},    // odd digits
        {"M800060,3:abcd", "E01"},   // fewer bytes than said
        {"M800060,1:abcd", "E01"},   // more
        {"M800060,2:zzzz", "E01"},
        {"M800060,2abcd", "E01"},
        {"M80085f,2:0102", "E02"},   // across the end: nothing written
        {"M810400,1:00", "E02"},
        {"M8103ff,2:0102", "E02"},
        {"M820000,1:00", "E02"},
        {"X800060,2:}", "E01"},      // a dangling escape
        {"X800060,3:ab", "E01"},
        {"X80085f,2:ab", "E02"},
    };
    for (const auto& c : refused)
        EXPECT_EQ(Ask(c.packet), c.reply) << "packet " << c.packet;
    EXPECT_EQ(target.data, before);
    EXPECT_EQ(target.eeprom, eepromBefore);

    target.readOnlyFlash = true;
    EXPECT_EQ(Ask("M200,2:ffff"), "E03");
}

TEST_F(ProtocolTest, BreakpointThenContinueStopsThere)
{
    Ask("qSupported:swbreak+;hwbreak+");
    EXPECT_EQ(Ask("Z0,60,2"), "OK");
    EXPECT_EQ(Ask("Z1,80,2"), "OK");
    EXPECT_EQ(SendRaw(Frame("c")), "+"); // no reply until the part stops
    EXPECT_TRUE(protocol.Running());
    EXPECT_TRUE(target.running);

    const auto stop = target.RunToBreakpoint(1000);
    ASSERT_TRUE(stop.has_value());
    protocol.ReportStop(*stop);
    EXPECT_EQ(Take(), Frame("T05swbreak:;"));
    EXPECT_EQ(target.pc, 0x60u);
    EXPECT_FALSE(protocol.Running());

    // A stop while nobody waits for one is not sent.
    protocol.ReportStop(*stop);
    EXPECT_EQ(Take(), "");

    // Removed, the breakpoint no longer stops the part; the hardware one does.
    EXPECT_EQ(Ask("z0,60,2"), "OK");
    EXPECT_EQ(SendRaw(Frame("c")), "+");
    protocol.ReportStop(*target.RunToBreakpoint(1000));
    EXPECT_EQ(Take(), Frame("T05hwbreak:;"));
    EXPECT_EQ(target.pc, 0x80u);

    // Continuing from an address.
    EXPECT_EQ(SendRaw(Frame("c40")), "+");
    EXPECT_EQ(target.pc, 0x40u);
    protocol.ReportStop(*target.RunToBreakpoint(1000));
    EXPECT_EQ(Take(), Frame("T05hwbreak:;"));
    // With a signal, which the part ignores.
    EXPECT_EQ(SendRaw(Frame("C0b;40")), "+");
    EXPECT_EQ(target.pc, 0x40u);
    EXPECT_TRUE(protocol.Running());
}

TEST_F(ProtocolTest, BreakpointStopWithoutSwbreakSupportIsPlainTrap)
{
    Ask("qSupported:multiprocess+");
    Ask("Z0,60,2");
    SendRaw(Frame("c"));
    protocol.ReportStop(*target.RunToBreakpoint(1000));
    EXPECT_EQ(Take(), Frame("T05"));
}

TEST_F(ProtocolTest, PointsOutsideTheirMemoryOrMalformedAreRefused)
{
    const struct {
        const char* packet;
        const char* reply;
    } cases[] = {
        {"Z0,61,2", "E02"},        // odd: no instruction starts there
        {"Z0,8000,2", "E02"},      // past flash
        {"Z1,800060,2", "E02"},    // a breakpoint in data
        {"Z2,800060,2", "OK"},     // write watch on SRAM
        {"Z4,800100,1", "OK"},
        {"Z2,100,1", "E02"},       // a watch on flash
        {"Z2,80085f,2", "E02"},    // across the end of data
        {"Z2,800060,0", "E02"},
        {"Z3,800060,1", ""},       // a kind this target lacks
        {"Z5,0,2", ""},            // no such kind
        {"Z0,60", "E01"},
        {"Z0", "E01"},
        {"Zx,60,2", "E01"},
        {"Z0,60,2;X2,0a", "OK"},   // conditions are not evaluated
        {"z0,62,2", "OK"},         // removing one that was never set
    };
    for (const auto& c : cases)
        EXPECT_EQ(Ask(c.packet), c.reply) << "packet " << c.packet;

    // The table is bounded: the one past it is refused, the earlier ones stand.
    std::string reply;
    for (unsigned i = 0; i < 200 && reply != "E03"; ++i) {
        char packet[32];
        std::snprintf(packet, sizeof packet, "Z0,%x,2", 0x1000 + 2 * i);
        reply = Ask(packet);
    }
    EXPECT_EQ(reply, "E03");
    EXPECT_EQ(target.points.Points().size(), PointTable::kMaxPoints);
}

TEST_F(ProtocolTest, StepsAndStopReasons)
{
    EXPECT_EQ(Ask("s"), "T05");
    EXPECT_EQ(target.pc, 0x56u);
    EXPECT_EQ(Ask("s100"), "T05");
    EXPECT_EQ(target.pc, 0x102u);
    EXPECT_EQ(Ask("S05"), "T05");
    EXPECT_EQ(target.pc, 0x104u);
    EXPECT_EQ(Ask("s101"), "E02");
    EXPECT_EQ(Ask("s8000"), "E02");
    EXPECT_EQ(Ask("sxyz"), "E01");
    EXPECT_EQ(Ask("S"), "E01");
    EXPECT_EQ(target.pc, 0x104u);

    const struct {
        StopEvent stop;
        const char* reply;
    } cases[] = {
        {{StopKind::Watch, PointKind::Write, 0x800060, false}, "T05watch:800060;"},
        {{StopKind::Watch, PointKind::Read, 0x800061, false}, "T05rwatch:800061;"},
        {{StopKind::Watch, PointKind::Access, 0x8000ff, false}, "T05awatch:8000ff;"},
        {{StopKind::Crashed, PointKind::Software, 0, false}, "T0b"},
        {{StopKind::Sleeping, PointKind::Software, 0, false}, "T05"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(SendRaw(Frame("c")), "+");
        protocol.ReportStop(c.stop);
        EXPECT_EQ(Take(), Frame(c.reply));
        EXPECT_EQ(Ask("?"), c.reply); // and '?' says it again
    }

    // A part that cannot run answers 'c' at once.
    target.crashed = true;
    EXPECT_EQ(Ask("c"), "T0b");
    EXPECT_FALSE(protocol.Running());
}

TEST_F(ProtocolTest, InterruptStopsARunningPart)
{
    ASSERT_EQ(SendRaw(Frame("c")), "+");
    ASSERT_TRUE(target.running);
    const int halts = target.halts;
    EXPECT_EQ(SendRaw("\x03"), Frame("T02"));
    EXPECT_EQ(target.halts, halts + 1);
    EXPECT_FALSE(target.running);
    EXPECT_FALSE(protocol.Running());
    EXPECT_EQ(Ask("?"), "T02");
    // Stopped already: nothing to say (gdb has the stop reply).
    EXPECT_EQ(SendRaw("\x03"), "");
    EXPECT_EQ(target.halts, halts + 1);
}

TEST_F(ProtocolTest, ChecksumsAcksAndResends)
{
    // A bad checksum is refused and the packet not carried out.
    const auto before = target.data[0x60];
    EXPECT_EQ(SendRaw("$M800060,1:00#00"), "-");
    EXPECT_EQ(SendRaw("$M800060,1:00#zz"), "-");
    EXPECT_EQ(target.data[0x60], before);
    // Upper-case checksum digits are fine.
    ASSERT_EQ(Frame("qC"), "$qC#b4");
    EXPECT_EQ(SendRaw("$qC#B4"), "+" + Frame("QC1"));

    // '-' from gdb: the last reply again.
    const std::string reply = Frame("OK");
    EXPECT_EQ(SendRaw(Frame("Hg0")), "+" + reply);
    EXPECT_EQ(SendRaw("-"), reply);
    EXPECT_EQ(SendRaw("+"), "");

    // A packet cut short by a new one: only the new one counts.
    EXPECT_EQ(SendRaw("$m800060" + Frame("qC")), "+" + Frame("QC1"));
    // Packets split across reads, and two in one read.
    EXPECT_EQ(SendRaw("$q"), "");
    EXPECT_EQ(SendRaw("C#"), "");
    EXPECT_EQ(SendRaw("b4"), "+" + Frame("QC1"));
    EXPECT_EQ(SendRaw(Frame("qC") + Frame("?")), "+" + Frame("QC1") + "+" + Frame("T05"));

    // Longer than a packet: an error, and the stub still answers after it.
    EXPECT_EQ(SendRaw(Frame("M800060,1:" + std::string(2 * Protocol::kPacketSize, '0'))), "+" + Frame("E04"));
    EXPECT_EQ(target.data[0x60], before);
    EXPECT_EQ(Ask("qC"), "QC1");
}

TEST_F(ProtocolTest, NoAckModeSendsNoAcks)
{
    EXPECT_EQ(Ask("QStartNoAckMode"), "OK");
    EXPECT_TRUE(protocol.NoAck());
    EXPECT_EQ(SendRaw(Frame("qC")), Frame("QC1"));
    EXPECT_EQ(SendRaw("$qC#00"), ""); // dropped, as nothing is resent in this mode
    EXPECT_EQ(SendRaw("-"), "");
}

TEST_F(ProtocolTest, DetachAndKillLetThePartRunAndEndTheSession)
{
    Ask("Z0,60,2");
    EXPECT_EQ(Ask("D"), "OK");
    EXPECT_TRUE(protocol.Finished());
    EXPECT_EQ(target.detaches, 1);
    EXPECT_TRUE(target.points.Points().empty());
    EXPECT_TRUE(target.running);
    EXPECT_EQ(SendRaw(Frame("g")), ""); // nothing more is taken

    FakeTarget other;
    Protocol killed(other);
    const std::string k = Frame("k");
    killed.Receive(std::span(reinterpret_cast<const std::uint8_t*>(k.data()), k.size()));
    EXPECT_EQ(killed.Output(), "+");
    EXPECT_TRUE(killed.Finished());
    EXPECT_EQ(other.detaches, 1);
}

TEST_F(ProtocolTest, ASessionGoesOnWithANewTarget)
{
    Ask("qSupported:swbreak+;hwbreak+");
    Ask("Z0,60,2");
    Ask("Z2,800060,1");
    Ask("Z0,70,2");
    Ask("z0,70,2");
    Ask("QStartNoAckMode");
    EXPECT_EQ(SendRaw(Frame("c")), "");
    const SessionState state = protocol.State();
    EXPECT_EQ(state.flags, SessionState::kNoAck | SessionState::kSwbreak | SessionState::kHwbreak |
                  SessionState::kRunning);
    ASSERT_EQ(state.pointCount, 2u);

    // The part in the next process: the points set again, running, and the
    // debugger's wait for a stop answered from there, without acks.
    FakeTarget next;
    next.running = false;
    Protocol resumed(next, state);
    EXPECT_EQ(next.halts, 0);
    EXPECT_TRUE(next.running);
    EXPECT_TRUE(resumed.Running());
    EXPECT_EQ(next.points.Points(), target.points.Points());
    resumed.ReportStop(*next.RunToBreakpoint(1000));
    EXPECT_EQ(resumed.Output(), Frame("T05swbreak:;"));
    EXPECT_EQ(resumed.State().flags & SessionState::kRunning, 0u);

    // Held when the debugger had the part stopped; a part that cannot run
    // answers the waiting debugger at once.
    SessionState held = state;
    held.flags &= ~SessionState::kRunning;
    FakeTarget stopped;
    const Protocol holding(stopped, held);
    EXPECT_EQ(stopped.halts, 1);
    EXPECT_FALSE(stopped.running);
    EXPECT_EQ(holding.Output(), "");
    FakeTarget crashed;
    crashed.crashed = true;
    const Protocol answering(crashed, state);
    EXPECT_EQ(answering.Output(), Frame("T0b"));
    EXPECT_FALSE(answering.Running());

    // Whatever the bytes say: kinds that do not exist and a count past the
    // table are passed over.
    SessionState odd = state;
    odd.pointCount = 0xFFFFFFFF;
    odd.points[1].kind = static_cast<PointKind>(77);
    odd.points[2].kind = PointKind::Read; // this target has none
    FakeTarget other;
    const Protocol tolerant(other, odd);
    ASSERT_EQ(other.points.Points().size(), 1u);
    EXPECT_EQ(other.points.Points()[0], state.points[0]);
}

TEST_F(ProtocolTest, AnyBytesGiveBoundedOutputAndAStubThatStillAnswers)
{
    std::mt19937 random(1234);
    // Mostly the protocol's own characters, so that packets start and end.
    const std::string alphabet = "$#+-}\x03:,;=0123456789abcdefgmMXpPZzqQvsc?";
    std::size_t sent = 0;
    for (int round = 0; round < 2000 && !protocol.Finished(); ++round) {
        std::string bytes(1 + random() % 64, '\0');
        for (char& c : bytes)
            c = random() % 4 == 0 ? static_cast<char>(random() & 0xFF)
                                  : alphabet[random() % alphabet.size()];
        sent += bytes.size();
        // At most an ack and one packet for each byte ('-' resends one).
        const std::string out = SendRaw(bytes);
        EXPECT_LE(out.size(), bytes.size() * (Protocol::kPacketSize + 8));
        // No breakpoints or state left that would stop the next check.
        if (protocol.Running())
            SendRaw("\x03");
    }
    EXPECT_GT(sent, 10000u);
    if (!protocol.Finished()) {
        SendRaw("#00"); // end whatever packet was open
        if (protocol.NoAck())
            EXPECT_EQ(SendRaw(Frame("qC")), Frame("QC1"));
        else
            EXPECT_EQ(Ask("qC"), "QC1");
    }
}

} // namespace
} // namespace sim::gdb
