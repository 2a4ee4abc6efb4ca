// Draws the start picture: the Talven board seen from above, 388 x 314
// pixels, 24-bit colour. Run by the talven-art target, which writes
// art/board.bmp; the window ships that file as a resource.
//   QT_QPA_PLATFORM=offscreen talven-boardpicture board.bmp
//
// The file is an uncompressed top-down 24-bit BMP, so that the window can
// show it straight from the resource without decoding it at start-up.
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <vector>

namespace {

const QColor kBoard(24, 104, 58);
const QColor kBoardEdge(14, 70, 38);
const QColor kTrace(44, 140, 78);
const QColor kSilk(236, 240, 232);
const QColor kGold(212, 172, 74);
const QColor kChip(28, 28, 30);
const QColor kMetal(196, 200, 204);

// The size is in pixels, not points, so text keeps its proportion to the fixed coordinates
// whatever resolution the platform reports.
QFont Font(int pixels, bool bold = false)
{
    QFont font(QStringLiteral("Liberation Sans"));
    font.setPixelSize(pixels);
    font.setBold(bold);
    return font;
}

// A gold disc with a dark hole of 0.4 times its radius. It leaves the painter without a pen and
// with the kBoardEdge brush, so a caller that draws on afterwards has to set its own again.
void Pad(QPainter& p, QPointF at, double r = 3.2)
{
    p.setPen(Qt::NoPen);
    p.setBrush(kGold);
    p.drawEllipse(at, r, r);
    p.setBrush(kBoardEdge);
    p.drawEllipse(at, r * 0.4, r * 0.4);
}

// The end points are fixed numbers that match where Draw places the parts. y = 166 and y = 226 are
// the pad rows of the processor, whose body spans 174 to 218 with pads 8 outside it; moving that
// chip means changing them here too.
void Traces(QPainter& p)
{
    p.setPen(QPen(kTrace, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    // From the USB interface chip to the processor, the ISP header and the serial port.
    for (int i = 0; i < 4; ++i) {
        p.drawPolyline(QPolygonF({QPointF(118, 118 + i * 8), QPointF(135 + i * 6, 118 + i * 8),
                                  QPointF(150 + i * 6, 150), QPointF(150 + i * 6, 166)}));
    }
    for (int i = 0; i < 6; ++i) {
        const double x = 262 + i * 10;
        p.drawPolyline(QPolygonF({QPointF(x, 166), QPointF(x, 120 - i * 4), QPointF(300 + i * 6, 84 - i * 4),
                                  QPointF(300 + i * 6, 58)}));
    }
    // Fans out from a spacing of 10 at the processor to 20 at the bottom header: the ends lie at x
    // = 112 to 252 on y = 270, the top edge of a header that spans 102 to 262.
    for (int i = 0; i < 8; ++i) {
        const double x = 150 + i * 10;
        p.drawPolyline(QPolygonF({QPointF(x, 226), QPointF(x, 244), QPointF(112 + i * 20, 262),
                                  QPointF(112 + i * 20, 270)}));
    }
    p.drawPolyline(QPolygonF({QPointF(96, 210), QPointF(124, 210), QPointF(140, 226)}));
    p.drawPolyline(QPolygonF({QPointF(330, 226), QPointF(330, 250), QPointF(350, 250)}));
}

// Everything is derived from the body: a width of 240 gives a pitch of 12, and the half-pitch
// offset centres the legs, the first at left + 6 and the last at right - 6. Legs and pads reach
// more than 10 pixels beyond the body, above and below.
void Dip40(QPainter& p, QRectF body)
{
    // Legs along both long sides, 20 each.
    const double pitch = body.width() / 20.0;
    p.setPen(Qt::NoPen);
    for (int i = 0; i < 20; ++i) {
        const double x = body.left() + pitch * (i + 0.5);
        // Set again for each pin, because Pad leaves its dark hole colour in the brush.
        p.setBrush(kMetal);
        p.drawRect(QRectF(x - 2.2, body.top() - 7, 4.4, 7));
        p.drawRect(QRectF(x - 2.2, body.bottom(), 4.4, 7));
        Pad(p, QPointF(x, body.top() - 8), 2.6);
        Pad(p, QPointF(x, body.bottom() + 8), 2.6);
    }
    QLinearGradient shade(body.topLeft(), body.bottomLeft());
    shade.setColorAt(0, QColor(58, 58, 62));
    shade.setColorAt(1, kChip);
    p.setBrush(shade);
    p.setPen(QPen(QColor(12, 12, 12), 1));
    p.drawRoundedRect(body, 2, 2);
    p.setBrush(QColor(16, 16, 18));
    p.setPen(Qt::NoPen);
    // Angles count in sixteenths of a degree, counterclockwise from three o'clock. From -90 over
    // 180 degrees is the right half of a circle centred on the left edge, which gives the notch;
    // the dot below it marks pin 1.
    p.drawPie(QRectF(body.left() - 7, body.center().y() - 7, 14, 14), -90 * 16, 180 * 16);
    p.drawEllipse(QPointF(body.left() + 10, body.bottom() - 9), 3, 3);
    p.setPen(QColor(200, 200, 200));
    p.setFont(Font(13, true));
    // The two lines share the body by insets: for a body from 174 to 218 this one is centred at
    // 188 and the smaller one below at 207.
    p.drawText(body.adjusted(0, 6, 0, -22), Qt::AlignCenter, QStringLiteral("ATMEGA32-16PU"));
    p.setFont(Font(9));
    p.drawText(body.adjusted(0, 26, 0, -4), Qt::AlignCenter, QStringLiteral("0915  AVR"));
}

void Crystal(QPainter& p, QRectF can)
{
    Pad(p, QPointF(can.left() + 6, can.center().y()), 2.6);
    Pad(p, QPointF(can.right() - 6, can.center().y()), 2.6);
    QLinearGradient shine(can.topLeft(), can.bottomLeft());
    shine.setColorAt(0, QColor(240, 242, 245));
    shine.setColorAt(0.5, QColor(168, 172, 178));
    shine.setColorAt(1, QColor(214, 218, 222));
    p.setBrush(shine);
    p.setPen(QPen(QColor(110, 112, 116), 1));
    // A corner radius of half the height makes both ends full half circles, 9 for the can of 50 x
    // 18.
    p.drawRoundedRect(can, can.height() / 2, can.height() / 2);
    p.setPen(QColor(60, 60, 64));
    p.setFont(Font(9, true));
    p.drawText(can, Qt::AlignCenter, QStringLiteral("7.3728"));
}

// `at` is the centre. With its pads the part reaches 10.2 pixels to either side (8 + 2.2), which
// is the room to leave when placing it.
void Capacitor(QPainter& p, QPointF at)
{
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(210, 140, 40));
    p.drawRoundedRect(QRectF(at.x() - 5, at.y() - 4, 10, 8), 3, 3);
    Pad(p, QPointF(at.x() - 8, at.y()), 2.2);
    Pad(p, QPointF(at.x() + 8, at.y()), 2.2);
}

// `at` is the centre of the can and `r` its radius. The label's baseline lies r + 11 below the
// centre and its left end at the can's left edge, so C1 at (104, 56) with radius 13 has its text
// at (91, 80).
void Electrolytic(QPainter& p, QPointF at, double r, const QString& label)
{
    p.setPen(QPen(QColor(20, 30, 60), 1));
    p.setBrush(QColor(36, 58, 120));
    p.drawEllipse(at, r, r);
    p.setBrush(QColor(160, 170, 190));
    p.setPen(Qt::NoPen);
    // The chord from 60 to 120 degrees cuts off a thin light segment at the top of the can, as its
    // straight side lies about 0.87 r above the centre.
    p.drawChord(QRectF(at.x() - r, at.y() - r, 2 * r, 2 * r), 60 * 16, 60 * 16);
    p.setPen(QPen(QColor(150, 156, 170), 1));
    p.drawLine(QPointF(at.x() - r * 0.5, at.y()), QPointF(at.x() + r * 0.5, at.y()));
    p.drawLine(QPointF(at.x(), at.y() - r * 0.5), QPointF(at.x(), at.y() + r * 0.5));
    p.setPen(kSilk);
    p.setFont(Font(9));
    p.drawText(QPointF(at.x() - r, at.y() + r + 11), label);
}

// `at` is the centre; the leads end 14 pixels from it and the body 9 pixels. The lead is drawn as
// one line from pad to pad and the body then covers its middle, so the order matters.
void Resistor(QPainter& p, QPointF at, bool vertical)
{
    const QRectF body = vertical ? QRectF(at.x() - 4, at.y() - 9, 8, 18) : QRectF(at.x() - 9, at.y() - 4, 18, 8);
    const QPointF a = vertical ? QPointF(at.x(), at.y() - 14) : QPointF(at.x() - 14, at.y());
    const QPointF b = vertical ? QPointF(at.x(), at.y() + 14) : QPointF(at.x() + 14, at.y());
    p.setPen(QPen(kMetal, 1.4));
    p.drawLine(a, b);
    Pad(p, a, 2.4);
    Pad(p, b, 2.4);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(214, 194, 150));
    p.drawRoundedRect(body, 3, 3);
    const QColor bands[] = {QColor(150, 80, 30), QColor(20, 20, 20), QColor(200, 40, 30)};
    // Bands 2 pixels wide start 3, 7 and 11 pixels from the top or left end. On a body 18 long
    // that leaves 5 pixels free at the other end, so the bands sit nearer to one end.
    for (int i = 0; i < 3; ++i) {
        p.setBrush(bands[i]);
        if (vertical)
            p.drawRect(QRectF(body.left(), body.top() + 3 + i * 4, body.width(), 2));
        else
            p.drawRect(QRectF(body.left() + 3 + i * 4, body.top(), 2, body.height()));
    }
}

// `topLeft` is the corner of the plastic body, which measures 10 pixels per pin each way; the
// silk-screen frame lies 2 pixels outside it and the label's baseline 5 above it.
void Header(QPainter& p, QPointF topLeft, int columns, int rows, const QString& label)
{
    const double pitch = 10;
    const QRectF body(topLeft, QSizeF(columns * pitch, rows * pitch));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(22, 22, 24));
    p.drawRect(body);
    p.setBrush(QColor(40, 40, 44));
    for (int c = 0; c < columns; ++c)
        for (int r = 0; r < rows; ++r)
            p.drawRect(QRectF(body.left() + c * pitch + 1, body.top() + r * pitch + 1, pitch - 2, pitch - 2));
    // The pins are centred in their cells: 3.5 + 3 + 3.5 makes up the pitch of 10. A separate pass
    // lets the brush be set once for all of them.
    p.setBrush(kGold);
    for (int c = 0; c < columns; ++c)
        for (int r = 0; r < rows; ++r)
            p.drawRect(QRectF(body.left() + c * pitch + 3.5, body.top() + r * pitch + 3.5, 3, 3));
    p.setPen(kSilk);
    p.setBrush(Qt::NoBrush);
    p.drawRect(body.adjusted(-2, -2, 2, 2));
    p.setFont(Font(9));
    p.drawText(QPointF(body.left(), body.top() - 5), label);
}

