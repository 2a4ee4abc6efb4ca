// The board window's channel: the facts and the actions cross as one
// fixed-size message each and come out as they went in; a message of the
// wrong size or with a value out of range is refused, and a text too long
// for its room is cut at a character's start.
#include "sim/window/window_wire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <tuple>
#include <vector>

namespace {

using sim::window::BoardFacts;
using sim::window::WindowAction;

// Every field away from its default, the texts with umlauts.
BoardFacts Busy()
{
    // Tests in this file change one field of these facts and expect a difference, so a value here
    // must not already be the one a row sets. face.rx is left alone for that reason: the "rx" row
    // sets it to true and needs it to start out false.
    BoardFacts f;
    f.adapterPlugged = true;
    f.powered = true;
    f.reset = sim::window::ResetShow::Programming;
    f.resetHigh = true;
    f.core = sim::CoreState::Halted;
    f.halt = sim::HaltReason::SleepWithInterruptsOff;
    f.noClock = true;
    f.lowFuse = 0xA4;
    f.highFuse = 0xDF;
    f.presetName = "Interner Oszillator 8 MHz";
    f.fuseHz = 8e6;
    f.runHz = 7'372'800.0;
    f.programmedBytes = 319;
    f.serialOk = true;
    f.serialName = "COM1";
    f.serialPath = "/dev/ttyUSB0";
    // 2 to the 40th has its low 32 bits all zero, so a count narrowed to 32 bits on the way would
    // come back as 0 and fail the round trip.
    f.bytesOut = 1ull << 40;
    f.bytesIn = 12345;
    f.hasLine = true;
    f.lineText = "PC 9600 Bd 8N1, Platine 9600 Bd 8N1; DTR aus, RTS an";
    f.filePath = "/home/jörg/platine.bin";
    f.fileStateText = "Datei gelöscht; sie wird beim nächsten Speichern neu angelegt.";
    f.fileProblem = true;
    f.face.pins[0] = {sim::PinMode::OutputHigh, 1.0f, false};
    f.face.pins[31] = {sim::PinMode::InputPullUp, 0.25f, true};
    f.face.power = f.face.tx = f.face.isp = true;
    f.face.cycles = 987654321;
    f.speed = sim::Speed::Hundredth;
    f.debuggerAttached = f.debuggerHolds = true;
    f.traceRunning = true;
    f.tracePath = "/tmp/jörg/board.vcd";
    f.traceBytes = 1'234'567;
    f.traceText = "Aufzeichnung: /tmp/jörg/board.vcd, 1,2 MB";
    f.traceProblem = true;
    return f;
}

std::vector<unsigned char> Bytes(const sim::window::FactsWire& w)
{
    // Copies the message's whole memory, padding included, which a comparison field by field would
    // skip. The vector also gives callers a buffer of their own that they may lengthen.
    std::vector<unsigned char> b(sizeof w);
    std::memcpy(b.data(), &w, sizeof w);
    return b;
}

TEST(WindowWire, FactsAndActionsRoundTripAsOneFixedMessage)
{
    // The default facts go through as well as the busy ones, so empty texts and unset flags must
    // cross too.
    for (const BoardFacts& facts : {BoardFacts{}, Busy()}) {
        const auto wire = sim::window::ToWire(facts);
        const auto back = sim::window::FactsFromWire(&wire, sizeof wire);
        ASSERT_TRUE(back.has_value());
        EXPECT_TRUE(*back == facts);
        // Equality leaves the cycle count out, as the "cycles" row of the next test shows, so a
        // count lost on the way would pass the line above. It needs its own check.
        EXPECT_EQ(back->face.cycles, facts.face.cycles);
        EXPECT_EQ(back->speed, facts.speed);
        // The same facts are converted a second time into another object. Padding left unset could
        // hold different leftovers in the two, and the comparison would then fail.
        EXPECT_EQ(Bytes(wire), Bytes(sim::window::ToWire(facts))) << "every byte set, padding too";
    }
    // The path of exactly kWirePathBytes characters is the longest that crosses.
    // TracePathsAreCheckedOnTheWay sends one byte more and expects a refusal.
    for (const WindowAction& action :
         {WindowAction{WindowAction::Kind::PlugAdapter, true, sim::Speed::Run, {}},
          WindowAction{WindowAction::Kind::Power, false, sim::Speed::Run, {}},
          WindowAction{WindowAction::Kind::Reset, false, sim::Speed::Run, {}},
          WindowAction{WindowAction::Kind::SetSpeed, false, sim::Speed::Thousandth, {}},
          WindowAction{WindowAction::Kind::StartTrace, false, sim::Speed::Run, "/home/jörg/Platine läuft.vcd"},
          WindowAction{WindowAction::Kind::StartTrace, false, sim::Speed::Run,
                       std::string(sim::window::kWirePathBytes, 'p')},
          WindowAction{WindowAction::Kind::StopTrace, false, sim::Speed::Run, {}}}) {
        const auto wire = sim::window::ToWire(action);
        const auto back = sim::window::ActionFromWire(&wire, sizeof wire);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, action);
    }
}

