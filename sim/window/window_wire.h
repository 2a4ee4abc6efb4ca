// The board window's channel as bytes: the facts go to the window's process
// and its actions come back, each as one fixed-size message on a
// SOCK_SEQPACKET socket. Whatever arrives is checked before it is believed.
#pragma once

#include "sim/window/board_facts.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>

namespace sim::window {

// Room for each text; longer ones are cut at a character's start.
constexpr std::size_t kWireNameBytes = 64;
constexpr std::size_t kWirePathBytes = 4096;
constexpr std::size_t kWireLineBytes = 256;
constexpr std::size_t kWireStateBytes = 2048;

template <std::size_t N>
struct WireText {
    std::uint32_t length;
    char bytes[N];
};

struct WirePin {
    std::uint8_t mode;
    std::uint8_t changed;
    std::uint8_t unused[2];
    float share;
};

struct FactsWire {
    std::uint32_t magic;
    std::uint8_t adapterPlugged, powered, reset, resetHigh, core, halt, noClock, lowFuse, highFuse, serialOk,
        hasLine, fileProblem, speed;
    std::uint8_t debuggerAttached, debuggerHolds;
    std::uint32_t programmedBytes;
    double fuseHz, runHz;
    std::uint64_t bytesOut, bytesIn;
    WireText<kWireNameBytes> presetName, serialName;
    WireText<kWirePathBytes> serialPath, filePath;
    WireText<kWireLineBytes> lineText;
    WireText<kWireStateBytes> fileStateText;
    WirePin pins[kPinCount];
    std::uint8_t facePower, faceTx, faceRx, faceIsp;
    std::uint64_t cycles;
    std::uint8_t traceRunning, traceProblem;
    std::uint64_t traceBytes;
    WireText<kWirePathBytes> tracePath;
    WireText<kWireStateBytes> traceText;
};
static_assert(std::is_trivially_copyable_v<FactsWire>);

struct ActionWire {
    std::uint32_t magic;
    std::uint8_t kind, on, speed, unused;
    WireText<kWirePathBytes> path; // StartTrace's; empty for the others
};
static_assert(std::is_trivially_copyable_v<ActionWire>);

// Every byte set (padding too); texts cut to fit.
FactsWire ToWire(const BoardFacts& facts);
// nullopt for a message of the wrong size or with a value out of range.
std::optional<BoardFacts> FactsFromWire(const void* data, std::size_t size);

// A StartTrace with its path cut to fit (a path too long is refused by the
// wire as an empty one would be).
ActionWire ToWire(const WindowAction& action);
// Also refused: a StartTrace without a path or with a NUL byte in it, a
// path on another kind, bytes set past the path's end.
std::optional<WindowAction> ActionFromWire(const void* data, std::size_t size);

// `text` cut to at most `bytes` bytes, never inside a UTF-8 sequence.
std::string CutText(const std::string& text, std::size_t bytes);

} // namespace sim::window
