// The board as drawn in art/board.svg, with an LED over each pin of ports A
// to D and the board's own LEDs (ON, TX, RX, ISP) lit as a frame says, and
// its reset button to click. Each LED is an object of its own for screen
// readers: named after its pin ("PB3") or LED ("ON"), its state as the
// description ("hoch", "37 %", "an").
#pragma once

#include "sim/base/board_face.h"

#include <QByteArray>
#include <QPixmap>
#include <QRect>
#include <QRectF>
#include <QSvgRenderer>
#include <QTransform>
#include <QWidget>

#include <array>
#include <functional>
#include <memory>
#include <string_view>

namespace sim::window {

class BoardView : public QWidget {
public:
    // The drawing shipped with the board window (art/board.svg).
    explicit BoardView(QWidget* parent = nullptr);
    // Another drawing, for tests; one that is not SVG leaves the view plain.
    explicit BoardView(const QByteArray& svg, QWidget* parent = nullptr);
    ~BoardView() override;

    // Shows a frame; repaints only the LEDs whose look changed, and nothing
    // when none did.
    void Show(const BoardFace& face);

    // Called when the drawing's reset button is clicked (or pressed with
    // the space bar once it has the focus).
    std::function<void()> onReset;

    // The accessible stand-in of an LED: "PA0" ... "PD7", "ON", "TX", "RX",
    // "ISP"; nullptr for any other name.
    QWidget* Led(std::string_view name) const;
    // Where the drawing's element lies in the view (an empty rectangle for
    // an id the drawing does not have): "PB3", "LED_ON", "RESET" ...
    QRectF ElementRect(const QString& id) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    // What an LED looks like; two frames that look alike repaint nothing.
    struct Look {
        enum class Kind : std::uint8_t { Lit, Open, PulledUp } kind = Kind::Open;
        int level = 0; // Lit: brightness in per cent (0: dark)
        bool operator==(const Look&) const = default;
    };
    static constexpr int kBoardLeds = 4; // ON, TX, RX, ISP
    static constexpr int kLeds = kPinCount + kBoardLeds;

    class ResetSpot;
    // Where the drawing lies in the view, keeping its proportions; a zero
    // scale when there is nothing to draw.
    struct Fit {
        QRect drawing;
        QTransform toView; // drawing units to view pixels
        double scale = 0;  // view pixels per drawing unit
    };

    Fit Fitted() const;
    void Place();
    QRectF LedRect(int led, const Fit& fit) const;
    void PaintLed(QPainter& painter, int led, const Fit& fit) const;
    static Look PinLook(const PinShow& pin);

    QSvgRenderer renderer_;
    QPixmap background_; // the drawing at the view's size, rendered once per size
    std::array<QRectF, kLeds> elements_{}; // per LED: its element in drawing units; null if missing
    std::array<Look, kLeds> looks_{};
    std::array<std::unique_ptr<QWidget>, kLeds> spots_;
    std::unique_ptr<ResetSpot> resetSpot_;
    bool resetDown_ = false;
};

} // namespace sim::window
