// A line model on a QPlainTextEdit: the window's memos as the terminal and
// the HEX listing see them.
//
// Lines are bytes of the Western code page (1252); the box shows their
// characters. Control bytes (and the five bytes the code page leaves
// undefined) are drawn as small grey symbols, so a CR at a line's end is
// visible without standing out. The model keeps each line's bytes beside the
// document, so reading a line gives back exactly what was written; typing
// into the box makes it re-read the lines from the text on the next access.
//
// Read-only boxes (the receive views) are written in batches: bytes added to
// the last line, new lines and dropped first lines are collected and put into
// the document as one edit, on a later pass of the event loop, so the cost
// per byte does not depend on how much the box holds. Each batch costs a
// layout of the lines in sight, whatever its size, so batches are at least
// kMinBatchGapMs apart (longer after a slow batch): a flood is shown a dozen
// or more times a second, while a trickle (the terminal polls every 100 ms)
// is shown on the next pass.
// Boxes that follow their end then scroll to the newest line.
//
// The document of a read-only box holds only the newest kDocumentLines lines
// (what the box shows, plus some to scroll back through); the model keeps
// every line for LineCount and Line. Editable boxes hold every line.
#pragma once

#include "common/linemodel.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTextCharFormat>

#include <cstdint>
#include <deque>
#include <string>

class QPlainTextEdit;
class QTextCursor;
class QTextDocument;

namespace app {

class QtLineModel final : public common::LineModel {
public:
    // Lines a read-only box's document holds at most.
    static constexpr int kDocumentLines = 2000;
    // Least time from one batch to the next in a read-only box; after a
    // batch that took t, at least kBatchGapFactor * t.
    static constexpr int kMinBatchGapMs = 40;
    static constexpr int kBatchGapFactor = 4;

    explicit QtLineModel(QPlainTextEdit& edit, bool followEnd = true);
    ~QtLineModel() override;
    QtLineModel(const QtLineModel&) = delete;
    QtLineModel& operator=(const QtLineModel&) = delete;

    int LineCount() const override;
    std::string Line(int index) const override;
    void ReplaceLine(int index, std::string_view text) override;
    void AppendLine(std::string_view text) override;
    void RemoveFirstLines(int count) override;
    void Clear() override;

    // Puts the collected changes into the document now (the event loop does
    // it on its next pass anyway).
    void Flush();

    // The character the box shows for byte `b`.
    static QChar DisplayChar(unsigned char b);
    // The byte a character of the box stands for ('?' when none).
    static char ByteOf(QChar ch);

private:
    class Editing;
    class Writer;
    void Resync() const;
    void Changed();
    void FlushSoon();

    QPlainTextEdit& edit_;
    QTextDocument& doc_;
    bool followEnd_;
    bool batched_;
    std::int64_t docLimit_;
    bool flushPending_ = false;
    bool editing_ = false;
    mutable bool stale_ = false;

    // The lines' bytes; lines_[0] has the running number first_.
    mutable std::deque<std::string> lines_;
    mutable std::int64_t first_ = 0;
    // What the document shows: docCount_ lines from number docFirst_, the
    // last of them docLastLength_ bytes long. Between flushes it lags behind;
    // after one it holds the newest lines, at most docLimit_ of them.
    mutable std::int64_t docFirst_ = 0;
    mutable std::int64_t docCount_ = 0;
    mutable std::size_t docLastLength_ = 0;

    QTextCharFormat plain_;
    QTextCharFormat control_;
    QMetaObject::Connection watch_;
    // Since the last batch went into the document.
    QElapsedTimer sinceFlush_;
    qint64 batchGapMs_ = kMinBatchGapMs;
    // Context of the pending batch's call: it goes with the model.
    QObject flushContext_;
};

} // namespace app
