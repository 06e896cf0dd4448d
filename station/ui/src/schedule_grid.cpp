/*
 * Draws a week as a grid of 7 day rows by 24 hour columns and lets the mouse switch cells on and
 * off. Each day is stored as one 32-bit word in words_, with bit h standing for hour h, and
 * setWords masks incoming words with kAllHours. Press and drag events both go through mark, which
 * uses cellAt to turn a pixel into a cell, changes one bit and repaints only when that bit
 * actually changed. paintEvent redraws the whole grid from words_.
 */
#include "station/ui/schedule_grid.h"

#include <QMouseEvent>
#include <QPainter>

namespace vantry::station::ui {

namespace {
constexpr int kLabelWidth = 40;
constexpr int kLabelHeight = 20;
constexpr int kCell = 22;
const char* const kDays[7] = { "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat" };
} // namespace

ScheduleGrid::ScheduleGrid(QWidget* parent)
    : QWidget(parent)
{
    // With tracking off, move events arrive only while a button is held, so dragging marks cells
    // and plain hovering does nothing.
    setMouseTracking(false);
    setMinimumSize(sizeHint());
}

QSize ScheduleGrid::sizeHint() const
{
    // That is 40 + 24 × 22 + 1 = 569 by 20 + 7 × 22 + 1 = 175 pixels. The extra pixel leaves room
    // for the last grid line.
    return { kLabelWidth + 24 * kCell + 1, kLabelHeight + 7 * kCell + 1 };
}

void ScheduleGrid::setWords(const std::array<uint32_t, 7>& words)
{
    for (size_t i = 0; i < 7; ++i)
        words_[i] = words[i] & kAllHours;
    update();
}

bool ScheduleGrid::cellAt(const QPoint& p, int* day, int* hour) const
{
    if (p.x() < kLabelWidth || p.y() < kLabelHeight)
        return false;
    // Example: the point (153, 65) gives hour (153 − 40) / 22 = 5 and day (65 − 20) / 22 = 2,
    // which is Tuesday at 05. Points past the 24th column or the 7th row are rejected.
    const int h = (p.x() - kLabelWidth) / kCell;
    const int d = (p.y() - kLabelHeight) / kCell;
    if (h < 0 || h > 23 || d < 0 || d > 6)
        return false;
    *day = d;
    *hour = h;
    return true;
}

void ScheduleGrid::mark(QMouseEvent* event)
{
    int day = 0;
    int hour = 0;
    if (!cellAt(event->position().toPoint(), &day, &hour))
        return;
    // A right button, or Shift with the left button, clears a cell. A plain left button sets it.
    // Any other button changes nothing.
    const bool clear =
        (event->buttons() & Qt::RightButton) || ((event->buttons() & Qt::LeftButton) && (event->modifiers() & Qt::ShiftModifier));
    const bool set = !clear && (event->buttons() & Qt::LeftButton);
    uint32_t& word = words_[static_cast<size_t>(day)];
    const uint32_t before = word;
    if (set)
        word |= 1u << hour;
    else if (clear)
        word &= ~(1u << hour);
    if (word != before)
        update();
}

void ScheduleGrid::mousePressEvent(QMouseEvent* event)
{
    mark(event);
}

void ScheduleGrid::mouseMoveEvent(QMouseEvent* event)
{
    mark(event);
}

void ScheduleGrid::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), palette().base());
    p.setPen(palette().text().color());
    QFont small = font();
    small.setPixelSize(10);
    p.setFont(small);
    for (int h = 0; h < 24; ++h)
        p.drawText(QRect(kLabelWidth + h * kCell, 0, kCell, kLabelHeight), Qt::AlignCenter,
                   QStringLiteral("%1").arg(h, 2, 10, QLatin1Char('0')));
    for (int d = 0; d < 7; ++d) {
        p.setPen(palette().text().color());
        p.drawText(QRect(0, kLabelHeight + d * kCell, kLabelWidth - 4, kCell), Qt::AlignRight | Qt::AlignVCenter, kDays[d]);
        for (int h = 0; h < 24; ++h) {
            const QRect cell(kLabelWidth + h * kCell, kLabelHeight + d * kCell, kCell, kCell);
            // Set hours are filled first, and then every cell gets a grey outline drawn over it.
            if (words_[static_cast<size_t>(d)] & (1u << h))
                p.fillRect(cell, QColor(0, 150, 150));
            p.setPen(QColor(160, 160, 160));
            p.drawRect(cell);
        }
    }
}

} // namespace vantry::station::ui
