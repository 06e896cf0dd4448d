/*
 * Paints red spans over a horizontal slider's groove, one for each pair of slider positions given
 * to setMarks, with a dark tick at each end, on top of the slider's own painting.
 */
#include "player_ui/event_slider.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOptionSlider>

namespace vantry::player_ui {

EventSlider::EventSlider(QWidget* parent)
    : QSlider(Qt::Horizontal, parent)
{
    setRange(1, 1);
    setMinimumHeight(28);
}

void EventSlider::setMarks(std::vector<std::pair<int, int>> marks)
{
    marks_ = std::move(marks);
    update();
}

void EventSlider::paintEvent(QPaintEvent* event)
{
    QSlider::paintEvent(event);
    // With no marks, or with a range of one position such as the constructor's 1..1, there is
    // nothing to place.
    if (marks_.empty() || maximum() <= minimum())
        return;
    QStyleOptionSlider option;
    initStyleOption(&option);
    const QRect groove = style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderGroove, this);
    const QRect handle = style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, this);
    // Values map over the groove minus one handle width, starting half a handle in, so a mark
    // lines up with the handle's centre at that value.
    const int left = groove.left() + handle.width() / 2;
    const int span = std::max(1, groove.width() - handle.width());
    auto xOf = [&](int position) { return left + QStyle::sliderPositionFromValue(minimum(), maximum(), position, span); };
    QPainter painter(this);
    const int y = height() - 6;
    for (const auto& [start, end] : marks_) {
        const int x0 = xOf(start), x1 = std::max(xOf(end), x0 + 2);
        painter.fillRect(QRect(x0, y, x1 - x0, 4), QColor(220, 40, 40));
        painter.fillRect(QRect(x0, y - 4, 1, 8), QColor(160, 0, 0));
        painter.fillRect(QRect(x1 - 1, y - 4, 1, 8), QColor(160, 0, 0));
    }
}

} // namespace vantry::player_ui
