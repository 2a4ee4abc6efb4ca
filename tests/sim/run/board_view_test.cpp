// The board view: the drawing with an LED per pin that follows the frame,
// in pixels and in the accessibility tree, repainting only on a visible
// change, and its reset button. Also the start picture the build renders
// from the same drawing.
#include "sim/window/board_view.h"
#include "tests/support/qt_wait.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>
#include <QSet>
#include <QSvgRenderer>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

using sim::BoardFace;
using sim::PinMode;
using sim::PinShow;
using sim::window::BoardView;

// A view at twice the drawing's size, shown, with the first frame painted.
struct ShownView {
    BoardView view;
    ShownView()
    {
        view.resize(776, 628);
        view.show();
        // EXPECT rather than ASSERT, because a fatal assertion returns a value expression that a
        // constructor cannot; a view that is not exposed in time fails the test but lets it run
        // on.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&view));
    }
};

QString Text(QWidget* widget, QAccessible::Text which)
{
    // Asks the accessibility tree instead of the widget's own properties, so the tests read what a
    // screen reader gets. A widget without an interface gives a text that no expectation matches,
    // not a null access.
    QAccessibleInterface* const face = QAccessible::queryAccessibleInterface(widget);
    return face ? face->text(which) : QStringLiteral("<no interface>");
}

struct PinCase {
    PinShow pin;
    const char* text;
};
// Mode, share, and the flag that makes the share the thing shown: the last case has the mode of
// "tief" but is read out as 0.37, "37 %". Frame and the expectations index this table alike, so
// pin and text must stay paired.
const PinCase kCases[] = {
    {{PinMode::OutputHigh, 1.0f, false}, "hoch"},
    {{PinMode::OutputLow, 0.0f, false}, "tief"},
    {{PinMode::Input, 0.0f, false}, "Eingang"},
    {{PinMode::InputPullUp, 1.0f, false}, "Eingang mit Pull-up"},
    {{PinMode::OutputLow, 0.37f, true}, "37 %"},
};
constexpr int kCaseCount = static_cast<int>(std::size(kCases));

// Pin i shows case (i + shift) % 5, so that each pin's object must follow
// its own pin.
BoardFace Frame(int shift)
{
    BoardFace face;
    // With shift 3, pin 7 gets case (7 + 3) % 5 = 0 and must say "hoch".
    for (int i = 0; i < sim::kPinCount; ++i)
        face.pins[i] = kCases[(i + shift) % kCaseCount].pin;
    // An even shift lights ON and RX, an odd one TX and ISP. TX and RX are opposite in either
    // case, so a view that swaps them fails at any shift.
    face.power = shift % 2 == 0;
    face.tx = !face.power;
    face.rx = face.power;
    face.isp = !face.power;
    return face;
}

TEST(BoardView, EachLedIsAnAccessibleObjectNamedAfterItsPinWithItsStateAsDescription)
{
    BoardView view;
    view.resize(776, 628);
    // All 36 are children of the view's object.
    QAccessibleInterface* const whole = QAccessible::queryAccessibleInterface(&view);
    ASSERT_NE(whole, nullptr);
    // A set, so neither the order of the children nor further ones, such as the reset button,
    // matter.
    QSet<QString> names;
    for (int i = 0; i < whole->childCount(); ++i)
        names.insert(whole->child(i)->text(QAccessible::Name));
    for (int i = 0; i < sim::kPinCount; ++i)
        EXPECT_TRUE(names.contains(QString::fromStdString(sim::PinName(i)))) << sim::PinName(i);
    for (const char* led : {"ON", "TX", "RX", "ISP"})
        EXPECT_TRUE(names.contains(QString::fromLatin1(led))) << led;

    // One view takes all three frames, so stale descriptions show up: pin 0 must go from "hoch" to
    // "tief" to "Eingang mit Pull-up".
    for (const int shift : {0, 1, 3}) {
        const BoardFace face = Frame(shift);
        view.Show(face);
        for (int i = 0; i < sim::kPinCount; ++i) {
            const std::string name = sim::PinName(i);
            QWidget* const led = view.Led(name);
            ASSERT_NE(led, nullptr) << name;
            EXPECT_EQ(Text(led, QAccessible::Name).toStdString(), name);
            EXPECT_EQ(Text(led, QAccessible::Description).toStdString(), kCases[(i + shift) % kCaseCount].text)
                << name << " shift " << shift;
        }
        const auto onOff = [](bool on) { return std::string(on ? "an" : "aus"); };
        EXPECT_EQ(Text(view.Led("ON"), QAccessible::Description).toStdString(), onOff(face.power));
        EXPECT_EQ(Text(view.Led("TX"), QAccessible::Description).toStdString(), onOff(face.tx));
        EXPECT_EQ(Text(view.Led("RX"), QAccessible::Description).toStdString(), onOff(face.rx));
        EXPECT_EQ(Text(view.Led("ISP"), QAccessible::Description).toStdString(), onOff(face.isp));
    }
    // A name without an LED, the empty one included, gives null and not some other pin's LED.
    EXPECT_EQ(view.Led("PE0"), nullptr);
    EXPECT_EQ(view.Led(""), nullptr);
}

