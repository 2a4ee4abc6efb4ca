// Draws the application icon: the Talven board seen from above (green
// board, USB socket, adapter chip, the 40-pin microcontroller, crystal,
// LED and pin header).
//
// One list of shapes on a 256 x 256 grid is written twice: as the scalable
// SVG and painted into the PNG sizes of the hicolor theme. Small details
// carry the smallest icon size at which they still read; below it they are
// left out so that a 16 pixel icon is not a smudge.
//
// Usage: talven-icon OUTDIR   (writes OUTDIR/talven.svg, OUTDIR/talven-N.png)

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QPen>
#include <QRectF>
#include <QString>

#include <array>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr double kGrid = 256.0;
constexpr std::array kSizes{16, 22, 24, 32, 48, 64, 128, 256};

enum class Kind { Rect, Circle, Line };

struct Shape {
    Kind kind;
    double x, y, w, h; // Rect: corner and size; Circle: centre, radius in w; Line: from (x,y) to (w,h)
    double radius;     // corner radius of a Rect
    const char* fill;  // nullptr: not filled
    const char* stroke; // nullptr: no outline
    double strokeWidth;
    int minSize;       // smallest icon size that shows this shape
};

constexpr const char* kBoard = "#1e7b3c";
constexpr const char* kBoardEdge = "#0e4a22";
constexpr const char* kTrace = "#4fb06a";
constexpr const char* kChip = "#1c1c1c";
constexpr const char* kMetal = "#c9cdd2";
constexpr const char* kMetalEdge = "#70777e";
constexpr const char* kGold = "#d8b64a";

std::vector<Shape> boardShapes()
{
    std::vector<Shape> s;
    // Board with its edge.
    s.push_back({Kind::Rect, 20, 44, 216, 168, 14, kBoard, kBoardEdge, 5, 0});
    // Copper traces: USB socket to adapter chip to microcontroller.
    s.push_back({Kind::Line, 40, 104, 40, 128, 0, nullptr, kTrace, 4, 48});
    s.push_back({Kind::Line, 52, 104, 52, 128, 0, nullptr, kTrace, 4, 48});
    s.push_back({Kind::Line, 66, 136, 80, 136, 0, nullptr, kTrace, 4, 48});
    s.push_back({Kind::Line, 66, 150, 80, 150, 0, nullptr, kTrace, 4, 48});
    s.push_back({Kind::Line, 124, 166, 124, 176, 0, nullptr, kTrace, 4, 48});
    s.push_back({Kind::Line, 192.5, 166, 192.5, 178, 0, nullptr, kTrace, 4, 48});
    // Mounting holes in the corners.
    for (const auto& [cx, cy] : std::array<std::array<double, 2>, 4>{{{38, 62}, {218, 62}, {38, 194}, {218, 194}}}) {
        s.push_back({Kind::Circle, cx, cy, 8, 0, 0, kGold, nullptr, 0, 48});
        s.push_back({Kind::Circle, cx, cy, 4, 0, 0, "#2a2a2a", nullptr, 0, 48});
    }
    // USB socket, sticking out over the left edge.
    s.push_back({Kind::Rect, 6, 64, 52, 40, 3, kMetal, kMetalEdge, 3, 0});
    s.push_back({Kind::Rect, 12, 75, 36, 18, 2, "#4b5258", nullptr, 0, 24});
    // The adapter chip beside it.
    s.push_back({Kind::Rect, 34, 128, 32, 32, 2, kChip, nullptr, 0, 22});
    // Microcontroller, 40 pins: two rows of 20 on a 7 unit pitch.
    for (int i = 0; i < 20; ++i) {
        const double x = 86 + 7 * i;
        s.push_back({Kind::Rect, x, 92, 3, 10, 0, kMetal, nullptr, 0, 64});
        s.push_back({Kind::Rect, x, 156, 3, 10, 0, kMetal, nullptr, 0, 64});
    }
    s.push_back({Kind::Rect, 80, 100, 144, 58, 3, kChip, nullptr, 0, 0});
    s.push_back({Kind::Circle, 94, 114, 5, 0, 0, "#4a4a4a", nullptr, 0, 48}); // pin 1 mark
    // Crystal.
    s.push_back({Kind::Rect, 104, 176, 40, 18, 9, kMetal, kMetalEdge, 2, 32});
    // Pin header for the serial line.
    for (int i = 0; i < 4; ++i) {
        s.push_back({Kind::Rect, 164 + 13.0 * i, 178, 11, 11, 1, kGold, "#8a6d1c", 1.5, 48});
    }
    // Power LED.
    s.push_back({Kind::Circle, 186, 68, 9, 0, 0, "#e53b2f", "#8e1a12", 2, 22});
    return s;
}

