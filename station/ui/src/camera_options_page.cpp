/*
 * Builds the settings page for one camera from copies of its channel and capture settings, and
 * keeps the sub-dialogs' answers in those copies. channelSettings then lays the widgets' current
 * values over the channel copy. Compression, storage and schedule write straight into the copies
 * when their dialogs are accepted; the notification editor, once set, does the same with the
 * page's current values. Detection and mask options go out at once as camera commands. The PTZ
 * rows exist only after setPtzProtocols; when a ready template is chosen there, the id of the
 * protocol made from it comes back through madePtzProtocol.
 */
#include "station/ui/camera_options_page.h"

#include "station/core/hub/hub_messages.h"
#include "station/core/capture/video_format.h"
#include "station/ui/compression_dialog.h"
#include "station/ui/record_storage_dialog.h"
#include "station/ui/schedule_dialog.h"
#include "station/ui/ui_texts.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QSpinBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace vantry::station::ui {

namespace {

// Item data of a template in the protocol list: below 0, apart from every protocol id.
constexpr int kPelcoDTemplateItem = -1;
// Only two template values exist: setPtzProtocols gives the first template kPelcoDTemplateItem and
// every later one this value, while 0 marks Non-PTZ camera.
constexpr int kPelcoPTemplateItem = -2;

} // namespace

CameraOptionsPage::CameraOptionsPage(int cameraIndex, const common::ChannelSettings& channel,
                                     const common::CaptureSettings& capture, const std::vector<PictureSize>& sizes,
                                     bool hasAudioDevice, const UiTexts& texts, Prompter& prompter,
                                     std::function<void(uint32_t)> cameraCommand, QWidget* parent)
    : QWidget(parent)
    , cameraIndex_(cameraIndex)
    , channel_(channel)
    , capture_(capture)
    , hasAudioDevice_(hasAudioDevice)
    , prompter_(prompter)
{
    // A stored name longer than 64 characters is cut to 64 here, and longer names cannot be typed.
    cameraName = new QLineEdit(QString::fromStdString(channel.cameraName), this);
    cameraName->setMaxLength(64);
    videoDimension = new QComboBox(this);
    // Each entry carries its size as item data, which channelSettings reads back; the entry
    // matching the stored size is selected.
    for (const PictureSize& size : sizes) {
        videoDimension->addItem(QStringLiteral("%1x%2").arg(size.width).arg(size.height), QSize(size.width, size.height));
        if (size.width == channel.frameWidth && size.height == channel.frameHeight)
            videoDimension->setCurrentIndex(videoDimension->count() - 1);
    }
    // A stored size the device list lacks is added at the top and selected, so opening and
    // accepting the page does not quietly change it.
    if (videoDimension->findData(QSize(channel.frameWidth, channel.frameHeight)) < 0) {
        videoDimension->insertItem(0, QStringLiteral("%1x%2").arg(channel.frameWidth).arg(channel.frameHeight),
                                   QSize(channel.frameWidth, channel.frameHeight));
        videoDimension->setCurrentIndex(0);
    }
    recordingType = new QComboBox(this);
    // Four entries whose positions are the recording type numbers 0 to 3, since channelSettings
    // stores the current index; texts.named takes them from the language file when one is in use.
    for (const char* name : { "IDS_STRING_NORMAL_RECORD", "IDS_STRING_EVENT_RECORD", "IDS_STRING_SCHEDULE_NORMAL_RECORD",
                              "IDS_STRING_SCHEDULE_EVENT_RECORD" })
        recordingType->addItem(texts.named(name));
    // A stored type outside 0 to 3 shows as the nearest end and is saved back as that index.
    recordingType->setCurrentIndex(std::clamp(channel.recordingType, 0, 3));
    recordingEnabled = new QCheckBox("Video &recording", this);
    recordingEnabled->setChecked(channel.recordingEnabled != 0);
    motionDetection = new QCheckBox("Apply &motion detection", this);
    motionDetection->setChecked(channel.motionDetectionEnabled != 0);
    eventNotification = new QCheckBox("&Event notification", this);
    eventNotification->setChecked(channel.eventNotificationEnabled != 0);
    displayLiveVideo = new QCheckBox("&Display live video", this);
    displayLiveVideo->setChecked(channel.displayLiveVideo != 0);
    manualTrigger = new QCheckBox("Man&ual trigger (for pressing the Enter key to generate a 5-second event)", this);
    manualTrigger->setChecked(channel.manualTriggerEnabled != 0);
    compression = new QPushButton("&Compression...", this);
    storage = new QPushButton("Record s&torage...", this);
    schedule = new QPushButton("Sc&hedule...", this);
    detectionOptions = new QPushButton("Detection &options...", this);
    mask = new QPushButton("Detection m&ask...", this);
    notificationOptions = new QPushButton("Event noti&fication...", this);
    // Stays off until setNotificationEditor supplies an editor.
    notificationOptions->setEnabled(false);

    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    form->addRow("Camera &name:", cameraName);
    form->addRow("&Video dimension:", videoDimension);
    form->addRow("Recording &type:", recordingType);
    layout->addLayout(form);
    for (QCheckBox* box : { recordingEnabled, motionDetection, eventNotification, displayLiveVideo, manualTrigger })
        layout->addWidget(box);
    auto* buttons = new QGridLayout;
    buttons->addWidget(compression, 0, 0);
    buttons->addWidget(storage, 0, 1);
    buttons->addWidget(schedule, 0, 2);
    buttons->addWidget(detectionOptions, 1, 0);
    buttons->addWidget(mask, 1, 1);
    buttons->addWidget(notificationOptions, 1, 2);
    layout->addLayout(buttons);
    // Left empty here and filled by setPtzProtocols; it is added now so the PTZ rows land above
    // the stretch.
    ptzForm_ = new QFormLayout;
    layout->addLayout(ptzForm_);
    layout->addStretch();

    connect(compression, &QPushButton::clicked, this, &CameraOptionsPage::editCompression);
    connect(storage, &QPushButton::clicked, this, &CameraOptionsPage::editStorage);
    connect(schedule, &QPushButton::clicked, this, &CameraOptionsPage::editSchedule);
    // These send their command number at once through the callback and do not touch the page's
    // settings.
    connect(detectionOptions, &QPushButton::clicked, this, [cameraCommand] { cameraCommand(cmd::kDetectionOptions); });
    connect(mask, &QPushButton::clicked, this, [cameraCommand] { cameraCommand(cmd::kMaskOptions); });
    connect(notificationOptions, &QPushButton::clicked, this, &CameraOptionsPage::editNotification);
}

