/*
 * Edits a camera's motion-detection options: level and volume thresholds, ignoring short motion,
 * false-alarm filters and the tamper alarm. While the dialog is open it runs detection in the
 * motion monitor's Preview slot and feeds the typed thresholds and filter fields into that slot. A
 * 200 ms timer ticks the slot and refreshes the live bars, the filtered preview picture and the
 * tamper state. Two Detect buttons each run a one-second countdown that records the largest level
 * or volume seen and writes it into the field. The live options change only when accept passes
 * check and calls setOptions.
 */
#include "station/ui/motion_options_dialog.h"

#include "station/core/capture/camera_channel.h"
#include "station/ui/detection_preview.h"
#include "station/ui/prompter.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace vantry::station::ui {

namespace {

const QString kLevelRange = QStringLiteral("The motion level threshold should be between 0 and 255.");
const QString kVolumeRange = QStringLiteral("The motion volume threshold should be between 0 and 100.");

// Builds a black bar with a green fill, used as the live meter for the level and the volume.
QProgressBar* liveBar(QWidget* parent, int maximum)
{
    auto* bar = new QProgressBar(parent);
    bar->setRange(0, maximum);
    bar->setTextVisible(false);
    bar->setFixedHeight(14);
    bar->setStyleSheet("QProgressBar { background: black; border: 1px solid #444; }"
                       "QProgressBar::chunk { background: rgb(0, 200, 0); }");
    return bar;
}

// Turns the monitor's tamper state into one line of text. When tamper watching is on and no alarm
// is raised, the text tells learning apart from normal.
QString tamperStateText(const MotionMonitor& monitor)
{
    if (!monitor.isTamperWatched())
        return QStringLiteral("The tamper alarm is off.");
    switch (monitor.tamperAlarm()) {
    case TamperAlarm::Covered:
        return QStringLiteral("Now: the picture is covered or blinded.");
    case TamperAlarm::TurnedAway:
        return QStringLiteral("Now: the camera was turned away.");
    case TamperAlarm::OutOfFocus:
        return QStringLiteral("Now: the picture is out of focus.");
    case TamperAlarm::None:
        break;
    }
    return monitor.tamperWatch().isLearning() ? QStringLiteral("Now: learning the picture.")
                                              : QStringLiteral("Now: the picture is normal.");
}

// Adds a colour square from DetectionPreview and its caption to the legend row under the preview.
void addSwatch(QHBoxLayout* legend, QWidget* parent, const QColor& colour, const QString& text)
{
    auto* square = new QLabel(parent);
    square->setPixmap(DetectionPreview::swatch(colour));
    legend->addWidget(square);
    legend->addWidget(new QLabel(text, parent));
    legend->addSpacing(8);
}

} // namespace

