// What each key press, each input-method event and each paste or drop in the
// send boxes puts on the line, read at the far end of the pseudo-terminal
// behind COM3; and what the box shows afterwards. Characters go out as their bytes in the Western
// code page, each once; keys go out as an edit box of the target system
// reports them as typed characters, and keys that type no character send
// nothing.
#include "tests/app/terminal_window.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QInputMethodEvent>
#include <QMenu>
#include <QMimeData>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace terminal_e2e;

// Sends a press and release that carry exactly the given text. QTest::keyClick works out a text of
// its own from the key, so rows for characters such as "ü" or "€" need this one. Left empty, the
// text says the key types nothing, as for a dead key.
void Key(QWidget& w, Qt::Key key, Qt::KeyboardModifiers mods = Qt::NoModifier, const QString& text = {})
{
    QTest::sendKeyEvent(QTest::KeyAction::Click, &w, key, text, mods);
}

// A key as X11 delivers it, with the text the keyboard map gives it.
void X11Key(QWidget& w, Qt::Key key, Qt::KeyboardModifiers mods, const QString& text)
{
    // The events are built by hand because the text matters: here Escape carries 0x1B, Delete 0x7F
    // and Ctrl+A 0x01. A box that sent both the key's byte and the text would put two bytes on the
    // line, and one that took the text at its word would send 0x7F for Delete.
    QKeyEvent press(QEvent::KeyPress, key, mods, text);
    QApplication::sendEvent(&w, &press);
    QKeyEvent release(QEvent::KeyRelease, key, mods, text);
    QApplication::sendEvent(&w, &release);
}

// What an input method shows while composing (nothing committed yet).
void Preedit(QWidget& w, const QString& text)
{
    // The event has no commit string, so nothing may go out for it. An empty text takes the shown
    // composition away again, which is how the row "composing, then given up" ends.
    QInputMethodEvent event(text, {});
    QApplication::sendEvent(&w, &event);
}

// What an input method commits: a dead key's letter, a compose result, a word.
void Commit(QWidget& w, const QString& text)
{
    // The default event has an empty preedit text, so the commit also ends a composition still on
    // show; the accent shown before is replaced, not added to.
    QInputMethodEvent event;
    event.setCommitString(text);
    QApplication::sendEvent(&w, &event);
}

// Plain ASCII control bytes pass through unchanged, so "\x1b" stays one character, while
// "e\xcc\x81" becomes two: the letter e and the combining acute U+0301.
QString U(const char* utf8) { return QString::fromUtf8(utf8); }

// Pasted as the box's context menu does it.
void Paste(QWidget& w, const QString& text)
{
    // The cast is unchecked: `w` must be a QPlainTextEdit, which holds for the boxes RunTable
    // passes. Calling paste() directly goes round the key handling that PasteKey goes through.
    QGuiApplication::clipboard()->setText(text);
    static_cast<QPlainTextEdit&>(w).paste();
}

// Pasted with Ctrl+V.
void PasteKey(QWidget& w, const QString& text)
{
    QGuiApplication::clipboard()->setText(text);
    // As a control key Ctrl+V would be byte 22, so this route also shows that the box treats the
    // key as a paste and not as a character to send.
    QTest::keyClick(&w, Qt::Key_V, Qt::ControlModifier);
}

// Dropped from another program at the start of the box.
void Drop(QWidget& w, const QString& text)
{
    // The events hold just a pointer to this object, which is gone when Drop returns. The box has
    // to take the text while it handles the drop, even if it types it later.
    QMimeData mime;
    mime.setText(text);
    // A scroll area gets its mouse and drag events through the viewport, so the events are sent
    // there and not to the box itself.
    QWidget* const viewport = static_cast<QPlainTextEdit&>(w).viewport();
    const QPointF at(2, 2);
    // A drag enter comes before the drop, as in a real drag, so that the box can accept the data
    // first.
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &enter);
    QDropEvent drop(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &drop);
}

// One case of a table. `events` often captures helpers of the test by reference, so a table must
// not outlive the test body that builds it.
struct Row {
    const char* what;
    std::function<void(QWidget&)> events;
    // Without the byte that marks the row's end; empty if the row must send nothing.
    Bytes sent;
    QString shown; // the box's text afterwards
};