void UsbSocket(QPainter& p, QRectF shell)
{
    QLinearGradient metal(shell.topLeft(), shell.bottomLeft());
    metal.setColorAt(0, QColor(232, 234, 238));
    metal.setColorAt(1, QColor(150, 154, 160));
    p.setBrush(metal);
    p.setPen(QPen(QColor(100, 104, 110), 1));
    p.drawRect(shell);
    // The square type B opening with its bevelled top corners, facing left.
    const QRectF mouth = shell.adjusted(4, 8, -shell.width() * 0.45, -8);
    QPainterPath opening;
    opening.moveTo(mouth.left(), mouth.top() + 5);
    opening.lineTo(mouth.left() + 5, mouth.top());
    opening.lineTo(mouth.right(), mouth.top());
    opening.lineTo(mouth.right(), mouth.bottom());
    opening.lineTo(mouth.left() + 5, mouth.bottom());
    opening.lineTo(mouth.left(), mouth.bottom() - 5);
    opening.closeSubpath();
    p.setBrush(QColor(30, 30, 32));
    p.drawPath(opening);
    p.setBrush(QColor(235, 235, 228));
    p.setPen(Qt::NoPen);
    // The tongue and its contacts are placed from the middle of the opening, so they stay centred
    // when the shell's height changes: the two contacts cover -6 to -3 and 3 to 6 around it.
    p.drawRect(QRectF(mouth.left() + 6, mouth.center().y() - 7, mouth.width() - 10, 14));
    p.setBrush(kGold);
    for (int i = 0; i < 2; ++i) {
        p.drawRect(QRectF(mouth.left() + 8, mouth.center().y() - 6 + i * 9, mouth.width() - 14, 3));
    }
}

