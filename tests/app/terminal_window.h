// The real window on the Terminal tab, with a pseudo-terminal behind COM3
// (COM5 links to nothing) and a recording layer under the serial module that
// shows the modem lines a pseudo-terminal lacks; and helpers to look at the
// memos and to let the event loop run.
#pragma once

#include "app/dialogs.h"
#include "app/form1.h"
#include "app/qtlinemodel.h"
#include "devices/rscom.h"
#include "terminal/terminal.h"
#include "tests/support/qt_wait.h"

#include "tests/devices/recording_serial_sys.h"
#include "tests/devices/serial_fixture.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTabBar>
#include <QTest>
#include <QKeyEvent>
#include <QTextBlock>

#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace terminal_e2e {

using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;

// The lines a memo shows, as the bytes they stand for.
inline Lines Shown(const QPlainTextEdit& memo)
{
    Lines lines;
    if (memo.document()->isEmpty())
        return lines;
    for (QTextBlock b = memo.document()->begin(); b.isValid(); b = b.next()) {
        std::string bytes;
        for (const QChar ch : b.text())
            bytes.push_back(app::QtLineModel::ByteOf(ch));
        lines.push_back(bytes);
    }
    return lines;
}

inline bool WaitFor(const std::function<bool()>& done, int timeoutMs = 3000)
{
    return testsupport::WaitForWithEvents(done, timeoutMs);
}

// Lets the event loop run for a while (ticks of Timer1 included).
inline void Pump(int ms)
{
    testsupport::WaitForWithEvents([] { return false; }, ms);
}

// Types characters the test keyboard map does not know (non-ASCII ones).
inline void TypeText(QWidget& widget, const QString& text)
{
    for (const QChar ch : text) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(ch));
        QApplication::sendEvent(&widget, &press);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(ch));
        QApplication::sendEvent(&widget, &release);
    }
}

inline std::string Times(const std::string& s, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

class TerminalWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        oldDir_ = std::filesystem::current_path();
        std::filesystem::current_path(work_.path()); // the settings file goes here
        std::filesystem::create_symlink(pty_.path(), ports_ / "COM3");
        devices::SerialSetPortFolder(ports_.path());
        devices::SerialSetSys(&sys_);
        terminal::ResetState();
        auto dialogs = std::make_unique<app::RecordingDialogs>();
        dialogs_ = dialogs.get();
        form_.SetDialogs(std::move(dialogs));
        form_.FormCreate();
        form_.show();
    }
    void TearDown() override
    {
        form_.Timer1.stop();
        devices::SerialClose();
        devices::SerialSetSys(nullptr);
        devices::SerialSetPortFolder("");
        std::filesystem::current_path(oldDir_);
        EXPECT_TRUE(dialogs_->shown.empty()); // serial failures are silent
    }

    void SelectTab(int index)
    {
        form_.TabControl1.Tabs()->setCurrentIndex(index);
        ASSERT_EQ(form_.TabControl1.TabIndex(), index);
    }

    // The COM3 item chosen and the Terminal tab shown, nothing received yet.
    void OpenTerminalOnCom3()
    {
        form_.COM31.trigger();
        SelectTab(terminal::kTabTerminal);
        ASSERT_TRUE(PortOpen());
    }

    bool PortOpen() const { return !sys_.modem_lines.empty(); }
    bool RtsOn() const
    {
        return !sys_.modem_lines.empty() && (sys_.modem_lines.begin()->second & TIOCM_RTS) != 0;
    }
    bool DtrOn() const
    {
        return !sys_.modem_lines.empty() && (sys_.modem_lines.begin()->second & TIOCM_DTR) != 0;
    }
    std::vector<int> Ticked()
    {
        std::vector<int> on;
        int port = 1;
        for (QAction* item : form_.ComItems()) {
            if (item->isChecked())
                on.push_back(port);
            ++port;
        }
        return on;
    }

    // What the board sends, and the views once they show `bin` lines.
    void Receive(const Bytes& bytes) { pty_.Send(bytes); }
    bool BinInShows(const Lines& lines, int timeoutMs = 3000)
    {
        return WaitFor([&] { return Shown(form_.MemoBinIn) == lines; }, timeoutMs);
    }

    // What the window sent.
    Bytes Sent(std::size_t count) { return pty_.Receive(count, 1000); }

    serial_test::TempFolder work_;
    serial_test::TempFolder ports_;
    serial_test::Pty pty_;
    serial_test::RecordingSerialSys sys_;
    std::filesystem::path oldDir_;
    app::TForm1 form_;
    app::RecordingDialogs* dialogs_ = nullptr;
};

} // namespace terminal_e2e
