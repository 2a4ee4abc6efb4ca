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
// Appending to the last line inserts only the new characters, so the cost
// per byte does not depend on how much the box already holds. Boxes that
// follow their end scroll to the newest line once per event-loop pass.
#pragma once

#include "common/linemodel.h"

#include <QMetaObject>
#include <QString>
#include <QTextCharFormat>

#include <deque>
#include <string>

class QPlainTextEdit;
class QTextDocument;

namespace app {

class QtLineModel final : public common::LineModel {
public:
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

    // The character the box shows for byte `b`.
    static QChar DisplayChar(unsigned char b);
    // The byte a character of the box stands for ('?' when none).
    static char ByteOf(QChar ch);

private:
    class Editing;
    void InsertBytes(class QTextCursor& cursor, std::string_view bytes);
    void Resync() const;
    void ScheduleFollow();

    QPlainTextEdit& edit_;
    QTextDocument& doc_;
    bool followEnd_;
    bool followPending_ = false;
    bool editing_ = false;
    mutable bool stale_ = false;
    mutable std::deque<std::string> lines_;
    QTextCharFormat plain_;
    QTextCharFormat control_;
    QMetaObject::Connection watch_;
};

} // namespace app
