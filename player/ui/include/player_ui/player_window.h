// The player's main window: the tree of days and start times of the selected camera, the camera
// combo, the video area, the day timeline, the position slider with event marks, the buttons
// and menus with their command ids, and the status line with the absolute time.
#pragma once

#include "common/text_log.h"
#include "platform/main_thread_relay.h"
#include "player/camera_list.h"
#include "player/playback.h"
#include "player/mp4_export.h"
#include "player/offsite_records.h"
#include "player/snapshot.h"
#include "player/record_database.h"

#include <QMainWindow>

#include <functional>
#include <memory>

class QComboBox;
class QLabel;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;
class QAction;

namespace vantry::player_ui {

class VideoView;
class EventSlider;
class DayTimeline;

struct PlayerOptions {
    std::string programFolder;
    std::string dataFolder;
    player::PlayerMode mode = player::PlayerMode::Station;
    // How long and how much of the fetched off-site copies are kept (tests: less).
    player::FetchedLimits fetchedLimits;
    // A record the command line opens once the window is up: the start's cleaning spares it.
    std::string startFile;
};

class PlayerWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit PlayerWindow(const PlayerOptions& options, QWidget* parent = nullptr);
    ~PlayerWindow() override;

    // Every menu and button command by its id.
    void runCommand(int commandId);
    bool openMediaFile(const QString& path);
    // A writer's answer (33782) and other messages of the player's endpoint.
    void onIndexSaved();

    // Without a display nobody answers dialogs: messages go to the log and standard error,
    // questions get `answer`, folder choices come from `chooser`.
    void setUnattended(bool answer, std::function<QString(const QString& title)> chooser);
    const QString& lastMessage() const { return lastMessage_; }
    // A line in VYPlayer.Log.
    void log(const std::string& text);
    const std::string& lastError() const { return playback_.lastError(); }

    player::Playback& playback() { return playback_; }
    player::RecordDatabase& database() { return database_; }
    QTreeWidget* tree() const { return tree_; }
    EventSlider* slider() const { return slider_; }
    DayTimeline* timeline() const { return timeline_; }
    VideoView* video() const { return video_; }
    QString statusText() const;
    // Selects (and, with auto-play, plays) the record item that starts at start.
    bool selectRecord(int32_t start);
    // Plays from an absolute moment of the shown day, as a click on the timeline does.
    void playMoment(int32_t time);
    // The selected day's records in the station's off-site storage (today's without a
    // selection), added to the tree beside the local ones; done(true) once they are shown.
    // Selecting one fetches it and plays it.
    void listOffsiteRecords(std::function<void(bool)> done = {});
    // Whether a fetch or a listing runs.
    bool offsiteBusy() const { return offsiteWorker_.busy(); }
    int rateIndex() const { return rateIndex_; }
    bool autoPlay() const { return autoPlay_; }

signals:
    void pictureShown();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void buildMenus();
    QWidget* buildButtons();
    void fillCameraCombo();
    void fillTree();
    void fillTimeline(const player::DayItem* day);
    void onCameraChosen(int index);
    void onTreeSelection();
    void openRecordFile(const std::string& path, int32_t seekSeconds = -1);
    void afterOpen();
    // Closes the playback and takes away everything that still shows its record: the picture,
    // the time in the status line, the slider's position and marks, the timeline's cursor.
    void closeShownRecord();
    // Fills the tree again from the database, keeping what the user opened and selected, and
    // what plays (a writer's new record must not interrupt anyone).
    void refreshTree();
    // The day item of the tree for the local day of time, or null.
    const player::DayItem* dayOf(int32_t time) const;
    // Where playing goes on after the playing record: the next record when it follows at once.
    void chainNextRecord();
    void refreshMarks();
    void tick();
    void showPicture();
    void updateTitle();
    void seekSeconds(double seconds);
    void jump(bool forward);
    void step(int delta);
    void setRate(size_t index);
    void toggleZoom();
    void toggleMute();
    void takeSnapshot();
    // Stamps the picture's moment on a snapshot frame in the caption font of section Snap.
    void drawCaption(common::SnapshotFrame& snapshot) const;
    void exportSelection();
    void exportSpan();
    void runExport(const std::vector<std::string>& sources, const QString& suggested, const player::ExportCut& cut = {});
    void showRateMenu(QPoint where);
    std::optional<player::Selection> currentSelection() const;
    const player::RecordItem* currentRecordItem() const;
    const player::RecordItem* recordAfter(const std::string& path) const;
    void message(const QString& text);
    bool ask(const QString& text);
    QString chooseFolder(const QString& title);
    void doDelete();
    void doDeleteAll();
    void doResave();
    void doBackup();
    void doUpdate();
    void doRebuild();
    void doOpenDatabase();
    void doReturnToMain();
    bool runWithProgress(const QString& format, bool percent,
                         const std::function<player::OperationResult(const player::ProgressFunction&)>& work);
    void reportResult(player::OperationResult result);
    void showOffsiteRecords(int year, int month, int day, const player::OffsiteListing& listing);
    void fetchOffsiteRecord(const player::RecordItem& record);
    std::string fetchFolder() const;
    // Fetched copies past their days or beyond their room go, never the one playing or the
    // one just fetched; each deletion is in the player's log.
    void cleanFetchedRecords(const std::string& justFetched);

    PlayerOptions options_;
    std::string settingsPath_;
    common::TextLog log_;
    std::unique_ptr<player::WriterLink> writers_;
    player::RecordDatabase database_;
    player::Playback playback_;
    // The streaming threads' way to this window; they keep a sender, safe after the window.
    platform::MainThreadRelay relay_;

    QComboBox* cameraCombo_ = nullptr;
    QTreeWidget* tree_ = nullptr;
    VideoView* video_ = nullptr;
    DayTimeline* timeline_ = nullptr;
    EventSlider* slider_ = nullptr;
    QLabel* status_ = nullptr;
    QTimer* timer_ = nullptr;
    QAction* autoPlayAction_ = nullptr;
    QAction* zoomAction_ = nullptr;
    QAction* muteAction_ = nullptr;

    bool autoPlay_ = true;
    bool zoomed_ = false;
    size_t rateIndex_ = player::kNormalRateIndex;
    bool sliderHeld_ = false;
    bool unattended_ = false;
    bool unattendedAnswer_ = false;
    std::function<QString(const QString&)> folderChooser_;
    QString lastMessage_;
    bool pictureQueued_ = false;
    std::string shownDay_;
    // Listings and fetches of off-site records, one at a time, never on this thread.
    platform::WorkerThread offsiteWorker_ { "player-offsite", platform::WorkerThread::AtDestruction::Abandon };
    std::vector<player::RecordItem> offsiteItems_; // what the tree shows of the store
};

} // namespace vantry::player_ui