// The shell and pins have fixed sizes around the flange's centre, while the screws keep 9 pixels
// from its ends. A much narrower flange would therefore let the screws run into the shell, which
// is 56 wide at the top.
void SubD9(QPainter& p, QRectF flange)
{
    QLinearGradient metal(flange.topLeft(), flange.bottomLeft());
    metal.setColorAt(0, QColor(226, 228, 232));
    metal.setColorAt(1, QColor(146, 150, 156));
    p.setBrush(metal);
    p.setPen(QPen(QColor(96, 100, 106), 1));
    p.drawRoundedRect(flange, 2, 2);
    for (const double x : {flange.left() + 9, flange.right() - 9}) {
        p.setBrush(QColor(90, 92, 96));
        p.drawEllipse(QPointF(x, flange.center().y()), 4.5, 4.5);
        p.setBrush(QColor(230, 230, 232));
        p.drawEllipse(QPointF(x, flange.center().y()), 2, 2);
    }
    // The D-shaped shell seen from above: wider at the top row of five pins.
    const double cx = flange.center().x();
    const double top = flange.top() + 7;
    const double bottom = flange.bottom() - 7;
    QPainterPath shell;
    shell.moveTo(cx - 28, top);
    shell.lineTo(cx + 28, top);
    shell.lineTo(cx + 22, bottom);
    shell.lineTo(cx - 22, bottom);
    shell.closeSubpath();
    p.setBrush(QColor(58, 60, 64));
    p.drawPath(shell);
    p.setBrush(kGold);
    p.setPen(Qt::NoPen);
    // Both rows have a pitch of 10. Five pins start at -20 and four at -15 from the centre, so the
    // lower ones fall midway between the upper ones.
    for (int i = 0; i < 5; ++i)
        p.drawEllipse(QPointF(cx - 20 + i * 10, top + 6), 2.2, 2.2);
    for (int i = 0; i < 4; ++i)
        p.drawEllipse(QPointF(cx - 15 + i * 10, bottom - 6), 2.2, 2.2);
}

