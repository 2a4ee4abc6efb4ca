// Anything pasted or dropped into any edit box of the window: nothing, an
// image only, HTML only, text (with line breaks, bytes that are no UTF-8, a
// character the code page lacks), a megabyte of text; with Ctrl+V,
// Shift+Insert, a middle click and a drop. No box crashes; a send box shows
// exactly what went out on the line (a pseudo-terminal behind COM3, which
// stops taking bytes once its buffer is full); the read-only boxes stay as
// they are; the listing takes plain text. And a line that stops taking
// bytes in the middle of a paste: the box shows what went out, no more.
#include "tests/app/terminal_window.h"
#include "tests/support/fake_serial_line.h"

#include "terminal/serialline.h"

#include <QClipboard>
#include <QElapsedTimer>
#include <QImage>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace terminal_e2e;

QString U(const char* utf8) { return QString::fromUtf8(utf8); }

// A megabyte of text: lines of 1,023 characters and a line break each.
QString Megabyte()
{
    const QString line = QString(QStringLiteral("0123456789abcdef")).repeated(64).left(1023) + QChar('\n');
    return line.repeated(1024);
}

struct Content {
    const char* what;
    std::function<QMimeData*()> make;
    QString text; // the plain text it carries (of its HTML, too); null for none
    bool plain;   // it carries text as such, which a line edit takes
};

std::vector<Content> Contents()
{
    return {
        {"nothing", [] { return new QMimeData; }, QString(), false},
        {"an image only",
         [] {
             auto* mime = new QMimeData;
             QImage image(8, 8, QImage::Format_RGB32);
             image.fill(Qt::red);
             mime->setImageData(image);
             return mime;
         },
         QString(), false},
        {"HTML only",
         [] {
             auto* mime = new QMimeData;
             mime->setHtml(QStringLiteral("<p>Gr&uuml;&szlig;e <b>&amp;</b> mehr</p><p>zwei</p>"));
             return mime;
         },
         U("Grüße & mehr\nzwei"), false},
        {"text",
         [] {
             auto* mime = new QMimeData;
             mime->setText(U("Grüße\r\nzum €\t42"));
             return mime;
         },
         U("Grüße\r\nzum €\t42"), true},
        {"bytes that are no UTF-8",
         [] {
             auto* mime = new QMimeData;
             mime->setData(QStringLiteral("text/plain"), QByteArray("ab\xff\xfe" "cd"));
             return mime;
         },
         U("ab\xef\xbf\xbd\xef\xbf\xbd" "cd"), true},
        {"a character outside the code page",
         [] {
             auto* mime = new QMimeData;
             mime->setText(U("ok ✓ 7"));
             return mime;
         },
         U("ok ✓ 7"), true},
        {"a megabyte of text",
         [] {
             auto* mime = new QMimeData;
             mime->setText(Megabyte());
             return mime;
         },
         Megabyte(), true},
    };
}

enum class Way { CtrlV, ShiftInsert, MiddleClick, Drop };

const char* Name(Way way)
{
    switch (way) {
    case Way::CtrlV: return "Ctrl+V";
    case Way::ShiftInsert: return "Shift+Insert";
    case Way::MiddleClick: return "middle click";
    case Way::Drop: return "drop";
    }
    return "";
}

constexpr Way kWays[] = {Way::CtrlV, Way::ShiftInsert, Way::MiddleClick, Way::Drop};

// Whether this way puts the data in front of the box at all: a middle click
// pastes the selection, which not every platform has.
bool Reaches(Way way)
{
    return way != Way::MiddleClick || QGuiApplication::clipboard()->supportsSelection();
}

