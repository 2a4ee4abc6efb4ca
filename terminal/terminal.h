// The serial terminal: the COM menu, the baud box, the two send memos, the
// receive poll and the terminal's steps of a tab switch.
//
// The handlers work on the window through TerminalView (menu ticks, the
// poll timer, the baud box and the four memos as line models) and on the
// port through Serial(). The selected port (PortNumber) belongs to the
// window's module and is passed in.
//
// The receive views are bounded: a view never holds more than kMaxViewLines
// lines; when a new line would pass that, the oldest lines go and the row
// indexes go on pointing at each view's last line.
#pragma once

#include "common/linemodel.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace terminal {

inline constexpr int kMaxViewLines = 100000;
inline constexpr std::size_t kBinLineLimit = 40;  // a decimal line ends once longer
inline constexpr std::size_t kTextLineLimit = 25; // a text line ends once longer
// Bytes one tick of the receive poll handles at most; what waits beyond them
// is left on the port for the next tick, which the window runs as soon as it
// has handled its other events. So a flood never holds the window for long,
// and the poll still keeps up with 921600 baud (9,216 bytes in 100 ms).
inline constexpr std::uint32_t kTickByteLimit = 4096;
// Decimal entry stops growing here: any value above 255 sends 255, and a
// capped value can never wrap to a small one.
inline constexpr std::int32_t kBinEntryCap = 256;
// The rate the port opens at when the baud box shows no rate, or one the
// port refuses.
inline constexpr std::uint32_t kDefaultBaud = 9600;

// The current (last) lines of MemoBinIn and MemoTextIn.
extern std::int32_t BinInRow;
extern std::int32_t TextInRow;

// Tab indexes of the tab strip.
enum Tab : int { kTabStart = 0, kTabFuses = 1, kTabFlash = 2, kTabTerminal = 3 };

// What the handlers need of the window.
class TerminalView {
public:
    virtual ~TerminalView() = default;
    // Ticks or unticks the COM menu item of port 1 to 9.
    virtual void SetComTick(int port, bool ticked) = 0;
    // Timer1 on (a running timer keeps its period) or off.
    virtual void SetTimer(bool on) = 0;
    virtual common::LineModel& MemoBinIn() = 0;
    virtual common::LineModel& MemoBinOut() = 0;
    virtual common::LineModel& MemoTextIn() = 0;
    virtual common::LineModel& MemoTextOut() = 0;
    // The baud box's text, as the code page's bytes.
    virtual std::string BaudSelText() = 0;
    // Shows `text` in the baud box without running BaudSelChange.
    virtual void ShowBaudSel(std::string_view text) = 0;
};

// The number a line of MemoBinOut shows: its digits in order, as if only
// they had been typed, capped at kBinEntryCap. 0 for a line without digits.
std::int32_t BinEntry(std::string_view line);

// Reopens the selected port with RTS on at the rate the baud box shows (read
// as a descriptor's baud field, devices::SerialBaudRate), and ticks its menu
// item when that worked. A box that shows no rate, or one the
// port refuses, gives kDefaultBaud, and the box then shows it. Returns 1 if
// the port was opened, else 0.
std::int32_t OpenTerminalPort(std::int32_t portNumber, TerminalView& view);

// The COM menu item of `port` (1-9): selects it and opens it; a port that
// cannot be opened leaves none selected.
void ComMenuClick(int port, std::int32_t& portNumber, TerminalView& view);

// The baud box's text changed (chosen or typed): reopen at that rate, short
// time-outs, RTS off, polling on.
void BaudSelChange(std::int32_t portNumber, std::string_view baudText, TerminalView& view);

// A character typed into MemoBinOut (its 8-bit code). `line` is the box's
// current line up to the cursor, before the character goes in: Enter sends
// its BinEntry (255 when above) and ends that line. Other characters send
// nothing. False when an open port did not take the byte Enter sent (the
// write timed out or failed), so that the box does not end a line that never
// went out; with no port open nothing is ever sent, and every key is kept.
bool Memo1OnkeyPress(std::uint8_t key, std::string_view line);

// A character typed into MemoTextOut: sent at once as one byte. False when
// an open port did not take it (see Memo1OnkeyPress).
bool Memo3OnkeyPress(std::uint8_t key);

// The receive poll: shows the waiting bytes in both views, at most
// kTickByteLimit of them. Nothing is ever discarded: returns true when bytes
// are still waiting, for the caller to run the next tick soon.
bool Timer1Timer(TerminalView& view);

// One received byte into both views; Timer1Timer's work per byte.
void ShowReceivedByte(std::uint8_t b, TerminalView& view);

// Empties the four memos and resets the rows.
void ClearClick(TerminalView& view);

// The terminal's steps after the tab switch has shown the panel of `tab`.
void TabSteps(int tab, std::int32_t portNumber, TerminalView& view);

// Back to the values at program start (for tests).
void ResetState();

} // namespace terminal