// Legs stick out 4 pixels on either side of the body, and `pinsPerSide` must be greater than zero,
// as it divides the height. At 30 high with 8 pins the pitch is 3.75, which leaves 1.75 between
// legs 2 thick; a pitch of 2 or less would merge them.
void SmallChip(QPainter& p, QRectF body, const QString& label, int pinsPerSide)
{
    p.setPen(Qt::NoPen);
    p.setBrush(kMetal);
    const double pitch = body.height() / pinsPerSide;
    for (int i = 0; i < pinsPerSide; ++i) {
        const double y = body.top() + pitch * (i + 0.5);
        p.drawRect(QRectF(body.left() - 4, y - 1, 4, 2));
        p.drawRect(QRectF(body.right(), y - 1, 4, 2));
    }
    p.setBrush(kChip);
    p.drawRect(body);
    p.setBrush(QColor(70, 70, 74));
    p.drawEllipse(QPointF(body.left() + 4, body.top() + 4), 1.8, 1.8);
    p.setPen(QColor(190, 190, 190));
    p.setFont(Font(8, true));
    p.drawText(body, Qt::AlignCenter, label);
}

// The metal tab (12 high) and the body (22 high) stack below `topLeft`. The three pads at 6, 15
// and 24 are symmetric in the width of 30, and their centres lie 41 below `topLeft`.
void Regulator(QPainter& p, QPointF topLeft)
{
    const QRectF tab(topLeft, QSizeF(30, 12));
    const QRectF body(topLeft.x(), topLeft.y() + 12, 30, 22);
    p.setPen(QPen(QColor(110, 112, 116), 1));
    p.setBrush(QColor(200, 204, 208));
    p.drawRect(tab);
    p.setBrush(QColor(30, 30, 32));
    p.drawEllipse(QPointF(tab.center().x(), tab.center().y()), 3.5, 3.5);
    p.setBrush(kChip);
    p.drawRect(body);
    for (int i = 0; i < 3; ++i)
        Pad(p, QPointF(topLeft.x() + 6 + i * 9, body.bottom() + 7), 2.4);
    p.setPen(QColor(190, 190, 190));
    p.setFont(Font(8, true));
    p.drawText(body, Qt::AlignCenter, QStringLiteral("7805"));
}