// Puts `content` where `way` takes it from, then pastes or drops it into
// `box` (a text box's viewport takes the mouse and the drop).
void Put(QWidget& box, const Content& content, Way way)
{
    QWidget* const area = qobject_cast<QPlainTextEdit*>(&box) != nullptr
                              ? static_cast<QPlainTextEdit&>(box).viewport()
                              : &box;
    switch (way) {
    case Way::CtrlV:
        QGuiApplication::clipboard()->setMimeData(content.make());
        QTest::keyClick(&box, Qt::Key_V, Qt::ControlModifier);
        break;
    case Way::ShiftInsert:
        QGuiApplication::clipboard()->setMimeData(content.make());
        QTest::keyClick(&box, Qt::Key_Insert, Qt::ShiftModifier);
        break;
    case Way::MiddleClick:
        if (Reaches(way))
            QGuiApplication::clipboard()->setMimeData(content.make(), QClipboard::Selection);
        QTest::mouseClick(area, Qt::MiddleButton, Qt::NoModifier, QPoint(4, 4));
        break;
    case Way::Drop: {
        const std::unique_ptr<QMimeData> mime(content.make());
        const QPointF at(4, 4);
        QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(area, &enter);
        QDropEvent drop(at, Qt::CopyAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(area, &drop);
        break;
    }
    }
}

// What the text box sends for its shown text: each character's byte, and
// 13 for each line break.
Bytes BytesOf(const Lines& lines)
{
    Bytes bytes;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0)
            bytes.push_back(13);
        bytes.insert(bytes.end(), lines[i].begin(), lines[i].end());
    }
    return bytes;
}

// What the decimal box sends for its shown text: the number of every line
// that a line break ended.
Bytes NumbersOf(const Lines& lines)
{
    Bytes bytes;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i)
        bytes.push_back(static_cast<std::uint8_t>(std::min(terminal::BinEntry(lines[i]), std::int32_t{255})));
    return bytes;
}

// The text box's bytes for a pasted text, as typing it sends them: line
// breaks as 13, and what the code page lacks left out.
Bytes TypedBytes(const std::string& ansiWithLf)
{
    Bytes bytes;
    for (const char c : ansiWithLf)
        bytes.push_back(c == '\n' ? 13 : static_cast<std::uint8_t>(c));
    return bytes;
}

class TerminalPaste : public TerminalWindow {
protected:
    // Everything the box sent, up to a mark typed now: "~" in the text box,
    // 123 and Enter in the decimal box (which no row sends).
    Bytes SentBefore(app::Memo& box)
    {
        const bool textBox = &box == &form_.MemoTextOut;
        const std::uint8_t mark = textBox ? '~' : 123;
        constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();
        // A full line takes the mark only once what fills it has been read.
        Bytes sent = pty_.Receive(kAll, 50);
        box.clear(); // the decimal mark on a line of its own
        box.setFocus();
        QTest::keyClicks(&box, textBox ? "~" : "123\r");
        QElapsedTimer waited;
        waited.start();
        while (sent.empty() || sent.back() != mark) {
            if (waited.elapsed() > 10000) {
                ADD_FAILURE() << "the mark did not come through";
                return sent;
            }
            const Bytes more = pty_.Receive(kAll, 20);
            sent.insert(sent.end(), more.begin(), more.end());
        }
        sent.pop_back();
        return sent;
    }

    void WaitTyped(app::Memo& box) { ASSERT_TRUE(WaitFor([&] { return !box.Typing(); }, 60000)); }
};

// Pasted plain text as the text box types it: CR LF one line break, bytes
// that are no UTF-8 and the check mark left out. (The HTML's paragraphs are
// lines.)
std::string ExpectedTyped(const Content& content)
{
    if (content.text.isNull())
        return {};
    QString text = content.text;
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    std::string bytes;
    for (const QChar ch : text) {
        if (ch == QChar(0xFFFD) || ch == QChar(0x2713))
            continue;
        bytes.push_back(app::QtLineModel::ByteOf(ch));
    }
    return bytes;
}

TEST_F(TerminalPaste, SendBoxesShowExactlyWhatWentOut)
{
    OpenTerminalOnCom3();
    const std::vector<Content> contents = Contents();
    for (app::Memo* box : {&form_.MemoTextOut, &form_.MemoBinOut}) {
        const bool textBox = box == &form_.MemoTextOut;
        for (const Content& content : contents) {
            for (const Way way : kWays) {
                SCOPED_TRACE(box->objectName().toStdString() + ": " + content.what + ", " + Name(way));
                box->clear();
                box->setFocus();
                Put(*box, content, way);
                WaitTyped(*box);
                const Lines shown = Shown(*box);
                const Bytes sent = SentBefore(*box);
                const std::string expected = Reaches(way) ? ExpectedTyped(content) : std::string();
                const bool huge = content.text.size() > 100000 && Reaches(way);
                const Bytes typed = TypedBytes(expected);
                if (textBox) {
                    EXPECT_EQ(BytesOf(shown), sent);
                    if (huge) {
                        // The pseudo-terminal's buffer filled: the paste
                        // ended with the first byte the line did not take.
                        EXPECT_GT(sent.size(), 1000u);
                        EXPECT_LT(sent.size(), typed.size());
                        EXPECT_TRUE(std::equal(sent.begin(), sent.end(), typed.begin()));
                    } else {
                        EXPECT_EQ(sent, typed);
                    }
                } else {
                    // Only Enter sends: each line a line break ended, as a
                    // number; the line takes all of them.
                    EXPECT_EQ(NumbersOf(shown), sent);
                    std::string all;
                    for (std::size_t i = 0; i < shown.size(); ++i)
                        all += (i > 0 ? "\n" : "") + shown[i];
                    EXPECT_TRUE(all == expected) << all.size() << " shown, " << expected.size() << " pasted";
                }
            }
        }
    }
}

