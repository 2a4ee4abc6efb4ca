// A multi-line text box as the window's memos are: no scroll bars, long
// lines wrapped at the box's width, and an optional key-press hook that sees
// each typed character as its 8-bit code before it goes into the box.
//
// A box with a hook is a send box: what it shows is what was typed and
// sent. Text pasted or dropped into it is typed character by character,
// through the hook; a key that types a control character does to the box
// only what that character does (every Enter starts a new line, Ctrl+A
// selects nothing, Ctrl+X cuts nothing); a character the code page lacks
// is not typed at all; and there is no undo or redo, which would bring back
// text that was never typed.
//
// A paste is typed in slices from the event loop, so that a long one, on a
// line that takes a byte at a time, leaves the window responsive; keys,
// committed text and further pastes meanwhile queue up behind it. A
// character the hook refuses stays out of the box and ends the paste and
// everything queued behind it.
#pragma once

#include <QPlainTextEdit>
#include <QTimer>

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

class QContextMenuEvent;
class QInputMethodEvent;
class QKeyEvent;
class QMimeData;

namespace app {

class Memo : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit Memo(QWidget* parent = nullptr);

    // Called once with each typed character's code, before the character
    // goes into the box. A hook that sets the code to 0 keeps the character
    // out of the box (it did not go out). Keys that type no character
    // (arrows, Delete, function keys, Shift, ...) and characters outside the
    // code page are not passed on.
    using KeyPressHook = std::function<void(char& key)>;
    void SetKeyPressHook(KeyPressHook hook);

    // True while a paste (and what was queued behind it) is still being typed.
    bool Typing() const { return !pending_.empty(); }
    // Drops what is still to be typed: the box is cleared, hidden or closed.
    void StopTyping();

    // The current line from its start up to the cursor (up to the start of
    // a selection): the line that an Enter typed now would end.
    QString LineToCursor() const;

    // The character codes a key event types, as an edit box of the target
    // system reports them: its printable text, or Enter 13, Backspace 8,
    // Escape 27 and Ctrl+A to Ctrl+Z 1 to 26; nothing for keys that type no
    // character and for characters the code page lacks.
    static std::vector<std::uint8_t> TypedCodes(const QKeyEvent& event);
    // The codes of the characters an input method commits (a dead key and
    // its letter, a compose sequence, a committed word).
    static std::vector<std::uint8_t> CommittedCodes(const QInputMethodEvent& event);
    // The codes a pasted or dropped text types, character by character:
    // each line break (CR LF, CR, LF, a line or paragraph separator) is
    // Enter, 13; a tab is 9; other control characters and characters the
    // code page lacks type nothing.
    static std::vector<std::uint8_t> PastedCodes(const QString& text);
    // The plain text that pasted or dropped data carries: its text, else
    // the text of its HTML; null when it carries neither (an image only,
    // nothing at all).
    static QString PastedText(const QMimeData* source);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    bool canInsertFromMimeData(const QMimeData* source) const override;
    void insertFromMimeData(const QMimeData* source) override;

private:
    static bool IsNavigation(const QKeyEvent& event);
    // A key that would change the box without typing a character.
    static bool EditsWithoutSending(const QKeyEvent& event);
    // The hook's verdict on one code: false when it kept it out.
    bool Pass(std::uint8_t code);
    bool IsSendBox() const;
    // Queues `codes` to be typed and types what it can at once.
    void Type(const std::vector<std::uint8_t>& codes);
    // Types queued codes for one slice of time: each through the hook, then
    // into the text; the next slice follows from the event loop.
    void TypeSlice();

    KeyPressHook keyPress_;
    std::deque<std::uint8_t> pending_;
    QTimer nextSlice_;
};

} // namespace app
