#include "app/memo.h"

#include "terminal/ansi.h"

#include <QKeyEvent>

namespace app {

Memo::Memo(QWidget* parent) : QPlainTextEdit(parent)
{
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setTabChangesFocus(true);
}

int Memo::TypedCode(const QKeyEvent& event)
{
    switch (event.key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return 13;
    case Qt::Key_Backspace:
        return 8;
    case Qt::Key_Escape:
        return 27;
    default:
        break;
    }
    const QString text = event.text();
    if (text.isEmpty())
        return -1;
    const uint ch = text.at(0).isHighSurrogate() && text.size() > 1
        ? QChar::surrogateToUcs4(text.at(0), text.at(1))
        : text.at(0).unicode();
    return terminal::UnicodeToAnsi(static_cast<char32_t>(ch));
}

void Memo::keyPressEvent(QKeyEvent* event)
{
    // Tab moves the focus on; it types nothing into the box.
    const bool focusKey = event->key() == Qt::Key_Tab || event->key() == Qt::Key_Backtab;
    if (keyPress_ && !isReadOnly() && !focusKey) {
        const int code = TypedCode(*event);
        if (code >= 0) {
            char key = static_cast<char>(code);
            keyPress_(key);
        }
    }
    QPlainTextEdit::keyPressEvent(event);
}

} // namespace app