// Runs tables of rows against one open terminal. The rows share the box and the line, so whatever
// a row leaves unread would turn up in the next one.
class TerminalKeys : public TerminalWindow {
protected:
    // Runs each row into an empty `box` and checks what went out. A key
    // after each row that sends `endByte` marks the row's end at the far
    // end, so rows that send nothing need no waiting.
    void RunTable(app::Memo& box, const std::vector<Row>& rows, Qt::Key endKey, std::uint8_t endByte)
    {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.what);
            // Also removes what the previous row's end key put into the box.
            box.clear();
            box.setFocus();
            row.events(box);
            // Pasted or dropped text may still be being typed from the event loop when `events`
            // returns. Going on at once would read a half-filled box and put the end key in among
            // the row's bytes. A failed ASSERT here leaves RunTable, so the remaining rows are
            // skipped.
            ASSERT_TRUE(WaitFor([&] { return !box.Typing(); }));
            // Read before the end key is pressed, since that key changes the box too: it adds "~"
            // or a line break.
            const QString shown = box.toPlainText();
            // The row's events may have moved the focus.
            box.setFocus();
            QTest::keyClick(&box, endKey);
            // Asks for the row's bytes and the mark. For "1 2" that is four bytes: '1', ' ', '2',
            // '~'. If the row sent a byte too many, the fourth is not the mark and the next check
            // fails.
            Bytes out = pty_.Receive(row.sent.size() + 1, 3000);
            // Must stop here on an empty result, because back() and pop_back() need at least one
            // byte.
            ASSERT_FALSE(out.empty()) << "nothing came through";
            // The mark is told by its place, not its value: in the decimal box "Enter alone" reads
            // 0, 0, where the first is the row's and the second the mark.
            EXPECT_EQ(out.back(), endByte);
            out.pop_back();
            EXPECT_EQ(out, row.sent);
            EXPECT_EQ(shown, row.shown);
        }
    }
};

// Ctrl with a letter sends the letter's place in the alphabet (A 1, M 13, Z 26), with or without
// Shift. Backspace and Escape send their byte even from an empty box. A character the code page
// lacks is neither sent nor shown, and the rest of its text still goes out: "→x✓" gives x. A
// letter with a combining accent is joined first, so e and U+0301 go out as the single byte 0xE9.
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
        {"Ctrl+M", [](QWidget& w) { QTest::keyClick(&w, Qt::Key_M, Qt::ControlModifier); }, {13}, "\n"},
        {"Shift+Enter", [](QWidget& w) { QTest::keyClick(&w, Qt::Key_Return, Qt::ShiftModifier); }, {13}, "\n"},
        {"Ctrl+Z", [](QWidget& w) { QTest::keyClick(&w, Qt::Key_Z, Qt::ControlModifier); }, {26}, ""},
        {"Ctrl+Shift+C", [](QWidget& w) { QTest::keyClick(&w, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier); }, {3}, ""},
        {"Ctrl+A as X11 gives it", [](QWidget& w) { X11Key(w, Qt::Key_A, Qt::ControlModifier, U("\x01")); }, {1}, ""},
        {"Ctrl+digit", [](QWidget& w) { QTest::keyClick(&w, Qt::Key_5, Qt::ControlModifier); }, {}, ""},
        {"Delete", [](QWidget& w) { QTest::keyClick(&w, Qt::Key_Delete); }, {}, ""},
        {"Delete as X11 gives it", [](QWidget& w) { X11Key(w, Qt::Key_Delete, {}, U("\x7f")); }, {}, ""},
        {"arrows, Home, End, Insert",
         [](QWidget& w) {
             // The box is empty, so the caret has nowhere to go; what counts is that no byte goes
             // out.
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
        {"character without a code", [](QWidget& w) { Key(w, Qt::Key_unknown, {}, U("→")); }, {}, ""},
        {"check mark", [](QWidget& w) { Key(w, Qt::Key_unknown, {}, U("✓")); }, {}, ""},
        {"dead key, then e",
         [](QWidget& w) {
             // The dead key carries no text, the accent is then shown as preedit, and the commit
             // brings the letter. Just 0xE9 may go out, with no byte for the accent before it.
             Key(w, Qt::Key_Dead_Acute);
             Preedit(w, U("´"));
             Commit(w, U("é"));
         },
         {0xE9}, U("é")},
        {"dead key, then blank", [](QWidget& w) { Preedit(w, U("^")); Commit(w, U("^")); }, {'^'}, U("^")},
        {"compose sequence", [](QWidget& w) { Preedit(w, U("=")); Preedit(w, U("=C")); Commit(w, U("€")); }, {0x80}, U("€")},
        {"committed word", [](QWidget& w) { Commit(w, U("Grüße")); }, {'G', 'r', 0xFC, 0xDF, 'e'}, U("Grüße")},
        {"letter and combining accent", [](QWidget& w) { Commit(w, U("e\xcc\x81")); }, {0xE9}, U("é")},
        {"commit with a character without a code", [](QWidget& w) { Commit(w, U("→x✓")); }, {'x'}, U("x")},
        {"composing, then given up", [](QWidget& w) { Preedit(w, U("´")); Preedit(w, {}); }, {}, ""},
    };
    // No row of this table sends '~', so the mark can't be mistaken for a row's byte.
    RunTable(form_.MemoTextOut, rows, Qt::Key_AsciiTilde, '~');
}