// Facts are sent again only when the window would show something else: not
// for the cycle count alone or a share that rounds to the same percent.
TEST(WindowWire, FactsDifferOnlyInWhatTheWindowShows)
{
    // Pin 31 starts at a share of 0.25, which is 25 percent. 0.2504 is 25.04 percent and still
    // rounds to 25, so the facts stay equal; 0.26 gives 26 and they differ.
    const BoardFacts base = Busy();
    const struct {
        const char* name;
        void (*change)(BoardFacts&);
        // Whether the changed facts must still compare equal to the base.
        bool same;
    } rows[] = {
        {"cycles", [](BoardFacts& f) { f.face.cycles += 1000; }, true},
        {"share within the percent", [](BoardFacts& f) { f.face.pins[31].share = 0.2504f; }, true},
        {"share a percent off", [](BoardFacts& f) { f.face.pins[31].share = 0.26f; }, false},
        {"pin mode", [](BoardFacts& f) { f.face.pins[0].mode = sim::PinMode::OutputLow; }, false},
        {"rx", [](BoardFacts& f) { f.face.rx = true; }, false},
        {"speed", [](BoardFacts& f) { f.speed = sim::Speed::Pause; }, false},
        {"bytes in", [](BoardFacts& f) { ++f.bytesIn; }, false},
        {"debugger lets go", [](BoardFacts& f) { f.debuggerHolds = false; }, false},
        {"debugger gone", [](BoardFacts& f) { f.debuggerAttached = f.debuggerHolds = false; }, false},
        {"trace running", [](BoardFacts& f) { f.traceRunning = false; }, false},
        {"trace text", [](BoardFacts& f) { f.traceText += "x"; }, false},
        {"trace problem", [](BoardFacts& f) { f.traceProblem = false; }, false},
    };
    for (const auto& row : rows) {
        // A fresh copy for each row keeps the changes from adding up, so a difference belongs to
        // that row alone.
        BoardFacts changed = base;
        row.change(changed);
        EXPECT_EQ(changed == base, row.same) << row.name;
    }
}

