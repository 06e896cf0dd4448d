/*
 * Main window of the record player: a camera combo and a tree of days and records on the left,
 * with the video view, day timeline, event slider and buttons on the right. Menu actions and
 * buttons both run runCommand with a command id. Choosing a record in the tree fills that day's
 * line and opens the file in playback_. A 100 ms timer and the playback's wake callback both run
 * tick, which polls the playback bus, follows playing into the next record, and moves the slider,
 * status text and cursor. Database commands go through database_ and then refill the tree, while
 * off-site listing and fetching run on offsiteWorker_ and come back through callbacks.
 */
#include "player_ui/player_window.h"

#include "common/record_files.h"
#include "common/record_info.h"
#include "common/settings_schema.h"
#include "platform/ini_profile.h"
#include "player/mp4_export.h"
#include "player/player_texts.h"
#include "player_ui/day_timeline.h"
#include "player_ui/event_slider.h"
#include "player_ui/video_view.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QTime>
#include <QTimeEdit>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMetaObject>
#include <QPainter>
#include <QProgressDialog>
#include <QPushButton>
#include <QSplitter>
#include <QStatusBar>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

namespace vantry::player_ui {

namespace cmd = player::command;
namespace text = player::text;

namespace {

// Item data role holding a record's start time; selectRecord and currentRecordItem find records by
// it.
constexpr int kRoleStart = Qt::UserRole + 1;
// An item of a record only in the off-site storage: its place in offsiteItems_.
constexpr int kRoleOffsite = Qt::UserRole + 2;
// Polling period of the timer that runs tick.
constexpr int kTickMs = 100;

// Formats one int through a 256-byte buffer; snprintf cuts longer results at the buffer's end.
QString Format(const char* format, int value)
{
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, format, value);
    return QString::fromUtf8(buffer);
}

// A 12-pixel dot for tree items: red for event records and blue for the others. The blue matches
// the timeline's normal bars and the red matches its motion periods.
QIcon KindIcon(bool event)
{
    QPixmap pixmap(12, 12);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(event ? QColor(220, 40, 40) : QColor(90, 140, 200));
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(1, 1, 10, 10);
    return QIcon(pixmap);
}

} // namespace

// database_ is built from *writers_, so writers_ must be declared before database_ for it to be
// constructed in time.
PlayerWindow::PlayerWindow(const PlayerOptions& options, QWidget* parent)
    : QMainWindow(parent)
    , options_(options)
    , settingsPath_(options.dataFolder + "/vantry.ini")
    , writers_(player::MakeEndpointWriterLink())
    , database_(*writers_)
{
    log_.open(options.dataFolder + "/VYPlayer.Log");
    common::PlayerSettings settings;
    // Only autoPlay is taken from the player settings here; the caption settings are read again
    // for each snapshot.
    common::loadSettingsFile(settingsPath_, settings, 0, common::SettingsContext {});
    autoPlay_ = settings.autoPlay != 0;

    setWindowTitle("vyplayer");
    auto* central = new QWidget(this);
    auto* outer = new QHBoxLayout(central);
    auto* splitter = new QSplitter(Qt::Horizontal, central);
    outer->addWidget(splitter);

    auto* left = new QWidget(splitter);
    auto* leftLayout = new QVBoxLayout(left);
    leftLayout->setContentsMargins(0, 0, 0, 0);
    cameraCombo_ = new QComboBox(left);
    tree_ = new QTreeWidget(left);
    tree_->setColumnCount(1);
    tree_->setMinimumWidth(170);
    leftLayout->addWidget(cameraCombo_);
    leftLayout->addWidget(tree_);

    auto* right = new QWidget(splitter);
    auto* rightLayout = new QVBoxLayout(right);
    rightLayout->setContentsMargins(0, 0, 0, 0);
    video_ = new VideoView(right);
    timeline_ = new DayTimeline(right);
    slider_ = new EventSlider(right);
    rightLayout->addWidget(video_, 1);
    rightLayout->addWidget(timeline_);
    rightLayout->addWidget(slider_);
    rightLayout->addWidget(buildButtons());
    // Only the right-hand side grows when the window widens.
    splitter->setStretchFactor(1, 1);
    setCentralWidget(central);

    status_ = new QLabel(this);
    statusBar()->addWidget(status_, 1);
    buildMenus();

    connect(cameraCombo_, &QComboBox::currentIndexChanged, this, &PlayerWindow::onCameraChosen);
    connect(tree_, &QTreeWidget::itemSelectionChanged, this, &PlayerWindow::onTreeSelection);
    connect(timeline_, &DayTimeline::momentClicked, this, &PlayerWindow::playMoment);
    connect(video_, &VideoView::rateMenuRequested, this, &PlayerWindow::showRateMenu);
    // While the handle is held, tick leaves the slider alone; one seek happens on release, to the
    // value where the handle was let go.
    connect(slider_, &QSlider::sliderPressed, this, [this] { sliderHeld_ = true; });
    connect(slider_, &QSlider::sliderReleased, this, [this] {
        sliderHeld_ = false;
        playback_.seekTo(player::MediaTimeOf(slider_->value(), playback_.frameDuration100ns()));
    });
    // Page steps and clicks on the groove change the value without a press and release.
    // actionTriggered comes before the slider applies the action, so the seek waits on a
    // zero-delay timer in order to read the new value. SliderMove is left out because the release
    // handler covers drags.
    connect(slider_, &QSlider::actionTriggered, this, [this](int action) {
        if (action != QAbstractSlider::SliderMove)
            QTimer::singleShot(
                0, this, [this] { playback_.seekTo(player::MediaTimeOf(slider_->value(), playback_.frameDuration100ns())); });
    });

    // Pictures arrive on a streaming thread; painting happens here, at most one queued at once.
    playback_.setFrameCallback([this, sender = relay_.sender()] { sender.post([this] { showPicture(); }); });
    // The end of a record is handled at once, so that playing on into the next one has no gap.
    playback_.setWakeCallback([this, sender = relay_.sender()] { sender.post([this] { tick(); }); });
    // The timer keeps the slider, status text and cursor moving even when no wake callback comes.
    timer_ = new QTimer(this);
    connect(timer_, &QTimer::timeout, this, &PlayerWindow::tick);
    timer_->start(kTickMs);

    // The database must be open before the combo is filled, because fillCameraCombo reads its
    // cameras and selected camera.
    database_.openMain(settingsPath_, options_.mode, options_.dataFolder);
    fillCameraCombo();
    resize(900, 600);
    // Old fetched records are pruned at startup, with options_.startFile counted as in use.
    cleanFetchedRecords(options_.startFile);
}

std::string PlayerWindow::fetchFolder() const
{
    return options_.dataFolder + "/Offsite/Fetched";
}

void PlayerWindow::cleanFetchedRecords(const std::string& justFetched)
{
    // The file just fetched and the file playing are passed as in use, so CleanFetchedRecords can
    // leave them. Each line it returns is logged.
    std::vector<std::string> inUse { justFetched };
    if (playback_.isOpen())
        inUse.push_back(playback_.path());
    for (const std::string& line : player::CleanFetchedRecords(fetchFolder(), std::time(nullptr), inUse, options_.fetchedLimits))
        log(line);
}