// Enter sends the number its line shows: the line's digits in order, 255
// for any number above, 0 for none.
TEST_F(TerminalKeys, DecimalBoxSendsTheNumberTheLineShows)
{
    // Digits send nothing by themselves in this box; a byte goes out when Enter ends the line. The
    // expected bytes therefore count the Enters, not the keys.
    OpenTerminalOnCom3();
    const auto keys = [](QWidget& w, std::initializer_list<Qt::Key> list) {
        for (const Qt::Key k : list)
            QTest::keyClick(&w, k);
    };
    const auto enter = [](QWidget& w) { QTest::keyClick(&w, Qt::Key_Return); };
    const std::vector<Row> rows = {
        {"Enter alone", [&](QWidget& w) { enter(w); }, {0}, "\n"},
        {"digits, Enter", [&](QWidget& w) { QTest::keyClicks(&w, "12"); enter(w); }, {12}, "12\n"},
        {"above 255",
         [&](QWidget& w) {
             // Both numbers must end at 255. The second has twenty digits and doesn't fit even a
             // 64-bit integer, so reading it must stop at a limit and not wrap round.
             QTest::keyClicks(&w, "300");
             enter(w);
             QTest::keyClicks(&w, "99999999999999999999");
             enter(w);
         },
         {255, 255}, "300\n99999999999999999999\n"},
        {"empty lines between",
         [&](QWidget& w) {
             // The second Enter ends a line without digits and sends 0, between the 5 and the 6.
             QTest::keyClicks(&w, "5");
             enter(w);
             enter(w);
             QTest::keyClicks(&w, "6");
             enter(w);
         },
         {5, 0, 6}, "5\n\n6\n"},
        {"Backspace", [&](QWidget& w) { QTest::keyClicks(&w, "12"); keys(w, {Qt::Key_Backspace}); QTest::keyClicks(&w, "3"); enter(w); }, {13}, "13\n"},
        {"Backspace over every digit", [&](QWidget& w) { QTest::keyClicks(&w, "7"); keys(w, {Qt::Key_Backspace}); enter(w); }, {0}, "\n"},
        {"Backspace joins the line above",
         [&](QWidget& w) {
             QTest::keyClicks(&w, "5");
             enter(w);
             keys(w, {Qt::Key_Backspace});
             QTest::keyClicks(&w, "6");
             enter(w);
         },
         {5, 56}, "56\n"},
        {"Clear",
         [&](QWidget& w) {
             QTest::keyClicks(&w, "12");
             // Clear in the middle of a line must drop the digits typed so far: the Enter below
             // sends 3, not 123.
             form_.Clear.click();
             w.setFocus();
             QTest::keyClicks(&w, "3");
             enter(w);
         },
         {3}, "3\n"},
        {"an earlier digit replaced",
         [&](QWidget& w) {
             QTest::keyClicks(&w, "153");
             // From the end of 153 two steps left put the caret behind the 1, which Backspace
             // removes; the 2 typed there makes 253. End is needed before Enter, which would
             // otherwise split the line and send 2.
             keys(w, {Qt::Key_Left, Qt::Key_Left, Qt::Key_Backspace});
             QTest::keyClicks(&w, "2");
             keys(w, {Qt::Key_End});
             enter(w);
         },
         {253}, "253\n"},
        {"Delete", [&](QWidget& w) { QTest::keyClicks(&w, "123"); keys(w, {Qt::Key_Home, Qt::Key_Delete, Qt::Key_End}); enter(w); }, {23}, "23\n"},
        {"Delete as X11 gives it, at the end",
         [&](QWidget& w) {
             QTest::keyClicks(&w, "12");
             // With the caret at the end there is nothing to delete, and the 0x7F in the key's
             // text must not get into the line either.
             X11Key(w, Qt::Key_Delete, {}, U("\x7f"));
             QTest::keyClicks(&w, "3");
             enter(w);
         },
         {123}, "123\n"},
        {"Enter inside a line ends it there",
         [&](QWidget& w) {
             QTest::keyClicks(&w, "1234");
             keys(w, {Qt::Key_Left, Qt::Key_Left});
             // Enter sends what stands before the caret, 12, and moves 34 to the next line. The
             // caret is then in front of the 34, so the end key's Enter closes an empty line and
             // still sends 0.
             enter(w);
         },
         {12}, "12\n34"},
        {"letters and blanks", [&](QWidget& w) { QTest::keyClicks(&w, "1a 2"); enter(w); }, {12}, "1a 2\n"},
        {"typed over a selection",
         [&](QWidget& w) {
             QTest::keyClicks(&w, "99");
             // Selects back to the start of the line, so the 5 replaces both nines: 5 goes out,
             // not 995.
             QTest::keyClick(&w, Qt::Key_Home, Qt::ShiftModifier);
             QTest::keyClicks(&w, "5");
             enter(w);
         },
         {5}, "5\n"},
        {"Shift+Enter is Enter",
         [&](QWidget& w) {
             QTest::keyClicks(&w, "7");
             QTest::keyClick(&w, Qt::Key_Return, Qt::ShiftModifier);
             QTest::keyClicks(&w, "8");
             enter(w);
         },
         {7, 8}, "7\n8\n"},
        {"Ctrl+M is Enter", [](QWidget& w) { QTest::keyClicks(&w, "45"); QTest::keyClick(&w, Qt::Key_M, Qt::ControlModifier); }, {45}, "45\n"},
        {"Ctrl+Z undoes nothing",
         [&](QWidget& w) {
             QTest::keyClicks(&w, "12");
             keys(w, {Qt::Key_Backspace});
             // An undo would bring the 2 back and send 12; the line has to stay at 1.
             QTest::keyClick(&w, Qt::Key_Z, Qt::ControlModifier);
             enter(w);
         },
         {1}, "1\n"},
        {"digits from an input method", [&](QWidget& w) { Commit(w, U("67")); enter(w); }, {67}, "67\n"},
    };
    // The mark is 0 just when no digit stands before the caret, so a new row must end with the
    // caret at the start of a line, as after an Enter.
    RunTable(form_.MemoBinOut, rows, Qt::Key_Return, 0); // Enter on an empty line sends 0
}