TEST(BoardView, LedsSitOnTheirPinsAndShowTheLevelInProportion)
{
    ShownView shown;
    BoardView& view = shown.view;
    struct Lit {
        const char* pin;
        PinShow show;
        double level;
    };
    const Lit lit[] = {
        {"PA0", {PinMode::OutputLow, 0.0f, false}, 0.0},  {"PB7", {PinMode::OutputHigh, 1.0f, false}, 1.0},
        {"PC3", {PinMode::OutputLow, 0.1f, true}, 0.1},   {"PD0", {PinMode::OutputHigh, 0.5f, true}, 0.5},
        {"PC7", {PinMode::OutputLow, 0.9f, true}, 0.9},
    };
    BoardFace face;
    // Port letter times 8 plus bit: "PC3" is 2 * 8 + 3 = 19.
    for (const Lit& l : lit)
        face.pins[(l.pin[1] - 'A') * 8 + (l.pin[2] - '0')] = l.show;
    face.pins[1] = {PinMode::Input, 0.0f, false};       // PA1
    face.pins[2] = {PinMode::InputPullUp, 0.0f, false}; // PA2
    view.Show(face);
    // grab() paints the view at once, so no wait for a paint event is needed. Widget coordinates
    // serve as pixel coordinates below, which takes a device pixel ratio of 1.
    const QImage image = view.grab().toImage();
    const auto centre = [&](const char* pin) {
        // The stand-in lies over the drawing's pin.
        const QPointF element = view.ElementRect(QString::fromLatin1(pin)).center();
        const QPointF spot = QRectF(view.Led(pin)->geometry()).center();
        // The LED widget has whole-pixel geometry while the drawing's rectangle is fractional,
        // hence the tolerance. The drawing's centre is what gets sampled.
        EXPECT_LT(QLineF(element, spot).length(), 1.5) << pin;
        return element.toPoint();
    };
    // The dark and the fully lit LED set the scale for the others. With both limits below met,
    // they are at least 112 steps apart, so the division by their difference is sound.
    const int low = image.pixelColor(centre("PA0")).red();
    const int high = image.pixelColor(centre("PB7")).red();
    EXPECT_GT(high, 200);
    EXPECT_LT(low, 90);
    for (const Lit& l : lit) {
        // With low 60 and high 240, for example, a red of 150 reads as (150 - 60) / 180 = 0.5.
        const double level = (image.pixelColor(centre(l.pin)).red() - low) / static_cast<double>(high - low);
        EXPECT_NEAR(level, l.level, 0.06) << l.pin;
    }
    // Inputs: a pale ring round the pin, the header dark inside it; with the
    // pull-up an amber ring with a dot that hides the pin (the dot is looked
    // at beside the pin's gold pad, which is amber too).
    const double unit = view.ElementRect("PA1").width() / 3.0; // the pad is 3 units, the LED's radius 4.2
    // 0.8 of the radius is 3.36 units out, on the ring; 0.45 is 1.89 units, just past the pad's
    // edge at 1.5.
    const QPoint ring(static_cast<int>(0.8 * 4.2 * unit), 0);
    const QPoint beside(static_cast<int>(0.45 * 4.2 * unit), 0);
    const QColor open = image.pixelColor(centre("PA1") + ring);
    EXPECT_TRUE(open.red() > 180 && open.green() > 180 && open.blue() > 180) << open.name().toStdString();
    EXPECT_LT(image.pixelColor(centre("PA1") + beside).lightness(), 80);
    for (const QPoint at : {ring, beside}) {
        const QColor amber = image.pixelColor(centre("PA2") + at);
        EXPECT_TRUE(amber.red() > 200 && amber.green() > 150 && amber.blue() < 110) << amber.name().toStdString();
    }
    // The power LED is dark without the board and lit with it.
    const QPoint on = view.ElementRect("LED_ON").center().toPoint();
    // Nothing has set power so far, so this also holds a fresh BoardFace to a dark power LED.
    EXPECT_LT(image.pixelColor(on).red(), 100);
    face.power = true;
    view.Show(face);
    // Grabbed anew, since the earlier image is a copy from before this frame.
    EXPECT_GT(view.grab().toImage().pixelColor(on).red(), 200);
}

