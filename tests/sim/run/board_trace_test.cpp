// The board's trace from the events a core process would send and the
// adapter's wires: UART frames bit by bit (each frame shape, back to back,
// the pin the UART's while it is enabled, cut off by a reset), the
// adapter's time while RESET is held, and the size limit.
#include "sim/runner/board_trace.h"
#include "tests/support/read_text.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Change {
    std::uint64_t ns;
    std::string wire;
    char level;
};

// A dump as read back: the timestamp and every wire's level at $dumpvars,
// then the changes after it, times in nanoseconds; `endNs` the last timestamp.
struct Dump {
    std::uint64_t startNs = 0;
    std::map<std::string, char> initial;
    std::vector<Change> changes;
    std::uint64_t endNs = 0;
};

Dump ReadDump(const std::string& text)
{
    std::map<std::string, std::string> names;
    Dump dump;
    std::istringstream lines(text);
    std::uint64_t now = 0;
    bool inDumpvars = false, body = false;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string first;
        words >> first;
        if (first == "$var") {
            std::string type, size, id, name;
            words >> type >> size >> id >> name;
            names[id] = name;
        } else if (first == "$dumpvars") {
            inDumpvars = true;
        } else if (first == "$end" && inDumpvars) {
            inDumpvars = false;
            body = true;
        } else if (!line.empty() && line[0] == '#') {
            now = std::stoull(line.substr(1)) * sim::VcdWriter::kTimescaleNs;
            if (!body)
                dump.startNs = now;
        } else if (inDumpvars && !line.empty()) {
            dump.initial[names[line.substr(1)]] = line[0];
        } else if (body && !line.empty()) {
            dump.changes.push_back({now, names[line.substr(1)], line[0]});
        }
    }
    dump.endNs = now;
    return dump;
}

// The wire's level at `ns` from its changes (`initial` before the first).
char LevelAt(const std::vector<Change>& changes, const std::string& wire, std::uint64_t ns, char initial)
{
    char level = initial;
    for (const Change& c : changes)
        if (c.wire == wire && c.ns <= ns)
            level = c.level;
    return level;
}

std::vector<Change> Of(const std::vector<Change>& changes, const std::string& wire)
{
    std::vector<Change> of;
    for (const Change& c : changes)
        if (c.wire == wire)
            of.push_back(c);
    return of;
}

sim::TraceEvent Event(sim::TraceKind kind, std::uint64_t ns, std::uint8_t a = 0, std::uint8_t b = 0,
                      std::uint8_t c = 0, double bitNs = 0)
{
    sim::TraceEvent e;
    e.kind = kind;
    e.time = ns;
    e.a = a;
    e.b = b;
    e.c = c;
    e.bitNs = bitNs;
    return e;
}

class BoardTraceTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(scratch_.Made()); }

    std::unique_ptr<sim::BoardTrace> Open(std::uint64_t limit = UINT64_MAX)
    {
        std::string error;
        auto trace = sim::BoardTrace::Open(path_.string(), limit, &error);
        EXPECT_NE(trace, nullptr) << error;
        return trace;
    }
    static void Push(sim::BoardTrace& trace, const sim::TraceEvent& e) { sim::PushTraceEvent(trace.Shared().Get(), e); }

    testsupport::ScratchDir scratch_{"talven-board-trace"};
    const fs::path path_ = scratch_.Path() / "t.vcd";
};