// Boxes that send nothing: the read-only receive views stay as they are;
// the Flash tab's listing takes the plain text (of HTML, too) and nothing
// else; the line edits (the baud box's, the result boxes) take at most
// text. None of them crashes.
TEST_F(TerminalPaste, OtherBoxesTakePlainTextOrNothing)
{
    OpenTerminalOnCom3();
    const std::vector<Content> contents = Contents();
    const auto each = [&](QWidget& box, const std::function<void(const Content&, Way)>& check) {
        for (const Content& content : contents)
            for (const Way way : kWays) {
                SCOPED_TRACE(box.objectName().toStdString() + ": " + content.what + ", " + Name(way));
                box.setFocus();
                Put(box, content, way);
                QCoreApplication::processEvents();
                check(content, way);
            }
    };
    for (app::Memo* view : {&form_.MemoBinIn, &form_.MemoTextIn}) {
        view->setPlainText(QStringLiteral("received"));
        each(*view, [&](const Content&, Way) { EXPECT_EQ(view->toPlainText(), "received"); });
    }
    // The baud box reopens the port at each change; it takes text as a
    // line edit does, up to its length.
    QLineEdit& baud = *form_.BaudSel.lineEdit();
    each(baud, [&](const Content& content, Way way) {
        if (!content.plain || !Reaches(way)) {
            EXPECT_EQ(baud.text(), "9600");
        } else {
            EXPECT_LE(baud.text().size(), baud.maxLength());
        }
        form_.BaudSel.setCurrentIndex(5);
    });

    SelectTab(terminal::kTabFlash);
    const QString result = form_.Edit6.text();
    each(form_.Edit6, [&](const Content& content, Way way) {
        if (!content.plain || !Reaches(way)) {
            EXPECT_EQ(form_.Edit6.text(), result);
        } else {
            EXPECT_NE(form_.Edit6.text(), result);
        }
        form_.Edit6.setText(result);
    });
    each(form_.Memo1, [&](const Content& content, Way way) {
        QString expected = Reaches(way) ? content.text : QString();
        expected.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        expected.replace(QChar('\r'), QChar('\n'));
        EXPECT_TRUE(form_.Memo1.toPlainText() == expected)
            << form_.Memo1.toPlainText().left(80).toStdString();
        form_.Memo1.clear();
    });

    SelectTab(terminal::kTabFuses);
    for (app::FuseGroup& group : form_.FuseGroups) {
        QLineEdit* const edit = &group.Box;
        const QString before = edit->text();
        each(*edit, [&](const Content& content, Way way) {
            if (!content.plain || !Reaches(way)) {
                EXPECT_EQ(edit->text(), before);
            }
            edit->setText(before);
        });
    }
}

class StalledLine : public TerminalPaste {
protected:
    void SetUp() override
    {
        TerminalPaste::SetUp();
        OpenTerminalOnCom3();
        // Open on COM3 (and again when the tab comes back), taking bytes
        // until a case says otherwise.
        line_.openable = {"COM3"};
        line_.isOpen = true;
        terminal::SetSerialLine(&line_);
    }
    void TearDown() override
    {
        terminal::SetSerialLine(nullptr);
        TerminalPaste::TearDown();
    }
    testsupport::FakeSerialLine line_;
};

void Paste(app::Memo& box, const QString& text)
{
    QGuiApplication::clipboard()->setText(text);
    QTest::keyClick(&box, Qt::Key_V, Qt::ControlModifier);
}

void Commit(QWidget& w, const QString& text)
{
    QInputMethodEvent event;
    event.setCommitString(text);
    QApplication::sendEvent(&w, &event);
}