// A key that sends a control byte changes the box only by what that byte
// does: Backspace (8) takes one character, Enter (13) starts a line, a tab
// (9) goes in, the others leave it as it is; it never also selects, cuts,
// undoes or deletes a word as an edit box's command. Keys that send nothing
// and would take sent text out (cut, delete a word) do nothing.
TEST_F(TerminalKeys, ControlKeysChangeTheBoxOnlyByWhatTheySend)
{
    OpenTerminalOnCom3();
    const auto ctrl = [](QWidget& w, Qt::Key k, Qt::KeyboardModifiers more = {}) {
        QTest::keyClick(&w, k, Qt::ControlModifier | more);
    };
    const auto key = [](QWidget& w, Qt::Key k, Qt::KeyboardModifiers mods = {}) { QTest::keyClick(&w, k, mods); };
    // Each text row starts with "ab cd" typed.
    const auto typed = [](std::function<void(QWidget&)> keys) {
        // `keys` is captured by value, as the parameter is gone once `typed` returns.
        return [keys](QWidget& w) {
            QTest::keyClicks(&w, "ab cd");
            keys(w);
        };
    };
    const Bytes abcd = {'a', 'b', ' ', 'c', 'd'};
    // Appends to a copy of the typed text's bytes. Text that is deleted later still counts as
    // sent: after one Backspace the expectation is a, b, blank, c, d, 8, though the box shows "ab
    // c".
    const auto then = [&abcd](Bytes more) {
        Bytes all = abcd;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    // Where a selection is replaced, box and line differ: after Ctrl+Shift+Left the x takes the
    // place of "cd" in the box, but the line just gets the x, with no byte for what was removed.
    const std::vector<Row> textRows = {
        {"Ctrl+A, then a letter", typed([&](QWidget& w) { ctrl(w, Qt::Key_A); QTest::keyClick(&w, 'x'); }),
         then({1, 'x'}), "ab cdx"},
        {"Ctrl+X", typed([&](QWidget& w) { ctrl(w, Qt::Key_X); }), then({24}), "ab cd"},
        {"Ctrl+X on a selection",
         typed([&](QWidget& w) { key(w, Qt::Key_Home, Qt::ShiftModifier); ctrl(w, Qt::Key_X); }), then({24}),
         "ab cd"},
        {"Ctrl+Z after Backspace", typed([&](QWidget& w) { key(w, Qt::Key_Backspace); ctrl(w, Qt::Key_Z); }),
         then({8, 26}), "ab c"},
        {"Ctrl+Y and Ctrl+Shift+Z after Ctrl+Z",
         typed([&](QWidget& w) {
             // The Backspace takes the d, and none of the three keys after it may bring the d
             // back. Shift doesn't change the byte, so Ctrl+Shift+Z is 26 like Ctrl+Z.
             key(w, Qt::Key_Backspace);
             ctrl(w, Qt::Key_Z);
             ctrl(w, Qt::Key_Y);
             ctrl(w, Qt::Key_Z, Qt::ShiftModifier);
         }),
         then({8, 26, 25, 26}), "ab c"},
        {"Ctrl+Backspace takes one character, not the word", typed([&](QWidget& w) { ctrl(w, Qt::Key_Backspace); }),
         then({8}), "ab c"},
        {"Alt+Backspace too", typed([&](QWidget& w) { key(w, Qt::Key_Backspace, Qt::AltModifier); }), then({8}),
         "ab c"},
        {"Ctrl+H is Backspace", typed([&](QWidget& w) { ctrl(w, Qt::Key_H); }), then({8}), "ab c"},
        {"Ctrl+I types a tab", typed([&](QWidget& w) { ctrl(w, Qt::Key_I); }), then({9}), "ab cd\t"},
        {"Ctrl+J and Ctrl+K", typed([&](QWidget& w) { key(w, Qt::Key_Home); ctrl(w, Qt::Key_J); ctrl(w, Qt::Key_K); }),
         then({10, 11}), "ab cd"},
        {"Ctrl+Delete deletes no word",
         typed([&](QWidget& w) { key(w, Qt::Key_Home); ctrl(w, Qt::Key_Delete); }), abcd, "ab cd"},
        {"Shift+Delete cuts nothing",
         typed([&](QWidget& w) { key(w, Qt::Key_Home, Qt::ShiftModifier); key(w, Qt::Key_Delete, Qt::ShiftModifier); }),
         abcd, "ab cd"},
        {"Ctrl+Shift+Left selects, the letter replaces",
         typed([&](QWidget& w) { ctrl(w, Qt::Key_Left, Qt::ShiftModifier); QTest::keyClick(&w, 'x'); }),
         then({'x'}), "ab x"},
    };
    RunTable(form_.MemoTextOut, textRows, Qt::Key_AsciiTilde, '~');

    // Each decimal row starts with "12" typed and ends with Enter: the
    // number the line shows goes out.
    const auto digits = [](std::function<void(QWidget&)> keys) {
        // The closing Enter acts at the caret. Rows that press Home therefore press End again;
        // otherwise Enter would send 0 and push the 12 to the next line.
        return [keys](QWidget& w) {
            QTest::keyClicks(&w, "12");
            keys(w);
            QTest::keyClick(&w, Qt::Key_Return);
        };
    };
    // The numbers tell a command from a plain key. After Ctrl+A the 3 gives 123, where a selection
    // would leave 3. Ctrl+Backspace on "12 34" leaves "12 3", sent as 123; deleting the word would
    // give 12. The control keys themselves send no byte from this box.
    const std::vector<Row> decimalRows = {
        {"Ctrl+A, then a digit", digits([&](QWidget& w) { ctrl(w, Qt::Key_A); QTest::keyClicks(&w, "3"); }), {123},
         "123\n"},
        {"Ctrl+X on a selection",
         digits([&](QWidget& w) { key(w, Qt::Key_Home, Qt::ShiftModifier); ctrl(w, Qt::Key_X); key(w, Qt::Key_End); }),
         {12}, "12\n"},
        {"Ctrl+Z, Ctrl+Y after Backspace",
         digits([&](QWidget& w) { key(w, Qt::Key_Backspace); ctrl(w, Qt::Key_Z); ctrl(w, Qt::Key_Y); }), {1}, "1\n"},
        {"Ctrl+Backspace", digits([&](QWidget& w) { QTest::keyClicks(&w, " 34"); ctrl(w, Qt::Key_Backspace); }), {123},
         "12 3\n"},
        {"Ctrl+Delete",
         digits([&](QWidget& w) { key(w, Qt::Key_Home); ctrl(w, Qt::Key_Delete); key(w, Qt::Key_End); }), {12},
         "12\n"},
    };
    RunTable(form_.MemoBinOut, decimalRows, Qt::Key_Return, 0);
}

// The context menu of a send box copies and pastes; it neither cuts nor
// deletes text that went out.
TEST_F(TerminalKeys, TheSendBoxesContextMenuCopiesButNeitherCutsNorDeletes)
{
    OpenTerminalOnCom3();
    for (app::Memo* box : {&form_.MemoTextOut, &form_.MemoBinOut}) {
        SCOPED_TRACE(box->objectName().toStdString());
        box->setFocus();
        QTest::keyClicks(box, "42");
        // Copy needs a selection to work on.
        box->selectAll();
        // With the clipboard empty beforehand, the "42" checked below can have come just from the
        // menu's copy action.
        QGuiApplication::clipboard()->clear();
        QStringList names;
        // Queued before the menu is opened, so it runs whether the menu blocks in an event loop of
        // its own or the handler returns at once and processEvents() below gets to it.
        QTimer::singleShot(0, [&names] {
            QMenu* const menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            // Without a menu `names` stays empty, and the checks for copy, paste and select-all
            // fail.
            if (menu == nullptr)
                return;
            for (QAction* action : menu->actions())
                if (!action->isSeparator())
                    names << action->objectName();
            for (QAction* action : menu->actions())
                if (action->objectName() == QLatin1String("edit-copy"))
                    action->trigger();
            // Closing it ends the menu's event loop, if it runs one, and leaves no popup open for
            // the second box.
            menu->close();
        });
        QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(4, 4), box->mapToGlobal(QPoint(4, 4)));
        QApplication::sendEvent(box->viewport(), &event);
        QCoreApplication::processEvents();
        EXPECT_TRUE(names.contains("edit-copy")) << names.join(' ').toStdString();
        EXPECT_TRUE(names.contains("edit-paste")) << names.join(' ').toStdString();
        EXPECT_TRUE(names.contains("select-all")) << names.join(' ').toStdString();
        EXPECT_FALSE(names.contains("edit-cut")) << names.join(' ').toStdString();
        EXPECT_FALSE(names.contains("edit-delete")) << names.join(' ').toStdString();
        EXPECT_EQ(QGuiApplication::clipboard()->text(), "42");
        EXPECT_EQ(box->toPlainText(), "42");
        box->clear();
    }
}

