#include "app/memo.h"

#include "common/ansi.h"

#include <QInputMethodEvent>
#include <QKeyEvent>

namespace app {

namespace {

// Each character of `text` that the code page has and that is no control
// character, in order. Text is taken in its composed form, so a letter
// followed by a combining accent counts as the accented letter.
std::vector<std::uint8_t> PrintableCodes(const QString& text)
{
    std::vector<std::uint8_t> codes;
    for (const char32_t ch : text.normalized(QString::NormalizationForm_C).toStdU32String()) {
        const int b = common::UnicodeToAnsi(ch);
        if (b >= 0 && !common::AnsiIsControl(static_cast<std::uint8_t>(b)))
            codes.push_back(static_cast<std::uint8_t>(b));
    }
    return codes;
}

} // namespace

Memo::Memo(QWidget* parent) : QPlainTextEdit(parent)
{
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setTabChangesFocus(true);
}

std::vector<std::uint8_t> Memo::TypedCodes(const QKeyEvent& event)
{
    switch (event.key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return {13};
    case Qt::Key_Backspace:
        return {8};
    case Qt::Key_Escape:
        return {27};
    default:
        break;
    }
    // Ctrl with a letter types that letter's control character; Ctrl with
    // Alt is AltGr on some keyboards and types the key's text.
    const Qt::KeyboardModifiers held =
        event.modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    if (held == Qt::ControlModifier) {
        if (event.key() >= Qt::Key_A && event.key() <= Qt::Key_Z)
            return {static_cast<std::uint8_t>(event.key() - Qt::Key_A + 1)};
        return {};
    }
    // Keys that type no character carry no text, or a control character
    // (Delete carries U+007F on X11): they send nothing.
    return PrintableCodes(event.text());
}

std::vector<std::uint8_t> Memo::CommittedCodes(const QInputMethodEvent& event)
{
    return PrintableCodes(event.commitString());
}

void Memo::Pass(const std::vector<std::uint8_t>& codes)
{
    if (!keyPress_ || isReadOnly())
        return;
    for (const std::uint8_t code : codes) {
        char key = static_cast<char>(code);
        keyPress_(key);
    }
}

void Memo::keyPressEvent(QKeyEvent* event)
{
    // Tab moves the focus on; it types nothing into the box.
    const bool focusKey = event->key() == Qt::Key_Tab || event->key() == Qt::Key_Backtab;
    if (!focusKey)
        Pass(TypedCodes(*event));
    QPlainTextEdit::keyPressEvent(event);
}

void Memo::inputMethodEvent(QInputMethodEvent* event)
{
    // Only the committed text is typed; what the input method shows while
    // composing (a dead key's accent, a pending sequence) is not.
    Pass(CommittedCodes(*event));
    QPlainTextEdit::inputMethodEvent(event);
}

} // namespace app