// Each frame shape laid out bit by bit on TXD (sampled mid-bit): start,
// data LSB first, parity, stop bits.
TEST_F(BoardTraceTest, FramesAreLaidOutBitByBit)
{
    struct Case {
        const char* name;
        unsigned value;
        int dataBits;
        char parity;
        int stopBits;
        std::string bits; // start .. stop, then idle
    };
    const std::vector<Case> cases = {
        {"8N1", 0x41, 8, 'N', 1, "0100000101"},
        {"7E1", 0x03, 7, 'E', 1, "0110000001"},
        {"7O1", 0x03, 7, 'O', 1, "0110000011"},
        {"8N2", 0x80, 8, 'N', 2, "00000000111"},
        {"9N1", 0x1FF, 9, 'N', 1, "01111111111"},
        {"5E2", 0x15, 5, 'E', 2, "010101111"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto trace = Open();
        ASSERT_NE(trace, nullptr);
        constexpr double kBit = 1000.0;
        Push(*trace, Event(sim::TraceKind::UartMode, 500, 1, 0));
        Push(*trace, Event(sim::TraceKind::UartTx, 2000, static_cast<std::uint8_t>(c.value & 0xFF),
                           static_cast<std::uint8_t>(c.value >> 8), sim::PackTraceFrame(c.dataBits, c.parity, c.stopBits),
                           kBit));
        trace->Finish();
        const auto changes = ReadDump(testsupport::ReadText(path_)).changes;
        std::string seen;
        for (std::size_t k = 0; k < c.bits.size() + 1; ++k)
            seen += LevelAt(changes, "PD1", 2000 + static_cast<std::uint64_t>((k + 0.5) * kBit), '1');
        EXPECT_EQ(seen, c.bits + "1");
    }
}

// Bytes written while one is on the line go out back to back; the port's
// own level of PD1 shows only once the transmitter has let it go (after its
// last frame); a reset cuts a frame on RXD off (PD0 and PD1 as inputs are
// held high by the serial chip).
TEST_F(BoardTraceTest, TheUartOwnsItsPinsWhileEnabled)
{
    auto trace = Open();
    ASSERT_NE(trace, nullptr);
    const std::uint8_t n81 = sim::PackTraceFrame(8, 'N', 1);
    Push(*trace, Event(sim::TraceKind::Port, 500, 3, 0x00, 0x02)); // PD1 an output, low
    Push(*trace, Event(sim::TraceKind::UartMode, 1000, 1, 1));
    Push(*trace, Event(sim::TraceKind::Port, 1500, 3, 0x02, 0x02)); // the UART's now: not shown
    Push(*trace, Event(sim::TraceKind::Port, 1600, 3, 0x00, 0x02));
    Push(*trace, Event(sim::TraceKind::UartTx, 2000, 0xFF, 0, n81, 1000));
    Push(*trace, Event(sim::TraceKind::UartTx, 2100, 0x00, 0, n81, 1000));
    Push(*trace, Event(sim::TraceKind::UartMode, 13000, 0, 1)); // off within the second frame
    Push(*trace, Event(sim::TraceKind::UartRx, 30000, 0x00, 0, n81, 1000));
    Push(*trace, Event(sim::TraceKind::Reset, 33500, 2));
    trace->Finish();
    const Dump read = ReadDump(testsupport::ReadText(path_));
    const auto& changes = read.changes;
    const std::uint64_t end = read.endNs;

    std::vector<std::pair<std::uint64_t, char>> txd;
    for (const Change& c : Of(changes, "PD1"))
        txd.emplace_back(c.ns, c.level);
    const std::vector<std::pair<std::uint64_t, char>> expected = {
        {500, '0'},                            // the port's
        {1000, '1'}, {2000, '0'}, {3000, '1'}, // the UART's: idle, 0xFF (start bit, then ones)
        {12000, '0'}, {21000, '1'},            // 0x00 right after it
        {22000, '0'},                          // the port's level once the frame is out
        {33500, '1'},                          // reset: an input, held high by the serial chip
    };
    EXPECT_EQ(txd, expected);

    std::vector<std::pair<std::uint64_t, char>> rxd;
    for (const Change& c : Of(changes, "PD0"))
        rxd.emplace_back(c.ns, c.level);
    const std::vector<std::pair<std::uint64_t, char>> rxExpected = {{30000, '0'}, {33500, '1'}};
    EXPECT_EQ(rxd, rxExpected);
    EXPECT_GE(end, 33500u);
}

// While RESET is held low, the wires' times run on with the adapter's time
// from the board's time where it took over; once the core moved the time
// on, they count from there.
TEST_F(BoardTraceTest, WiresTakeTheAdaptersTimeWhileResetIsLow)
{
    auto trace = Open();
    ASSERT_NE(trace, nullptr);
    sim::MoveBoardTime(trace->Shared().Get(), 1'000'000);
    trace->Lines(false, false, false, true, 5.001); // RESET falls: at the board's time
    trace->Lines(false, true, true, true, 5.003);   // 2 ms later
    trace->Lines(false, false, true, false, 5.004);
    sim::MoveBoardTime(trace->Shared().Get(), 9'000'000); // the core ran on meanwhile
    trace->Lines(false, true, true, false, 5.005);
    trace->Lines(false, false, false, false, 5.0055);
    trace->Lines(true, false, false, true, 5.0065); // released
    trace->Finish();
    const auto changes = ReadDump(testsupport::ReadText(path_)).changes;
    std::vector<std::uint64_t> sck, reset;
    for (const Change& c : Of(changes, "SCK"))
        sck.push_back(c.ns);
    for (const Change& c : Of(changes, "RESET"))
        reset.push_back(c.ns);
    EXPECT_EQ(reset, (std::vector<std::uint64_t>{1'000'000, 10'500'000}));
    EXPECT_EQ(sck, (std::vector<std::uint64_t>{3'000'000, 4'000'000, 9'000'000, 9'500'000}));
    EXPECT_EQ(Of(changes, "MISO").size(), 2u);
}

// Dumps started and stopped while the events flow: each begins at the
// board's time then, with every wire's level there (a frame on its way
// included); what happens while none is written only moves the levels; a
// stop writes the frames under way whole, yet the next dump still finds
// the frame where the board is.
TEST_F(BoardTraceTest, DumpsStartedLateBeginWithTheLevelsOfTheirTime)
{
    std::string error;
    auto trace = sim::BoardTrace::Make(&error);
    ASSERT_NE(trace, nullptr) << error;
    EXPECT_EQ(trace->Status().state, sim::TraceStatus::State::None);
    const std::uint8_t n81 = sim::PackTraceFrame(8, 'N', 1);
    sim::TraceShared& shared = trace->Shared().Get();
    Push(*trace, Event(sim::TraceKind::Port, 1000, 0, 0x01, 0x01)); // PA0 high
    Push(*trace, Event(sim::TraceKind::UartMode, 2000, 1, 0));
    Push(*trace, Event(sim::TraceKind::UartTx, 3000, 0x00, 0, n81, 1000)); // PD1 low 3000..12000
    sim::MoveBoardTime(shared, 5000);

    const fs::path first = scratch_.Path() / "first.vcd", second = scratch_.Path() / "second.vcd",
                   third = scratch_.Path() / "third.vcd";
    ASSERT_TRUE(trace->Start(first.string(), UINT64_MAX, &error)) << error;
    EXPECT_EQ(trace->Status().state, sim::TraceStatus::State::Running);
    Push(*trace, Event(sim::TraceKind::Port, 20000, 0, 0x00, 0x01));
    sim::MoveBoardTime(shared, 25000);
    trace->Stop();
    EXPECT_EQ(trace->Status().state, sim::TraceStatus::State::Stopped);
    const std::string firstDump = testsupport::ReadText(first);

    // Unseen: PB7 high, another frame 31000..41000 (its stop bit from 40000).
    Push(*trace, Event(sim::TraceKind::Port, 30000, 1, 0x80, 0xFF));
    Push(*trace, Event(sim::TraceKind::UartTx, 31000, 0x00, 0, n81, 1000));
    sim::MoveBoardTime(shared, 35000);
    ASSERT_TRUE(trace->Start(second.string(), UINT64_MAX, &error)) << error;
    sim::MoveBoardTime(shared, 36000);
    trace->Stop(); // within the frame
    sim::MoveBoardTime(shared, 38000);
    ASSERT_TRUE(trace->Start(third.string(), UINT64_MAX, &error)) << error;
    sim::MoveBoardTime(shared, 45000);
    trace->Finish();

    struct Expect {
        const fs::path* path;
        std::uint64_t start;
        std::map<std::string, char> levels;             // of some wires
        std::vector<std::pair<std::uint64_t, char>> pd1; // PD1's changes
        std::uint64_t endAtLeast;
    } expects[] = {
        {&first, 5000, {{"PA0", '1'}, {"PB7", 'z'}, {"PD1", '0'}, {"RESET", '1'}}, {{12000, '1'}}, 25000},
        {&second, 35000, {{"PA0", '0'}, {"PB7", '1'}, {"PD1", '0'}}, {{40000, '1'}}, 40000},
        {&third, 38000, {{"PA0", '0'}, {"PB7", '1'}, {"PD1", '0'}}, {{40000, '1'}}, 45000},
    };
    for (const Expect& e : expects) {
        SCOPED_TRACE(e.path->filename().string());
        const Dump read = ReadDump(testsupport::ReadText(*e.path));
        const auto& levels = read.initial;
        EXPECT_EQ(read.startNs, e.start);
        EXPECT_EQ(levels.size(), static_cast<std::size_t>(sim::BoardTrace::kWires));
        for (const auto& [wire, level] : e.levels)
            EXPECT_EQ(levels.at(wire), level) << wire;
        const auto& changes = read.changes;
        std::vector<std::pair<std::uint64_t, char>> pd1;
        for (const Change& c : Of(changes, "PD1"))
            pd1.emplace_back(c.ns, c.level);
        EXPECT_EQ(pd1, e.pd1);
        for (const Change& c : changes)
            EXPECT_GE(c.ns, e.start) << c.wire;
        EXPECT_GE(read.endNs, e.endAtLeast);
    }
    EXPECT_EQ(testsupport::ReadText(first), firstDump) << "the later dumps leave the first alone";
    EXPECT_EQ(LevelAt(ReadDump(firstDump).changes, "PA0", 20000, '1'), '0');
}

// The change that would pass the limit ends the dump: within the limit, a
// final timestamp at or after the last change, told once.
TEST_F(BoardTraceTest, TheLimitEndsTheDumpCleanly)
{
    auto probe = Open();
    ASSERT_NE(probe, nullptr);
    probe->Finish();
    const std::uint64_t header = fs::file_size(path_);
    const std::uint64_t limit = header + 500;
    auto trace = Open(limit);
    ASSERT_NE(trace, nullptr);
    for (std::uint64_t i = 1; i <= 1000; ++i)
        Push(*trace, Event(sim::TraceKind::Port, i * 100, 0, (i & 1) != 0 ? 0xFF : 0x00, 0xFF));
    trace->Finish();
    EXPECT_TRUE(trace->LimitReached());
    const std::string dump = testsupport::ReadText(path_);
    EXPECT_LE(dump.size(), limit);
    EXPECT_EQ(trace->Bytes(), dump.size());
    const Dump read = ReadDump(dump);
    const auto& changes = read.changes;
    const std::uint64_t end = read.endNs;
    ASSERT_FALSE(changes.empty());
    EXPECT_LT(changes.size(), 1000u * 8);
    EXPECT_GE(end, changes.back().ns);
    EXPECT_EQ(dump.back(), '\n');
    EXPECT_EQ(dump.substr(dump.rfind('\n', dump.size() - 2) + 1, 1), "#");
}

} // namespace
