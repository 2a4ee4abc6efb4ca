/*
 * Checks that a line model drawn into a QPlainTextEdit keeps the same bytes as a plain vector of
 * lines, and that the box ends up showing them. Most tests send one change to both models, compare
 * count and content straight from the models, then read the box back through Shown. The two views
 * differ in time: the model answers at once, while a receive box gets its text in batches, so a
 * test must call Flush or run the event loop before it looks at the box. One test covers the other
 * mode, where the user types and the model reads its lines from the box.
 */
#include "app/qtlinemodel.h"
#include "tests/app/terminal_window.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTest>

#include <functional>
#include <memory>
#include <random>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The lines a box shows, as the bytes they stand for.
using terminal_e2e::Shown;

// Returns the raw characters of the box, symbols included, where Shown turns them back into bytes.
QStringList Blocks(const QPlainTextEdit& edit)
{
    QStringList blocks;
    // A QTextDocument has one block even when empty, so without this check an empty box would
    // count as one line. A single empty line therefore also gives an empty list.
    if (edit.document()->isEmpty())
        return blocks;
    for (QTextBlock b = edit.document()->begin(); b.isValid(); b = b.next())
        blocks << b.text();
    return blocks;
}

std::string AllBytes()
{
    std::string bytes;
    // The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
    // loop. Starting at 1 puts byte b at index b - 1, which the lookups by character rely on.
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
    EXPECT_TRUE(Blocks(edit).isEmpty()); // receive boxes are written in batches
    QApplication::processEvents();        // ... on the event loop's next pass
    const QStringList blocks = Blocks(edit);
    ASSERT_EQ(blocks.size(), 3);
    EXPECT_EQ(blocks[0], QString::fromUtf8("Hi\u240D"));
    EXPECT_EQ(blocks[1].size(), 255); // one character per byte, no line breaks
    // Bytes read as Windows-1252: 0xE4 keeps its value, 0x80 is the euro sign and 0x81 has no
    // character, so it becomes U+FFFD. Controls map to 0x2400 plus the byte, as 0x0A to 0x240A.
    EXPECT_EQ(blocks[1][0xE4 - 1], QChar(0xE4));
    EXPECT_EQ(blocks[1][0x80 - 1], QChar(0x20AC));
    EXPECT_EQ(blocks[1][0x81 - 1], QChar(0xFFFD));
    EXPECT_EQ(blocks[1][0x0A - 1], QChar(0x240A));
    // The symbols are grey, the characters around them are not.
    QTextCursor at(edit.document()->findBlockByNumber(0));
    // A cursor's charFormat describes the character before it, so position 3 asks about the symbol
    // after "Hi" and position 1 about the "H".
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
    // The steps build on each other, so their order matters: a ReplaceLine at an index equal to
    // the line count appends. By the eighth step there are four lines, RemoveFirstLines(2) leaves
    // two, and RemoveFirstLines(5) then asks for more than there are.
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
        ASSERT_EQ(model.LineCount(), reference.LineCount());
        for (int l = 0; l < reference.LineCount(); ++l)
            EXPECT_EQ(model.Line(l), reference.Line(l));
        model.Flush();
        const std::vector<std::string> shown = Shown(edit);
        // An empty document holds no line; one empty line also shows as none.
        if (reference.lines() == std::vector<std::string>{""})
            EXPECT_TRUE(shown.empty());
        else
            EXPECT_EQ(shown, reference.lines());
    }
}

