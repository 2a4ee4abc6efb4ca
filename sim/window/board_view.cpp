/*
 * Draws the board from an SVG and paints the state of its LEDs over it, with a clickable reset
 * button. Show turns a face into one Look per LED, stores it in looks_ and asks for a repaint of
 * the changed places; paintEvent then draws the cached background and the LEDs from looks_. Fitted
 * supplies the mapping from drawing to view for painting, hit tests and child placement, so these
 * stay aligned at every size. Invisible child widgets give screen readers a name and a state for
 * each LED and make the reset button reachable by keyboard. Mouse and keyboard presses both end in
 * the onReset callback.
 */
#include "sim/window/board_view.h"

#include <QAbstractButton>
#include <QFile>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QRadialGradient>
#include <QResizeEvent>

#include <algorithm>
#include <cmath>
#include <string>

// Resources of a static library must be registered by hand.
static void InitBoardViewResources() { Q_INIT_RESOURCE(board_view); }

namespace sim::window {

namespace {

// LEDs 0 to 31 are the pins, then the board's own.
constexpr int kOn = kPinCount;
// These indices, the two tables below and the boardLeds array in Show must keep the same order:
// ON, TX, RX, ISP.
constexpr int kTx = kPinCount + 1;
constexpr int kRx = kPinCount + 2;
constexpr int kIsp = kPinCount + 3;

const char* const kBoardLedNames[] = {"ON", "TX", "RX", "ISP"};
const char* const kBoardLedIds[] = {"LED_ON", "LED_TX", "LED_RX", "LED_ISP"};

QString LedName(int led)
{
    return led < kPinCount ? QString::fromStdString(PinName(led)) : QString::fromLatin1(kBoardLedNames[led - kPinCount]);
}

// The id of the LED's element in the SVG. Pins use their plain name for both label and id, while
// the board's LEDs have separate ids: "TX" is the label and "LED_TX" the element.
QString ElementId(int led)
{
    return led < kPinCount ? QString::fromStdString(PinName(led)) : QString::fromLatin1(kBoardLedIds[led - kPinCount]);
}

// Radii in drawing units: a pin's LED fills most of its 10-unit cell; the
// power LED is the drawing's own, 5 units; the small ones 4.2.
double UnitRadius(int led) { return led == kOn ? 5.0 : 4.2; }

// The colour at full brightness: green for TX and RX, amber for ISP, red for the pins and the
// power LED.
QColor LitColour(int led)
{
    if (led == kTx || led == kRx)
        return {70, 232, 70};
    if (led == kIsp)
        return {255, 186, 40};
    return {255, 64, 36};
}

// Blends each channel linearly, from `dark` at t = 0 to `bright` at t = 1. t is not clamped, so
// callers must keep it within that range.
QColor Mix(const QColor& dark, const QColor& bright, double t)
{
    const auto channel = [t](int a, int b) { return static_cast<int>(std::lround(a + (b - a) * t)); };
    return {channel(dark.red(), bright.red()), channel(dark.green(), bright.green()),
            channel(dark.blue(), bright.blue())};
}

QByteArray ShippedDrawing()
{
    // The static makes the registration run once, at the first call and before the file is opened.
    // The helper is outside the namespace because Q_INIT_RESOURCE cannot be used inside one.
    static const bool registered = (InitBoardViewResources(), true);
    (void)registered;
    QFile file(QStringLiteral(":/sim/board.svg"));
    // An empty result leaves the renderer invalid; the view then has no elements and paints only
    // its background colour.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // The drawing shows the power LED lit; here it is drawn per frame.
    return file.readAll().replace(R"(id="LED_ON_LIT")", R"(id="LED_ON_LIT" display="none")");
}

} // namespace

// The reset button's stand-in: reached with Tab, pressed with the space
// bar, a button to screen readers. The view takes the mouse clicks.
class BoardView::ResetSpot : public QAbstractButton {
public:
    explicit ResetSpot(QWidget* parent) : QAbstractButton(parent)
    {
        setText(QStringLiteral("RESET"));
        // Focus comes by Tab only, and mouse events pass through to BoardView, whose own handlers
        // do the hit test.
        setFocusPolicy(Qt::TabFocus);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        // At rest nothing is drawn, so the button in the drawing underneath stays visible.
        if (!hasFocus() && !isDown())
            return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        if (isDown())
            p.setBrush(QColor(0, 0, 0, 90));
        p.setPen(hasFocus() ? QPen(QColor(255, 255, 255), 1, Qt::DotLine) : Qt::NoPen);
        // The half-pixel inset keeps the one-pixel outline inside the widget, where it is not
        // clipped.
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 2, 2);
    }
};

BoardView::BoardView(QWidget* parent) : BoardView(ShippedDrawing(), parent) {}

