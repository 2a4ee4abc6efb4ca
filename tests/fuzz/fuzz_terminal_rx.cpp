// Any byte stream through the terminal's receive poll, into both receive
// views (lines in memory) from a stand-in serial line that delivers
// it in bursts of the sizes the input picks (each within one tick's limit),
// so one tick shows each burst; nothing is ever purged and nothing may be
// lost. Checked after each input:
//  - the decimal view, read back as numbers, is exactly the bytes received;
//  - the text view, its lines joined, is the bytes received without NUL
//    and LF, and no line is longer than its limit plus the byte that ended it;
//  - a line that was lost (the device gone: bytes counted but unreadable)
//    ends the poll instead of spinning on it.
#include "terminal/serialline.h"
#include "terminal/terminal.h"
#include "tests/fuzz/fuzz_file.h"
#include "tests/support/fake_serial_line.h"
#include "tests/support/fake_terminal_view.h"

#include <cstdint>
#include <string>
#include <vector>

namespace {

using fuzzsupport::Fail;

std::vector<std::uint8_t> NumbersOf(const testsupport::LoggedLines& view)
{
    std::vector<std::uint8_t> bytes;
    for (const std::string& line : view.lines()) {
        if (line.size() > terminal::kBinLineLimit + 4)
            Fail("decimal line past its limit");
        int value = -1;
        for (const char c : line) {
            if (c >= '0' && c <= '9') {
                value = (value < 0 ? 0 : value * 10) + (c - '0');
                if (value > 255)
                    Fail("decimal view holds a number above 255");
            } else if (c == ' ' && value >= 0) {
                bytes.push_back(static_cast<std::uint8_t>(value));
                value = -1;
            } else {
                Fail("decimal view holds something other than numbers and blanks");
            }
        }
        if (value >= 0)
            Fail("decimal number without its blank");
    }
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    testsupport::FakeSerialLine line;
    line.isOpen = true;
    line.onRead = [&line] {
        if (line.reads > 1'000'000)
            Fail("the poll keeps reading a line that delivers nothing");
    };
    line.onPurge = [] { Fail("the poll purged received bytes"); };
    testsupport::FakeTerminalView views;
    terminal::ResetState();
    terminal::SetSerialLine(&line);

    // First byte: burst size (1 to 256) and whether the device goes away
    // at the end with bytes still counted.
    const std::size_t burst = static_cast<std::size_t>(data[0] >> 1) * 2 + 1;
    const bool vanish = data[0] & 1;
    const std::vector<std::uint8_t> stream(data + 1, data + size);
    for (std::size_t at = 0; at < stream.size(); at += burst) {
        const std::size_t end = std::min(stream.size(), at + burst);
        line.rx.insert(line.rx.end(), stream.begin() + static_cast<std::ptrdiff_t>(at),
                           stream.begin() + static_cast<std::ptrdiff_t>(end));
        terminal::Timer1Timer(views);
        if (!line.rx.empty())
            Fail("the poll left bytes waiting");
    }
    if (vanish) {
        line.vanished = true;
        terminal::Timer1Timer(views);  // must return
    }
    terminal::SetSerialLine(nullptr);

    if (NumbersOf(views.binIn) != stream)
        Fail("decimal view is not the bytes received");
    std::string text;
    for (const std::string& l : views.textIn.lines()) {
        if (l.size() > terminal::kTextLineLimit + 1)
            Fail("text line past its limit");
        text += l;
    }
    std::string expected;
    for (const std::uint8_t b : stream)
        if (b != 0 && b != 10)
            expected += static_cast<char>(b);
    if (text != expected)
        Fail("text view is not the bytes received");
    return 0;
}