// The halo comes first and is mostly transparent, so the board shows through as if lit; the small
// light spot up and to the left is the reflection.
void Led(QPainter& p, QPointF at)
{
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 60, 40, 70));
    p.drawEllipse(at, 9, 9);
    p.setBrush(QColor(220, 30, 20));
    p.drawEllipse(at, 5, 5);
    p.setBrush(QColor(255, 180, 160));
    p.drawEllipse(at + QPointF(-1.5, -1.5), 1.6, 1.6);
}

// Later drawing covers earlier drawing, so the order goes from the bottom up: background, shadow,
// board, holes, traces, parts and the board's name. Positions are absolute pixels in the 388 x 314
// image.
QImage Draw()
{
    QImage image(388, 314, QImage::Format_RGB888);
    image.fill(QColor(212, 208, 200));  // the window's button face around the board
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);

    const QRectF board(12, 14, 362, 286);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(150, 146, 140));
    p.drawRoundedRect(board.translated(4, 5), 10, 10);  // shadow
    QLinearGradient green(board.topLeft(), board.bottomRight());
    green.setColorAt(0, kBoard.lighter(112));
    green.setColorAt(1, kBoard);
    p.setBrush(green);
    p.setPen(QPen(kBoardEdge, 2));
    p.drawRoundedRect(board, 10, 10);
    for (const QPointF hole : {QPointF(26, 28), QPointF(360, 28), QPointF(26, 286), QPointF(360, 286)}) {
        p.setPen(Qt::NoPen);
        p.setBrush(kGold);
        p.drawEllipse(hole, 7, 7);
        // The same colour as the background fill, so the holes look drilled through; change both
        // together.
        p.setBrush(QColor(212, 208, 200));
        p.drawEllipse(hole, 4, 4);
    }

    // Before the parts, so that their bodies and pads cover the traces where they meet.
    Traces(p);

    // Starts at x = 4 while the board starts at 12, so the socket juts 8 pixels over the left
    // edge. The serial connector does the same at the top, 6 against 14.
    UsbSocket(p, QRectF(4, 92, 58, 52));
    p.setPen(kSilk);
    p.setFont(Font(10, true));
    p.drawText(QPointF(16, 160), QStringLiteral("USB"));
    SmallChip(p, QRectF(82, 108, 30, 44), QStringLiteral("FT232"), 7);

    SubD9(p, QRectF(250, 6, 100, 40));
    p.setPen(kSilk);
    p.setFont(Font(10, true));
    p.drawText(QPointF(266, 62), QStringLiteral("RS232"));
    SmallChip(p, QRectF(196, 60, 40, 30), QStringLiteral("MAX232"), 8);
    Capacitor(p, QPointF(186, 108));
    Capacitor(p, QPointF(226, 108));

    Dip40(p, QRectF(100, 174, 240, 44));

    Crystal(p, QRectF(60, 226, 50, 18));
    Capacitor(p, QPointF(62, 258));
    Capacitor(p, QPointF(106, 258));
    p.setPen(kSilk);
    p.setFont(Font(9));
    p.drawText(QPointF(66, 222), QStringLiteral("Q1"));

    Header(p, QPointF(300, 236), 5, 2, QStringLiteral("ISP"));
    Header(p, QPointF(102, 270), 16, 1, QStringLiteral("PORT A / PORT C"));
    Header(p, QPointF(346, 90), 1, 8, QString());
    p.setPen(kSilk);
    p.setFont(Font(9));
    p.drawText(QPointF(336, 84), QStringLiteral("PB"));

    Regulator(p, QPointF(40, 30));
    Electrolytic(p, QPointF(104, 56), 13, QStringLiteral("C1"));
    Electrolytic(p, QPointF(142, 62), 9, QStringLiteral("C2"));
    Resistor(p, QPointF(300, 120), true);
    Resistor(p, QPointF(320, 120), true);
    Led(p, QPointF(304, 154));
    p.setPen(kSilk);
    p.setFont(Font(9));
    p.drawText(QPointF(314, 158), QStringLiteral("ON"));

    // The board's name in the silk screen.
    p.setPen(kSilk);
    p.setFont(Font(30, true));
    p.drawText(QRectF(150, 102, 130, 44), Qt::AlignCenter, QStringLiteral("Talven"));
    p.setFont(Font(9));
    p.drawText(QRectF(150, 140, 130, 14), Qt::AlignCenter, QStringLiteral("ATmega32 board  Rev 1.3"));
    // Ends painting before the image is handed out; otherwise the painter would still be active on
    // it at the return.
    p.end();
    return image;
}