BoardView::BoardView(const QByteArray& svg, QWidget* parent)
    : QWidget(parent), renderer_(svg), resetSpot_(std::make_unique<ResetSpot>(this))
{
    // Qt no longer clears the widget before painting, so paintEvent has to fill every exposed
    // pixel itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAccessibleName(QStringLiteral("Platine"));
    const PinShow idle{};
    for (int led = 0; led < kLeds; ++led) {
        if (renderer_.isValid() && renderer_.elementExists(ElementId(led))) {
            const QString id = ElementId(led);
            // boundsOnElement leaves out the transforms of parent elements; mapping through
            // transformForElement gives the place in drawing coordinates. An LED the SVG lacks
            // keeps a null rectangle, which the placing and painting code skips.
            elements_[led] = renderer_.transformForElement(id).mapRect(renderer_.boundsOnElement(id));
        }
        // Starts from idle pins and dark board LEDs, so that the first Show has a valid state to
        // compare with.
        looks_[led] = led < kPinCount ? PinLook(idle) : Look{Look::Kind::Lit, 0};
        // The spot is both a Qt child and held by a unique pointer. Members are destroyed before
        // QWidget deletes its remaining children, so it is deleted once.
        auto spot = std::make_unique<QWidget>(this);
        spot->setAttribute(Qt::WA_TransparentForMouseEvents);
        spot->setFocusPolicy(Qt::NoFocus);
        spot->setAccessibleName(LedName(led));
        spot->setAccessibleDescription(
            led < kPinCount ? QString::fromStdString(PinStateText(idle)) : QStringLiteral("aus"));
        spots_[led] = std::move(spot);
    }
    // Handles presses from the keyboard and from assistive tools; the mouse path calls onReset
    // itself. The callback is tested at each click, so it may be set later or left empty.
    QObject::connect(resetSpot_.get(), &QAbstractButton::clicked, this, [this] {
        if (onReset)
            onReset();
    });
    Place();
}

// Defined here because ResetSpot is a complete type only in this file, and destroying its owning
// pointer needs that.
BoardView::~BoardView() = default;

// A changing pin shows its share whatever its mode. A steady low output is Lit at level 0, a dark
// LED, which keeps it distinct from the rings used for inputs.
BoardView::Look BoardView::PinLook(const PinShow& pin)
{
    if (pin.changed)
        return {Look::Kind::Lit, SharePercent(pin.share)};
    switch (pin.mode) {
    case PinMode::OutputHigh: return {Look::Kind::Lit, 100};
    case PinMode::OutputLow: return {Look::Kind::Lit, 0};
    case PinMode::InputPullUp: return {Look::Kind::PulledUp, 0};
    case PinMode::Input: break;
    }
    return {Look::Kind::Open, 0};
}

void BoardView::Show(const BoardFace& face)
{
    const bool boardLeds[kBoardLeds] = {face.power, face.tx, face.rx, face.isp};
    const Fit fit = Fitted();
    QRegion dirty;
    for (int led = 0; led < kLeds; ++led) {
        const bool pin = led < kPinCount;
        const Look look = pin ? PinLook(face.pins[led]) : Look{Look::Kind::Lit, boardLeds[led - kPinCount] ? 100 : 0};
        // Only LEDs whose look changed are repainted. The rectangle includes the glow and is
        // widened to whole pixels, so no trace of the previous look remains.
        if (!(look == looks_[led])) {
            looks_[led] = look;
            dirty += LedRect(led, fit).toAlignedRect();
        }
        const QString text = pin ? QString::fromStdString(PinStateText(face.pins[led]))
                                 : boardLeds[led - kPinCount] ? QStringLiteral("an")
                                                              : QStringLiteral("aus");
        // The description is compared separately from the look, because it is made from the pin's
        // state and could change while the picture stays the same.
        if (spots_[led]->accessibleDescription() != text)
            spots_[led]->setAccessibleDescription(text);
    }
    if (!dirty.isEmpty())
        update(dirty);
}

// Searches by the visible name, such as "TX", not by the SVG id. The view keeps ownership of the
// widget; an unknown name gives nullptr.
QWidget* BoardView::Led(std::string_view name) const
{
    for (int led = 0; led < kLeds; ++led)
        if (LedName(led).toStdString() == name)
            return spots_[led].get();
    return nullptr;
}

// Gives the element's place in view pixels, or an empty rectangle if the drawing has no such
// element. An empty rectangle contains no point, so a drawing without RESET has no clickable
// button.
QRectF BoardView::ElementRect(const QString& id) const
{
    if (!renderer_.isValid() || !renderer_.elementExists(id))
        return {};
    return Fitted().toView.mapRect(renderer_.transformForElement(id).mapRect(renderer_.boundsOnElement(id)));
}

