// The terminal's window side in memory: four plain line views, a baud box
// text and no-op menu ticks and timer, for driving the receive logic
// without Qt.
#pragma once

#include "common/linemodel.h"
#include "terminal/terminal.h"

#include <string>
#include <string_view>

namespace testsupport {

class VectorTerminalView : public terminal::TerminalView {
public:
    void SetComTick(int, bool) override {}
    void SetTimer(bool) override {}
    common::LineModel& MemoBinIn() override { return binIn; }
    common::LineModel& MemoBinOut() override { return binOut; }
    common::LineModel& MemoTextIn() override { return textIn; }
    common::LineModel& MemoTextOut() override { return textOut; }
    std::string BaudSelText() override { return baudSel; }
    void ShowBaudSel(std::string_view text) override { baudSel = text; }
    common::VectorLineModel binIn, binOut, textIn, textOut;
    std::string baudSel = "9600";
};

} // namespace testsupport
