/*
 * Draws one day's records as coloured bars on a horizontal line, with their motion periods in red
 * over them, time ticks below, the view's first and last time as text, and a white cursor at the
 * moment being played. A left click turns its x position back into a time and emits momentClicked.
 * setDay stores the records and derives the visible window (viewStart_, viewSeconds_). xOf and
 * timeAt both map through that window, one from seconds to pixels and the other back. setCursor
 * only moves the cursor, and both setters repaint through update().
 */
#include "player_ui/day_timeline.h"

#include <QMouseEvent>
#include <QPainter>
#include <QTime>

#include <algorithm>
#include <iterator>

namespace vantry::player_ui {

DayTimeline::DayTimeline(QWidget* parent)
    : QWidget(parent)
{
    setMinimumHeight(30);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setToolTip(tr("The day's records; click to play from that moment"));
}

void DayTimeline::setDay(int32_t dayStart, std::vector<TimelineRecord> records)
{
    dayStart_ = dayStart;
    records_ = std::move(records);
    // The line spans the day's recorded hours (with a margin), not the whole day: records of a
    // few minutes would be invisible on 24 hours.
    viewStart_ = dayStart_;
    viewSeconds_ = kDaySeconds;
    if (!records_.empty()) {
        int32_t first = records_.front().start, last = records_.front().end;
        for (const TimelineRecord& record : records_) {
            first = std::min(first, record.start);
            last = std::max(last, record.end);
        }
        // Example: records from 8:00:00 to 8:10:00 after midnight give last - first = 600; if
        // kShortestSpanSeconds is not larger, the margin is 30, so the view starts 30 seconds
        // before the first record and is 660 seconds long. kShortestSpanSeconds keeps a single
        // short record from being stretched over the whole width.
        const int32_t span = std::max<int32_t>(kShortestSpanSeconds, last - first);
        const int32_t margin = span / 20;
        // The view never starts before midnight, and its length is capped at one full day.
        viewStart_ = std::max(dayStart_, first - margin);
        viewSeconds_ = std::min<int32_t>(kDaySeconds, span + 2 * margin);
    }
    update();
}

void DayTimeline::setCursor(int32_t time)
{
    // tick calls this on every poll, so an unchanged time skips the repaint.
    if (time == cursor_)
        return;
    cursor_ = time;
    update();
}

int DayTimeline::xOf(int32_t time) const
{
    // Times outside the view clamp to its edges, and the 64-bit product cannot overflow for any
    // width. Example: width 601, a 3600-second view and a time 900 seconds in give 900 * 600 /
    // 3600 = 150.
    const int64_t offset = std::clamp<int64_t>(static_cast<int64_t>(time) - viewStart_, 0, viewSeconds_);
    return static_cast<int>(offset * std::max(1, width() - 1) / viewSeconds_);
}

int32_t DayTimeline::timeAt(int x) const
{
    // This is the inverse of xOf: x = 150 at width 601 over 3600 seconds gives 150 * 3600 / 600 =
    // 900 seconds after viewStart_. std::max(1, …) keeps a one-pixel-wide widget from dividing by
    // zero.
    const int64_t clamped = std::clamp(x, 0, std::max(1, width() - 1));
    return viewStart_ + static_cast<int32_t>(clamped * viewSeconds_ / std::max(1, width() - 1));
}

void DayTimeline::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), QColor(40, 40, 44));
    const int barTop = 3, barHeight = height() - 15;
    painter.setPen(QColor(110, 110, 120));
    // Ticks at a step that gives at most about a dozen of them.
    static constexpr int32_t kSteps[] = { 10, 30, 60, 300, 600, 1800, 3600, 3 * 3600 };
    // The smallest step giving at most 12 ticks is taken, else three hours. Example: a 660-second
    // view skips 10 (66 ticks) and 30 (22 ticks) and takes 60 (11 ticks).
    int32_t step = kSteps[std::size(kSteps) - 1];
    for (int32_t candidate : kSteps)
        if (viewSeconds_ / candidate <= 12) {
            step = candidate;
            break;
        }
    // Ticks fall on whole steps counted from midnight, so the first candidate is at or before
    // viewStart_, and any before it are skipped.
    for (int32_t t = viewStart_ - (viewStart_ - dayStart_) % step; t <= viewStart_ + viewSeconds_; t += step) {
        if (t < viewStart_)
            continue;
        const int x = xOf(t);
        painter.drawLine(x, height() - 9, x, height() - 1);
    }
    if (!records_.empty()) {
        QFont small = font();
        small.setPixelSize(9);
        painter.setFont(small);
        painter.setPen(QColor(200, 200, 200));
        const QTime from = QTime(0, 0).addSecs(viewStart_ - dayStart_);
        const QTime to = QTime(0, 0).addSecs(std::min(viewStart_ + viewSeconds_ - dayStart_, kDaySeconds - 1));
        painter.drawText(QRect(2, height() - 11, 80, 11), Qt::AlignLeft, from.toString("HH:mm:ss"));
        painter.drawText(QRect(width() - 82, height() - 11, 80, 11), Qt::AlignRight, to.toString("HH:mm:ss"));
    }
    for (const TimelineRecord& record : records_) {
        // Every bar is at least one pixel wide, so a record shorter than a pixel still shows.
        const int x0 = xOf(record.start), x1 = std::max(xOf(record.end), x0 + 1);
        painter.fillRect(QRect(x0, barTop, x1 - x0, barHeight), record.event ? QColor(200, 150, 60) : QColor(90, 140, 200));
        for (const auto& [start, end] : record.eventPeriods) {
            const int e0 = xOf(start), e1 = std::max(xOf(end), e0 + 1);
            painter.fillRect(QRect(e0, barTop, e1 - e0, barHeight), QColor(220, 40, 40));
        }
    }
    // A cursor of 0 means none (closeShownRecord sets it), and a time outside this day is not
    // drawn.
    if (cursor_ != 0 && cursor_ >= dayStart_ && cursor_ <= dayStart_ + kDaySeconds) {
        painter.setPen(QPen(Qt::white, 1));
        const int x = xOf(cursor_);
        painter.drawLine(x, 0, x, height());
    }
}

void DayTimeline::mousePressEvent(QMouseEvent* event)
{
    // dayStart_ stays 0 until setDay gets a day, so an empty line ignores clicks.
    if (event->button() == Qt::LeftButton && dayStart_ != 0)
        emit momentClicked(timeAt(static_cast<int>(event->position().x())));
}

} // namespace vantry::player_ui