void CameraOptionsPage::setNotificationEditor(std::function<bool(common::ChannelSettings&)> editor)
{
    notificationEditor_ = std::move(editor);
    // An empty function turns the button back off.
    notificationOptions->setEnabled(static_cast<bool>(notificationEditor_));
}

void CameraOptionsPage::editNotification()
{
    if (!notificationEditor_)
        return;
    // The dialog sees what the page shows now, and its answer stays with the page until OK.
    common::ChannelSettings current = channelSettings();
    // On acceptance the whole snapshot, widget values included, becomes channel_; channelSettings
    // later lays the widgets over it again, so nothing the dialog left alone is lost.
    if (notificationEditor_(current))
        channel_ = current;
}

PictureSize CameraOptionsPage::storedSize(const PictureSize& chosen)
{
    // Only the width is checked: any width out of range gives 352 × 288 whatever the height, and a
    // height is never corrected on its own.
    if (chosen.width < kMinCaptureWidth || chosen.width > kMaxCaptureWidth)
        return PictureSize { 352, 288 };
    return chosen;
}

common::ChannelSettings CameraOptionsPage::channelSettings() const
{
    // Starting from channel_ keeps what the dialogs stored and every field the page has no widget
    // for.
    common::ChannelSettings s = channel_;
    s.cameraName = cameraName->text().toStdString();
    // A cleared name becomes "Camera N" with a 1-based number: index 0 gives Camera 1.
    if (s.cameraName.empty())
        s.cameraName = "Camera " + std::to_string(cameraIndex_ + 1);
    const QSize chosen = videoDimension->currentData().toSize();
    const PictureSize size = storedSize(PictureSize { chosen.width(), chosen.height() });
    s.frameWidth = size.width;
    s.frameHeight = size.height;
    s.recordingType = recordingType->currentIndex();
    s.recordingEnabled = recordingEnabled->isChecked() ? 1 : 0;
    s.motionDetectionEnabled = motionDetection->isChecked() ? 1 : 0;
    s.eventNotificationEnabled = eventNotification->isChecked() ? 1 : 0;
    s.displayLiveVideo = displayLiveVideo->isChecked() ? 1 : 0;
    s.manualTriggerEnabled = manualTrigger->isChecked() ? 1 : 0;
    // Before setPtzProtocols there are no PTZ widgets, and the stored PTZ fields pass through
    // unchanged.
    if (ptzProtocol) {
        // "Non-PTZ camera" switches PTZ off and keeps the protocol for when it comes back; so
        // does a template that could not be made into a protocol.
        const int32_t id = ptzProtocol->currentData().toInt();
        // For example, a stored protocol 7 with Non-PTZ chosen gives enabled 0 and keeps protocol
        // 7.
        s.ptzControlEnabled = id > 0 ? 1 : 0;
        if (id > 0)
            s.ptzProtocolId = id;
        s.serialPort = comPort->value();
    }
    return s;
}

