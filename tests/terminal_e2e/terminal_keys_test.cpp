// What each key press and each input-method event in the send boxes puts on
// the line, read at the far end of the pseudo-terminal behind COM3; and what
// the box shows afterwards. Characters go out as their bytes in the Western
// code page, each once; keys go out as an edit box of the target system
// reports them as typed characters, and keys that type no character send
// nothing.
#include "tests/terminal_e2e/terminal_window.h"

#include <QInputMethodEvent>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace terminal_e2e;

void Key(QWidget& w, Qt::Key key, Qt::KeyboardModifiers mods = Qt::NoModifier, const QString& text = {})
{
    QTest::sendKeyEvent(QTest::KeyAction::Click, &w, key, text, mods);
}

// A key as X11 delivers it, with the text the keyboard map gives it.
void X11Key(QWidget& w, Qt::Key key, Qt::KeyboardModifiers mods, const QString& text)
{
    QKeyEvent press(QEvent::KeyPress, key, mods, text);
    QApplication::sendEvent(&w, &press);
    QKeyEvent release(QEvent::KeyRelease, key, mods, text);
    QApplication::sendEvent(&w, &release);
}

// What an input method shows while composing (nothing committed yet).
void Preedit(QWidget& w, const QString& text)
{
    QInputMethodEvent event(text, {});
    QApplication::sendEvent(&w, &event);
}

// What an input method commits: a dead key's letter, a compose result, a word.
void Commit(QWidget& w, const QString& text)
{
    QInputMethodEvent event;
    event.setCommitString(text);
    QApplication::sendEvent(&w, &event);
}

QString U(const char* utf8) { return QString::fromUtf8(utf8); }

struct Row {
    const char* what;
    std::function<void(QWidget&)> events;
    Bytes sent;
    QString shown; // the box's text afterwards
};

class TerminalKeys : public TerminalWindow {
protected:
    // Runs each row into an empty `box` and checks what went out. A key
    // after each row that sends `endByte` marks the row's end at the far
    // end, so rows that send nothing need no waiting.
    void RunTable(app::Memo& box, const std::vector<Row>& rows, Qt::Key endKey, std::uint8_t endByte)
    {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.what);
            box.clear();
            box.setFocus();
            row.events(box);
            const QString shown = box.toPlainText();
            box.setFocus();
            QTest::keyClick(&box, endKey);
            Bytes out = pty_.Receive(row.sent.size() + 1, 3000);
            ASSERT_FALSE(out.empty()) << "nothing came through";
            EXPECT_EQ(out.back(), endByte);
            out.pop_back();
            EXPECT_EQ(out, row.sent);
            EXPECT_EQ(shown, row.shown);
        }
    }
};