TEST(BoardView, RepaintsOnlyWhenTheFrameLooksDifferent)
{
    struct PaintCounter : QObject {
        int paints = 0;
        bool eventFilter(QObject*, QEvent* event) override
        {
            // Adds one for a paint event; returning false below lets the event go on to the view,
            // which still paints.
            paints += event->type() == QEvent::Paint;
            return false;
        }
    };
    ShownView shown;
    BoardView& view = shown.view;
    PaintCounter counter;
    view.installEventFilter(&counter);
    // Runs the event loop for about 100 ms, so that paints still pending from showing the view or
    // from an earlier frame are counted before a baseline is taken.
    const auto settle = [] {
        for (int i = 0; i < 10; ++i)
            QTest::qWait(10);
    };
    settle();

    BoardFace face = Frame(0);
    face.pins[5] = {PinMode::OutputLow, 0.501f, true};
    // Taken before Show, so a paint counts whether it comes during the call or later. The wait
    // asks for more than before, not exactly one, as a frame may take several paints.
    int before = counter.paints;
    view.Show(face);
    ASSERT_TRUE(testsupport::WaitForWithEvents([&] { return counter.paints > before; }, 5000));
    settle();

    // Only the cycle count and a share below what shows differ: nothing to paint.
    before = counter.paints;
    face.cycles += 123456;
    // 0.501 and 0.503 both round to 50 %. The second Show below repeats the very same frame, which
    // must not paint either.
    face.pins[5].share = 0.503f;
    view.Show(face);
    view.Show(face);
    settle();
    EXPECT_EQ(counter.paints, before);

    // One pin that changes is painted again.
    face.pins[5].share = 0.6f;
    view.Show(face);
    EXPECT_TRUE(testsupport::WaitForWithEvents([&] { return counter.paints > before; }, 5000));
}

TEST(BoardView, TheResetButtonOnTheDrawingResetsByClickAndByKey)
{
    ShownView shown;
    BoardView& view = shown.view;
    int resets = 0;
    view.onReset = [&] { ++resets; };
    const QRectF button = view.ElementRect("RESET");
    ASSERT_FALSE(button.isEmpty());
    // The events go straight to the view at a point on the drawn button, so this tries the view's
    // own hit test and not the button widget found further down.
    QTest::mouseClick(&view, Qt::LeftButton, {}, button.center().toPoint());
    EXPECT_EQ(resets, 1);
    // Elsewhere on the board, or pressed on the button and let go away from it: no reset.
    QTest::mouseClick(&view, Qt::LeftButton, {}, view.ElementRect("PA0").center().toPoint());
    QTest::mousePress(&view, Qt::LeftButton, {}, button.center().toPoint());
    // The offset puts the release clear of the button's rectangle; a view that resets on the press
    // alone would count 2 here.
    QTest::mouseRelease(&view, Qt::LeftButton, {}, button.bottomRight().toPoint() + QPoint(30, 30));
    EXPECT_EQ(resets, 1);

    auto* const key = view.findChild<QAbstractButton*>();
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(Text(key, QAccessible::Name), QStringLiteral("RESET"));
    EXPECT_EQ(QAccessible::queryAccessibleInterface(key)->role(), QAccessible::Button);
    EXPECT_TRUE(button.contains(QRectF(key->geometry()).center()));
    key->setFocus();
    // The key click is a press and a release of the space bar, which is how a focused
    // QAbstractButton is clicked from the keyboard.
    QTest::keyClick(key, Qt::Key_Space);
    EXPECT_EQ(resets, 2);
    view.onReset = nullptr;
    QTest::mouseClick(&view, Qt::LeftButton, {}, button.center().toPoint()); // no owner: nothing happens
}

