// The video area: paints the newest picture of the playback at the zoom rule's size and offers
// the rate menu on a right click.
#pragma once

#include <QImage>
#include <QWidget>

#include <functional>

namespace vantry::player_ui {

class VideoView : public QWidget {
    Q_OBJECT
public:
    explicit VideoView(QWidget* parent = nullptr);
    void setPicture(const QImage& picture, QSize displaySize);
    void clear();
    const QImage& picture() const { return picture_; }
    QSize sizeHint() const override;

signals:
    void rateMenuRequested(QPoint globalPosition);

protected:
    void paintEvent(QPaintEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    QImage picture_;
    QSize displaySize_ { 352, 288 };
};

} // namespace vantry::player_ui