TEST_F(TerminalKeys, TextBoxSendsTheTypedCharactersOnly)
{
    OpenTerminalOnCom3();
    const std::vector<Row> rows = {
        {"letter", [](QWidget& w) { QTest::keyClick(&w, 'A'); }, {65}, "A"},
        {"digits and blank", [](QWidget& w) { QTest::keyClicks(&w, "1 2"); }, {'1', ' ', '2'}, "1 2"},
        {"Enter", [](QWidget& w) { QTest::keyClick(&w, Qt::Key_Return); }, {13}, "\n"},
        {"keypad Enter", [](QWidget& w) { Key(w, Qt::Key_Enter, Qt::KeypadModifier); }, {13}, "\n"},
        {"Backspace", [](QWidget& w) { QTest::keyClick(&w, Qt::Key_Backspace); }, {8}, ""},
        {"Escape", [](QWidget& w) { QTest::keyClick(&w, Qt::Key_Escape); }, {27}, ""},
        {"Escape as X11 gives it", [](QWidget& w) { X11Key(w, Qt::Key_Escape, {}, U("\x1b")); }, {27}, ""},
        {"Ctrl+A", [](QWidget& w) { QTest::keyClick(&w, Qt::Key_A, Qt::ControlModifier); }, {1}, ""},
        {"Ctrl+M", [](QWidget& w) { QTest::keyClick(&w, Qt::Key_M, Qt::ControlModifier); }, {13}, ""},
        {"Ctrl+Z", [](QWidget& w) { QTest::keyClick(&w, Qt::Key_Z, Qt::ControlModifier); }, {26}, ""},
        {"Ctrl+Shift+C", [](QWidget& w) { QTest::keyClick(&w, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier); }, {3}, ""},
        {"Ctrl+A as X11 gives it", [](QWidget& w) { X11Key(w, Qt::Key_A, Qt::ControlModifier, U("\x01")); }, {1}, ""},
        {"Ctrl+digit", [](QWidget& w) { QTest::keyClick(&w, Qt::Key_5, Qt::ControlModifier); }, {}, ""},
        {"Delete", [](QWidget& w) { QTest::keyClick(&w, Qt::Key_Delete); }, {}, ""},
        {"Delete as X11 gives it", [](QWidget& w) { X11Key(w, Qt::Key_Delete, {}, U("\x7f")); }, {}, ""},
        {"arrows, Home, End, Insert",
         [](QWidget& w) {
             for (const Qt::Key k : {Qt::Key_Left, Qt::Key_Right, Qt::Key_Up, Qt::Key_Down, Qt::Key_Home, Qt::Key_End,
                                     Qt::Key_Insert, Qt::Key_PageUp})
                 QTest::keyClick(&w, k);
         },
         {}, ""},
        {"function keys",
         [](QWidget& w) {
             QTest::keyClick(&w, Qt::Key_F1);
             QTest::keyClick(&w, Qt::Key_F5);
             QTest::keyClick(&w, Qt::Key_F12);
         },
         {}, ""},
        {"Shift alone", [](QWidget& w) { QTest::keyClick(&w, Qt::Key_Shift, Qt::ShiftModifier); }, {}, ""},
        {"umlaut key", [](QWidget& w) { Key(w, Qt::Key_Udiaeresis, {}, U("ü")); }, {0xFC}, U("ü")},
        {"AltGr+E", [](QWidget& w) { Key(w, Qt::Key_E, Qt::ControlModifier | Qt::AltModifier, U("€")); }, {0x80}, U("€")},
        {"character without a code", [](QWidget& w) { Key(w, Qt::Key_unknown, {}, U("→")); }, {}, U("→")},
        {"dead key, then e",
         [](QWidget& w) {
             Key(w, Qt::Key_Dead_Acute);
             Preedit(w, U("´"));
             Commit(w, U("é"));
         },
         {0xE9}, U("é")},
        {"dead key, then blank", [](QWidget& w) { Preedit(w, U("^")); Commit(w, U("^")); }, {'^'}, U("^")},
        {"compose sequence", [](QWidget& w) { Preedit(w, U("=")); Preedit(w, U("=C")); Commit(w, U("€")); }, {0x80}, U("€")},
        {"committed word", [](QWidget& w) { Commit(w, U("Grüße")); }, {'G', 'r', 0xFC, 0xDF, 'e'}, U("Grüße")},
        {"letter and combining accent", [](QWidget& w) { Commit(w, U("e\xcc\x81")); }, {0xE9}, U("e\xcc\x81")},
        {"commit with a character without a code", [](QWidget& w) { Commit(w, U("→x")); }, {'x'}, U("→x")},
        {"composing, then given up", [](QWidget& w) { Preedit(w, U("´")); Preedit(w, {}); }, {}, ""},
    };
    RunTable(form_.MemoTextOut, rows, Qt::Key_AsciiTilde, '~');
}

TEST_F(TerminalKeys, DecimalBoxTakesDigitsFromKeysAndInputMethods)
{
    OpenTerminalOnCom3();
    const std::vector<Row> rows = {
        {"digits, Enter", [](QWidget& w) { QTest::keyClicks(&w, "12"); QTest::keyClick(&w, Qt::Key_Return); }, {12}, "12\n"},
        {"Delete adds no digit and sends nothing",
         [](QWidget& w) {
             QTest::keyClicks(&w, "12");
             X11Key(w, Qt::Key_Delete, {}, U("\x7f"));
             QTest::keyClicks(&w, "3");
             QTest::keyClick(&w, Qt::Key_Return);
         },
         {123}, "123\n"},
        {"Ctrl+M is Enter", [](QWidget& w) { QTest::keyClicks(&w, "45"); QTest::keyClick(&w, Qt::Key_M, Qt::ControlModifier); }, {45}, "45"},
        {"digits from an input method", [](QWidget& w) { Commit(w, U("67")); QTest::keyClick(&w, Qt::Key_Return); }, {67}, "67\n"},
    };
    RunTable(form_.MemoBinOut, rows, Qt::Key_Return, 0); // Enter alone sends 0
}

TEST_F(TerminalKeys, TabMovesTheFocusOnAndSendsNothing)
{
    OpenTerminalOnCom3();
    form_.MemoTextOut.setFocus();
    QTest::keyClick(&form_.MemoTextOut, Qt::Key_Tab);
    EXPECT_NE(form_.focusWidget(), &form_.MemoTextOut);
    form_.MemoBinOut.setFocus();
    QTest::keyClick(&form_.MemoBinOut, Qt::Key_Tab);
    EXPECT_EQ(form_.focusWidget(), &form_.MemoTextOut);
    EXPECT_TRUE(form_.MemoTextOut.toPlainText().isEmpty());
    EXPECT_TRUE(Sent(1).empty());
}

} // namespace