MotionOptionsDialog::MotionOptionsDialog(CameraChannel& channel, Prompter& prompter, QWidget* parent)
    : QDialog(parent)
    , channel_(channel)
    , prompter_(prompter)
{
    setWindowTitle(QStringLiteral("Motion Detection - Camera %1").arg(channel.cameraIndex() + 1));
    const MotionOptions current = channel_.motion().options();
    levelField = new QLineEdit(QString::number(current.levelThreshold), this);
    volumeField = new QLineEdit(QString::number(current.volumeThresholdPercent), this);
    ignoreShort = new QCheckBox("&Ignore short motion (1..60 seconds)", this);
    ignoreShort->setChecked(current.ignoreShortMotion);
    shortLength = new QLineEdit(QString::number(current.shortMotionLengthSeconds), this);
    levelBar = liveBar(this, 255);
    // The volume bar counts in hundredths of a percent, so 12.34 % fills to 1234 of 10000.
    volumeBar = liveBar(this, 10000);
    detectLevel = new QPushButton("De&tect", this);
    detectVolume = new QPushButton("Dete&ct", this);
    levelCountdown = new QLabel(this);
    volumeCountdown = new QLabel(this);
    ignoreLightChange = new QCheckBox("Ignore li&ght changes (a lamp, clouds, the infrared switch)", this);
    ignoreLightChange->setChecked(current.ignoreLightChange);
    minObjectField = new QLineEdit(QString::number(current.minObjectPercent), this);
    minFramesField = new QLineEdit(QString::number(current.minEventFrames), this);
    tamper = new QCheckBox("&Tamper alarm: covered or blinded, turned away, out of focus", this);
    tamper->setChecked(current.tamper);
    preview = new DetectionPreview(this);
    verdictLabel = new QLabel(this);
    tamperLabel = new QLabel(this);
    for (QLineEdit* field : { levelField, volumeField, shortLength, minObjectField, minFramesField })
        field->setMaximumWidth(70);

    auto* layout = new QVBoxLayout(this);
    auto* grid = new QGridLayout;
    // The buddy makes the & shortcut in the label move focus to the field.
    auto* levelLabel = new QLabel("Motion &level threshold (0..255):", this);
    levelLabel->setBuddy(levelField);
    grid->addWidget(levelLabel, 0, 0);
    grid->addWidget(levelField, 0, 1);
    grid->addWidget(detectLevel, 0, 2);
    grid->addWidget(levelCountdown, 0, 3);
    grid->addWidget(levelBar, 1, 0, 1, 4);
    auto* volumeLabel = new QLabel("Motion &volume threshold (0..100 %):", this);
    volumeLabel->setBuddy(volumeField);
    grid->addWidget(volumeLabel, 2, 0);
    grid->addWidget(volumeField, 2, 1);
    grid->addWidget(detectVolume, 2, 2);
    grid->addWidget(volumeCountdown, 2, 3);
    grid->addWidget(volumeBar, 3, 0, 1, 4);
    grid->addWidget(ignoreShort, 4, 0);
    grid->addWidget(shortLength, 4, 1);
    layout->addLayout(grid);

    auto* falseAlarms = new QGroupBox("Against false alarms", this);
    auto* choices = new QGridLayout(falseAlarms);
    choices->addWidget(ignoreLightChange, 0, 0, 1, 2);
    auto* objectLabel = new QLabel("Least &object size (0..100 % of the watched picture, 0 = any):", falseAlarms);
    objectLabel->setBuddy(minObjectField);
    choices->addWidget(objectLabel, 1, 0);
    choices->addWidget(minObjectField, 1, 1);
    auto* framesLabel = new QLabel("Motion in at least (1..25) &pictures in a row:", falseAlarms);
    framesLabel->setBuddy(minFramesField);
    choices->addWidget(framesLabel, 2, 0);
    choices->addWidget(minFramesField, 2, 1);
    choices->addWidget(preview, 3, 0, 1, 2);
    auto* legend = new QHBoxLayout;
    addSwatch(legend, falseAlarms, DetectionPreview::kKeptColour, QStringLiteral("motion"));
    addSwatch(legend, falseAlarms, DetectionPreview::kIgnoredColour, QStringLiteral("ignored"));
    legend->addWidget(verdictLabel, 1);
    choices->addLayout(legend, 4, 0, 1, 2);
    layout->addWidget(falseAlarms);

    auto* tamperBox = new QGroupBox("Tamper alarm", this);
    auto* tamperLayout = new QVBoxLayout(tamperBox);
    tamperLayout->addWidget(tamper);
    tamperLayout->addWidget(tamperLabel);
    layout->addWidget(tamperBox);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &MotionOptionsDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &MotionOptionsDialog::reject);
    layout->addWidget(buttons);

    // The level and volume fields are applied when editing finishes, with a message on bad input.
    // The filter fields are applied on every keystroke and without a message.
    connect(levelField, &QLineEdit::editingFinished, this, &MotionOptionsDialog::applyLevelField);
    connect(ignoreLightChange, &QCheckBox::toggled, this, &MotionOptionsDialog::applyFilterFields);
    connect(minObjectField, &QLineEdit::textChanged, this, &MotionOptionsDialog::applyFilterFields);
    connect(minFramesField, &QLineEdit::textChanged, this, &MotionOptionsDialog::applyFilterFields);
    connect(volumeField, &QLineEdit::editingFinished, this, &MotionOptionsDialog::applyVolumeField);
    connect(detectLevel, &QPushButton::clicked, this, [this] { startDetect(Threshold::Level); });
    connect(detectVolume, &QPushButton::clicked, this, [this] { startDetect(Threshold::Volume); });
    // Each threshold has its own Detect state and one-second timer. The lambda captures which
    // threshold so a single detectTick serves both.
    for (Threshold which : { Threshold::Level, Threshold::Volume }) {
        Detect& d = detectOf(which);
        d.timer.setInterval(1000);
        connect(&d.timer, &QTimer::timeout, this, [this, which] { detectTick(which); });
    }

    // The preview slot tries the values without touching live detection.
    MotionMonitor& monitor = channel_.motion();
    // The preview slot is stopped in the destructor only if starting it returned nonzero here.
    previewStarted_ = monitor.startDetection(DetectionSlot::Preview) != 0;
    // The preview slot begins with the saved thresholds, so the bars and preview first match the
    // current settings.
    monitor.detector().setLevelThreshold(DetectionSlot::Preview, current.levelThreshold);
    monitor.detector().setVolumeThreshold(DetectionSlot::Preview, current.volumeThresholdPercent);
    applyFilterFields();
    showPreview();
    previewTimer_.setInterval(200);
    connect(&previewTimer_, &QTimer::timeout, this, &MotionOptionsDialog::previewTick);
    previewTimer_.start();
}