// One and a half times the minimum size of 388 by 314, so both have the same proportions.
QSize BoardView::sizeHint() const { return {582, 471}; }

QSize BoardView::minimumSizeHint() const { return {388, 314}; }

// The drawing's proportions (those of the start picture when there is none).
int BoardView::heightForWidth(int width) const
{
    const QRectF box = renderer_.isValid() ? renderer_.viewBoxF() : QRectF();
    // An empty box would mean a division by zero, so a fixed ratio stands in: a width of 582 then
    // gives a height of 471.
    const double ratio = box.isEmpty() ? 314.0 / 388.0 : box.height() / box.width();
    return static_cast<int>(std::lround(width * ratio));
}

void BoardView::resizeEvent(QResizeEvent*) { Place(); }

// Fits the drawing into the view at one scale and centres it. A 100 by 50 box in a 400 by 400 view
// gets the smaller factor, 4, and becomes 400 by 200 with its top at 100. With no drawing or no
// area it returns a default Fit, and Place, LedRect and paintEvent test the scale before using it.
BoardView::Fit BoardView::Fitted() const
{
    const QRectF box = renderer_.isValid() ? renderer_.viewBoxF() : QRectF();
    if (box.isEmpty() || width() <= 0 || height() <= 0)
        return {};
    const double fit = std::min(width() / box.width(), height() / box.height());
    const int w = std::max(1, static_cast<int>(std::lround(box.width() * fit)));
    const int h = std::max(1, static_cast<int>(std::lround(box.height() * fit)));
    Fit f;
    f.drawing = QRect((width() - w) / 2, (height() - h) / 2, w, h);
    // The calls take effect on a point in reverse: first the box's origin is subtracted, then the
    // size is scaled, then the result is moved to the centred position. The scale uses the rounded
    // width and height, so LEDs match the background's actual size.
    f.toView = QTransform::fromTranslate(f.drawing.left(), f.drawing.top())
                   .scale(w / box.width(), h / box.height())
                   .translate(-box.left(), -box.top());
    f.scale = w / box.width();
    return f;
}

// Moves the LEDs' stand-ins over their places.
void BoardView::Place()
{
    const Fit fit = Fitted();
    for (int led = 0; led < kLeds; ++led) {
        if (elements_[led].isNull() || fit.scale <= 0) {
            // An LED that has no place gets an empty geometry instead of keeping an old one.
            spots_[led]->setGeometry(QRect());
            continue;
        }
        const QPointF centre = fit.toView.map(elements_[led].center());
        const double r = UnitRadius(led) * fit.scale;
        spots_[led]->setGeometry(QRectF(centre.x() - r, centre.y() - r, 2 * r, 2 * r).toAlignedRect());
    }
    resetSpot_->setGeometry(ElementRect(QStringLiteral("RESET")).toAlignedRect());
}

// The LED's place with its glow, in view pixels.
QRectF BoardView::LedRect(int led, const Fit& fit) const
{
    if (elements_[led].isNull() || fit.scale <= 0)
        return {};
    const QPointF centre = fit.toView.map(elements_[led].center());
    // The factor 1.8 is the glow's radius in PaintLed, and the extra pixel covers smoothed edges.
    // Both places must change together, or parts of an old glow would stay on screen. At scale 1 a
    // pin reaches 4.2 * 1.8 + 1 = 8.56 pixels from its centre.
    const double r = UnitRadius(led) * fit.scale * 1.8 + 1;
    return {centre.x() - r, centre.y() - r, 2 * r, 2 * r};
}