TEST(WindowWire, RefusesWrongSizesAndValuesOutOfRange)
{
    const auto wire = sim::window::ToWire(Busy());
    std::vector<unsigned char> bytes = Bytes(wire);
    // One byte more than a message, so that the size one too large below still lies within the
    // buffer if it is read.
    bytes.push_back(0);
    // The sizes one below and one above the right one show that the size must match exactly, not
    // just reach a minimum.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, sizeof wire - 1, sizeof wire + 1})
        EXPECT_FALSE(sim::window::FactsFromWire(bytes.data(), size).has_value()) << size;
    EXPECT_FALSE(sim::window::FactsFromWire(nullptr, sizeof wire).has_value());

    // One field at a time out of its range.
    using Wire = sim::window::FactsWire;
    // Busy() is accepted unspoiled in the round trip test, so a refusal here comes from the one
    // field a row changes. The numbers are written out raw: if an enum grows to include one of
    // them, that row fails and its number has to move past the new range.
    const struct {
        const char* name;
        void (*spoil)(Wire&);
    } spoils[] = {
        {"magic", [](Wire& w) { w.magic ^= 1; }},
        {"flag", [](Wire& w) { w.powered = 2; }},
        {"reset", [](Wire& w) { w.reset = 4; }},
        {"core", [](Wire& w) { w.core = 3; }},
        {"halt", [](Wire& w) { w.halt = 9; }},
        {"text length", [](Wire& w) { w.filePath.length = sim::window::kWirePathBytes + 1; }},
        {"pin mode", [](Wire& w) { w.pins[5].mode = 4; }},
        {"face flag", [](Wire& w) { w.faceRx = 0xFF; }},
        {"speed", [](Wire& w) { w.speed = 5; }},
        {"debugger attached", [](Wire& w) { w.debuggerAttached = 2; }},
        {"debugger holds", [](Wire& w) { w.debuggerHolds = 0x80; }},
        {"trace flag", [](Wire& w) { w.traceRunning = 2; }},
        {"trace text length", [](Wire& w) { w.traceText.length = sim::window::kWireStateBytes + 1; }},
    };
    for (const auto& spoil : spoils) {
        Wire bad = wire;
        spoil.spoil(bad);
        EXPECT_FALSE(sim::window::FactsFromWire(&bad, sizeof bad).has_value()) << spoil.name;
    }
    // A share that is no number shows as dark, one above 1 as lit.
    Wire odd = wire;
    // Unlike the fields above, a bad share does not cost the whole message; it is replaced.
    // Comparisons with a NaN are false, so limiting by less-than and greater-than alone could let
    // it through unchanged.
    odd.pins[0].share = std::numeric_limits<float>::quiet_NaN();
    odd.pins[1].share = 7.0f;
    const auto shown = sim::window::FactsFromWire(&odd, sizeof odd);
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(shown->face.pins[0].share, 0.0f);
    EXPECT_EQ(shown->face.pins[1].share, 1.0f);

    const auto action = sim::window::ToWire(WindowAction{});
    EXPECT_FALSE(sim::window::ActionFromWire(&action, sizeof action - 1).has_value());
    EXPECT_FALSE(sim::window::ActionFromWire(&wire, sizeof wire).has_value()) << "facts are no action";
    // The tuples are kind, on and speed. In 0, 2, 0 the flag is out of range, in 3, 0, 5 the
    // speed. The path stays as the default action has it, without a text.
    for (const auto& [kind, on, speed] :
         {std::tuple{6, 0, 0}, std::tuple{4, 0, 0}, std::tuple{0, 2, 0}, std::tuple{3, 0, 5}}) {
        sim::window::ActionWire bad = action;
        bad.kind = static_cast<std::uint8_t>(kind);
        bad.on = static_cast<std::uint8_t>(on);
        bad.speed = static_cast<std::uint8_t>(speed);
        EXPECT_FALSE(sim::window::ActionFromWire(&bad, sizeof bad).has_value()) << kind << on << speed;
    }
}

// The trace's path: only on a StartTrace, never empty, no NUL in it,
// nothing past its end, its length within its room; a path too long to
// cross whole does not cross at all (a cut path would be another file).
TEST(WindowWire, TracePathsAreCheckedOnTheWay)
{
    using sim::window::ActionWire;
    const ActionWire start =
        sim::window::ToWire(WindowAction{WindowAction::Kind::StartTrace, false, sim::Speed::Run, "/tmp/a.vcd"});
    // The untouched message has to be accepted first; otherwise the refusals below would prove
    // nothing about the spoiled field.
    ASSERT_TRUE(sim::window::ActionFromWire(&start, sizeof start).has_value());
    const struct {
        const char* name;
        // The path has 10 bytes, at 0 to 9. The NUL replaces byte 3, the "p" of "tmp". The stray
        // "x" goes to byte 11 and leaves byte 10 as it was, so a check of just the first byte
        // after the text would miss it. The last two rows keep the path and change the kind.
        void (*spoil)(ActionWire&);
    } spoils[] = {
        {"empty", [](ActionWire& w) { w.path.length = 0; }},
        {"too long", [](ActionWire& w) { w.path.length = sim::window::kWirePathBytes + 1; }},
        {"NUL inside", [](ActionWire& w) { w.path.bytes[3] = '\0'; }},
        {"bytes past the end", [](ActionWire& w) { w.path.bytes[w.path.length + 1] = 'x'; }},
        {"path on a stop", [](ActionWire& w) { w.kind = static_cast<std::uint8_t>(WindowAction::Kind::StopTrace); }},
        {"path on a reset", [](ActionWire& w) { w.kind = static_cast<std::uint8_t>(WindowAction::Kind::Reset); }},
    };
    for (const auto& spoil : spoils) {
        ActionWire bad = start;
        spoil.spoil(bad);
        EXPECT_FALSE(sim::window::ActionFromWire(&bad, sizeof bad).has_value()) << spoil.name;
    }
    // ToWire still returns a message for a path that does not fit; the refusal comes when
    // ActionFromWire reads it. The path is one byte over the room.
    const ActionWire tooLong = sim::window::ToWire(WindowAction{
        WindowAction::Kind::StartTrace, false, sim::Speed::Run, std::string(sim::window::kWirePathBytes + 1, 'p')});
    EXPECT_FALSE(sim::window::ActionFromWire(&tooLong, sizeof tooLong).has_value());
}

