// vyplayer_screenshots DATA_FOLDER OUT_FOLDER: opens the player's window on the records of
// DATA_FOLDER (a station's data folder), plays from the last second of a record of the last day
// on into the next one and saves the window, once the tree has followed, as
// OUT_FOLDER/vyplayer-window.png. When the station copied its records off-site, the first
// record of that day is then deleted here and the day's off-site records listed beside the
// local ones (vyplayer-offsite.png), and the deleted one fetched from the store and played
// (vyplayer-offsite-playing.png).
#include "player/player_texts.h"
#include "player_ui/player_window.h"
#include "player_ui/video_view.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPixmap>
#include <QThread>
#include <QTreeWidget>

#include <cstdio>
#include <string>

using namespace vantry;

namespace {

// Runs the Qt event loop in slices of at most 20 ms, with a 10 ms sleep between them, until the
// condition holds, and returns false once more than limitMs has passed. Called with a condition
// that is always false, it works as a pause during which the window keeps painting and playing.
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

// Grabs the window's own widget contents into a picture and writes it. On success it prints the
// written path on stdout, and on failure it reports the path on stderr.
bool save(player_ui::PlayerWindow& window, const QString& path)
{
    if (!window.grab().save(path)) {
        std::fprintf(stderr, "vyplayer_screenshots: cannot write %s\n", path.toLocal8Bit().constData());
        return false;
    }
    std::printf("%s\n", path.toLocal8Bit().constData());
    return true;
}

// Returns the process exit code: 0 only when both off-site pictures were written, and 1 at the
// first step that fails.
int offsiteShots(player_ui::PlayerWindow& window, const QString& out)
{
    // With two records, main played the first record of the last day, which is the one deleted
    // below, so playback is closed before the delete.
    window.playback().close();
    const auto& day = window.database().tree().back();
    // Only the start time is kept. After the removal, the tree is read again from database()
    // instead of through day.
    const int32_t gone = day.records.front().start;
    window.selectRecord(gone);
    waitFor([] { return false; }, 300);
    // The record is addressed by its start time. Any result but Done ends the run.
    if (window.database().remove({ player::SelectionKind::Record, gone }) != player::OperationResult::Done) {
        std::fprintf(stderr, "vyplayer_screenshots: cannot delete the first record\n");
        return 1;
    }
    window.onIndexSaved();
    // Selects the record that is now first in the last day, which is the second one before the
    // deletion.
    window.selectRecord(window.database().tree().back().records.front().start);
    bool listed = false, answered = false;
    // The callback always sets answered, but sets listed only when the listing succeeded, so a
    // timeout and a failed listing both end here.
    window.listOffsiteRecords([&](bool ok) {
        listed = ok;
        answered = true;
    });
    if (!waitFor([&] { return answered; }, 20000) || !listed) {
        std::fprintf(stderr, "vyplayer_screenshots: the off-site records were not listed: %s\n",
                     window.lastMessage().toLocal8Bit().constData());
        return 1;
    }
    // Scans the top-level items and their children. If several texts end with "(off-site)", the
    // last one found is used.
    QTreeWidgetItem* offsite = nullptr;
    for (int i = 0; i < window.tree()->topLevelItemCount(); ++i)
        for (int j = 0; j < window.tree()->topLevelItem(i)->childCount(); ++j)
            if (window.tree()->topLevelItem(i)->child(j)->text(0).endsWith("(off-site)"))
                offsite = window.tree()->topLevelItem(i)->child(j);
    if (offsite == nullptr) {
        std::fprintf(stderr, "vyplayer_screenshots: no off-site record beside the local ones\n");
        return 1;
    }
    window.tree()->scrollToItem(offsite);
    waitFor([] { return false; }, 500);
    if (!save(window, out + "/vyplayer-offsite.png"))
        return 1;
    // Making the off-site item current should fetch and play it. The wait accepts only an open
    // playback whose path contains /Offsite/Fetched/, allowing up to 20 s.
    window.tree()->setCurrentItem(offsite);
    if (!waitFor([&] { return window.playback().isOpen() && window.playback().path().find("/Offsite/Fetched/") != std::string::npos; },
                 20000)) {
        std::fprintf(stderr, "vyplayer_screenshots: the off-site record was not fetched: %s\n",
                     window.lastMessage().toLocal8Bit().constData());
        return 1;
    }
    waitFor([] { return false; }, 1500);
    return save(window, out + "/vyplayer-offsite-playing.png") ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    // The application is built before the arguments are checked, because applicationDirPath on the
    // next lines needs it. The optional third argument is --offsite.
    QApplication app(argc, argv);
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: vyplayer_screenshots DATA_FOLDER OUT_FOLDER [--offsite]\n");
        return 2;
    }
    player_ui::PlayerOptions options;
    options.programFolder = QCoreApplication::applicationDirPath().toStdString();
    options.dataFolder = argv[1];
    player_ui::PlayerWindow window(options);
    window.setUnattended(true, {});
    // A fixed size gives every screenshot the same dimensions.
    window.resize(960, 620);
    window.show();
    const auto& tree = window.database().tree();
    if (tree.empty()) {
        std::fprintf(stderr, "vyplayer_screenshots: no records in %s\n", argv[1]);
        return 1;
    }
    const auto& day = tree.back();
    // Two records are needed so that first and next below are different, adjacent records.
    if (day.records.size() < 2) {
        std::fprintf(stderr, "vyplayer_screenshots: the last day needs two records\n");
        return 1;
    }
    // Takes the middle pair of the day. With 5 records, size/2 is 2, so first is records[1] and
    // next is records[2]. With 2 records they are records[0] and records[1].
    const auto& first = day.records[day.records.size() / 2 - 1];
    const auto& next = day.records[day.records.size() / 2];
    // Starts one second before the end of first, so playback soon has to go on into next.
    window.playMoment(first.end - 1);
    if (!waitFor([&] { return !window.video()->picture().isNull(); }, 10000)) {
        std::fprintf(stderr, "vyplayer_screenshots: no picture: %s\n", window.lastError().c_str());
        return 1;
    }
    // Matching next.path shows that playback moved on into the following record by itself.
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
    // Only an exact "--offsite" runs the off-site pictures. Any other third argument is ignored
    // and the run ends with 0.
    if (argc > 3 && std::string(argv[3]) == "--offsite")
        return offsiteShots(window, QString::fromLocal8Bit(argv[2]));
    return 0;
}
