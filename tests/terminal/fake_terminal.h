// A scripted serial line and a window stand-in for the terminal's handlers.
// Both write into one event log, so tests can check the order of steps.
#pragma once

#include "common/linemodel.h"
#include "terminal/serialline.h"
#include "terminal/terminal.h"

#include <array>
#include <deque>
#include <set>
#include <string>
#include <vector>

namespace faketerm {

using Log = std::vector<std::string>;

// A serial line in memory: `rx` holds what waits to be read, `sent` what was written. Reads and
// writes make no log entries; they show in `reads` and `sent`.
class FakeSerial final : public terminal::SerialLine {
public:
    explicit FakeSerial(Log& log) : log_(log) {}

    // Takes "COM3:19200,N,8,1" apart by position: the first four characters are the port, and from
    // index 5 to the comma is the rate, here "19200". "COM10:..." has '0' where the colon must be,
    // so it never opens. A failed open also leaves isOpen false if it was true before.
    std::int32_t Open(const char* descriptor) override
    {
        log_.push_back(std::string("open ") + descriptor);
        const std::string d = descriptor;
        isOpen = d.size() > 4 && d[4] == ':' && openable.count(d.substr(0, 4)) > 0;
        // A refused rate leaves the port open but not set up, as a driver
        // that cannot make the rate does.
        const std::string rate = d.size() > 5 ? d.substr(5, d.find(',') - 5) : std::string{};
        return isOpen && refusedRates.count(rate) == 0 ? 1 : 0;
    }
    void SetTimeouts(std::int32_t ms) override { log_.push_back("timeouts " + std::to_string(ms)); }
    void Close() override
    {
        log_.push_back("close");
        isOpen = false;
    }
    void SetRts(int on) override { log_.push_back("rts " + std::to_string(on)); }
    bool WriteByte(std::int32_t value) override
    {
        if (refuseWrites)
            return false;
        // Keeps the low eight bits, so -1 is stored as 255. isOpen plays no part here.
        sent.push_back(value & 0xFF);
        return true;
    }
    bool IsOpen() override { return isOpen; }
    int ReadByte() override
    {
        // Counts failed reads as well, so a test can see how often a poll tried before it gave up.
        ++reads;
        if (vanished || rx.empty())
            return -1;
        const int b = rx.front();
        rx.pop_front();
        return b;
    }
    // While `vanished` is set the count stays at 7 although ReadByte gives -1, so a loop that
    // waits for a count of zero would not end.
    std::uint32_t RxCount() override { return vanished ? 7u : static_cast<std::uint32_t>(rx.size()); }
    // Drops only what waits in `rx`; `sent` stays.
    void Purge() override
    {
        log_.push_back("purge");
        ++purges;
        rx.clear();
    }

    void Receive(const std::vector<int>& bytes) { rx.insert(rx.end(), bytes.begin(), bytes.end()); }

    std::set<std::string> openable;  // port names such as "COM3"
    std::set<std::string> refusedRates; // rates such as "250000"
    bool isOpen = false;
    bool vanished = false;  // counts bytes it cannot deliver
    bool refuseWrites = false; // open, but every write times out
    std::deque<int> rx;
    std::vector<int> sent;
    int purges = 0;
    long reads = 0;

private:
    // A reference, so the log must outlive this object.
    Log& log_;
};

// Lines that log when they are emptied.
class LoggedLines final : public common::LineModel {
public:
    // Passes everything on to `lines`; Clear alone also writes to the log, under this name.
    LoggedLines(Log& log, std::string name) : log_(log), name_(std::move(name)) {}
    int LineCount() const override { return lines.LineCount(); }
    std::string Line(int index) const override { return lines.Line(index); }
    void ReplaceLine(int index, std::string_view text) override { lines.ReplaceLine(index, text); }
    void AppendLine(std::string_view text) override { lines.AppendLine(text); }
    void RemoveFirstLines(int count) override { lines.RemoveFirstLines(count); }
    void Clear() override
    {
        log_.push_back("clear " + name_);
        lines.Clear();
    }
    const std::vector<std::string>& all() const { return lines.lines(); }

    common::VectorLineModel lines;

private:
    Log& log_;
    std::string name_;
};

// Holds the view's state as plain fields that tests set and read, and logs the changes whose order
// matters to them.
class FakeView final : public terminal::TerminalView {
public:
    // The boxes get the parameter, not log_: log_ is declared last, so it is not yet bound when
    // they are built.
    explicit FakeView(Log& log)
        : binIn(log, "BinIn"), binOut(log, "BinOut"), textIn(log, "TextIn"), textOut(log, "TextOut"), log_(log)
    {
    }
    void SetComTick(int port, bool ticked) override
    {
        // Ticking one port leaves the others as they were. A port outside 0 to 9 makes at() throw.
        ticks.at(static_cast<std::size_t>(port)) = ticked;
        // Only ticking is logged; taking a tick away shows in `ticks` alone.
        if (ticked)
            log_.push_back("tick " + std::to_string(port));
    }
    void SetTimer(bool on) override
    {
        timerOn = on;
        log_.push_back(on ? "timer on" : "timer off");
    }
    common::LineModel& MemoBinIn() override { return binIn; }
    common::LineModel& MemoBinOut() override { return binOut; }
    common::LineModel& MemoTextIn() override { return textIn; }
    common::LineModel& MemoTextOut() override { return textOut; }
    std::string BaudSelText() override { return baudSel; }
    void ShowBaudSel(std::string_view text) override
    {
        // Stored as well as logged, so BaudSelText gives the new text from here on.
        baudSel = text;
        log_.push_back("show baud " + baudSel);
    }

    // Lists the ticked ports in ascending order; slot 0 is not looked at.
    std::vector<int> Ticked() const
    {
        std::vector<int> on;
        for (int p = 1; p <= 9; ++p)
            if (ticks[static_cast<std::size_t>(p)])
                on.push_back(p);
        return on;
    }

    // Ten slots, so that a port number from 1 to 9 is its own index.
    std::array<bool, 10> ticks{};
    bool timerOn = false;
    std::string baudSel = "9600";
    LoggedLines binIn, binOut, textIn, textOut;

private:
    Log& log_;
};

} // namespace faketerm