TEST(WindowWire, LongTextsAreCutAtACharactersStart)
{
    // "ä" is two bytes: a cut after an odd count of bytes would split one.
    const std::string umlauts = "x" + [] {
        std::string s;
        // With the "x" in front this makes 6001 bytes. Characters end after 1, 3, 5 and so on
        // bytes, so a cut at an even count falls inside an "ä".
        for (int i = 0; i < 3000; ++i)
            s += "ä";
        return s;
    }();
    // Four bytes would hold the "x", one "ä" and half of the next; the half is dropped and 3 bytes
    // remain. Five bytes fit two whole "ä", and "kurz" fills its 4 exactly and stays whole.
    EXPECT_EQ(sim::window::CutText(umlauts, 4), "xä");
    EXPECT_EQ(sim::window::CutText(umlauts, 5), "xää");
    EXPECT_EQ(sim::window::CutText("kurz", 4), "kurz");

    BoardFacts facts = Busy();
    facts.fileStateText = umlauts;
    facts.filePath = std::string(5000, 'p');
    const auto wire = sim::window::ToWire(facts);
    const auto back = sim::window::FactsFromWire(&wire, sizeof wire);
    ASSERT_TRUE(back.has_value());
    // One-byte characters can be cut anywhere, so the path fills its room to the last byte.
    EXPECT_EQ(back->filePath, std::string(sim::window::kWirePathBytes, 'p'));
    // Whole characters end at odd counts here, so one byte of the room stays unused. This
    // expectation depends on kWireStateBytes being even.
    EXPECT_EQ(back->fileStateText.size(), sim::window::kWireStateBytes - 1) << "an odd count: one byte short";
    EXPECT_TRUE(umlauts.starts_with(back->fileStateText));
}

} // namespace

namespace {

// The processor's line names a debugger's hold over the running part, and
// one that is attached while the part runs.
TEST(BoardFacts, CoreLineShowsTheDebugger)
{
    // The rows fix which state wins: a hold is named instead of the mere attachment, and a stopped
    // core reads as in reset even while the debugger is attached and holds.
    const struct {
        bool attached, holds;
        sim::CoreState core;
        const char* text;
    } rows[] = {
        {false, false, sim::CoreState::Running, "läuft"},
        {true, false, sim::CoreState::Running, "läuft, Debugger verbunden"},
        {true, true, sim::CoreState::Running, "angehalten vom Debugger (avr-gdb)"},
        {true, true, sim::CoreState::Stopped, "im Reset"},
    };
    for (const auto& row : rows) {
        BoardFacts f;
        // Power and programmed bytes are the same in every row, so the text can change only with
        // the core state and the two debugger flags.
        f.powered = true;
        f.programmedBytes = 100;
        f.core = row.core;
        f.debuggerAttached = row.attached;
        f.debuggerHolds = row.holds;
        EXPECT_EQ(sim::window::CoreText(f), row.text) << row.attached << row.holds;
    }
}

} // namespace
