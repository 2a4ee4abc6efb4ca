// The serial terminal: COM menu, baud box, send memos, receive timer. The
// logic is in terminal/; this file lends it the window's controls.
#include "app/form1.h"

#include "app/qtlinemodel.h"
#include "common/ansi.h"
#include "terminal/terminal.h"

#include <QSignalBlocker>
#include <QTimer>

namespace app {

namespace {

class WindowTerminalView final : public terminal::TerminalView {
public:
    explicit WindowTerminalView(TForm1& form)
        : form_(form),
          binIn_(form.MemoBinIn),
          binOut_(form.MemoBinOut, false),
          textIn_(form.MemoTextIn),
          textOut_(form.MemoTextOut, false)
    {
        // A tick that left bytes waiting is followed by another as soon as
        // the window has handled what else is pending, not 100 ms later:
        // at high rates the poll keeps up, and the window still answers
        // between ticks.
        again_.setSingleShot(true);
        again_.setInterval(0);
        QObject::connect(&again_, &QTimer::timeout, &form_, [this] {
            if (form_.Timer1.isActive())
                form_.Timer1Timer();
        });
    }

    void TickAgainSoon() { again_.start(); }

    void SetComTick(int port, bool ticked) override
    {
        if (port >= 1 && port <= 9)
            form_.ComItems()[static_cast<std::size_t>(port - 1)]->setChecked(ticked);
    }
    void SetTimer(bool on) override
    {
        // A running timer keeps its period; a stopped one starts a new one.
        if (!on) {
            form_.Timer1.stop();
            again_.stop();
        } else if (!form_.Timer1.isActive())
            form_.Timer1.start();
    }
    common::LineModel& MemoBinIn() override { return binIn_; }
    common::LineModel& MemoBinOut() override { return binOut_; }
    common::LineModel& MemoTextIn() override { return textIn_; }
    common::LineModel& MemoTextOut() override { return textOut_; }
    std::string BaudSelText() override
    {
        return common::UnicodeToAnsi(form_.BaudSel.currentText().toStdU32String());
    }
    void ShowBaudSel(std::string_view text) override
    {
        // Shown from code, not typed: the change handler stays quiet. A rate
        // of the list is selected, so the list opens on it.
        const QSignalBlocker quiet(form_.BaudSel);
        const QString shown = QString::fromStdU32String(common::AnsiToUnicode(text));
        const int item = form_.BaudSel.findText(shown);
        if (item >= 0)
            form_.BaudSel.setCurrentIndex(item);
        else
            form_.BaudSel.setEditText(shown);
    }

private:
    TForm1& form_;
    QtLineModel binIn_;
    QtLineModel binOut_;
    QtLineModel textIn_;
    QtLineModel textOut_;
    QTimer again_;
};

// The window's view, made on first use should a handler run before
// FormCreate has set it up.
WindowTerminalView& ViewOf(std::unique_ptr<terminal::TerminalView>& slot, TForm1& form)
{
    if (!slot)
        slot = std::make_unique<WindowTerminalView>(form);
    return static_cast<WindowTerminalView&>(*slot); // the only kind made here
}

} // namespace

void TForm1::SetupTerminal()
{
    ViewOf(terminalView_, *this);
}

void TForm1::StopTypingIntoSendBoxes()
{
    MemoBinOut.StopTyping();
    MemoTextOut.StopTyping();
}

void TForm1::TerminalTabSteps(int tabIndex)
{
    // A paste still being typed ends with its tab: the port closes or is
    // opened anew, and the boxes are emptied on entry.
    StopTypingIntoSendBoxes();
    terminal::TabSteps(tabIndex, PortNumber, ViewOf(terminalView_, *this));
}

void TForm1::ComClick(int n)
{
    NotePortUsed(n);
    terminal::ComMenuClick(n, PortNumber, ViewOf(terminalView_, *this));
}

void TForm1::Com11Click() { ComClick(1); }
void TForm1::COM21Click() { ComClick(2); }
void TForm1::COM31Click() { ComClick(3); }
void TForm1::COM41Click() { ComClick(4); }
void TForm1::COM51Click() { ComClick(5); }
void TForm1::COM61Click() { ComClick(6); }
void TForm1::COM71Click() { ComClick(7); }
void TForm1::COM81Click() { ComClick(8); }
void TForm1::COM91Click() { ComClick(9); }

void TForm1::BaudSelChange()
{
    // The box's text as the code page's bytes, unchanged otherwise.
    terminal::TerminalView& view = ViewOf(terminalView_, *this);
    terminal::BaudSelChange(PortNumber, view.BaudSelText(), view);
}

void TForm1::Memo1OnkeyPress(char& Key)
{
    // Enter sends the number of the line it ends, as the box shows it; no
    // other key reads the line, so only Enter pays for it.
    const std::uint8_t key = static_cast<std::uint8_t>(Key);
    const std::string line =
        key == 13 ? common::UnicodeToAnsi(MemoBinOut.LineToCursor().toStdU32String()) : std::string{};
    // A byte the open port did not take: the key does not go into the box.
    if (!terminal::Memo1OnkeyPress(key, line))
        Key = 0;
}

void TForm1::Memo3OnkeyPress(char& Key)
{
    if (!terminal::Memo3OnkeyPress(static_cast<std::uint8_t>(Key)))
        Key = 0;
}

void TForm1::Timer1Timer()
{
    WindowTerminalView& view = ViewOf(terminalView_, *this);
    if (terminal::Timer1Timer(view))
        view.TickAgainSoon();
}

void TForm1::ClearClick()
{
    // Clear also ends a paste still being typed.
    StopTypingIntoSendBoxes();
    terminal::ClearClick(ViewOf(terminalView_, *this));
}

} // namespace app
