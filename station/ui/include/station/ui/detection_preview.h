#pragma once

#include <QImage>
#include <QPixmap>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <vector>

namespace vantry::station {
class MotionFilter;
class GreyBitmap;
} // namespace vantry::station

namespace vantry::station::ui {

// The last picture the options dialog's preview compared, with what the filters made of its
// changes drawn over it cell by cell: green where they count as motion, red where they are
// ignored (too small or scattered, a light change, below the thresholds). A marked cell stays
// marked, fading, for a second, so that changes that come and go can be seen at all.
class DetectionPreview final : public QWidget {
    Q_OBJECT
public:
    static const QColor kKeptColour;
    static const QColor kIgnoredColour;
    static constexpr int kHoldPictures = 5;

    explicit DetectionPreview(QWidget* parent = nullptr);

    // Takes the picture (a bottom-up grey bitmap) and the filter's cells of one comparison.
    void show(const GreyBitmap& picture, const MotionFilter& filter);
    // A square of the colour, for a legend.
    static QPixmap swatch(const QColor& colour);
    // Cells of the last comparison drawn as kept and as ignored.
    int keptCells() const { return kept_; }
    int ignoredCells() const { return ignored_; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage picture_;
    QImage overlay_;             // one pixel per grid cell
    std::vector<uint8_t> marks_; // per cell: 0 none, 1 kept, 2 ignored
    std::vector<uint8_t> ages_;  // per cell: pictures the mark still stays
    int cellSide_ = 8;
    int kept_ = 0;
    int ignored_ = 0;
};

// What the preview says about one comparison, e.g. "Kept: an object of 12.40 %".
QString verdictText(const MotionFilter& filter);

} // namespace vantry::station::ui