TEST(QtLineModel, BatchesOfMixedChangesEndAsTheVectorModel)
{
    // Random runs of the terminal's changes (and a few others) between
    // flushes; after each flush the box shows exactly the reference lines.
  for (const unsigned seed : {99u, 1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    QPlainTextEdit edit;
    edit.setReadOnly(true);
    app::QtLineModel model(edit);
    common::VectorLineModel reference;
    // The standard fixes the sequence of mt19937 for a seed, so a failing seed and step can be run
    // again exactly.
    std::mt19937 random(seed);
    for (int step = 0; step < 4000; ++step) {
        const int count = reference.LineCount();
        // Out of ten draws four grow the last line, two append and one flushes, so about nine
        // other draws pile up between flushes. Clear needs a second draw and comes about once in
        // 500 steps.
        switch (random() % 10) {
        case 0: case 1: case 2: case 3: { // grow the last line
            // With no lines, row is 0 and equals count, so the replace appends, and the check
            // below avoids reading a line that isn't there.
            const int row = std::max(0, count - 1);
            auto b = static_cast<unsigned char>(random() % 256);
            if (b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D)
                b = 'u'; // all five show as one symbol, which reads back as '?'
            const std::string grown = (row < count ? reference.Line(row) : "") + static_cast<char>(b);
            model.ReplaceLine(row, grown);
            reference.ReplaceLine(row, grown);
            break;
        }
        case 4: case 5:
            model.AppendLine("n");
            reference.AppendLine("n");
            break;
        case 6: { // drop the oldest lines
            // Between 0 and 2 lines, which can be more than are held.
            const int n = static_cast<int>(random() % 3);
            model.RemoveFirstLines(n);
            reference.RemoveFirstLines(n);
            break;
        }
        case 7: // rewrite some line
            if (count > 0) {
                const int row = static_cast<int>(random() % static_cast<unsigned>(count));
                model.ReplaceLine(row, "r\r");
                reference.ReplaceLine(row, "r\r");
            }
            break;
        case 8:
            if (random() % 50 == 0) {
                model.Clear();
                reference.Clear();
            }
            break;
        default:
            model.Flush();
            if (reference.lines() == std::vector<std::string>{""})
                EXPECT_TRUE(Shown(edit).empty()) << step;
            else
                ASSERT_EQ(Shown(edit), reference.lines()) << step;
            break;
        }
        // Checked after every step, not just after a flush: the count must not lag behind while
        // changes wait.
        ASSERT_EQ(model.LineCount(), reference.LineCount());
    }
  }
}

TEST(QtLineModel, AReceiveBoxsDocumentHoldsTheNewestLinesAndTheModelAll)
{
    // Batches small and larger than the document's share, old lines
    // rewritten (outside the document and inside it), the last line grown.
    constexpr int kKept = app::QtLineModel::kDocumentLines;
    QPlainTextEdit edit;
    edit.setReadOnly(true);
    app::QtLineModel model(edit);
    common::VectorLineModel reference;
    std::mt19937 random(5);
    // The model goes first because one step reads the reference's last line while it runs. The
    // other way round, the model would get the added text twice.
    const auto both = [&](const std::function<void(common::LineModel&)>& step) {
        step(model);
        step(reference);
    };
    // The first two batches add up to exactly kKept lines and the third goes 15 over. The fourth
    // brings 4 * kKept + 15, the first count that triggers the removal below. The empty batch
    // flushes rewrites and a removal without new lines.
    for (const int batch : {10, kKept - 10, 15, 3 * kKept, 1, kKept, 0, 7}) {
        SCOPED_TRACE(batch);
        for (int i = 0; i < batch; ++i) {
            const std::string line = std::to_string(random()) + (i % 3 == 0 ? "\r" : "");
            both([&](common::LineModel& m) { m.AppendLine(line); });
        }
        const int count = reference.LineCount();
        if (count > 0) {
            both([&](common::LineModel& m) { m.ReplaceLine(count - 1, reference.Line(count - 1) + "\x01+"); });
            both([&](common::LineModel& m) { m.ReplaceLine(0, "first"); }); // long out of the document
            both([&](common::LineModel& m) { m.ReplaceLine(count / 2, "middle\x7F"); });
        }
        if (count > 4 * kKept)
            both([&](common::LineModel& m) { m.RemoveFirstLines(kKept / 2); });
        model.Flush();
        const int last = std::max(0, reference.LineCount() - 1); // a rewrite after the flush goes in at once
        both([&](common::LineModel& m) { m.ReplaceLine(last, "last"); });

        ASSERT_EQ(model.LineCount(), reference.LineCount());
        for (int l = 0; l < reference.LineCount(); ++l)
            ASSERT_EQ(model.Line(l), reference.Line(l)) << l;
        const auto& lines = reference.lines();
        // The minimum keeps the start inside the vector while there are fewer than kKept lines, as
        // after the first batch of 10.
        const std::vector<std::string> newest(lines.end() - std::min<std::ptrdiff_t>(lines.size(), kKept),
                                              lines.end());
        ASSERT_EQ(Shown(edit), newest);
    }
    EXPECT_GT(reference.LineCount(), 3 * kKept); // the model held far more than the box
}

TEST(QtLineModel, ChangesRightAfterABatchFollowWithinTheGapAndDieWithTheModel)
{
    QPlainTextEdit edit;
    edit.setReadOnly(true);
    // Held by pointer so that the model can be destroyed while the box lives on.
    auto model = std::make_unique<app::QtLineModel>(edit);
    model->AppendLine("a");
    QApplication::processEvents(); // the first batch goes on the next pass
    ASSERT_EQ(Shown(edit), std::vector<std::string>{"a"});

    QElapsedTimer clock;
    clock.start();
    model->ReplaceLine(0, "ab");
    model->AppendLine("c");
    QApplication::processEvents();
    // After a stall longer than the gap the second batch may rightly be in the box already, so the
    // check is skipped.
    if (clock.elapsed() < app::QtLineModel::kMinBatchGapMs) { // the machine did not stall
        EXPECT_EQ(Shown(edit), std::vector<std::string>{"a"});
    }
    // The loop ends when the second line shows, so the comparison after it also proves that the
    // rewrite to "ab" came no later than the append. The 5000 ms only stop a hang.
    while (Shown(edit).size() < 2 && clock.elapsed() < 5000)
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    EXPECT_EQ(Shown(edit), (std::vector<std::string>{"ab", "c"}));
    EXPECT_LT(clock.elapsed(), 5000);

    // A batch still waiting when the model goes is dropped with it.
    model->AppendLine("d");
    model.reset();
    clock.restart();
    // Three gaps leave time for a batch that outlived the model to show up as "d".
    while (clock.elapsed() < 3 * app::QtLineModel::kMinBatchGapMs)
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_EQ(Shown(edit), (std::vector<std::string>{"ab", "c"}));
}

TEST(QtLineModel, TypingIntoTheBoxIsReadBackFromItsText)
{
    QPlainTextEdit edit;
    app::QtLineModel model(edit, false);
    model.AppendLine("12");
    edit.setFocus();
    // The typed "3" must land behind "12", which therefore has to be in the box already, with no
    // flush in between.
    edit.moveCursor(QTextCursor::End);
    QTest::keyClicks(&edit, "3");
    QTest::keyClick(&edit, Qt::Key_Return);
    // The euro sign is outside Latin-1, so these key events carry their text themselves. Read
    // back, the two characters become the bytes 0xE4 and 0x80.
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
    // The first pass appends an empty line, and each later one grows it by one character, up to
    // 99.
    for (int i = 0; i < 100; ++i)
        model.ReplaceLine(0, std::string(static_cast<std::size_t>(i), 'x'));
    EXPECT_FALSE(edit.document()->isUndoAvailable());
    EXPECT_EQ(edit.document()->availableUndoSteps(), 0);
}

} // namespace
