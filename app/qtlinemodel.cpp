#include "app/qtlinemodel.h"

#include "common/ansi.h"

#include <QPlainTextEdit>
#include <QTimer>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>
#include <limits>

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
    : edit_(edit),
      doc_(*edit.document()),
      followEnd_(followEnd),
      batched_(edit.isReadOnly()),
      docLimit_(batched_ ? kDocumentLines : std::numeric_limits<std::int64_t>::max())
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
    if (common::AnsiIsControl(b))
        return QChar(kUndefinedPicture);
    return QChar(static_cast<char16_t>(common::AnsiToUnicode(b)));
}

char QtLineModel::ByteOf(QChar ch)
{
    const char16_t u = ch.unicode();
    if (u >= kControlPictures && u < kControlPictures + 0x20)
        return static_cast<char>(u - kControlPictures);
    if (u == kDeletePicture)
        return 0x7F;
    const int b = common::UnicodeToAnsi(u);
    return static_cast<char>(b < 0 ? '?' : b);
}

void QtLineModel::Resync() const
{
    if (!stale_)
        return;
    // The user typed into the box: its text is now the truth.
    lines_.clear();
    if (!doc_.isEmpty()) {
        for (QTextBlock block = doc_.begin(); block.isValid(); block = block.next()) {
            const QString text = block.text();
            std::string bytes;
            bytes.reserve(static_cast<std::size_t>(text.size()));
            for (const QChar ch : text)
                bytes.push_back(ByteOf(ch));
            lines_.push_back(std::move(bytes));
        }
    }
    first_ = docFirst_ = 0;
    docCount_ = static_cast<std::int64_t>(lines_.size());
    docLastLength_ = lines_.empty() ? 0 : lines_.back().size();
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

// Puts characters into the document in runs of one format: a run of plain
// characters (line breaks among them) or of control symbols is one insert.
class QtLineModel::Writer {
public:
    Writer(QTextCursor& cursor, const QtLineModel& model) : cursor_(cursor), model_(model) {}
    ~Writer() { End(); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void Bytes(std::string_view bytes)
    {
        for (const char c : bytes) {
            const auto b = static_cast<unsigned char>(c);
            Put(DisplayChar(b), common::AnsiIsControl(b));
        }
    }
    void LineBreak() { Put(QChar::ParagraphSeparator, false); }
    void End()
    {
        if (!run_.isEmpty())
            cursor_.insertText(run_, control_ ? model_.control_ : model_.plain_);
        run_.clear();
    }

private:
    void Put(QChar ch, bool control)
    {
        if (control != control_)
            End();
        control_ = control;
        run_.append(ch);
    }

    QTextCursor& cursor_;
    const QtLineModel& model_;
    QString run_;
    bool control_ = false;
};

void QtLineModel::Flush()
{
    flushPending_ = false;
    Resync();
    QElapsedTimer took;
    took.start();
    const std::int64_t end = first_ + static_cast<std::int64_t>(lines_.size());
    // The document is to hold lines want ... end - 1.
    const std::int64_t want = end - first_ > docLimit_ ? end - docLimit_ : first_;
    const std::int64_t docEnd = docFirst_ + docCount_;
    const bool lastGrew = docCount_ > 0 && docEnd - 1 >= want && docEnd - 1 < end
                          && lines_[static_cast<std::size_t>(docEnd - 1 - first_)].size() != docLastLength_;
    if (docFirst_ == want && docEnd == end && !lastGrew)
        return;

    const Editing editing(*this);
    QTextCursor cursor(&doc_);
    // 1. Lines dropped at the front: a change of its own, since one change
    // spanning front and end would make the box lay out every line between.
    cursor.beginEditBlock();
    const std::int64_t drop = std::min(want - docFirst_, docCount_);
    if (drop == docCount_ && drop > 0) {
        cursor.select(QTextCursor::Document);
        cursor.removeSelectedText();
        docCount_ = 0;
    } else if (drop > 0) {
        cursor.setPosition(0);
        cursor.setPosition(doc_.findBlockByNumber(static_cast<int>(drop)).position(), QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
        docCount_ -= drop;
    }
    docFirst_ = docCount_ == 0 ? want : docFirst_ + drop;
    cursor.endEditBlock();
    // 2. Bytes added to the document's last line, and 3. new lines: one
    // change at the end, laid out once.
    cursor.beginEditBlock();
    cursor.movePosition(QTextCursor::End);
    {
        Writer writer(cursor, *this);
        if (docCount_ > 0) {
            const std::string& last = lines_[static_cast<std::size_t>(docFirst_ + docCount_ - 1 - first_)];
            writer.Bytes(std::string_view(last).substr(std::min(docLastLength_, last.size())));
            docLastLength_ = last.size();
        }
        for (std::int64_t n = docFirst_ + docCount_; n < end; ++n) {
            if (docCount_ > 0)
                writer.LineBreak();
            const std::string& line = lines_[static_cast<std::size_t>(n - first_)];
            writer.Bytes(line);
            ++docCount_;
            docLastLength_ = line.size();
        }
    }
    cursor.endEditBlock();

    if (followEnd_) {
        QTextCursor endCursor = edit_.textCursor();
        endCursor.movePosition(QTextCursor::End);
        edit_.setTextCursor(endCursor);
        edit_.ensureCursorVisible();
    }
    // A big batch under a flood waits the longer before the next one, so
    // that the box takes a small share of the time whatever the machine.
    batchGapMs_ = std::max<qint64>(kMinBatchGapMs, kBatchGapFactor * took.elapsed());
    sinceFlush_.start();
}

void QtLineModel::FlushSoon()
{
    if (flushPending_)
        return;
    flushPending_ = true;
    const auto run = [this] {
        if (flushPending_)
            Flush();
    };
    const qint64 wait = sinceFlush_.isValid() ? batchGapMs_ - sinceFlush_.elapsed() : 0;
    if (wait > 0)
        QTimer::singleShot(static_cast<int>(wait), &flushContext_, run);
    else
        QMetaObject::invokeMethod(&flushContext_, run, Qt::QueuedConnection);
}

void QtLineModel::Changed()
{
    if (batched_)
        FlushSoon();
    else
        Flush();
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
    const std::int64_t number = first_ + index;
    const bool shownLast = number == docFirst_ + docCount_ - 1;
    const bool shown = number >= docFirst_ && number < docFirst_ + docCount_;
    // Lines older than the document's first never go into it again.
    const bool gone = number < docFirst_;
    const bool grows = text.size() >= line.size() && text.substr(0, line.size()) == line;
    if (gone) {
        line.assign(text);
        return;
    }
    if (!shown || (shownLast && grows && docLastLength_ <= line.size())) {
        // Not in the document yet, or only added to: the flush writes it.
        line.assign(text);
        Changed();
        return;
    }
    // Anything else is rewritten in place, after the batch so far (which
    // may move the line out of the document).
    Flush();
    line.assign(text);
    if (number < docFirst_)
        return;
    const Editing editing(*this);
    const QTextBlock block = doc_.findBlockByNumber(static_cast<int>(number - docFirst_));
    QTextCursor cursor(&doc_);
    cursor.beginEditBlock();
    cursor.setPosition(block.position());
    cursor.setPosition(block.position() + block.length() - 1, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    Writer(cursor, *this).Bytes(text);
    cursor.endEditBlock();
    // After the flush the document ends with the model's last line.
    if (index == count - 1)
        docLastLength_ = line.size();
}

void QtLineModel::AppendLine(std::string_view text)
{
    Resync();
    lines_.emplace_back(text);
    Changed();
}

void QtLineModel::RemoveFirstLines(int count)
{
    Resync();
    if (count <= 0)
        return;
    const auto n = std::min(static_cast<std::size_t>(count), lines_.size());
    lines_.erase(lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(n));
    first_ += static_cast<std::int64_t>(n);
    Changed();
}

void QtLineModel::Clear()
{
    const Editing editing(*this);
    edit_.clear();
    lines_.clear();
    first_ = docFirst_ = 0;
    docCount_ = 0;
    docLastLength_ = 0;
    flushPending_ = false;
    stale_ = false;
}

} // namespace app
