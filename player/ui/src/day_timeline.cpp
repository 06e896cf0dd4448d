#include "player_ui/day_timeline.h"

#include <QMouseEvent>
#include <QPainter>

namespace vantry::player_ui {

DayTimeline::DayTimeline(QWidget* parent) : QWidget(parent)
{
    setMinimumHeight(30);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setToolTip(tr("The day's records; click to play from that moment"));
}

void DayTimeline::setDay(int32_t dayStart, std::vector<TimelineRecord> records)
{
    dayStart_ = dayStart;
    records_ = std::move(records);
    update();
}

void DayTimeline::setCursor(int32_t time)
{
    if (time == cursor_)
        return;
    cursor_ = time;
    update();
}

int DayTimeline::xOf(int32_t time) const
{
    const int64_t offset = std::clamp<int64_t>(static_cast<int64_t>(time) - dayStart_, 0, kDaySeconds);
    return static_cast<int>(offset * std::max(1, width() - 1) / kDaySeconds);
}

int32_t DayTimeline::timeAt(int x) const
{
    const int64_t clamped = std::clamp(x, 0, std::max(1, width() - 1));
    return dayStart_ + static_cast<int32_t>(clamped * kDaySeconds / std::max(1, width() - 1));
}

void DayTimeline::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), QColor(40, 40, 44));
    const int barTop = 4, barHeight = height() - 14;
    painter.setPen(QColor(110, 110, 120));
    for (int hour = 0; hour <= 24; hour += 3) {
        const int x = xOf(dayStart_ + hour * 3600);
        painter.drawLine(x, height() - 9, x, height() - 1);
    }
    for (const TimelineRecord& record : records_) {
        const int x0 = xOf(record.start), x1 = std::max(xOf(record.end), x0 + 1);
        painter.fillRect(QRect(x0, barTop, x1 - x0, barHeight), record.event ? QColor(200, 150, 60) : QColor(90, 140, 200));
        for (const auto& [start, end] : record.eventPeriods) {
            const int e0 = xOf(start), e1 = std::max(xOf(end), e0 + 1);
            painter.fillRect(QRect(e0, barTop, e1 - e0, barHeight), QColor(220, 40, 40));
        }
    }
    if (cursor_ >= dayStart_ && cursor_ <= dayStart_ + kDaySeconds) {
        painter.setPen(QPen(Qt::white, 1));
        const int x = xOf(cursor_);
        painter.drawLine(x, 0, x, height());
    }
}

void DayTimeline::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && dayStart_ != 0)
        emit momentClicked(timeAt(static_cast<int>(event->position().x())));
}

} // namespace vantry::player_ui
