#include "terminal/terminal.h"

#include "terminal/serialline.h"

#include "devices/rscom.h"

#include <algorithm>
#include <string>

namespace terminal {

std::int32_t BinInRow = 0;
std::int32_t TextInRow = 0;

namespace {

constexpr int kPorts = 9;
constexpr std::int32_t kOpenTimeoutMs = 300;
constexpr std::int32_t kBaudTimeoutMs = 2;

// A row that the model can be asked for or written at (a row equal to the
// line count appends).
int ValidRow(const common::LineModel& view, std::int32_t row)
{
    return std::clamp(row, 0, view.LineCount());
}

std::string CurrentLine(const common::LineModel& view, int row)
{
    return row < view.LineCount() ? view.Line(row) : std::string{};
}

// Starts a new last line, drops the oldest lines past the bound, and gives
// the new line's row.
std::int32_t StartLine(common::LineModel& view)
{
    view.AppendLine({});
    const int excess = view.LineCount() - kMaxViewLines;
    if (excess > 0)
        view.RemoveFirstLines(excess);
    return view.LineCount() - 1;
}

std::string Descriptor(std::int32_t portNumber, std::string_view settings)
{
    std::string descriptor = "COM" + std::to_string(portNumber) + ":";
    descriptor += settings;
    descriptor += ",N,8,1";
    return descriptor;
}

void ClearViews(TerminalView& view)
{
    view.MemoBinIn().Clear();
    view.MemoBinOut().Clear();
    view.MemoTextIn().Clear();
    view.MemoTextOut().Clear();
    BinInRow = 0;
    TextInRow = 0;
}

} // namespace

std::int32_t BinEntry(std::string_view line)
{
    std::int32_t number = 0;
    for (const char c : line) {
        if (c >= '0' && c <= '9')
            number = std::min(number * 10 + (c - '0'), kBinEntryCap);
    }
    return number;
}

std::int32_t OpenTerminalPort(std::int32_t portNumber, TerminalView& view)
{
    SerialLine& serial = Serial();
    serial.Close();
    for (int port = 1; port <= kPorts; ++port)
        view.SetComTick(port, false);
    std::int32_t opened = 0;
    if (portNumber >= 1 && portNumber <= kPorts) {
        // The line runs at the rate the box shows. Half a number typed, or
        // a rate the port refuses, gives the default rate instead, and the
        // box is set to show it.
        const std::optional<std::uint32_t> shown = devices::SerialBaudRate(view.BaudSelText());
        if (shown)
            opened = serial.Open(Descriptor(portNumber, std::to_string(*shown)).c_str());
        if (opened == 0 && shown != kDefaultBaud) {
            const std::string fallback = std::to_string(kDefaultBaud);
            opened = serial.Open(Descriptor(portNumber, fallback).c_str());
            if (opened == 1)
                view.ShowBaudSel(fallback);
        }
        if (opened == 1)
            view.SetComTick(portNumber, true);
    }
    serial.SetTimeouts(kOpenTimeoutMs);
    serial.SetRts(1);
    return opened;
}

void ComMenuClick(int port, std::int32_t& portNumber, TerminalView& view)
{
    portNumber = port;
    if (OpenTerminalPort(portNumber, view) == 0)
        portNumber = 0;
}

void BaudSelChange(std::int32_t portNumber, std::string_view baudText, TerminalView& view)
{
    SerialLine& serial = Serial();
    serial.Open(Descriptor(portNumber, baudText).c_str());
    serial.SetTimeouts(kBaudTimeoutMs);
    view.SetTimer(true);
}

namespace {

// A byte is lost only when a port is open and did not take it.
bool Sent(std::int32_t value)
{
    SerialLine& serial = Serial();
    return serial.WriteByte(value) || !serial.IsOpen();
}

} // namespace

bool Memo1OnkeyPress(std::uint8_t key, std::string_view line)
{
    if (key != 13)
        return true;
    return Sent(std::min(BinEntry(line), std::int32_t{255}));
}

bool Memo3OnkeyPress(std::uint8_t key)
{
    return Sent(key);
}

void ShowReceivedByte(std::uint8_t b, TerminalView& view)
{
    common::LineModel& bin = view.MemoBinIn();
    BinInRow = ValidRow(bin, BinInRow);
    std::string binLine = CurrentLine(bin, BinInRow);
    binLine += std::to_string(b);
    binLine += ' ';
    bin.ReplaceLine(BinInRow, binLine);
    if (binLine.size() > kBinLineLimit)
        BinInRow = StartLine(bin);

    common::LineModel& text = view.MemoTextIn();
    TextInRow = ValidRow(text, TextInRow);
    std::string textLine = CurrentLine(text, TextInRow);
    // A line holds no NUL, and an LF never enters it: neither changes the line.
    if (b != 10 && b != 0) {
        textLine += static_cast<char>(b);
        text.ReplaceLine(TextInRow, textLine);
    }
    if (b == 13) {
        TextInRow = StartLine(text);
        textLine.clear();
    }
    if (textLine.size() > kTextLineLimit)
        TextInRow = StartLine(text);
}

bool Timer1Timer(TerminalView& view)
{
    SerialLine& serial = Serial();
    std::uint32_t handled = 0;
    // The count is asked again once the bytes it reported have been read:
    // those are known to wait, and asking costs a system call.
    for (std::uint32_t waiting = serial.RxCount(); waiting > 0; waiting = serial.RxCount()) {
        for (; waiting > 0; --waiting, ++handled) {
            if (handled == kTickByteLimit)
                return true;
            const int b = serial.ReadByte();
            // A byte counted but not readable means the device went away;
            // stop here rather than spin on it.
            if (b < 0)
                return false;
            ShowReceivedByte(static_cast<std::uint8_t>(b), view);
        }
    }
    return false;
}

void ClearClick(TerminalView& view)
{
    ClearViews(view);
}

void TabSteps(int tab, std::int32_t portNumber, TerminalView& view)
{
    switch (tab) {
    case kTabStart:
        view.SetTimer(false);
        break;
    case kTabFuses:
        Serial().Close();
        view.SetTimer(false);
        break;
    case kTabFlash:
        Serial().Close();
        view.SetTimer(true);
        break;
    case kTabTerminal:
        OpenTerminalPort(portNumber, view);
        ClearViews(view);
        view.SetTimer(true);
        Serial().Purge();
        break;
    default:
        break;
    }
}

void ResetState()
{
    BinInRow = 0;
    TextInRow = 0;
}

} // namespace terminal
