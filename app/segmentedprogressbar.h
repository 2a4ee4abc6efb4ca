// A horizontal progress bar drawn as a row of separate blocks.
#pragma once

#include <QProgressBar>

#include <algorithm>

namespace app {

class SegmentedProgressBar : public QProgressBar {
    Q_OBJECT
public:
    explicit SegmentedProgressBar(QWidget* parent = nullptr);

    // Blocks drawn for the current value inside a bar `innerWidth` wide.
    int FilledBlocks(int innerWidth) const;
    static int BlockWidth(int innerHeight) { return std::max(2, innerHeight * 2 / 3); }
    static constexpr int kGap = 2;

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace app
