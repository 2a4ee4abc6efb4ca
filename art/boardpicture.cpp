// Renders the start picture, art/board.svg, into the bitmap the window
// shows: 388 x 314 pixels, 24-bit colour. The build runs it and ships the
// result as the resource :/board.bmp.
//   QT_QPA_PLATFORM=offscreen talven-boardpicture board.svg board.bmp
//
// The file is an uncompressed top-down 24-bit BMP, so that the window can
// show it straight from the resource without decoding it at start-up.
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QString>
#include <QSvgRenderer>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <vector>

namespace {

constexpr int kWidth = 388;
constexpr int kHeight = 314;

// The drawing scaled to the bitmap; a null image when the file is missing
// or not an SVG drawing.
QImage Render(const char* svgPath)
{
    QSvgRenderer renderer(QString::fromLocal8Bit(svgPath));
    if (!renderer.isValid())
        return {};
    QImage image(kWidth, kHeight, QImage::Format_RGB888);
    image.fill(QColor(212, 208, 200));  // the window's button face, should the drawing leave a gap
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    renderer.render(&p, QRectF(0, 0, kWidth, kHeight));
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
    QGuiApplication application(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s BOARD.svg BOARD.bmp\n", argv[0]);
        return 2;
    }
    const QImage image = Render(argv[1]);
    if (image.isNull()) {
        std::fprintf(stderr, "cannot read the drawing %s\n", argv[1]);
        return 1;
    }
    if (!WriteBmp(image, argv[2])) {
        std::fprintf(stderr, "cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