// Pasted and dropped text is typed character by character: it reaches the
// far end once, and the box shows what went out.
TEST_F(TerminalKeys, PastedAndDroppedTextIsTypedOnce)
{
    OpenTerminalOnCom3();
    const QString longLine(1000, QChar('w'));
    // CR LF counts as one line break, but LF CR as two, so "a\rb\n\rc" sends 13 once and then
    // twice. Pasted control characters other than tab and line breaks are dropped, unlike typed
    // control keys, which send their byte.
    const std::vector<Row> textRows = {
        {"words and line breaks", [](QWidget& w) { Paste(w, U("Grüße\r\nzum €\n")); },
         {'G', 'r', 0xFC, 0xDF, 'e', 13, 'z', 'u', 'm', ' ', 0x80, 13}, U("Grüße\nzum €\n")},
        {"CR alone, LF CR", [](QWidget& w) { Paste(w, U("a\rb\n\rc")); }, {'a', 13, 'b', 13, 13, 'c'}, U("a\nb\n\nc")},
        {"line and paragraph separators", [](QWidget& w) { Paste(w, U("a\u2028b\u2029c")); }, {'a', 13, 'b', 13, 'c'},
         U("a\nb\nc")},
        {"a tab kept; other controls and characters without a code left out",
         [](QWidget& w) { Paste(w, U("x\ty\x01\x1b→z")); }, {'x', 9, 'y', 'z'}, U("x\tyz")},
        {"letter and combining accent", [](QWidget& w) { Paste(w, U("e\xcc\x81")); }, {0xE9}, U("é")},
        {"after typed text", [](QWidget& w) { QTest::keyClicks(&w, "ab"); Paste(w, U("cd")); }, {'a', 'b', 'c', 'd'}, "abcd"},
        {"over a selection",
         [](QWidget& w) {
             QTest::keyClicks(&w, "ab");
             // Selects the b, which the pasted X replaces. The b has already gone out, so the line
             // gets a, b, X while the box shows "aX".
             QTest::keyClick(&w, Qt::Key_Left, Qt::ShiftModifier);
             Paste(w, U("X"));
         },
         {'a', 'b', 'X'}, "aX"},
        {"a long line", [&](QWidget& w) { Paste(w, longLine); }, Bytes(1000, 'w'), longLine},
        {"Ctrl+V sends the text alone, not its 22", [](QWidget& w) { PasteKey(w, U("hi")); }, {'h', 'i'}, "hi"},
        {"dropped", [](QWidget& w) { Drop(w, U("ok\n")); }, {'o', 'k', 13}, "ok\n"},
        {"nothing typeable", [](QWidget& w) { Paste(w, U("→\x02")); }, {}, ""},
    };
    RunTable(form_.MemoTextOut, textRows, Qt::Key_AsciiTilde, '~');

    // A pasted line break acts as Enter. "1a 2\n\n300\n" sends 12 for the digits of its first
    // line, 0 for the empty one and 255 for 300.
    const std::vector<Row> decimalRows = {
        {"digits and line breaks", [](QWidget& w) { Paste(w, U("12\r\n34\n")); }, {12, 34}, "12\n34\n"},
        {"into a typed line, then Enter",
         [](QWidget& w) {
             // The pasted 2 joins the typed 1, and the break after it sends 12; the 3 waits in the
             // box until Enter is pressed.
             QTest::keyClicks(&w, "1");
             Paste(w, U("2\n3"));
             QTest::keyClick(&w, Qt::Key_Return);
         },
         {12, 3}, "12\n3\n"},
        {"other characters as typed", [](QWidget& w) { Paste(w, U("1a 2\n\n300\n")); }, {12, 0, 255}, "1a 2\n\n300\n"},
        {"with Ctrl+V", [](QWidget& w) { PasteKey(w, U("7\n")); }, {7}, "7\n"},
        {"dropped", [](QWidget& w) { Drop(w, U("8\n9\n")); }, {8, 9}, "8\n9\n"},
    };
    RunTable(form_.MemoBinOut, decimalRows, Qt::Key_Return, 0);
    EXPECT_TRUE(Sent(1).empty()); // nothing went out twice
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
