// vyplayer_screenshots DATA_FOLDER OUT_FOLDER: opens the player's window on the records of
// DATA_FOLDER (a station's data folder), plays from the last second of a record of the last day
// on into the next one and saves the window, once the tree has followed, as
// OUT_FOLDER/vyplayer-window.png.
#include "player/player_texts.h"
#include "player_ui/player_window.h"
#include "player_ui/video_view.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPixmap>
#include <QThread>
#include <QTreeWidget>

#include <cstdio>

using namespace vantry;

namespace {

bool waitFor(const std::function<bool()>& condition, int limitMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > limitMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: vyplayer_screenshots DATA_FOLDER OUT_FOLDER\n");
        return 2;
    }
    player_ui::PlayerOptions options;
    options.programFolder = QCoreApplication::applicationDirPath().toStdString();
    options.dataFolder = argv[1];
    player_ui::PlayerWindow window(options);
    window.setUnattended(true, {});
    window.resize(960, 620);
    window.show();
    const auto& tree = window.database().tree();
    if (tree.empty()) {
        std::fprintf(stderr, "vyplayer_screenshots: no records in %s\n", argv[1]);
        return 1;
    }
    const auto& day = tree.back();
    if (day.records.size() < 2) {
        std::fprintf(stderr, "vyplayer_screenshots: the last day needs two records\n");
        return 1;
    }
    const auto& first = day.records[day.records.size() / 2 - 1];
    const auto& next = day.records[day.records.size() / 2];
    window.playMoment(first.end - 1);
    if (!waitFor([&] { return !window.video()->picture().isNull(); }, 10000)) {
        std::fprintf(stderr, "vyplayer_screenshots: no picture: %s\n", window.lastError().c_str());
        return 1;
    }
    if (!waitFor([&] { return window.playback().path() == next.path; }, 10000)) {
        std::fprintf(stderr, "vyplayer_screenshots: playing did not go on into %s: %s\n", next.path.c_str(),
                     window.lastError().c_str());
        return 1;
    }
    waitFor([] { return false; }, 1500); // let the position, the slider and the status line move
    const QString path = QString::fromLocal8Bit(argv[2]) + "/vyplayer-window.png";
    if (!window.grab().save(path)) {
        std::fprintf(stderr, "vyplayer_screenshots: cannot write %s\n", path.toLocal8Bit().constData());
        return 1;
    }
    std::printf("%s\n", path.toLocal8Bit().constData());
    return 0;
}