// Appends the lowest `bytes` bytes of `value`, least significant first, as BMP requires on any
// machine: 3780 (0x0EC4) in 4 bytes becomes C4 0E 00 00. `bytes` may be 4 at most, since a 32-bit
// value cannot be shifted by 32 or more.
void Put(std::vector<char>& out, std::uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// BITMAPFILEHEADER and BITMAPINFOHEADER, a negative height for top-down rows,
// then the rows in blue, green, red order (388 * 3 bytes needs no padding).
bool WriteBmp(const QImage& image, const char* path)
{
    const QImage bgr = image.convertToFormat(QImage::Format_BGR888);
    const std::uint32_t row = static_cast<std::uint32_t>(bgr.width()) * 3;
    // Rounds a row up to a multiple of 4 bytes, as BMP requires. 388 pixels give 1164, which
    // already fits; 387 would give 1161 and be padded to 1164.
    const std::uint32_t stride = (row + 3) & ~3u;
    const std::uint32_t pixels = stride * static_cast<std::uint32_t>(bgr.height());
    std::vector<char> out;
    out.push_back('B');
    out.push_back('M');
    // The file's size: 54 is the 14 bytes of the file header plus the 40 of the info header, and
    // also the offset at which the pixels start. For this picture it is 54 + 365496 = 365550.
    Put(out, 54 + pixels, 4);
    Put(out, 0, 4);
    Put(out, 54, 4);
    Put(out, 40, 4);
    Put(out, static_cast<std::uint32_t>(bgr.width()), 4);
    // The cast keeps the two's complement bits, so -314 is stored as 0xFFFFFEC6 and a reader takes
    // it as negative again.
    Put(out, static_cast<std::uint32_t>(-bgr.height()), 4);
    Put(out, 1, 2);
    Put(out, 24, 2);
    Put(out, 0, 4);  // BI_RGB
    Put(out, pixels, 4);
    // The field counts pixels per metre: 96 / 0.0254 is about 3780.
    Put(out, 3780, 4);  // 96 pixels per inch
    Put(out, 3780, 4);
    Put(out, 0, 4);
    Put(out, 0, 4);
    for (int y = 0; y < bgr.height(); ++y) {
        const char* line = reinterpret_cast<const char*>(bgr.constScanLine(y));
        // Copies just the pixel bytes and adds the padding itself, so the file does not depend on
        // how QImage pads its rows.
        out.insert(out.end(), line, line + row);
        out.insert(out.end(), stride - row, '\0');
    }
    std::ofstream file(path, std::ios::binary);
    // If the file could not be opened, the stream is already failed, this write does nothing and
    // the function returns false.
    file.write(out.data(), static_cast<std::streamsize>(out.size()));
    return static_cast<bool>(file);
}

} // namespace

int main(int argc, char** argv)
{
    // Has to exist before Draw runs, as Qt needs it for fonts and text.
    QGuiApplication application(argc, argv);
    const char* const out = argc > 1 ? argv[1] : "board.bmp";
    if (!WriteBmp(Draw(), out)) {
        std::fprintf(stderr, "cannot write %s\n", out);
        return 1;
    }
    return 0;
}
