/*
 * Draws progress as a row of equal blocks in a sunken frame, without text. Each paint turns the
 * current value into a block count, then fills that many blocks from the left, clipped to the area
 * inside the frame.
 */
#include "app/segmentedprogressbar.h"

#include <QPainter>
#include <QStyleOptionFrame>

namespace app {

SegmentedProgressBar::SegmentedProgressBar(QWidget* parent) : QProgressBar(parent)
{
    setTextVisible(false);
}

int SegmentedProgressBar::FilledBlocks(int innerWidth) const
{
    const qint64 span = static_cast<qint64>(maximum()) - minimum();
    if (span <= 0 || innerWidth <= 0)
        return 0;
    const qint64 done = std::clamp<qint64>(static_cast<qint64>(value()) - minimum(), 0, span);
    // height() - 4 is the inner height paintEvent uses, so both work with one spacing: a height of
    // 20 gives blocks of 10 and a step of 12, and 60 filled pixels give (60 + 11) / 12 = 5 blocks.
    const int step = BlockWidth(height() - 4) + kGap;
    const qint64 filled = innerWidth * done / span;
    // A partly covered block is drawn whole, so any progress shows.
    return static_cast<int>((filled + step - 1) / step);
}

void SegmentedProgressBar::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    QStyleOptionFrame frame;
    frame.initFrom(this);
    frame.frameShape = QFrame::StyledPanel;
    frame.state |= QStyle::State_Sunken;
    frame.lineWidth = 1;
    style()->drawPrimitive(QStyle::PE_Frame, &frame, &painter, this);

    const QRect inner = rect().adjusted(2, 2, -2, -2);
    if (inner.isEmpty())
        return;
    const int block = BlockWidth(inner.height());
    const int blocks = FilledBlocks(inner.width());
    const QColor fill = palette().color(QPalette::Highlight);
    painter.setClipRect(inner);
    for (int i = 0; i < blocks; ++i)
        painter.fillRect(inner.left() + i * (block + kGap), inner.top(), block, inner.height(), fill);
}

} // namespace app