// The callbacks capture this, so they are cleared before the playback closes and the window goes.
PlayerWindow::~PlayerWindow()
{
    playback_.setFrameCallback({});
    playback_.setWakeCallback({});
    playback_.close();
}

void PlayerWindow::log(const std::string& line)
{
    log_.write(line);
}

// Switches dialogs off: messages go to stderr, questions get the fixed answer, and folders come
// from chooser.
void PlayerWindow::setUnattended(bool answer, std::function<QString(const QString&)> chooser)
{
    unattended_ = true;
    unattendedAnswer_ = answer;
    folderChooser_ = std::move(chooser);
}

void PlayerWindow::message(const QString& textToShow)
{
    // lastMessage_ records the last text shown or asked in either mode.
    lastMessage_ = textToShow;
    log("message: " + textToShow.toStdString());
    if (unattended_)
        std::fprintf(stderr, "vyplayer: %s\n", textToShow.toUtf8().constData());
    else
        QMessageBox::information(this, "vyplayer", textToShow);
}

bool PlayerWindow::ask(const QString& question)
{
    lastMessage_ = question;
    if (unattended_)
        return unattendedAnswer_;
    return QMessageBox::question(this, "vyplayer", question, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

// A chooser set by setUnattended wins over the dialog. Unattended without one gives an empty path,
// which each caller here treats as cancel.
QString PlayerWindow::chooseFolder(const QString& title)
{
    if (folderChooser_)
        return folderChooser_(title);
    if (unattended_)
        return {};
    return QFileDialog::getExistingDirectory(this, title);
}

void PlayerWindow::buildMenus()
{
    // Each command action carries its id as data and calls runCommand, the same path the buttons
    // take.
    auto add = [this](QMenu* menu, const QString& label, int id, const QKeySequence& key = {}) {
        QAction* action = menu->addAction(label, this, [this, id] { runCommand(id); });
        action->setData(id);
        if (!key.isEmpty())
            action->setShortcut(key);
        return action;
    };
    QMenu* file = menuBar()->addMenu(tr("&File"));
    file->addAction(tr("Open Media File..."), this, [this] {
        const QString path = QFileDialog::getOpenFileName(this, tr("Open Media File"), {}, text::kOpenMediaFilter);
        if (!path.isEmpty())
            openMediaFile(path);
    });
    add(file, tr("Open Record Database"), cmd::kOpenRecordDatabase);
    add(file, tr("Return to Main Record Database"), cmd::kReturnToMainDatabase);
    file->addSeparator();
    file->addAction(tr("Export as MP4..."), this, &PlayerWindow::exportSelection);
    file->addAction(tr("Export a Span of the Day as MP4..."), this, &PlayerWindow::exportSpan);
    file->addSeparator();
    file->addAction(tr("E&xit"), this, &QWidget::close);

    QMenu* records = menuBar()->addMenu(tr("&Record"));
    add(records, tr("Delete"), cmd::kDelete, QKeySequence::Delete);
    add(records, tr("Delete All"), cmd::kDeleteAll);
    add(records, tr("Resave"), cmd::kResave);
    add(records, tr("Backup record database"), cmd::kBackup);
    add(records, tr("Update Record DB"), cmd::kUpdate, QKeySequence(Qt::Key_F5));
    add(records, tr("Rebuild"), cmd::kRebuild);
    records->addSeparator();
    records->addAction(tr("Off-site Records of the Day"), this, [this] { listOffsiteRecords(); });

    QMenu* play = menuBar()->addMenu(tr("&Play"));
    add(play, tr("Play"), cmd::kPlay, QKeySequence(Qt::Key_Space));
    add(play, tr("Pause"), cmd::kPause);
    add(play, tr("Stop"), cmd::kStop);
    play->addSeparator();
    add(play, tr("Forward"), cmd::kForward, QKeySequence(Qt::Key_PageDown));
    add(play, tr("Backward"), cmd::kBackward, QKeySequence(Qt::Key_PageUp));
    add(play, tr("Previous Frame"), cmd::kPreviousFrame, QKeySequence(Qt::Key_Left));
    add(play, tr("Next Frame"), cmd::kNextFrame, QKeySequence(Qt::Key_Right));
    play->addSeparator();
    QMenu* rates = play->addMenu(tr("Rate"));
    // Each rate entry is checkable, and its check mark is set from rateIndex_ each time the menu
    // is about to show. rate refers to the entry inside player::kRates itself.
    for (const player::RateEntry& rate : player::kRates) {
        QAction* action = add(rates, QString::fromUtf8(rate.text).trimmed(), rate.commandId);
        action->setCheckable(true);
        connect(rates, &QMenu::aboutToShow, action,
                [this, action, &rate] { action->setChecked(player::kRates[rateIndex_].commandId == rate.commandId); });
    }
    play->addSeparator();
    add(play, tr("Snapshot"), cmd::kSnapshot);
    zoomAction_ = add(play, tr("Zoom"), cmd::kZoom);
    zoomAction_->setCheckable(true);
    muteAction_ = add(play, tr("Mute"), cmd::kMute);
    muteAction_->setCheckable(true);
    autoPlayAction_ = add(play, tr("Auto Play"), cmd::kAutoPlay);
    autoPlayAction_->setCheckable(true);
    autoPlayAction_->setChecked(autoPlay_);
}

QWidget* PlayerWindow::buildButtons()
{
    auto* bar = new QWidget(this);
    auto* layout = new QHBoxLayout(bar);
    layout->setContentsMargins(0, 0, 0, 0);
    // A button shows either a standard icon or its label text, runs command id and has tip as its
    // tooltip.
    struct Button {
        QStyle::StandardPixmap icon;
        const char* label;
        int id;
        const char* tip;
    };
    // SP_CustomBase marks a button with no icon, which shows its label instead.
    constexpr QStyle::StandardPixmap kNoIcon = QStyle::SP_CustomBase;
    const Button buttons[] = {
        { QStyle::SP_MediaPlay, "", cmd::kPlay, "Play" },
        { QStyle::SP_MediaPause, "", cmd::kPause, "Pause" },
        { QStyle::SP_MediaStop, "", cmd::kStop, "Stop" },
        { QStyle::SP_MediaSkipBackward, "", cmd::kBackward, "Backward (previous event)" },
        { QStyle::SP_MediaSkipForward, "", cmd::kForward, "Forward (next event)" },
        { QStyle::SP_MediaSeekBackward, "", cmd::kPreviousFrame, "Previous Frame" },
        { QStyle::SP_MediaSeekForward, "", cmd::kNextFrame, "Next Frame" },
        { kNoIcon, "Snap", cmd::kSnapshot, "Snapshot" },
        { kNoIcon, "Zoom", cmd::kZoom, "Zoom" },
        { kNoIcon, "Mute", cmd::kMute, "Mute" },
    };
    for (const Button& b : buttons) {
        auto* button = new QToolButton(bar);
        if (b.icon != kNoIcon)
            button->setIcon(style()->standardIcon(b.icon));
        else
            button->setText(QString::fromUtf8(b.label));
        button->setToolTip(tr(b.tip));
        button->setObjectName(QString("command%1").arg(b.id));
        const int id = b.id;
        connect(button, &QToolButton::clicked, this, [this, id] { runCommand(id); });
        layout->addWidget(button);
    }
    layout->addStretch(1);
    return bar;
}

void PlayerWindow::fillCameraCombo()
{
    // Signals are blocked, so clearing and refilling the combo does not run onCameraChosen, which
    // would close the shown record.
    const QSignalBlocker blocker(cameraCombo_);
    cameraCombo_->clear();
    for (const player::CameraEntry& camera : database_.cameras())
        cameraCombo_->addItem(QString::fromStdString(camera.comboText));
    // The database keeps which camera is selected, and the tree is then filled for that camera.
    cameraCombo_->setCurrentIndex(database_.selectedCamera());
    fillTree();
}

void PlayerWindow::onCameraChosen(int index)
{
    // The shown record belongs to the old camera, so it closes first. The line stays empty until a
    // record of the new camera is chosen.
    closeShownRecord();
    database_.selectCamera(index);
    fillTree();
    fillTimeline(nullptr);
}

void PlayerWindow::fillTree()
{
    // Blocking keeps clearing from running onTreeSelection. offsiteItems_ is emptied too, since
    // the off-site items it indexes go with the tree.
    const QSignalBlocker blocker(tree_);
    tree_->clear();
    offsiteItems_.clear();
    const player::CameraEntry* camera = database_.camera();
    tree_->setHeaderLabel(camera != nullptr ? QString::fromStdString(camera->label) : tr("No camera"));
    const QIcon eventIcon = KindIcon(true), normalIcon = KindIcon(false);
    for (const player::DayItem& day : database_.tree()) {
        auto* dayItem = new QTreeWidgetItem(tree_, QStringList(QString::fromStdString(day.text)));
        for (const player::RecordItem& record : day.records) {
            auto* item = new QTreeWidgetItem(dayItem, QStringList(QString::fromStdString(record.text)));
            // A kind of 1 marks an event record.
            item->setIcon(0, record.kind == 1 ? eventIcon : normalIcon);
            item->setData(0, kRoleStart, record.start);
        }
    }
    // Only the last day item is expanded.
    if (tree_->topLevelItemCount() > 0)
        tree_->topLevelItem(tree_->topLevelItemCount() - 1)->setExpanded(true);
}

// A day item (one with children) is described by its own text and its first record's text, and a
// record item by its day's text and its own. Nothing selected, or a day without records, gives no
// selection.
std::optional<player::Selection> PlayerWindow::currentSelection() const
{
    const QList<QTreeWidgetItem*> selected = tree_->selectedItems();
    if (selected.isEmpty())
        return std::nullopt;
    const QTreeWidgetItem* item = selected.front();
    if (item->childCount() > 0)
        return player::SelectDayItem(item->text(0).toStdString(), item->child(0)->text(0).toStdString());
    if (item->parent() == nullptr)
        return std::nullopt;
    return player::SelectRecordItem(item->parent()->text(0).toStdString(), item->text(0).toStdString());
}

// The tree item's stored start time is matched against database_.tree(). A day item, or a start
// that no record has, gives null.
const player::RecordItem* PlayerWindow::currentRecordItem() const
{
    const QList<QTreeWidgetItem*> selected = tree_->selectedItems();
    if (selected.isEmpty() || selected.front()->childCount() > 0)
        return nullptr;
    const int32_t start = selected.front()->data(0, kRoleStart).toInt();
    for (const player::DayItem& day : database_.tree())
        for (const player::RecordItem& record : day.records)
            if (record.start == start)
                return &record;
    return nullptr;
}

// Records are walked across all days in tree order, so the one after the last record of a day is
// the first of the next day. The last record or an unknown path gives null.
const player::RecordItem* PlayerWindow::recordAfter(const std::string& path) const
{
    bool found = false;
    for (const player::DayItem& day : database_.tree())
        for (const player::RecordItem& record : day.records) {
            if (found)
                return &record;
            found = record.path == path;
        }
    return nullptr;
}

// Null empties the line and forgets the shown day. The same day is not built again, because that
// reads every record's info, so callers clear shownDay_ to force a rebuild.
void PlayerWindow::fillTimeline(const player::DayItem* day)
{
    if (day == nullptr) {
        timeline_->setDay(0, {});
        shownDay_.clear();
        return;
    }
    if (day->text == shownDay_)
        return;
    shownDay_ = day->text;
    std::vector<TimelineRecord> bars;
    for (const player::RecordItem& record : day->records) {
        TimelineRecord bar { record.start, record.end, record.kind == 1, {} };
        common::RecordInfo info;
        // A record whose info cannot be read (a non-zero result) still gets its bar, only without
        // motion periods.
        if (common::ReadRecordInfo(record.path, info) == 0)
            for (const common::MotionPeriod& period : info.periods)
                bar.eventPeriods.emplace_back(period.start, period.end);
        bars.push_back(std::move(bar));
    }
    // The line's day starts at local midnight of the day.
    timeline_->setDay(common::MakeLocalTime(day->year, day->month, day->day, 0, 0, 0), std::move(bars));
}

void PlayerWindow::onTreeSelection()
{
    const QList<QTreeWidgetItem*> selected = tree_->selectedItems();
    // Off-site items are fetched instead of opened, and an index outside offsiteItems_ is ignored.
    if (!selected.isEmpty() && selected.front()->data(0, kRoleOffsite).isValid()) {
        const int at = selected.front()->data(0, kRoleOffsite).toInt();
        if (at >= 0 && at < static_cast<int>(offsiteItems_.size()))
            fetchOffsiteRecord(offsiteItems_[static_cast<size_t>(at)]);
        return;
    }
    const std::optional<player::Selection> selection = currentSelection();
    if (!selection)
        return;
    // The line gets the day holding the record whose start equals the selection's time.
    for (const player::DayItem& day : database_.tree())
        for (const player::RecordItem& record : day.records)
            if (record.start == selection->time)
                fillTimeline(&day);
    // Only a record item opens a file; a day item only changes the line.
    if (const player::RecordItem* record = currentRecordItem())
        openRecordFile(record->path);
}

// done, when given, is called once with the outcome on every path: false on each refusal, or the
// listing's ok once the worker answers.
void PlayerWindow::listOffsiteRecords(std::function<void(bool)> done)
{
    const player::CameraEntry* camera = database_.camera();
    // Only a chosen camera of the main database in station mode has off-site records.
    if (camera == nullptr || !database_.isMain() || options_.mode != player::PlayerMode::Station) {
        message(tr("Off-site records belong to the station's own cameras: open the main record database."));
        if (done)
            done(false);
        return;
    }
    // The selected day, else today.
    std::time_t now = std::time(nullptr);
    std::tm today {};
    ::localtime_r(&now, &today);
    // tm_year counts from 1900 and tm_mon from 0.
    int year = today.tm_year + 1900, month = today.tm_mon + 1, day = today.tm_mday;
    if (const std::optional<player::Selection> selection = currentSelection()) {
        const std::time_t moment = selection->time;
        std::tm chosen {};
        ::localtime_r(&moment, &chosen);
        year = chosen.tm_year + 1900;
        month = chosen.tm_mon + 1;
        day = chosen.tm_mday;
    }
    const int number = camera->number;
    // Held by shared_ptr because the worker's lambda keeps it after this call returns.
    auto offsite = std::make_shared<player::OffsiteRecords>(settingsPath_, options_.dataFolder, fetchFolder());
    if (!offsite->configured()) {
        message(QString::fromStdString(offsite->notConfiguredReason()));
        if (done)
            done(false);
        return;
    }
    statusBar()->showMessage(tr("Listing the off-site records..."));
    // listDay runs on the worker, and the second lambda takes its result to fill the tree. run
    // returns false while an earlier request is still going.
    const bool started = offsiteWorker_.run([offsite, number, year, month, day] { return offsite->listDay(number, year, month, day); },
                                            [this, year, month, day, done](player::OffsiteListing listing) {
                                                statusBar()->clearMessage();
                                                showOffsiteRecords(year, month, day, listing);
                                                if (done)
                                                    done(listing.ok);
                                            });
    if (!started) {
        message(tr("The off-site storage is still busy with the last request."));
        if (done)
            done(false);
    }
}

void PlayerWindow::showOffsiteRecords(int year, int month, int day, const player::OffsiteListing& listing)
{
    if (!listing.ok) {
        log(listing.error);
        message(QString::fromStdString(listing.error));
        return;
    }
    // The YYYY-MM-DD text must equal the day items' texts for the local day and the tree item to
    // be found.
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, day);
    const player::DayItem* localDay = nullptr;
    for (const player::DayItem& item : database_.tree())
        if (item.text == text)
            localDay = &item;
    // OffsiteOnly keeps the listed records that the local day lacks, and null is passed when there
    // is no local day.
    const std::vector<player::RecordItem> only = player::OffsiteOnly(localDay, listing.records);
    const QSignalBlocker blocker(tree_);
    QTreeWidgetItem* dayItem = nullptr;
    for (int i = 0; i < tree_->topLevelItemCount(); ++i)
        if (tree_->topLevelItem(i)->text(0) == QLatin1String(text))
            dayItem = tree_->topLevelItem(i);
    // A day with no local records gets a new item, inserted before the first day text that sorts
    // after it. Zero-padded year-month-day texts sort in date order.
    if (dayItem == nullptr) {
        dayItem = new QTreeWidgetItem(QStringList(QString::fromLatin1(text)));
        int at = 0;
        while (at < tree_->topLevelItemCount() && tree_->topLevelItem(at)->text(0) < QLatin1String(text))
            ++at;
        tree_->insertTopLevelItem(at, dayItem);
    }
    // Items of an earlier listing of this day go; the new ones take their places by time.
    for (int j = dayItem->childCount() - 1; j >= 0; --j)
        if (dayItem->child(j)->data(0, kRoleOffsite).isValid())
            delete dayItem->takeChild(j);
    const QIcon eventIcon = KindIcon(true), normalIcon = KindIcon(false);
    for (const player::RecordItem& record : only) {
        auto* item = new QTreeWidgetItem(QStringList(QString::fromStdString(record.text) + tr(" (off-site)")));
        item->setIcon(0, record.kind == 1 ? eventIcon : normalIcon);
        // kRoleOffsite holds the index into offsiteItems_, which onTreeSelection reads back to
        // fetch the record.
        item->setData(0, kRoleOffsite, static_cast<int>(offsiteItems_.size()));
        item->setToolTip(0, tr("Kept in the off-site storage only; select it to fetch and play it."));
        offsiteItems_.push_back(record);
        int at = 0;
        while (at < dayItem->childCount() && dayItem->child(at)->text(0) < item->text(0))
            ++at;
        dayItem->insertChild(at, item);
    }
    dayItem->setExpanded(true);
    const QString date = QString::fromLatin1(text);
    // There are three wordings, for none, one or several missing records, and the status bar keeps
    // the summary for 10 seconds.
    const QString summary = only.empty()   ? tr("Every off-site record of %1 is kept here as well.").arg(date)
        : only.size() == 1 ? tr("1 off-site record of %1 is not kept here.").arg(date)
                           : tr("%1 off-site records of %2 are not kept here.").arg(only.size()).arg(date);
    statusBar()->showMessage(summary, 10000);
    log(summary.toStdString());
}

// The fetch runs on the worker. Back on the window, the fetched folder is pruned with the new file
// counted as in use, and then the file is opened.
void PlayerWindow::fetchOffsiteRecord(const player::RecordItem& record)
{
    const player::CameraEntry* camera = database_.camera();
    if (camera == nullptr)
        return;
    auto offsite = std::make_shared<player::OffsiteRecords>(settingsPath_, options_.dataFolder, fetchFolder());
    const int number = camera->number;
    statusBar()->showMessage(tr("Fetching the off-site record..."));
    // An empty path means the fetch failed, and error says why.
    struct Fetched {
        std::string path;
        std::string error;
    };
    const bool started = offsiteWorker_.run(
        [offsite, number, record] {
            Fetched fetched;
            fetched.path = offsite->fetch(number, record, &fetched.error);
            return fetched;
        },
        [this](Fetched fetched) {
            statusBar()->clearMessage();
            if (fetched.path.empty()) {
                log(fetched.error);
                message(QString::fromStdString(fetched.error));
                return;
            }
            log("Fetched the off-site record " + fetched.path);
            // Pruning comes before opening, so the new file is counted as in use through
            // justFetched, not through playback_.path().
            cleanFetchedRecords(fetched.path);
            openRecordFile(fetched.path);
        });
    if (!started)
        message(tr("The off-site storage is still busy with the last request."));
}

// The first tree item whose stored start equals start is expanded into view and made current.
// Without a block on the tree's signals this also runs onTreeSelection.
bool PlayerWindow::selectRecord(int32_t start)
{
    for (int i = 0; i < tree_->topLevelItemCount(); ++i) {
        QTreeWidgetItem* day = tree_->topLevelItem(i);
        for (int j = 0; j < day->childCount(); ++j) {
            if (day->child(j)->data(0, kRoleStart).toInt() == start) {
                day->setExpanded(true);
                tree_->setCurrentItem(day->child(j));
                return true;
            }
        }
    }
    return false;
}

// Plays the record that covers time, with its start included and its end excluded; a moment
// between records does nothing. Example: for a record from 3600 to 4200, a click at 3700 opens it
// 100 seconds in.
void PlayerWindow::playMoment(int32_t time)
{
    for (const player::DayItem& day : database_.tree())
        for (const player::RecordItem& record : day.records)
            if (record.start <= time && time < record.end) {
                {
                    // Blocked, so the selection does not run onTreeSelection and open the record a
                    // second time without the seek.
                    const QSignalBlocker blocker(tree_);
                    selectRecord(record.start);
                }
                fillTimeline(&day);
                openRecordFile(record.path, time - record.start);
                return;
            }
}

void PlayerWindow::openRecordFile(const std::string& path, int32_t seekTo)
{
    // Playing on crosses into the next record only when it follows without a gap.
    const player::RecordItem* next = recordAfter(path);
    const player::RecordItem* current = nullptr;
    for (const player::DayItem& day : database_.tree())
        for (const player::RecordItem& record : day.records)
            if (record.path == path)
                current = &record;
    // A next record is chained only if it starts no later than one second after the current one
    // ends. Example: with the current end at 4199, a next start of 4200 passes (4200 <= 4200),
    // while 4300 leaves no next file.
    playback_.setNextFile(next != nullptr && current != nullptr && next->start <= current->end + 1 ? next->path : "");
    // A seek always plays, starting after the seek rather than at open; without a seek, autoPlay_
    // decides.
    const bool play = autoPlay_ || seekTo >= 0;
    // On failure the error goes to the log and status line and the view is emptied, while the
    // slider, marks and title are left as they were.
    if (!playback_.open(path, play && seekTo < 0, player::kRates[rateIndex_].value())) {
        log(playback_.lastError());
        status_->setText(QString::fromStdString(playback_.lastError()));
        video_->clear();
        return;
    }
    if (seekTo >= 0) {
        // seekTo counts whole seconds from the record's start.
        seekSeconds(seekTo);
        playback_.play();
    }
    afterOpen();
}

bool PlayerWindow::openMediaFile(const QString& path)
{
    // A loose media file has no neighbours in the database, so nothing is chained.
    playback_.setNextFile({});
    if (!playback_.open(path.toStdString(), autoPlay_, player::kRates[rateIndex_].value())) {
        log(playback_.lastError());
        status_->setText(QString::fromStdString(playback_.lastError()));
        return false;
    }
    afterOpen();
    return true;
}

// Common end of both opens: the slider's range and marks, the title, and the first picture.
void PlayerWindow::afterOpen()
{
    if (playback_.playsRepairedCopy())
        log("playing a repaired copy of the unfinished record " + playback_.path());
    refreshMarks();
    updateTitle();
    showPicture();
}

void PlayerWindow::refreshMarks()
{
    // The slider's range runs from 1 to the slider position of the duration, at least 1, and each
    // event mark is converted into the same units.
    const int64_t frame = playback_.frameDuration100ns();
    const int64_t duration = playback_.duration100ns();
    slider_->setRange(1, static_cast<int>(std::max<int64_t>(1, player::SliderPositionOf(duration, frame))));
    std::vector<std::pair<int, int>> marks;
    // Each mark from the first picture of the event's start to the first picture of its end:
    // where Backward and Forward land.
    for (const player::EventMark& mark : player::EventMarks(playback_.times()))
        marks.emplace_back(static_cast<int>(player::FirstSliderPositionAtOrAfter(mark.start100ns, frame)),
                           static_cast<int>(player::FirstSliderPositionAtOrAfter(mark.end100ns, frame)));
    slider_->setMarks(std::move(marks));
}

// The rate's text is appended as kRates holds it, untrimmed, while the menus trim it.
void PlayerWindow::updateTitle()
{
    QString title = "vyplayer";
    if (playback_.isOpen())
        title += " - " + QString::fromStdString(std::filesystem::path(playback_.path()).filename().string());
    title += QString::fromUtf8(player::kRates[rateIndex_].text);
    setWindowTitle(title);
}

QString PlayerWindow::statusText() const
{
    return status_->text();
}

// Runs every kTickMs and again whenever the playback wakes the window. A bus error is reported and
// ends this tick.
void PlayerWindow::tick()
{
    const player::BusEvent event = playback_.pollBus();
    if (event == player::BusEvent::Error) {
        log(playback_.lastError());
        status_->setText(QString::fromStdString(playback_.lastError()));
        return;
    }
    // CrossedFile means playback has passed into the chained next file, so the tree, line, next
    // chain, marks and title all follow it.
    if (event == player::BusEvent::CrossedFile) {
        {
            const QSignalBlocker blocker(tree_);
            selectRecord(playback_.times().start);
        }
        // Past midnight the next record belongs to the next day's line.
        for (const player::DayItem& day : database_.tree())
            for (const player::RecordItem& record : day.records)
                if (record.path == playback_.path())
                    fillTimeline(&day);
        // The new record needs its own next file for the crossing after this one.
        chainNextRecord();
        refreshMarks();
        updateTitle();
    }
    if (!playback_.isOpen())
        return;
    const int64_t position = playback_.position100ns();
    // While the user holds the handle, it stays where the user drags it.
    if (!sliderHeld_) {
        const QSignalBlocker blocker(slider_);
        slider_->setValue(static_cast<int>(player::SliderPositionOf(position, playback_.frameDuration100ns())));
    }
    if (playback_.times().hasInfo) {
        // Positions are in 100 ns units, 10,000,000 per second, and the division keeps whole
        // seconds. Example: 25,000,000 units after a start of S give S + 2.
        const time_t absolute = playback_.times().start + static_cast<time_t>(position / 10'000'000);
        struct tm local {};
        char buffer[64] = "";
        if (localtime_r(&absolute, &local) != nullptr)
            std::strftime(buffer, sizeof buffer, text::kStatusTime, &local);
        status_->setText(QString::fromUtf8(buffer));
        timeline_->setCursor(static_cast<int32_t>(absolute));
    } else {
        // Without record info only seconds into the file show; for example, 25,000,000 units read
        // "  2.5 s".
        status_->setText(QString("  %1 s").arg(position / 1e7, 0, 'f', 1));
    }
}

// Without a current frame the view keeps what it shows.
void PlayerWindow::showPicture()
{
    player::VideoFrame frame;
    if (!playback_.currentFrame(frame))
        return;
    // The QImage only wraps frame's buffer, so copy() gives the view its own pixels before frame
    // goes out of scope.
    const QImage image(frame.bgrx.data(), frame.width, frame.height, frame.stride, QImage::Format_RGB32);
    // DisplaySize applies the zoom rule to the picture's size.
    const player::VideoSize size = player::DisplaySize({ frame.width, frame.height }, zoomed_);
    video_->setPicture(image.copy(), QSize(size.width, size.height));
    emit pictureShown();
}

void PlayerWindow::seekSeconds(double seconds)
{
    // A moment begins with its first picture: landing on the picture that merely still shows
    // at it would put the status line (and the slider) in the second before.
    const int64_t position =
        player::FirstSliderPositionAtOrAfter(std::llround(seconds * 10'000'000.0), playback_.frameDuration100ns());
    playback_.seekTo(player::MediaTimeOf(position, playback_.frameDuration100ns()));
    const QSignalBlocker blocker(slider_);
    slider_->setValue(static_cast<int>(position));
}

// Playback pauses during the seek and resumes only if it was running, so a paused player stays
// paused at the target.
void PlayerWindow::jump(bool forward)
{
    if (!playback_.isOpen())
        return;
    const bool wasRunning = playback_.state() == player::PlaybackState::Running;
    if (wasRunning)
        playback_.pause();
    const double position = playback_.position100ns() / 1e7;
    const double duration = playback_.duration100ns() / 1e7;
    // Both targets are seconds worked out from the record's times and the current position;
    // ForwardTarget also takes the duration.
    seekSeconds(forward ? player::ForwardTarget(playback_.times(), position, duration)
                        : player::BackwardTarget(playback_.times(), position));
    if (wasRunning)
        playback_.play();
}

// Steps by slider positions and leaves playback paused, even when the step is refused.
void PlayerWindow::step(int delta)
{
    if (!playback_.isOpen())
        return;
    if (playback_.state() == player::PlaybackState::Running)
        playback_.pause();
    const int value = slider_->value() + delta;
    // Stepping back from position 1 is refused, and so is stepping forward onto or past the
    // maximum.
    if (delta < 0 && slider_->value() <= 1)
        return;
    if (delta > 0 && value >= slider_->maximum())
        return;
    {
        const QSignalBlocker blocker(slider_);
        slider_->setValue(value);
    }
    playback_.seekTo(player::MediaTimeOf(value, playback_.frameDuration100ns()));
}

// With a file open, a rate the playback refuses keeps the old index. With none open, the index is
// only stored and used at the next open.
void PlayerWindow::setRate(size_t index)
{
    if (playback_.isOpen() && !playback_.setRate(player::kRates[index].value())) {
        message(text::kRateUnsupported);
        return;
    }
    rateIndex_ = index;
    updateTitle();
}

// A local menu runs modally at the click position, and each action captures its rate index.
void PlayerWindow::showRateMenu(QPoint where)
{
    QMenu menu(this);
    for (size_t i = 0; i < player::kRates.size(); ++i) {
        QAction* action = menu.addAction(QString::fromUtf8(player::kRates[i].text).trimmed());
        action->setCheckable(true);
        action->setChecked(i == rateIndex_);
        connect(action, &QAction::triggered, this, [this, i] { setRate(i); });
    }
    menu.exec(where);
}

void PlayerWindow::toggleZoom()
{
    zoomed_ = !zoomed_;
    zoomAction_->setChecked(zoomed_);
    showPicture();
}

void PlayerWindow::toggleMute()
{
    if (!playback_.isOpen())
        return;
    if (!playback_.hasAudio()) {
        message(text::kVideoOnly);
        return;
    }
    // ToggledVolume gives the volume to switch to, and the action's check mark follows whether
    // that volume is non-zero.
    playback_.setVolume(player::ToggledVolume(playback_.volume()));
    muteAction_->setChecked(playback_.volume() != 0);
}

// Pauses so that the saved picture is the shown one, stamps its moment on it and saves it.
// Unattended runs save into the chosen folder under the default name instead of asking.
void PlayerWindow::takeSnapshot()
{
    if (!playback_.isOpen())
        return;
    if (playback_.state() == player::PlaybackState::Running)
        playback_.pause();
    player::VideoFrame frame;
    if (!playback_.currentFrame(frame))
        return;
    // The moment comes from the record's times and the position, and the current clock time is
    // passed in too.
    const std::time_t moment = player::SnapshotMoment(playback_.times(), playback_.position100ns(), std::time(nullptr));
    std::optional<common::SnapshotFrame> snapshot = player::SnapshotFrameOf(frame, moment);
    if (!snapshot) {
        log("no snapshot: the picture is " + std::to_string(frame.width) + "x" + std::to_string(frame.height));
        return;
    }
    drawCaption(*snapshot);
    struct tm local {};
    // If localtime_r fails the name stays snapshot.jpg; otherwise it is the moment as
    // YYYYMMDD-HHMMSS.jpg.
    char name[64] = "snapshot.jpg";
    if (localtime_r(&moment, &local) != nullptr)
        std::strftime(name, sizeof name, "%Y%m%d-%H%M%S.jpg", &local);
    QString path;
    if (unattended_) {
        const QString folder = chooseFolder(tr("Snapshot"));
        if (folder.isEmpty())
            return;
        path = folder + "/" + name;
    } else {
        path = QFileDialog::getSaveFileName(this, tr("Snapshot"), QString::fromUtf8(name),
                                            "JPEG Files (*.jpg);;Bitmap File (*.bmp)");
    }
    if (path.isEmpty())
        return;
    std::string error;
    if (!player::WriteSnapshot(*snapshot, path.toStdString(), &error)) {
        log("Cannot save the snapshot " + path.toStdString() + ": " + error);
        message(tr("Cannot save the snapshot %1").arg(path));
    }
}

void PlayerWindow::drawCaption(common::SnapshotFrame& snapshot) const
{
    // The moment of the picture, in the station's caption font and colour (section Snap),
    // at the top left on a transparent background, as the station's Snapshot dialog does.
    common::SnapFontSettings settings;
    common::loadSettingsFile(settingsPath_, settings, 0, common::SettingsContext {});
    const int width = snapshot.width();
    const int height = snapshot.absHeight();
    // Rows are addressed with the padded stride from bitmapRowBytes, not width * 3, so the QImage
    // walks the frame's real rows.
    const uint32_t rowBytes = common::bitmapRowBytes(width, 24);
    if (snapshot.header.bitCount != 24 || snapshot.header.height >= 0
        || snapshot.pixels.size() < static_cast<size_t>(rowBytes) * static_cast<size_t>(height))
        return; // only the top-down frames SnapshotFrameOf makes are drawn on
    // Painted straight into the frame's own rows.
    QImage image(snapshot.pixels.data(), width, height, static_cast<qsizetype>(rowBytes), QImage::Format_BGR888);
    {
        QPainter painter(&image);
        QFont font(QString::fromStdString(settings.faceName));
        // The height is taken by magnitude and kept between 1 and 500 pixels; a weight of 0 or
        // less keeps the font's default weight.
        font.setPixelSize(std::clamp(std::abs(settings.height), 1, 500));
        if (settings.weight > 0)
            font.setWeight(static_cast<QFont::Weight>(std::clamp(settings.weight, 1, 1000)));
        font.setItalic(settings.italic != 0);
        font.setUnderline(settings.underline != 0);
        font.setStrikeOut(settings.strikeOut != 0);
        painter.setFont(font);
        // The low byte is red and the third byte is blue; for example, 0x0000FF gives pure red.
        const auto colour = static_cast<uint32_t>(settings.color);
        painter.setPen(QColor(static_cast<int>(colour & 0xFF), static_cast<int>((colour >> 8) & 0xFF),
                              static_cast<int>((colour >> 16) & 0xFF)));
        struct tm local {};
        char caption[64] = "";
        if (localtime_r(&snapshot.captureTime, &local) != nullptr)
            std::strftime(caption, sizeof caption, "%Y/%m/%d %H:%M:%S", &local);
        painter.drawText(image.rect(), Qt::AlignLeft | Qt::AlignTop, QString::fromLatin1(caption));
    }
}

void PlayerWindow::exportSelection()
{
    const player::RecordItem* record = currentRecordItem();
    std::string source = record != nullptr ? record->path : (playback_.isOpen() ? playback_.path() : "");
    if (source.empty()) {
        message(tr("Select a record to export."));
        return;
    }
    runExport({ source }, QString::fromStdString(std::filesystem::path(source).stem().string()) + ".mp4");
}

void PlayerWindow::exportSpan()
{
    const std::optional<player::Selection> selection = currentSelection();
    const player::DayItem* day = nullptr;
    if (selection)
        for (const player::DayItem& item : database_.tree())
            for (const player::RecordItem& record : item.records)
                if (record.start == selection->time)
                    day = &item;
    if (day == nullptr) {
        message(tr("Select a day or a record to export a span of its day."));
        return;
    }
    // from and to start as the first record's start and the last record's end. The dialog shows
    // them as times after midnight, capped at 23:59:59.
    const int32_t midnight = common::MakeLocalTime(day->year, day->month, day->day, 0, 0, 0);
    int32_t from = day->records.front().start;
    int32_t to = day->records.back().end;
    if (!unattended_) {
        QDialog dialog(this);
        dialog.setWindowTitle(tr("Export a Span of %1").arg(QString::fromStdString(day->text)));
        auto* form = new QFormLayout(&dialog);
        auto* fromEdit = new QTimeEdit(QTime(0, 0).addSecs(from - midnight), &dialog);
        auto* toEdit = new QTimeEdit(QTime(0, 0).addSecs(std::min(to - midnight, 24 * 3600 - 1)), &dialog);
        fromEdit->setDisplayFormat("HH:mm:ss");
        toEdit->setDisplayFormat("HH:mm:ss");
        form->addRow(tr("From"), fromEdit);
        form->addRow(tr("To"), toEdit);
        auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
        connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
        connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
        form->addRow(buttons);
        if (dialog.exec() != QDialog::Accepted)
            return;
        // The edits' times are read back as seconds after midnight.
        from = midnight + QTime(0, 0).secsTo(fromEdit->time());
        to = midnight + QTime(0, 0).secsTo(toEdit->time());
    }
    std::vector<std::string> sources;
    const std::vector<player::RecordItem> span = player::RecordsInSpan(database_.tree(), from, to);
    for (const player::RecordItem& record : span)
        sources.push_back(record.path);
    if (sources.empty()) {
        message(tr("No record in that span."));
        return;
    }
    // CutOfSpan gets the first and last records' bounds with the asked span, so the export can be
    // trimmed at both ends.
    const player::ExportCut cut = player::CutOfSpan(span.front().start, span.back().start, span.back().end, from, to);
    // Example name shape: the day text, an underscore, the start as HHmmss, a dash, the end as
    // HHmmss, then .mp4.
    const QString name = QString::fromStdString(day->text) + "_" + QTime(0, 0).addSecs(from - midnight).toString("HHmmss") + "-"
        + QTime(0, 0).addSecs(std::min(to - midnight, 24 * 3600 - 1)).toString("HHmmss") + ".mp4";
    runExport(sources, name, cut);
}

// The export runs on this thread, and the progress callback pumps events so the dialog paints;
// returning false after Cancel asks the export to stop.
void PlayerWindow::runExport(const std::vector<std::string>& sources, const QString& suggested, const player::ExportCut& cut)
{
    QString output;
    if (unattended_) {
        const QString folder = chooseFolder(tr("Export as MP4"));
        if (folder.isEmpty())
            return;
        output = folder + "/" + suggested;
    } else {
        output = QFileDialog::getSaveFileName(this, tr("Export as MP4"), suggested, "MP4 files (*.mp4)");
    }
    if (output.isEmpty())
        return;
    QProgressDialog progress(tr("Exporting %1").arg(suggested), tr("Cancel"), 0, 100, this);
    progress.setWindowModality(Qt::WindowModal);
    // The dialog appears only if the export lasts longer than 300 ms.
    progress.setMinimumDuration(300);
    const player::ExportResult result = player::ExportRecordsToMp4(
        sources, output.toStdString(),
        [&](int percent) {
            progress.setValue(percent);
            QCoreApplication::processEvents();
            return !progress.wasCanceled();
        },
        cut);
    progress.setValue(100);
    if (!result.ok) {
        log("export to " + output.toStdString() + " failed: " + result.error);
        message(QString::fromStdString(result.error));
        return;
    }
    // keyFrameLead100ns / 10,000 gives milliseconds; for example, 5,000,000 units log as 500 ms.
    log("exported " + std::to_string(sources.size()) + " record(s) to " + output.toStdString()
        + (result.reencoded ? ", VX01 video encoded as H.264" : "") + " (sha256 " + result.sha256Hex + ")"
        + (result.keyFrameLead100ns > 0
               ? ", from the key frame " + std::to_string(result.keyFrameLead100ns / 10'000) + " ms before the asked start"
               : ""));
    message(tr("Exported to %1\nSHA-256: %2").arg(output, QString::fromStdString(result.sha256Hex)));
}

// format takes one int, the percent when percent is set and otherwise the count. With no percent
// the 0..0 range shows a busy bar. Only Done returns true, after reportResult has run.
bool PlayerWindow::runWithProgress(const QString& format, bool percent,
                                   const std::function<player::OperationResult(const player::ProgressFunction&)>& work)
{
    QProgressDialog progress(Format(format.toUtf8().constData(), 0), tr("Cancel"), 0, percent ? 100 : 0, this);
    progress.setWindowModality(Qt::WindowModal);
    progress.setMinimumDuration(0);
    // Unattended runs leave the dialog hidden while work still feeds it.
    if (!unattended_)
        progress.show();
    const player::OperationResult result = work([&](int count, int value) {
        progress.setLabelText(Format(format.toUtf8().constData(), percent ? value : count));
        if (percent)
            progress.setValue(value);
        QCoreApplication::processEvents();
        return !progress.wasCanceled();
    });
    progress.close();
    reportResult(result);
    return result == player::OperationResult::Done;
}

// Refused paths are logged first, whatever the result. Failure, cancel and the two running-program
// cases are reported, and any other result shows nothing.
void PlayerWindow::reportResult(player::OperationResult result)
{
    for (const std::string& path : database_.refusedFiles())
        log("not deleted (not a record file of the camera's folder): " + path);
    switch (result) {
    case player::OperationResult::Failed:
        log(database_.lastError());
        message(QString::fromStdString(database_.lastError()));
        break;
    case player::OperationResult::Cancelled:
        log("cancelled by the user");
        break;
    case player::OperationResult::StationRuns:
        message(text::kCloseStation);
        break;
    case player::OperationResult::ViewerRuns:
        message(text::kCloseViewer);
        break;
    default:
        break;
    }
}

// The shown record closes before removal, since it may be among the files removed.
void PlayerWindow::doDelete()
{
    const std::optional<player::Selection> selection = currentSelection();
    if (!selection)
        return;
    closeShownRecord();
    const player::OperationResult result = database_.remove(*selection);
    reportResult(result);
    fillTree();
    // The day's line shows what is left of the day, or nothing once the day is gone.
    fillTimeline(dayOf(selection->time));
}

void PlayerWindow::doDeleteAll()
{
    // Nothing happens without a camera or without a yes.
    if (database_.camera() == nullptr || !ask(text::kDeleteAllQuestion))
        return;
    closeShownRecord();
    runWithProgress(text::kDeleteProgress, false,
                    [this](const player::ProgressFunction& progress) { return database_.deleteAll(progress); });
    fillTree();
    fillTimeline(nullptr);
}

void PlayerWindow::doResave()
{
    const std::optional<player::Selection> selection = currentSelection();
    if (!selection)
        return;
    // Copies the selection into a chosen folder with percent progress; the tree is not refilled.
    const QString folder = chooseFolder(text::kSelectFolder);
    if (folder.isEmpty())
        return;
    runWithProgress(text::kSaveProgress, true, [&](const player::ProgressFunction& progress) {
        return database_.resave(*selection, folder.toStdString(), progress);
    });
}

void PlayerWindow::doBackup()
{
    const player::CameraEntry* camera = database_.camera();
    if (camera == nullptr)
        return;
    const QString folder = chooseFolder(Format(text::kBackupFolder, camera->number));
    if (folder.isEmpty())
        return;
    runWithProgress(text::kBackupProgress, false,
                    [&](const player::ProgressFunction& progress) { return database_.backup(folder.toStdString(), progress); });
}

void PlayerWindow::doUpdate()
{
    const player::OperationResult result = database_.update();
    if (result == player::OperationResult::AskedWriter) {
        // The writer's answer (33782) reloads; a writer that never answers still gets the disk's state.
        QTimer::singleShot(5000, this, [this] { onIndexSaved(); });
        return;
    }
    fillTree();
}

// The database takes in the saved index, then the tree is built again with the user's view kept.
void PlayerWindow::onIndexSaved()
{
    database_.onIndexSaved();
    refreshTree();
}

void PlayerWindow::refreshTree()
{
    // What the user has open and selected, by the texts that stay when the tree is made anew.
    QStringList expanded;
    for (int i = 0; i < tree_->topLevelItemCount(); ++i)
        if (tree_->topLevelItem(i)->isExpanded())
            expanded << tree_->topLevelItem(i)->text(0);
    QString selectedDay, selectedRecord;
    if (const QTreeWidgetItem* item = tree_->currentItem()) {
        selectedDay = item->parent() != nullptr ? item->parent()->text(0) : item->text(0);
        if (item->parent() != nullptr)
            selectedRecord = item->text(0);
    }
    // A tree that was empty keeps fillTree's default, with the last day open.
    const bool wasEmpty = tree_->topLevelItemCount() == 0;
    fillTree();
    const QSignalBlocker blocker(tree_);
    if (!wasEmpty) {
        // fillTree opens the newest day; a refresh opens only what the user had open.
        for (int i = 0; i < tree_->topLevelItemCount(); ++i)
            tree_->topLevelItem(i)->setExpanded(expanded.contains(tree_->topLevelItem(i)->text(0)));
    }
    // The selection is restored by day text, then by record text. If the record is gone, the day
    // item is selected. The blocker keeps this from opening the record again.
    for (int i = 0; i < tree_->topLevelItemCount() && !selectedDay.isEmpty(); ++i) {
        QTreeWidgetItem* day = tree_->topLevelItem(i);
        if (day->text(0) != selectedDay)
            continue;
        QTreeWidgetItem* chosen = day;
        for (int j = 0; j < day->childCount(); ++j)
            if (day->child(j)->text(0) == selectedRecord)
                chosen = day->child(j);
        tree_->setCurrentItem(chosen);
    }
    // The day on the line gets the new record, and a record that was the last one now has a
    // next one to play on into.
    const std::string day = shownDay_;
    // Clearing shownDay_ makes fillTimeline rebuild the same day instead of skipping it.
    shownDay_.clear();
    for (const player::DayItem& item : database_.tree())
        if (item.text == day)
            fillTimeline(&item);
    if (playback_.isOpen())
        chainNextRecord();
}

// Matches the local date of time against each day's year, month and day; no match gives null.
const player::DayItem* PlayerWindow::dayOf(int32_t time) const
{
    const time_t value = time;
    struct tm local {};
    if (localtime_r(&value, &local) == nullptr)
        return nullptr;
    for (const player::DayItem& day : database_.tree())
        if (day.year == local.tm_year + 1900 && day.month == local.tm_mon + 1 && day.day == local.tm_mday)
            return &day;
    return nullptr;
}

// Same one-second gap rule as openRecordFile, using the playing record's end from its times.
void PlayerWindow::chainNextRecord()
{
    const player::RecordItem* next = recordAfter(playback_.path());
    playback_.setNextFile(next != nullptr && next->start <= playback_.times().end + 1 ? next->path : "");
}

// Resets view, status, slider (range 1..1, no marks), cursor and title to the state with no
// record. Clearing shownDay_ makes the next fillTimeline rebuild.
void PlayerWindow::closeShownRecord()
{
    playback_.close();
    video_->clear();
    status_->clear();
    {
        const QSignalBlocker blocker(slider_);
        slider_->setRange(1, 1);
        slider_->setValue(1);
    }
    slider_->setMarks({});
    timeline_->setCursor(0);
    shownDay_.clear();
    updateTitle();
}

void PlayerWindow::doRebuild()
{
    const player::CameraEntry* camera = database_.camera();
    if (camera == nullptr)
        return;
    // Asked before the question so that the user is not asked in vain.
    if (writers_->stationRuns()) {
        message(text::kCloseStation);
        return;
    }
    if (writers_->viewerRuns()) {
        message(text::kCloseViewer);
        return;
    }
    if (!ask(Format(text::kRebuildQuestion, camera->number)))
        return;
    closeShownRecord();
    // The wait cursor is restored once runWithProgress returns, whatever the result.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    runWithProgress(text::kRebuildProgress, false,
                    [this](const player::ProgressFunction& progress) { return database_.rebuild(progress); });
    QApplication::restoreOverrideCursor();
    fillTree();
    fillTimeline(nullptr);
}

// A failed open leaves the shown record closed and the old cameras in the combo.
void PlayerWindow::doOpenDatabase()
{
    const QString folder = chooseFolder(tr("Open Record Database"));
    if (folder.isEmpty())
        return;
    closeShownRecord();
    if (!database_.openForeign(folder.toStdString())) {
        message(QString::fromStdString(database_.lastError()));
        return;
    }
    fillCameraCombo();
    fillTimeline(nullptr);
}

void PlayerWindow::doReturnToMain()
{
    closeShownRecord();
    database_.openMain(settingsPath_, options_.mode, options_.dataFolder);
    fillCameraCombo();
    fillTimeline(nullptr);
}

// Rate command ids are handled first, and the index is the entry's offset within kRates.
void PlayerWindow::runCommand(int id)
{
    if (const player::RateEntry* rate = player::RateForCommand(id)) {
        setRate(static_cast<size_t>(rate - player::kRates.data()));
        return;
    }
    switch (id) {
    case cmd::kOpenRecordDatabase:
        doOpenDatabase();
        break;
    case cmd::kReturnToMainDatabase:
        doReturnToMain();
        break;
    case cmd::kDelete:
        doDelete();
        break;
    case cmd::kDeleteAll:
        doDeleteAll();
        break;
    case cmd::kResave:
        doResave();
        break;
    case cmd::kBackup:
        doBackup();
        break;
    case cmd::kUpdate:
        doUpdate();
        break;
    case cmd::kRebuild:
        doRebuild();
        break;
    case cmd::kPlay:
        playback_.play();
        break;
    case cmd::kPause:
        playback_.pause();
        break;
    case cmd::kStop:
        // The slider goes back to position 1 only when the stop succeeds.
        if (playback_.stop()) {
            const QSignalBlocker blocker(slider_);
            slider_->setValue(1);
        }
        break;
    case cmd::kForward:
        jump(true);
        break;
    case cmd::kBackward:
        jump(false);
        break;
    case cmd::kSnapshot:
        takeSnapshot();
        break;
    case cmd::kZoom:
        toggleZoom();
        break;
    case cmd::kMute:
        toggleMute();
        break;
    case cmd::kPreviousFrame:
        step(-1);
        break;
    case cmd::kNextFrame:
        step(1);
        break;
    case cmd::kAutoPlay:
        autoPlay_ = !autoPlay_;
        autoPlayAction_->setChecked(autoPlay_);
        break;
    default:
        break;
    }
}

// Playback is closed before the window accepts the close.
void PlayerWindow::closeEvent(QCloseEvent* event)
{
    playback_.close();
    event->accept();
}

} // namespace vantry::player_ui
