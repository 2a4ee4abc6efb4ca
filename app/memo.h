// A multi-line text box as the window's memos are: no scroll bars, long
// lines wrapped at the box's width, and an optional key-press hook that sees
// each typed character as its 8-bit code before it goes into the box.
//
// A box with a hook is a send box: what it shows is what was typed. Text
// pasted or dropped into it is typed character by character, through the
// hook; a key that types a control character does to the box only what
// that character does (every Enter starts a new line, Ctrl+A selects
// nothing, Ctrl+X cuts nothing); and there is no undo or redo, which would
// bring back text that was never typed.
#pragma once

#include <QPlainTextEdit>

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

    // Called once with each typed character's code; the character still
    // goes into the box as typed. Keys that type no character (arrows,
    // Delete, function keys, Shift, ...) and characters outside the code
    // page are not passed on.
    using KeyPressHook = std::function<void(char& key)>;
    void SetKeyPressHook(KeyPressHook hook);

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

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    void insertFromMimeData(const QMimeData* source) override;

private:
    static bool IsNavigation(const QKeyEvent& event);
    // A key that would change the box without typing a character.
    static bool EditsWithoutSending(const QKeyEvent& event);
    void Pass(const std::vector<std::uint8_t>& codes);
    bool IsSendBox() const;
    // Types `codes` into the box: each through the hook, then into the text.
    void Type(const std::vector<std::uint8_t>& codes);

    KeyPressHook keyPress_;
};

} // namespace app
