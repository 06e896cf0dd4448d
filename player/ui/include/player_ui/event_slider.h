// The position slider, counting frames from 1, with the record's event periods drawn on it.
#pragma once

#include <QSlider>

#include <vector>

namespace vantry::player_ui {

class EventSlider : public QSlider {
    Q_OBJECT
public:
    explicit EventSlider(QWidget* parent = nullptr);
    // Marks as slider positions (start, end).
    void setMarks(std::vector<std::pair<int, int>> marks);
    const std::vector<std::pair<int, int>>& marks() const { return marks_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::vector<std::pair<int, int>> marks_;
};

} // namespace vantry::player_ui
