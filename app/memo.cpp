#include "app/memo.h"

#include "common/ansi.h"

#include <QContextMenuEvent>
#include <QElapsedTimer>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMenu>
#include <QMimeData>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocumentFragment>

namespace app {

namespace {

// How long one slice of a paste types before the window handles its other
// events: short enough to keep it responsive, long enough that a paste onto
// a fast line is not held up by layout.
constexpr qint64 kSliceMs = 20;

// True when `text` holds a character that is no control character: a key
// that types it types text, whether the code page has it or not.
bool HasPrintable(const QString& text)
{
    for (const QChar ch : text)
        if (ch.category() != QChar::Other_Control)
            return true;
    return false;
}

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
    nextSlice_.setSingleShot(true);
    nextSlice_.setInterval(0);
    connect(&nextSlice_, &QTimer::timeout, this, &Memo::TypeSlice);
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

std::vector<std::uint8_t> Memo::PastedCodes(const QString& text)
{
    constexpr char32_t kLineSeparator = 0x2028;
    constexpr char32_t kParagraphSeparator = 0x2029;
    const std::u32string chars = text.normalized(QString::NormalizationForm_C).toStdU32String();
    std::vector<std::uint8_t> codes;
    for (std::size_t i = 0; i < chars.size(); ++i) {
        const char32_t ch = chars[i];
        if (ch == U'\r' || ch == U'\n' || ch == kLineSeparator || ch == kParagraphSeparator) {
            codes.push_back(13);
            if (ch == U'\r' && i + 1 < chars.size() && chars[i + 1] == U'\n')
                ++i; // CR LF is one line break
        } else if (ch == U'\t') {
            codes.push_back(9);
        } else {
            const int b = common::UnicodeToAnsi(ch);
            if (b >= 0 && !common::AnsiIsControl(static_cast<std::uint8_t>(b)))
                codes.push_back(static_cast<std::uint8_t>(b));
        }
    }
    return codes;
}

QString Memo::PastedText(const QMimeData* source)
{
    if (source == nullptr)
        return {};
    if (source->hasText())
        return source->text();
    // What a plain-text box makes of HTML: its text, without the markup.
    if (source->hasHtml())
        return QTextDocumentFragment::fromHtml(source->html()).toPlainText();
    return {};
}

void Memo::SetKeyPressHook(KeyPressHook hook)
{
    keyPress_ = std::move(hook);
    setUndoRedoEnabled(!keyPress_);
}

bool Memo::IsSendBox() const
{
    return keyPress_ && !isReadOnly();
}

QString Memo::LineToCursor() const
{
    const int at = textCursor().selectionStart();
    const QTextBlock block = document()->findBlock(at);
    const QString line = block.text().left(at - block.position());
    // A line separator (which no key here types) also ends a line.
    return line.mid(line.lastIndexOf(QChar::LineSeparator) + 1);
}

bool Memo::Pass(std::uint8_t code)
{
    if (!IsSendBox())
        return true;
    char key = static_cast<char>(code);
    keyPress_(key);
    return key != 0;
}

void Memo::StopTyping()
{
    pending_.clear();
    nextSlice_.stop();
}

void Memo::Type(const std::vector<std::uint8_t>& codes)
{
    if (codes.empty())
        return;
    const bool queued = Typing();
    pending_.insert(pending_.end(), codes.begin(), codes.end());
    // Behind a paste still being typed, the codes wait their turn.
    if (!queued)
        TypeSlice();
}

void Memo::TypeSlice()
{
    // Characters between line breaks go in together: a long line put in a
    // character at a time would be laid out again for each. The hook sees
    // every character first, and an Enter sees the line it ends whole.
    QString run;
    const auto putRun = [&] {
        if (!run.isEmpty())
            insertPlainText(run);
        run.clear();
    };
    QElapsedTimer slice;
    slice.start();
    bool first = true;
    while (!pending_.empty() && (first || slice.elapsed() < kSliceMs)) {
        first = false;
        const std::uint8_t code = pending_.front();
        pending_.pop_front();
        if (code == 13 || code == 8)
            putRun();
        if (!Pass(code)) {
            // The line did not take it: neither it nor anything after it of
            // the paste goes in.
            pending_.clear();
            break;
        }
        if (code == 13) {
            insertPlainText(QStringLiteral("\n"));
        } else if (code == 8) {
            QTextCursor cursor = textCursor();
            cursor.deletePreviousChar();
            setTextCursor(cursor);
        } else if (code == 9 || !common::AnsiIsControl(code)) {
            run += QChar(static_cast<char16_t>(common::AnsiToUnicode(code)));
        }
    }
    putRun();
    ensureCursorVisible();
    if (!pending_.empty())
        nextSlice_.start();
}

bool Memo::IsNavigation(const QKeyEvent& event)
{
    switch (event.key()) {
    case Qt::Key_Left: case Qt::Key_Right: case Qt::Key_Up: case Qt::Key_Down:
    case Qt::Key_Home: case Qt::Key_End: case Qt::Key_PageUp: case Qt::Key_PageDown:
        return true;
    default:
        return false;
    }
}

bool Memo::EditsWithoutSending(const QKeyEvent& event)
{
    for (const QKeySequence::StandardKey edit :
         {QKeySequence::Cut, QKeySequence::Undo, QKeySequence::Redo, QKeySequence::SelectAll,
          QKeySequence::DeleteStartOfWord, QKeySequence::DeleteEndOfWord, QKeySequence::DeleteEndOfLine,
          QKeySequence::DeleteCompleteLine})
        if (event.matches(edit))
            return true;
    // Ctrl (without Alt, which makes AltGr) or Meta with any other key is
    // a command, not typing: Ctrl+Delete deletes a word, for one.
    const Qt::KeyboardModifiers held = event.modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    const bool command = held == Qt::ControlModifier || (held & Qt::MetaModifier) != 0;
    return command && !IsNavigation(event) && !event.matches(QKeySequence::Copy);
}

void Memo::keyPressEvent(QKeyEvent* event)
{
    // Tab moves the focus on; it types nothing into the box.
    if (event->key() == Qt::Key_Tab || event->key() == Qt::Key_Backtab) {
        QPlainTextEdit::keyPressEvent(event);
        return;
    }
    if (!IsSendBox()) {
        QPlainTextEdit::keyPressEvent(event);
        return;
    }
    // The paste keys type the pasted text, not a control byte of their own
    // (the 22 of Ctrl+V).
    if (event->matches(QKeySequence::Paste)) {
        QPlainTextEdit::keyPressEvent(event);
        return;
    }
    // A send box changes only by what a key sends, so that it shows what
    // went out: a key types its characters as a paste does, and one that
    // sends a control byte does to the box what that byte does and nothing
    // of its own (every Enter starts a line, Ctrl+I types a tab, Ctrl+A
    // selects nothing, Ctrl+X cuts nothing, Ctrl+Backspace deletes one
    // character, not a word).
    const std::vector<std::uint8_t> codes = TypedCodes(*event);
    if (!codes.empty()) {
        Type(codes);
        event->accept();
        return;
    }
    // Keys that send nothing and would take text out of the box that went
    // out (cut, delete a word or a line, undo) do nothing, and so does a
    // character the code page lacks, which cannot be sent; Delete, the
    // cursor keys and a selection with them are the user's own edits.
    if (EditsWithoutSending(*event)) {
        event->ignore();
        return;
    }
    if (HasPrintable(event->text())) {
        event->accept();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

void Memo::contextMenuEvent(QContextMenuEvent* event)
{
    // The context menu keeps copying and pasting (which types); cutting
    // and deleting would take out text that went out.
    QMenu* const menu = createStandardContextMenu(event->pos());
    if (IsSendBox())
        for (QAction* action : menu->actions())
            if (action->objectName() == QLatin1String("edit-cut") || action->objectName() == QLatin1String("edit-delete")
                || action->objectName() == QLatin1String("edit-undo")
                || action->objectName() == QLatin1String("edit-redo"))
                menu->removeAction(action);
    // As the box's own handler does: shown without a nested event loop,
    // and gone with its window.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

bool Memo::canInsertFromMimeData(const QMimeData* source) const
{
    return !isReadOnly() && !PastedText(source).isEmpty();
}

void Memo::insertFromMimeData(const QMimeData* source)
{
    // Only plain text goes in, and data without any (an image, an empty
    // clipboard) does nothing: the toolkit's own insertion must never see
    // it. Pasted and dropped text is typed into a send box, so that the box
    // shows what it sent.
    if (isReadOnly())
        return;
    const QString text = PastedText(source);
    if (text.isEmpty())
        return;
    if (IsSendBox())
        Type(PastedCodes(text));
    else
        insertPlainText(text);
}

void Memo::inputMethodEvent(QInputMethodEvent* event)
{
    if (!IsSendBox()) {
        QPlainTextEdit::inputMethodEvent(event);
        return;
    }
    // Only the committed text is typed, as keys type it; what the input
    // method shows while composing (a dead key's accent, a pending
    // sequence) is shown as it is, and sent only once committed.
    Type(CommittedCodes(*event));
    QInputMethodEvent composing(event->preeditString(), event->attributes());
    QPlainTextEdit::inputMethodEvent(&composing);
    event->accept();
}

} // namespace app