MotionOptionsDialog::~MotionOptionsDialog()
{
    if (previewStarted_)
        channel_.motion().stopDetection(DetectionSlot::Preview);
    // startDetect pushes a wait cursor on every run and only a finished countdown pops it, so any
    // cursors still pushed when the dialog goes are popped here.
    while (QApplication::overrideCursor())
        QApplication::restoreOverrideCursor();
}

bool MotionOptionsDialog::applyLevelField()
{
    bool ok = false;
    const int level = levelField->text().trimmed().toInt(&ok);
    // A bad level is refused with a message, and the field is reset to the threshold the preview
    // slot already holds, so the slot never gets an out-of-range value.
    if (!ok || level < 0 || level > 255) {
        prompter_.inform(this, 0, kLevelRange);
        levelField->setText(QString::number(channel_.motion().detector().levelThreshold(DetectionSlot::Preview)));
        return false;
    }
    channel_.motion().detector().setLevelThreshold(DetectionSlot::Preview, level);
    return true;
}

bool MotionOptionsDialog::applyVolumeField()
{
    bool ok = false;
    const int volume = volumeField->text().trimmed().toInt(&ok);
    if (!ok || volume < 0 || volume > 100) {
        prompter_.inform(this, 0, kVolumeRange);
        // The field is reset from the preview slot, not from the saved options, so it shows the
        // last value that was accepted.
        volumeField->setText(QString::number(channel_.motion().detector().volumeThresholdPercent(DetectionSlot::Preview)));
        return false;
    }
    channel_.motion().detector().setVolumeThreshold(DetectionSlot::Preview, static_cast<unsigned>(volume));
    return true;
}

// Checks the fields in order and returns the first failure, with its message and the widget to
// focus. A default Refusal means every field passed. The short-motion length is checked only while
// its box is ticked.
Refusal MotionOptionsDialog::check() const
{
    bool ok = false;
    const int level = levelField->text().trimmed().toInt(&ok);
    if (!ok || level < 0 || level > 255)
        return Refusal { 0, kLevelRange, levelField };
    const int volume = volumeField->text().trimmed().toInt(&ok);
    if (!ok || volume < 0 || volume > 100)
        return Refusal { 0, kVolumeRange, volumeField };
    if (ignoreShort->isChecked())
        if (Refusal r = checkRange(shortLength, 1, 60))
            return r;
    if (Refusal r = checkRange(minObjectField, 0, MotionSettings::kMaxMinObjectPercent))
        return r;
    if (Refusal r = checkRange(minFramesField, MotionSettings::kMinMinEventFrames, MotionSettings::kMaxMinEventFrames))
        return r;
    return {};
}

// Starts from the current options, so anything this dialog does not edit is kept. An unticked
// short-motion box also keeps the old length. accept calls this only after check has passed.
MotionOptions MotionOptionsDialog::options() const
{
    MotionOptions options = channel_.motion().options();
    options.levelThreshold = fieldValue(levelField);
    options.volumeThresholdPercent = static_cast<unsigned>(fieldValue(volumeField));
    options.ignoreShortMotion = ignoreShort->isChecked();
    if (options.ignoreShortMotion)
        options.shortMotionLengthSeconds = fieldValue(shortLength);
    options.ignoreLightChange = ignoreLightChange->isChecked();
    options.minObjectPercent = fieldValue(minObjectField);
    options.minEventFrames = fieldValue(minFramesField);
    options.tamper = tamper->isChecked();
    return options;
}