void CameraOptionsPage::setPtzProtocols(const std::vector<std::pair<int32_t, std::string>>& protocols,
                                        std::function<std::string(int)> portDevice)
{
    portDevice_ = std::move(portDevice);
    // The widgets are made once; later calls only refill the list and reset the port.
    if (!ptzProtocol) {
        ptzProtocol = new QComboBox(this);
        comPort = new QSpinBox(this);
        // COM1 to COM16; the stored port is clamped into this range below.
        comPort->setRange(1, 16);
        comPort->setPrefix(QStringLiteral("COM"));
        comDevice = new QLabel(this);
        auto* portRow = new QHBoxLayout;
        portRow->addWidget(comPort);
        portRow->addWidget(comDevice, 1);
        ptzForm_->addRow(QStringLiteral("&PTZ protocol:"), ptzProtocol);
        auto* portLabel = new QLabel(QStringLiteral("Serial &port:"), this);
        portLabel->setBuddy(comPort);
        ptzForm_->addRow(portLabel, portRow);
        // A COM number means nothing on Linux by itself: the device it stands for is shown
        // beside it ([ComPorts] COMn in vantry.ini, else /dev/ttyS<n-1>).
        connect(comPort, &QSpinBox::valueChanged, this, &CameraOptionsPage::showComDevice);
    }
    ptzProtocol->clear();
    // After clear this first item becomes current, so a channel with PTZ off or an unknown
    // protocol id shows Non-PTZ camera.
    ptzProtocol->addItem(QStringLiteral("Non-PTZ camera"), 0);
    std::vector<std::string> names;
    for (const auto& [id, name] : protocols) {
        names.push_back(name);
        ptzProtocol->addItem(QString::fromStdString(name), id);
        if (channel_.ptzControlEnabled != 0 && id == channel_.ptzProtocolId)
            ptzProtocol->setCurrentIndex(ptzProtocol->count() - 1);
    }
    // The ready protocols are there from the start, so that a fresh station can steer its
    // camera without typing codes; one becomes a protocol when it is chosen and confirmed.
    const std::vector<std::string> templates = services::ptzTemplateNames();
    // A template whose name is already a protocol is left out; the first template gets
    // kPelcoDTemplateItem and any later one kPelcoPTemplateItem.
    for (size_t i = 0; i < templates.size(); ++i)
        if (std::find(names.begin(), names.end(), templates[i]) == names.end())
            ptzProtocol->addItem(QString::fromStdString(templates[i]), i == 0 ? kPelcoDTemplateItem : kPelcoPTemplateItem);
    comPort->setValue(std::clamp(channel_.serialPort, 1, 16));
    // Called directly because setValue emits valueChanged only when the value changes, which a
    // repeat call with the same port would not do.
    showComDevice();
}

void CameraOptionsPage::showComDevice()
{
    // Without a mapping the device label stays empty.
    if (!portDevice_) {
        comDevice->clear();
        return;
    }
    const QString device = QString::fromStdString(portDevice_(comPort->value()));
    // A device path that does not exist on this system is still shown, marked as not present.
    comDevice->setText(QFileInfo::exists(device) ? device : device + QStringLiteral(" (not present)"));
}

std::optional<services::PtzTemplate> CameraOptionsPage::chosenPtzTemplate() const
{
    if (!ptzProtocol)
        return std::nullopt;
    // Only the two negative template values give a template; protocols, Non-PTZ and an empty list
    // give none.
    switch (ptzProtocol->currentData().toInt()) {
    case kPelcoDTemplateItem:
        return services::PtzTemplate::PelcoD;
    case kPelcoPTemplateItem:
        return services::PtzTemplate::PelcoP;
    default:
        return std::nullopt;
    }
}

void CameraOptionsPage::madePtzProtocol(int32_t id)
{
    if (!chosenPtzTemplate())
        return;
    // A positive id replaces the template's item data, so the entry, still named after the
    // template, now reads as that protocol and no longer as a template; any other id returns the
    // list to Non-PTZ camera.
    if (id > 0)
        ptzProtocol->setItemData(ptzProtocol->currentIndex(), id);
    else
        ptzProtocol->setCurrentIndex(0);
}

void CameraOptionsPage::editCompression()
{
    // The dialog gets the audio flag as a bool and writes it back into recordAudio on OK; Cancel
    // leaves both copies untouched.
    CompressionDialog dialog(capture_, channel_.recordAudio != 0, hasAudioDevice_, this);
    if (dialog.exec() == QDialog::Accepted)
        dialog.store(capture_, channel_.recordAudio);
}

void CameraOptionsPage::editStorage()
{
    RecordStorageDialog dialog(channel_, prompter_, this);
    if (dialog.exec() == QDialog::Accepted)
        dialog.store(channel_);
}

void CameraOptionsPage::editSchedule()
{
    // One word per weekday, read from channel_ and written back only when the dialog is accepted.
    std::array<uint32_t, 7> words {};
    for (int day = 0; day < 7; ++day)
        words[static_cast<size_t>(day)] = channel_.scheduleWord(day);
    ScheduleDialog dialog(words, this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    const auto chosen = dialog.words();
    for (int day = 0; day < 7; ++day)
        channel_.setScheduleWord(day, chosen[static_cast<size_t>(day)]);
}

} // namespace vantry::station::ui
