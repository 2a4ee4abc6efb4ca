#include "app/qtlinemodel.h"

#include "terminal/ansi.h"

#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>

namespace app {

namespace {

constexpr char16_t kControlPictures = 0x2400; // U+2400 ... U+241F stand for bytes 0 ... 31
constexpr char16_t kDeletePicture = 0x2421;
constexpr char16_t kUndefinedPicture = 0xFFFD;

} // namespace

// Marks the model's own document edits, so that only the user's typing makes
// the kept bytes stale.
class QtLineModel::Editing {
public:
    explicit Editing(QtLineModel& model) : model_(model) { model_.editing_ = true; }
    ~Editing() { model_.editing_ = false; }
    Editing(const Editing&) = delete;
    Editing& operator=(const Editing&) = delete;

private:
    QtLineModel& model_;
};

QtLineModel::QtLineModel(QPlainTextEdit& edit, bool followEnd)
    : edit_(edit), doc_(*edit.document()), followEnd_(followEnd)
{
    // The receive boxes are only ever written by code; an undo history of
    // every byte would grow without end.
    if (edit_.isReadOnly())
        doc_.setUndoRedoEnabled(false);
    control_.setForeground(QColor(150, 150, 150));
    stale_ = true; // take over whatever the box holds
    Resync();
    watch_ = QObject::connect(&doc_, &QTextDocument::contentsChange, &edit_, [this](int, int, int) {
        if (!editing_)
            stale_ = true;
    });
}

QtLineModel::~QtLineModel()
{
    QObject::disconnect(watch_);
}

QChar QtLineModel::DisplayChar(unsigned char b)
{
    if (b < 0x20)
        return QChar(static_cast<char16_t>(kControlPictures + b));
    if (b == 0x7F)
        return QChar(kDeletePicture);
    if (terminal::AnsiIsControl(b))
        return QChar(kUndefinedPicture);
    return QChar(static_cast<char16_t>(terminal::AnsiToUnicode(b)));
}

char QtLineModel::ByteOf(QChar ch)
{
    const char16_t u = ch.unicode();
    if (u >= kControlPictures && u < kControlPictures + 0x20)
        return static_cast<char>(u - kControlPictures);
    if (u == kDeletePicture)
        return 0x7F;
    const int b = terminal::UnicodeToAnsi(u);
    return static_cast<char>(b < 0 ? '?' : b);
}

void QtLineModel::Resync() const
{
    if (!stale_)
        return;
    lines_.clear();
    if (doc_.isEmpty()) {
        stale_ = false;
        return;
    }
    for (QTextBlock block = doc_.begin(); block.isValid(); block = block.next()) {
        const QString text = block.text();
        std::string bytes;
        bytes.reserve(static_cast<std::size_t>(text.size()));
        for (const QChar ch : text)
            bytes.push_back(ByteOf(ch));
        lines_.push_back(std::move(bytes));
    }
    stale_ = false;
}

int QtLineModel::LineCount() const
{
    Resync();
    return static_cast<int>(lines_.size());
}

std::string QtLineModel::Line(int index) const
{
    Resync();
    if (index < 0 || index >= static_cast<int>(lines_.size()))
        return {};
    return lines_[static_cast<std::size_t>(index)];
}

void QtLineModel::InsertBytes(QTextCursor& cursor, std::string_view bytes)
{
    // Runs of plain characters and of control symbols, each in its format.
    std::size_t i = 0;
    while (i < bytes.size()) {
        const bool control = terminal::AnsiIsControl(static_cast<unsigned char>(bytes[i]));
        QString run;
        while (i < bytes.size() && terminal::AnsiIsControl(static_cast<unsigned char>(bytes[i])) == control)
            run.append(DisplayChar(static_cast<unsigned char>(bytes[i++])));
        cursor.insertText(run, control ? control_ : plain_);
    }
}

void QtLineModel::ReplaceLine(int index, std::string_view text)
{
    Resync();
    const int count = static_cast<int>(lines_.size());
    if (index == count) {
        AppendLine(text);
        return;
    }
    if (index < 0 || index > count)
        return;
    std::string& line = lines_[static_cast<std::size_t>(index)];
    const Editing editing(*this);
    QTextCursor cursor(&doc_);
    if (index == count - 1 && text.size() >= line.size() && text.substr(0, line.size()) == line) {
        // The common case: bytes added to the last line. Insert only them.
        cursor.movePosition(QTextCursor::End);
        InsertBytes(cursor, text.substr(line.size()));
    } else {
        const QTextBlock block = doc_.findBlockByNumber(index);
        cursor.setPosition(block.position());
        cursor.setPosition(block.position() + block.length() - 1, QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
        InsertBytes(cursor, text);
    }
    line.assign(text);
    ScheduleFollow();
}

void QtLineModel::AppendLine(std::string_view text)
{
    Resync();
    const Editing editing(*this);
    QTextCursor cursor(&doc_);
    cursor.movePosition(QTextCursor::End);
    if (!lines_.empty())
        cursor.insertBlock(QTextBlockFormat(), plain_);
    InsertBytes(cursor, text);
    lines_.emplace_back(text);
    ScheduleFollow();
}

void QtLineModel::RemoveFirstLines(int count)
{
    Resync();
    if (count <= 0)
        return;
    if (count >= static_cast<int>(lines_.size())) {
        Clear();
        return;
    }
    const Editing editing(*this);
    QTextCursor cursor(&doc_);
    cursor.setPosition(0);
    cursor.setPosition(doc_.findBlockByNumber(count).position(), QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    lines_.erase(lines_.begin(), lines_.begin() + count);
}

void QtLineModel::Clear()
{
    const Editing editing(*this);
    edit_.clear();
    lines_.clear();
    stale_ = false;
}

void QtLineModel::ScheduleFollow()
{
    if (!followEnd_ || followPending_)
        return;
    followPending_ = true;
    // Once per pass of the event loop rather than per byte.
    QMetaObject::invokeMethod(
        &edit_,
        [this] {
            followPending_ = false;
            QTextCursor end = edit_.textCursor();
            end.movePosition(QTextCursor::End);
            edit_.setTextCursor(end);
            edit_.ensureCursorVisible();
        },
        Qt::QueuedConnection);
}

} // namespace app