void MotionOptionsDialog::accept()
{
    const Refusal refusal = check();
    // On a refusal the user is told, the offending field gets focus and the dialog stays open.
    if (refusal) {
        prompter_.inform(this, refusal.messageId, refusal.text);
        if (refusal.focus)
            refusal.focus->setFocus();
        return;
    }
    channel_.motion().setOptions(options());
    QDialog::accept();
}

void MotionOptionsDialog::previewTick()
{
    // The bars and preview refresh only when tick reports true, while the tamper text is refreshed
    // on every timer tick.
    if (channel_.motion().tick(DetectionSlot::Preview)) {
        showBars();
        showPreview();
    }
    tamperLabel->setText(tamperStateText(channel_.motion()));
}

void MotionOptionsDialog::applyFilterFields()
{
    MotionFilter& filter = channel_.motion().filter(DetectionSlot::Preview);
    MotionFilterSettings choices = filter.settings();
    choices.ignoreLightChange = ignoreLightChange->isChecked();
    // Values that checkRange refuses leave the filter's previous value in place, so half-typed
    // input does not reach the preview.
    if (!checkRange(minObjectField, 0, MotionSettings::kMaxMinObjectPercent))
        choices.minObjectPercent = fieldValue(minObjectField);
    if (!checkRange(minFramesField, MotionSettings::kMinMinEventFrames, MotionSettings::kMaxMinEventFrames))
        choices.minEventFrames = fieldValue(minFramesField);
    filter.setSettings(choices);
}

void MotionOptionsDialog::showPreview()
{
    const MotionMonitor& monitor = channel_.motion();
    const MotionFilter& filter = monitor.filter(DetectionSlot::Preview);
    preview->show(monitor.detector().currentPicture(DetectionSlot::Preview), filter);
    verdictLabel->setText(verdictText(filter));
    tamperLabel->setText(tamperStateText(monitor));
}

void MotionOptionsDialog::showBars()
{
    const MotionDetector& detector = channel_.motion().detector();
    const int largest = detector.largestDifference(DetectionSlot::Preview);
    const ChangedShare share = detector.changedShare(DetectionSlot::Preview);
    levelBar->setValue(std::clamp(largest, 0, 255));
    // Whole percent and hundredths are joined into one bar value: 7 % and 25 hundredths give 725.
    volumeBar->setValue(std::clamp(share.percent * 100 + share.hundredths, 0, 10000));
    for (Threshold which : { Threshold::Level, Threshold::Volume }) {
        Detect& d = detectOf(which);
        // Only while a countdown runs, the largest level is kept, or the largest whole volume
        // percent with the hundredths dropped.
        if (d.timer.isActive())
            d.largest = std::max(d.largest, which == Threshold::Level ? largest : share.percent);
    }
}

void MotionOptionsDialog::startDetect(Threshold which)
{
    Detect& d = detectOf(which);
    // The counters are reset so each run measures only its own window.
    d.ticks = 0;
    d.largest = 0;
    // A wait cursor is pushed for the run; detectTick pops it when the countdown ends.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    (which == Threshold::Level ? levelCountdown : volumeCountdown)
        ->setText(QStringLiteral("Remain: %1 secs").arg(kDetectSeconds));
    d.timer.start();
}

void MotionOptionsDialog::detectTick(Threshold which)
{
    Detect& d = detectOf(which);
    QLabel* countdown = which == Threshold::Level ? levelCountdown : volumeCountdown;
    ++d.ticks;
    // Tick k shows kDetectSeconds − k seconds remaining, and the tick that reaches kDetectSeconds
    // ends the run.
    if (d.ticks < kDetectSeconds) {
        countdown->setText(QStringLiteral("Remain: %1 secs").arg(kDetectSeconds - d.ticks));
        return;
    }
    d.timer.stop();
    countdown->clear();
    QApplication::restoreOverrideCursor();
    if (which == Threshold::Level) {
        // The result goes through the same apply path as typing, so it also reaches the preview
        // slot. Levels are clamped to 0..255 in showBars, so the value passes the range check.
        levelField->setText(QString::number(d.largest));
        applyLevelField();
    } else {
        // The whole-percent maximum is written, and it lies within the 0..100 range that
        // applyVolumeField accepts.
        volumeField->setText(QString::number(d.largest));
        applyVolumeField();
    }
}

} // namespace vantry::station::ui