TEST(BoardView, ADrawingThatIsNotSvgLeavesAPlainViewWithItsAccessibleLeds)
{
    // No bytes, text that merely mentions the tag, and bytes that are not valid UTF-8.
    for (const QByteArray& bytes : {QByteArray(), QByteArray("not a drawing <svg"), QByteArray(4096, '\xff')}) {
        BoardView view(bytes);
        view.resize(400, 300);
        view.Show(Frame(4));
        EXPECT_FALSE(view.grab().isNull());
        EXPECT_TRUE(view.ElementRect("PA0").isEmpty());
        ASSERT_NE(view.Led("PD7"), nullptr);
        // PD7 is pin 3 * 8 + 7 = 31, and (31 + 4) % 5 = 0, so "hoch".
        EXPECT_EQ(Text(view.Led("PD7"), QAccessible::Description), QString::fromLatin1(kCases[(31 + 4) % 5].text));
        QTest::mouseClick(&view, Qt::LeftButton, {}, QPoint(200, 150));
    }
}

std::uint32_t U32(const QByteArray& b, int at)
{
    // Little-endian, as BMP headers are. The casts keep bytes from 0x80 up from being
    // sign-extended, and the top byte is widened before its shift so that it cannot run into an
    // int's sign bit. The caller must have at + 3 within the array.
    return static_cast<std::uint8_t>(b[at]) | static_cast<std::uint8_t>(b[at + 1]) << 8
           | static_cast<std::uint8_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 3])) << 24;
}

TEST(StartPicture, IsTheDrawingAs388By314TopDown24BitBmp)
{
    QFile file(QStringLiteral(TALVEN_START_BMP));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bmp = file.readAll();
    constexpr int kW = 388, kH = 314;
    // A row is 388 * 3 = 1164 bytes, a multiple of 4, so BMP's row padding is zero and the file
    // has 365550 bytes. Fatal, because the fixed offsets below rely on it.
    ASSERT_EQ(bmp.size(), 54 + kW * 3 * kH);
    EXPECT_EQ(bmp.left(2), QByteArray("BM"));
    EXPECT_EQ(U32(bmp, 2), static_cast<std::uint32_t>(bmp.size()));
    EXPECT_EQ(U32(bmp, 10), 54u);
    EXPECT_EQ(static_cast<std::int32_t>(U32(bmp, 18)), kW);
    // A negative height is how a BMP says that its top row comes first.
    EXPECT_EQ(static_cast<std::int32_t>(U32(bmp, 22)), -kH);
    EXPECT_EQ(static_cast<std::uint8_t>(bmp[28]), 24);
    EXPECT_EQ(U32(bmp, 30), 0u); // uncompressed

    // Its pixels are the drawing's, blue-green-red, top row first.
    QSvgRenderer drawing(QStringLiteral(TALVEN_BOARD_SVG));
    ASSERT_TRUE(drawing.isValid());
    QImage expected(kW, kH, QImage::Format_RGB888);
    // The BMP has no alpha, so where the drawing is transparent this background must match the
    // renderer's.
    expected.fill(QColor(212, 208, 200));
    {
        // The inner scope ends the painter before the image's pixels are read.
        QPainter p(&expected);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::TextAntialiasing);
        drawing.render(&p, QRectF(0, 0, kW, kH));
    }
    long difference = 0;
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            const auto* px = reinterpret_cast<const std::uint8_t*>(bmp.constData()) + 54 + (y * kW + x) * 3;
            const QColor want = expected.pixelColor(x, y);
            difference += std::abs(px[2] - want.red()) + std::abs(px[1] - want.green()) + std::abs(px[0] - want.blue());
        }
    // The mean over all 365496 channel values, which leaves room for slight differences in
    // antialiasing but not for swapped channels or a flipped picture.
    EXPECT_LT(difference / (kW * kH * 3.0), 0.5);
}

TEST(StartPicture, TheRendererRefusesADrawingItCannotReadAndWritesNothing)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile odd(dir.filePath(QStringLiteral("odd.svg")));
    ASSERT_TRUE(odd.open(QIODevice::WriteOnly));
    odd.write(QByteArray("<svg><g id=\"PA0\"") + QByteArray(3000, '\xfe'));
    // Closed first, so that the bytes are on disk when the other process opens the file.
    odd.close();
    for (const QString& input : {dir.filePath(QStringLiteral("missing.svg")), odd.fileName()}) {
        QProcess renderer;
        renderer.start(QStringLiteral(TALVEN_BOARDPICTURE), {input, dir.filePath(QStringLiteral("out.bmp"))});
        ASSERT_TRUE(renderer.waitForFinished(30000));
        // Checked apart from the code, which means something only after a normal exit: a crash on
        // bad input is not a refusal.
        EXPECT_EQ(renderer.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(renderer.exitCode(), 1) << input.toStdString();
        EXPECT_TRUE(renderer.readAllStandardError().contains("cannot read the drawing"));
        EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("out.bmp"))));
    }
}

} // namespace
