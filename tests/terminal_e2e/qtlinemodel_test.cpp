/*
 * Checks a line model that keeps lines of raw bytes while showing them in a QPlainTextEdit. Each
 * test builds a box and a model bound to it, changes lines through the model or by key events, and
 * then compares the bytes the model returns with the text blocks the box holds. The two views
 * differ on purpose: the model must give back exact bytes, while the box shows one displayable
 * character for each.
 */
#include "app/qtlinemodel.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTest>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

QStringList Blocks(const QPlainTextEdit& edit)
{
    QStringList blocks;
    // A QTextDocument has at least one block even when empty, so without this check an empty box
    // would count as one line.
    if (edit.document()->isEmpty())
        return blocks;
    for (QTextBlock b = edit.document()->begin(); b.isValid(); b = b.next())
        blocks << b.text();
    return blocks;
}

std::string AllBytes()
{
    std::string bytes;
    // Zero is left out, so byte b sits at index b - 1 and the string is 255 long.
    for (int b = 1; b < 256; ++b)
        bytes.push_back(static_cast<char>(b));
    return bytes;
}

TEST(QtLineModel, KeepsEveryByteAndShowsControlsAsSymbols)
{
    QPlainTextEdit edit;
    edit.setReadOnly(true);
    app::QtLineModel model(edit);
    model.AppendLine("Hi\r");
    model.AppendLine(AllBytes());
    model.AppendLine("");
    EXPECT_EQ(model.LineCount(), 3);
    EXPECT_EQ(model.Line(0), "Hi\r");
    EXPECT_EQ(model.Line(1), AllBytes());
    EXPECT_EQ(model.Line(2), "");
    const QStringList blocks = Blocks(edit);
    // Stops the test here on a wrong count, since the lines below index into the list.
    ASSERT_EQ(blocks.size(), 3);
    EXPECT_EQ(blocks[0], QString::fromUtf8("Hi\u240D"));
    EXPECT_EQ(blocks[1].size(), 255); // one character per byte, no line breaks
    EXPECT_EQ(blocks[1][0xE4 - 1], QChar(0xE4));
    EXPECT_EQ(blocks[1][0x80 - 1], QChar(0x20AC));
    EXPECT_EQ(blocks[1][0x81 - 1], QChar(0xFFFD));
    EXPECT_EQ(blocks[1][0x0A - 1], QChar(0x240A));
    // The symbols are grey, the characters around them are not.
    QTextCursor at(edit.document()->findBlockByNumber(0));
    // charFormat() describes the character before the cursor: position 3 gives the symbol after
    // "Hi", position 1 gives the "H".
    at.setPosition(3);
    EXPECT_NE(at.charFormat().foreground().color(), QColor(Qt::black));
    at.setPosition(1);
    EXPECT_FALSE(at.charFormat().hasProperty(QTextFormat::ForegroundBrush));
}

TEST(QtLineModel, ReplacesAppendsAndDropsLinesLikeTheVectorModel)
{
    QPlainTextEdit edit;
    edit.setReadOnly(true);
    app::QtLineModel model(edit);
    common::VectorLineModel reference;
    // Each step builds on the state left by those before it. For example, RemoveFirstLines(2) cuts
    // four lines to "y" and "", and RemoveFirstLines(5) then asks for more lines than the two
    // remaining.
    std::vector<std::function<void(common::LineModel&)>> steps = {
        [](common::LineModel& m) { m.ReplaceLine(0, "a"); },        // on an empty model: appends
        [](common::LineModel& m) { m.ReplaceLine(0, "ab"); },       // grows the last line
        [](common::LineModel& m) { m.AppendLine("x\x01y"); },
        [](common::LineModel& m) { m.ReplaceLine(2, "z"); },        // appends again
        [](common::LineModel& m) { m.ReplaceLine(0, "q"); },        // an earlier line shrinks
        [](common::LineModel& m) { m.ReplaceLine(2, "zz\r"); },
        [](common::LineModel& m) { m.ReplaceLine(2, "y"); },        // the last line changes, not grows
        [](common::LineModel& m) { m.AppendLine(""); },
        [](common::LineModel& m) { m.RemoveFirstLines(2); },
        [](common::LineModel& m) { m.ReplaceLine(1, "\x7F"); },
        [](common::LineModel& m) { m.RemoveFirstLines(5); },
        [](common::LineModel& m) { m.AppendLine("new"); },
        [](common::LineModel& m) { m.Clear(); },
        [](common::LineModel& m) { m.AppendLine(""); },
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        steps[i](model);
        steps[i](reference);
        // Counts must agree before the loop reads lines by the reference's indexes.
        ASSERT_EQ(model.LineCount(), reference.LineCount());
        for (int l = 0; l < reference.LineCount(); ++l)
            EXPECT_EQ(model.Line(l), reference.Line(l));
        const int blocks = static_cast<int>(Blocks(edit).size());
        // An empty document holds no line; one empty line also shows as one.
        EXPECT_TRUE(blocks == reference.LineCount() || (blocks == 0 && reference.lines() == std::vector<std::string>{""}));
    }
}

TEST(QtLineModel, TypingIntoTheBoxIsReadBackFromItsText)
{
    QPlainTextEdit edit;
    app::QtLineModel model(edit, false);
    model.AppendLine("12");
    edit.setFocus();
    edit.moveCursor(QTextCursor::End);
    QTest::keyClicks(&edit, "3");
    QTest::keyClick(&edit, Qt::Key_Return);
    // The events carry the character as text with no known key code; the model must read them back
    // as the single bytes E4 and 80.
    for (const QChar ch : QString::fromUtf8("ä€")) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(ch));
        QApplication::sendEvent(&edit, &press);
    }
    ASSERT_EQ(model.LineCount(), 2);
    EXPECT_EQ(model.Line(0), "123");
    EXPECT_EQ(model.Line(1), "\xE4\x80");
    model.Clear();
    EXPECT_EQ(model.LineCount(), 0);
    EXPECT_TRUE(edit.toPlainText().isEmpty());
}

TEST(QtLineModel, ReceiveBoxesKeepNoUndoHistory)
{
    QPlainTextEdit edit;
    edit.setReadOnly(true);
    app::QtLineModel model(edit);
    // The first pass sets an empty line, and later ones lengthen it to 99 characters, so any
    // recorded edit would leave an undo step.
    for (int i = 0; i < 100; ++i)
        model.ReplaceLine(0, std::string(static_cast<std::size_t>(i), 'x'));
    EXPECT_FALSE(edit.document()->isUndoAvailable());
    EXPECT_EQ(edit.document()->availableUndoSteps(), 0);
}

} // namespace