std::string svgColour(const char* c) { return c ? c : "none"; }

std::string toSvg(const std::vector<Shape>& shapes)
{
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"256\" height=\"256\" viewBox=\"0 0 256 256\">\n";
    char buf[512];
    for (const Shape& s : shapes) {
        const std::string paint = "fill=\"" + svgColour(s.fill) + "\" stroke=\"" + svgColour(s.stroke) + "\"";
        switch (s.kind) {
        case Kind::Rect:
            std::snprintf(buf, sizeof buf,
                          "  <rect x=\"%g\" y=\"%g\" width=\"%g\" height=\"%g\" rx=\"%g\" %s stroke-width=\"%g\"/>\n",
                          s.x, s.y, s.w, s.h, s.radius, paint.c_str(), s.strokeWidth);
            break;
        case Kind::Circle:
            std::snprintf(buf, sizeof buf, "  <circle cx=\"%g\" cy=\"%g\" r=\"%g\" %s stroke-width=\"%g\"/>\n", s.x, s.y,
                          s.w, paint.c_str(), s.strokeWidth);
            break;
        case Kind::Line:
            std::snprintf(buf, sizeof buf,
                          "  <line x1=\"%g\" y1=\"%g\" x2=\"%g\" y2=\"%g\" %s stroke-width=\"%g\" stroke-linecap=\"round\"/>\n",
                          s.x, s.y, s.w, s.h, paint.c_str(), s.strokeWidth);
            break;
        }
        out += buf;
    }
    out += "</svg>\n";
    return out;
}

QImage paint(const std::vector<Shape>& shapes, int size)
{
    QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / kGrid, size / kGrid);
    for (const Shape& s : shapes) {
        if (size < s.minSize) {
            continue;
        }
        if (s.stroke) {
            QPen pen{QColor(s.stroke)};
            pen.setWidthF(s.strokeWidth);
            pen.setCapStyle(Qt::RoundCap);
            p.setPen(pen);
        } else {
            p.setPen(Qt::NoPen);
        }
        p.setBrush(s.fill ? QBrush(QColor(s.fill)) : QBrush(Qt::NoBrush));
        switch (s.kind) {
        case Kind::Rect:
            p.drawRoundedRect(QRectF(s.x, s.y, s.w, s.h), s.radius, s.radius);
            break;
        case Kind::Circle:
            p.drawEllipse(QPointF(s.x, s.y), s.w, s.w);
            break;
        case Kind::Line:
            p.drawLine(QPointF(s.x, s.y), QPointF(s.w, s.h));
            break;
        }
    }
    return img;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const auto shapes = boardShapes();

    std::ofstream svg(dir + "/talven.svg", std::ios::binary);
    svg << toSvg(shapes);
    if (!svg.flush()) {
        std::fprintf(stderr, "cannot write %s/talven.svg\n", dir.c_str());
        return 1;
    }
    for (const int size : kSizes) {
        const QString name = QString::fromStdString(dir) + QStringLiteral("/talven-%1.png").arg(size);
        if (!paint(shapes, size).save(name, "PNG")) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(name));
            return 1;
        }
    }
    return 0;
}
