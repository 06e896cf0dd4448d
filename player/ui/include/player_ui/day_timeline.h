// A day at a glance: the day's records as bars on a line over the day's recorded hours, their event periods in red,
// and the playing moment as a cursor. A click asks to play from that moment.
#pragma once

#include <QWidget>

#include <cstdint>
#include <vector>

namespace vantry::player_ui {

struct TimelineRecord {
    int32_t start = 0;
    int32_t end = 0;
    bool event = false;
    std::vector<std::pair<int32_t, int32_t>> eventPeriods;
};

class DayTimeline : public QWidget {
    Q_OBJECT
public:
    explicit DayTimeline(QWidget* parent = nullptr);
    // dayStart: local midnight of the day shown.
    void setDay(int32_t dayStart, std::vector<TimelineRecord> records);
    void setCursor(int32_t time); // 0 takes the cursor away
    int32_t dayStart() const { return dayStart_; }
    const std::vector<TimelineRecord>& records() const { return records_; }
    int32_t cursor() const { return cursor_; } // 0: none
    int32_t timeAt(int x) const;
    int xOf(int32_t time) const;
    QSize sizeHint() const override { return { 480, 34 }; }

signals:
    void momentClicked(int32_t time);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    static constexpr int32_t kDaySeconds = 24 * 3600;
    static constexpr int32_t kShortestSpanSeconds = 60;
    int32_t dayStart_ = 0;
    int32_t viewStart_ = 0;
    int32_t viewSeconds_ = kDaySeconds;
    int32_t cursor_ = 0;
    std::vector<TimelineRecord> records_;
};

} // namespace vantry::player_ui
