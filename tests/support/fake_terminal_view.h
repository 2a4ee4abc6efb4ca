// The terminal's window side in memory, for driving its handlers without Qt:
// four line views, the baud box's text, the COM menu's ticks and the poll
// timer. Given an event log, it writes into it the steps whose order a test
// checks (a tick set, the timer, the baud box shown, a view emptied). Given
// two line views of the caller's (the window's own memos, in a benchmark),
// those are the receive views instead of its own.
#pragma once

#include "common/linemodel.h"
#include "terminal/terminal.h"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

using EventLog = std::vector<std::string>;

// Lines in memory; with a log, each emptying is logged as "clear <name>".
class LoggedLines final : public common::LineModel {
public:
    LoggedLines(EventLog* log, std::string name) : log_(log), name_(std::move(name)) {}
    int LineCount() const override { return lines_.LineCount(); }
    std::string Line(int index) const override { return lines_.Line(index); }
    void ReplaceLine(int index, std::string_view text) override { lines_.ReplaceLine(index, text); }
    void AppendLine(std::string_view text) override { lines_.AppendLine(text); }
    void RemoveFirstLines(int count) override { lines_.RemoveFirstLines(count); }
    void Clear() override
    {
        if (log_ != nullptr)
            log_->push_back("clear " + name_);
        lines_.Clear();
    }
    const std::vector<std::string>& lines() const { return lines_.lines(); }

private:
    common::VectorLineModel lines_;
    EventLog* log_;
    std::string name_;
};

class FakeTerminalView final : public terminal::TerminalView {
public:
    FakeTerminalView() : FakeTerminalView(nullptr) {}
    explicit FakeTerminalView(EventLog& log) : FakeTerminalView(&log) {}
    // MemoBinIn and MemoTextIn are `binInView` and `textInView` (which must
    // outlive the view); binIn and textIn then stay unused.
    FakeTerminalView(common::LineModel& binInView, common::LineModel& textInView) : FakeTerminalView(nullptr)
    {
        binInView_ = &binInView;
        textInView_ = &textInView;
    }
    FakeTerminalView(const FakeTerminalView&) = delete;
    FakeTerminalView& operator=(const FakeTerminalView&) = delete;

    void SetComTick(int port, bool ticked) override
    {
        ticks.at(static_cast<std::size_t>(port)) = ticked;
        if (ticked)
            Log("tick " + std::to_string(port));
    }
    void SetTimer(bool on) override
    {
        timerOn = on;
        Log(on ? "timer on" : "timer off");
    }
    common::LineModel& MemoBinIn() override { return *binInView_; }
    common::LineModel& MemoBinOut() override { return binOut; }
    common::LineModel& MemoTextIn() override { return *textInView_; }
    common::LineModel& MemoTextOut() override { return textOut; }
    std::string BaudSelText() override { return baudSel; }
    void ShowBaudSel(std::string_view text) override
    {
        baudSel = text;
        Log("show baud " + baudSel);
    }

    // The ports (1-9) whose menu item is ticked, in order.
    std::vector<int> Ticked() const
    {
        std::vector<int> on;
        for (int p = 1; p <= 9; ++p)
            if (ticks[static_cast<std::size_t>(p)])
                on.push_back(p);
        return on;
    }

    std::array<bool, 10> ticks{};
    bool timerOn = false;
    std::string baudSel = "9600";
    LoggedLines binIn, binOut, textIn, textOut;

private:
    explicit FakeTerminalView(EventLog* log)
        : binIn(log, "BinIn"), binOut(log, "BinOut"), textIn(log, "TextIn"), textOut(log, "TextOut"), log_(log)
    {
    }
    void Log(std::string entry)
    {
        if (log_ != nullptr)
            log_->push_back(std::move(entry));
    }

    EventLog* log_;
    common::LineModel* binInView_ = &binIn;
    common::LineModel* textInView_ = &textIn;
};

} // namespace testsupport