void BoardView::PaintLed(QPainter& p, int led, const Fit& fit) const
{
    const Look& look = looks_[led];
    const QPointF c = fit.toView.map(elements_[led].center());
    const double r = UnitRadius(led) * fit.scale;
    p.setPen(Qt::NoPen);
    switch (look.kind) {
    case Look::Kind::Lit: {
        // Dark to bright in proportion to the share: the LED's face is one
        // flat colour, its glow and highlight grow with it.
        const double t = look.level / 100.0;
        const QColor bright = LitColour(led);
        // An unlit LED keeps 22 percent of its colour so that it can still be seen: red (255, 64,
        // 36) becomes (56, 14, 8). At level 50 the face is halfway between the two, (156, 39, 22).
        const QColor dark = Mix(QColor(0, 0, 0), bright, 0.22);
        if (t > 0) {
            QRadialGradient glow(c, r * 1.8);
            QColor halo = bright;
            halo.setAlphaF(static_cast<float>(0.6 * t));
            // The halo stays even out to 0.5 of its radius, which is 0.9 r and still under the
            // face, then fades to nothing at 1.8 r. The end stop keeps the colour and drops only
            // the alpha.
            glow.setColorAt(0.5, halo);
            halo.setAlphaF(0);
            glow.setColorAt(1, halo);
            p.setBrush(glow);
            p.drawEllipse(c, r * 1.8, r * 1.8);
        }
        p.setPen(QPen(QColor(20, 6, 4, 200), std::max(0.8, r * 0.1)));
        p.setBrush(Mix(dark, bright, t));
        p.drawEllipse(c, r * 0.95, r * 0.95);
        p.setPen(Qt::NoPen);
        // The highlight's alpha runs from 60 on a dark LED to 200 on a fully lit one.
        p.setBrush(QColor(255, 255, 255, static_cast<int>(60 + 140 * t)));
        p.drawEllipse(c + QPointF(-r * 0.45, -r * 0.45), r * 0.2, r * 0.2);
        break;
    }
    case Look::Kind::Open:
        // An input: a hollow ring round the pin.
        p.setBrush(Qt::NoBrush);
        // The ring grows with the LED but is never thinner than one pixel, so it stays visible in
        // a small view.
        p.setPen(QPen(QColor(226, 230, 236), std::max(1.0, r * 0.22)));
        p.drawEllipse(c, r * 0.8, r * 0.8);
        break;
    case Look::Kind::PulledUp:
        // An input with its pull-up: an amber ring with a dot.
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(QColor(250, 196, 48), std::max(1.0, r * 0.22)));
        p.drawEllipse(c, r * 0.8, r * 0.8);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(250, 196, 48));
        p.drawEllipse(c, r * 0.5, r * 0.5); // over the pin's pad
        break;
    }
}

void BoardView::paintEvent(QPaintEvent* event)
{
    QPainter p(this);
    p.fillRect(event->rect(), palette().color(QPalette::Window));
    const Fit fit = Fitted();
    if (fit.scale <= 0)
        return;
    // The drawing is rendered once per size; frames only paint LEDs over it.
    const qreal ratio = devicePixelRatioF();
    // The cached picture is sized in device pixels, rounded up: a height of 301 at a ratio of 1.25
    // needs 377 rows. Moving to a screen with another ratio therefore usually changes the size and
    // causes a new rendering.
    const QSize pixels(static_cast<int>(std::ceil(fit.drawing.width() * ratio)),
                       static_cast<int>(std::ceil(fit.drawing.height() * ratio)));
    if (background_.size() != pixels) {
        QPixmap picture(pixels);
        // With the ratio set, the painter below works in logical units, which is why the render
        // target is the unscaled drawing size.
        picture.setDevicePixelRatio(ratio);
        picture.fill(palette().color(QPalette::Window));
        QPainter drawing(&picture);
        drawing.setRenderHint(QPainter::Antialiasing);
        drawing.setRenderHint(QPainter::TextAntialiasing);
        renderer_.render(&drawing, QRectF(QPointF(0, 0), fit.drawing.size()));
        // The painter must let go of the picture before it is moved into the cache.
        drawing.end();
        background_ = std::move(picture);
    }
    p.drawPixmap(fit.drawing.topLeft(), background_);
    p.setRenderHint(QPainter::Antialiasing);
    // Drawing the background has wiped the exposed area, so every LED that touches it is painted
    // again, whether or not its look changed.
    for (int led = 0; led < kLeds; ++led)
        if (!elements_[led].isNull() && event->region().intersects(LedRect(led, fit).toAlignedRect()))
            PaintLed(p, led, fit);
    if (resetDown_) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 0, 0, 90));
        p.drawRoundedRect(ElementRect(QStringLiteral("RESET")), 2, 2);
    }
}

void BoardView::mousePressEvent(QMouseEvent* event)
{
    const QRectF reset = ElementRect(QStringLiteral("RESET"));
    if (event->button() == Qt::LeftButton && reset.contains(event->position())) {
        resetDown_ = true;
        // One pixel more on each side covers the smoothed edge of the shade that paintEvent draws
        // while resetDown_ is set.
        update(reset.toAlignedRect().adjusted(-1, -1, 1, 1));
        return;
    }
    QWidget::mousePressEvent(event);
}

// A reset needs both press and release on the button. Qt sends the release here even when the
// pointer has left the view, so dragging away clears the shade and cancels the press.
void BoardView::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton || !resetDown_) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    // The pressed state is cleared and the repaint requested before onReset runs, so the callback
    // finds the view already back at rest.
    resetDown_ = false;
    const QRectF reset = ElementRect(QStringLiteral("RESET"));
    update(reset.toAlignedRect().adjusted(-1, -1, 1, 1));
    if (reset.contains(event->position()) && onReset)
        onReset();
}

} // namespace sim::window