// The line stops taking bytes in the middle of a paste (a write that timed
// out): the box shows what went out and nothing of the rest; a key the line
// does not take stays out of the box too. With no port open nothing is sent
// and the box shows what was typed, as for every key.
TEST_F(StalledLine, TheBoxShowsWhatWentOutAndNoMore)
{
    struct Case {
        const char* what;
        bool textBox;
        bool open;
        std::size_t takes;
        std::function<void(app::Memo&)> events;
        Bytes sent;
        QString shown;
    };
    const QString thousand = QString(QStringLiteral("abcdefghij")).repeated(100);
    const std::vector<Case> cases = {
        {"a paste, the line stops after 100", true, true, 100, [&](app::Memo& b) { Paste(b, thousand); },
         TypedBytes(thousand.left(100).toStdString()), thousand.left(100)},
        {"lines, the line stops in the second", true, true, 5, [](app::Memo& b) { Paste(b, U("ab\ncd\nef")); },
         {'a', 'b', 13, 'c', 'd'}, "ab\ncd"},
        {"a key the line does not take", true, true, 2, [](app::Memo& b) { QTest::keyClicks(&b, "xyz"); },
         {'x', 'y'}, "xy"},
        {"Enter the line does not take", true, true, 1, [](app::Memo& b) { QTest::keyClicks(&b, "x\r"); },
         {'x'}, "x"},
        {"committed text", true, true, 1, [](app::Memo& b) { Commit(b, U("äb")); }, {0xE4}, U("ä")},
        {"no port open: shown, nothing sent", true, false, 0, [](app::Memo& b) { Paste(b, U("hi\nyou")); }, {},
         "hi\nyou"},
        {"decimal: the third Enter not taken", false, true, 2, [](app::Memo& b) { Paste(b, U("1\n2\n3\n4\n")); },
         {1, 2}, "1\n2\n3"},
        {"decimal: no port open", false, false, 0, [](app::Memo& b) { Paste(b, U("5\n6\n")); }, {}, "5\n6\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        app::Memo& box = c.textBox ? form_.MemoTextOut : form_.MemoBinOut;
        box.clear();
        box.setFocus();
        line_.isOpen = c.open;
        line_.takes = c.takes;
        line_.sent.clear();
        c.events(box);
        WaitTyped(box);
        EXPECT_EQ(line_.sent, c.sent);
        EXPECT_EQ(box.toPlainText(), c.shown);
        // The line takes bytes again: the next key goes out and in.
        line_.isOpen = true;
        line_.takes = std::numeric_limits<std::size_t>::max();
        QTest::keyClick(&box, c.textBox ? Qt::Key_Z : Qt::Key_Return);
        EXPECT_EQ(box.toPlainText(), c.shown + (c.textBox ? "z" : "\n"));
        EXPECT_EQ(line_.sent.size(), c.sent.size() + 1);
    }
}

// A long paste on a line that takes a byte at a time is typed from the
// event loop: the window goes on handling events meanwhile, a key typed
// meanwhile goes out after the paste, and Clear or leaving the tab ends it.
TEST_F(StalledLine, ALongPasteLeavesTheWindowResponsive)
{
    line_.writeDelay = std::chrono::microseconds(100);
    const QString text = QString(QStringLiteral("0123456789")).repeated(500);
    app::Memo& box = form_.MemoTextOut;
    box.setFocus();
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(10);
    Paste(box, text);
    ASSERT_TRUE(box.Typing()) << "typed at once";
    QTest::keyClick(&box, '!');
    WaitTyped(box);
    EXPECT_GE(ticks, 3) << "the window handled no events during the paste";
    const QString all = text + "!";
    EXPECT_EQ(box.toPlainText(), all);
    EXPECT_EQ(line_.sent, TypedBytes(all.toStdString()));

    for (const bool clear : {true, false}) {
        SCOPED_TRACE(clear ? "Clear" : "another tab");
        box.clear();
        line_.sent.clear();
        Paste(box, text);
        ASSERT_TRUE(box.Typing());
        if (clear)
            form_.Clear.click();
        else
            SelectTab(terminal::kTabStart);
        EXPECT_FALSE(box.Typing());
        const std::size_t sentThen = line_.sent.size();
        Pump(200);
        EXPECT_EQ(line_.sent.size(), sentThen);
        if (clear) {
            EXPECT_TRUE(box.toPlainText().isEmpty());
        } else {
            SelectTab(terminal::kTabTerminal);
        }
    }
}

} // namespace
