// A multi-line text box as the window's memos are: no scroll bars, long
// lines wrapped at the box's width, and an optional key-press hook that sees
// each typed character as its 8-bit code before it goes into the box.
#pragma once

#include <QPlainTextEdit>

#include <functional>

namespace app {

class Memo : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit Memo(QWidget* parent = nullptr);

    // Called with the typed character's code; the character still goes into
    // the box as typed. Keys that type nothing (arrows, Shift, ...) and
    // characters outside the code page are not passed on.
    using KeyPressHook = std::function<void(char& key)>;
    void SetKeyPressHook(KeyPressHook hook) { keyPress_ = std::move(hook); }

    // The character code a key event types: its text, or Enter 13, Backspace
    // 8 and Escape 27; -1 when it types nothing the code page has.
    static int TypedCode(const QKeyEvent& event);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    KeyPressHook keyPress_;
};

} // namespace app
