/*
 * Lets the user give each of four cameras a video and an audio source from the local device lists,
 * or a network camera address. Every list item keeps a device's displayName as its data, and the
 * first item, "none", keeps an empty string, so choices reads empty for no device. followVideo
 * keeps a row's audio list in step with its video: a "Camera sound" entry only while a network
 * camera is chosen, and no audio while video is none. network_ holds each row's network camera
 * settings; choices adds transport and substream to rows whose video is a camera URL. accept runs
 * check, which refuses one device on two rows, and reports the refusal through the Prompter.
 */
#include "station/ui/devices_dialog.h"

#include "station/ui/prompter.h"
#include "station/ui/ui_texts.h"

#include "netcam/camera_url.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace vantry::station::ui {

namespace {

void fillList(QComboBox* list, const std::vector<CaptureDevice>& devices, const std::string& current)
{
    // Index 0 is always "none"; followVideo and openNetworkCamera take index 0 to mean no device.
    list->addItem(UiTexts::text(text_ids::kNone), QString());
    int selected = 0;
    for (const CaptureDevice& device : devices) {
        list->addItem(QString::fromStdString(device.friendlyName), QString::fromStdString(device.displayName));
        // A current name missing from the devices leaves the row at none; if several devices share
        // it, the last one is selected.
        if (device.displayName == current)
            selected = list->count() - 1;
    }
    list->setCurrentIndex(selected);
}

std::string choiceOf(const QComboBox* list)
{
    return list->currentData().toString().toStdString();
}

// Marks the entry of a row's network camera among its local devices.
constexpr int kNetworkRole = Qt::UserRole + 1;

// Gives -1 while the row has no network entry yet.
int networkEntry(const QComboBox* list)
{
    for (int index = 0; index < list->count(); ++index)
        if (list->itemData(index, kNetworkRole).toBool())
            return index;
    return -1;
}

// Two addresses of one camera with other credentials are still one camera.
std::string deviceIdentity(const std::string& device)
{
    // Other names compare as written; a camera URL loses its credentials, so one camera reached
    // with two logins is one device. A URL that does not parse compares as written.
    if (!netcam::isCameraUrl(device))
        return device;
    const auto parsed = netcam::parseCameraUrl(device);
    return parsed ? parsed->withoutCredentials() : device;
}

const QString kCameraSoundText = QStringLiteral("Camera sound");

} // namespace

// Rows follow the order of current: entry 0 is camera 1.
DevicesDialog::DevicesDialog(const std::vector<CaptureDevice>& video, const std::vector<CaptureDevice>& audio,
                             const std::array<DeviceChoice, 4>& current, bool autoAdjust, bool presets, Prompter& prompter,
                             QWidget* parent)
    : QDialog(parent)
    , presets_(presets)
    , prompter_(prompter)
{
    setWindowTitle("Device Settings");
    auto* layout = new QVBoxLayout(this);
    auto* grid = new QGridLayout;
    grid->addWidget(new QLabel("Video source", this), 0, 1);
    grid->addWidget(new QLabel("Audio source", this), 0, 2);
    for (int camera = 0; camera < 4; ++camera) {
        const auto i = static_cast<size_t>(camera);
        DeviceChoice start = current[i];
        // With presets, row i starts on the i-th video device and no audio; with two video
        // devices, cameras 3 and 4 start at none.
        if (presets) {
            start.video = i < video.size() ? video[i].displayName : std::string();
            start.audio.clear();
        }
        auto* label = new QLabel(QStringLiteral("Camera &%1:").arg(camera + 1), this);
        videoLists[i] = new QComboBox(this);
        audioLists[i] = new QComboBox(this);
        label->setBuddy(videoLists[i]);
        fillList(videoLists[i], video, start.video);
        fillList(audioLists[i], audio, start.audio);
        videoLists[i]->setMinimumWidth(220);
        audioLists[i]->setMinimumWidth(220);
        // The filter records the row that last had focus, which openNetworkCamera uses.
        videoLists[i]->installEventFilter(this);
        audioLists[i]->installEventFilter(this);
        grid->addWidget(label, camera + 1, 0);
        grid->addWidget(videoLists[i], camera + 1, 1);
        grid->addWidget(audioLists[i], camera + 1, 2);
        connect(videoLists[i], &QComboBox::currentIndexChanged, this, [this, camera] { followVideo(camera); });
        // A camera URL is not in the local list, so fillList left the row at none;
        // setNetworkCamera adds an entry for it.
        if (netcam::isCameraUrl(start.video)) {
            setNetworkCamera(camera, NetworkCamera { start.video, start.transport, start.substreamUrl });
            // This runs after setNetworkCamera, because the camera sound entry only exists once
            // its followVideo has added it.
            if (start.audio == kCameraSound)
                audioLists[i]->setCurrentIndex(audioLists[i]->findData(QString::fromUtf8(kCameraSound)));
        }
        // Rows without a network camera get their audio list enabled or disabled here.
        followVideo(camera);
    }
    layout->addLayout(grid);
    auto* networkRow = new QHBoxLayout;
    addNetworkCameraButton = new QPushButton("Add &network camera…", this);
    networkRow->addWidget(addNetworkCameraButton);
    networkRow->addStretch(1);
    layout->addLayout(networkRow);
    connect(addNetworkCameraButton, &QPushButton::clicked, this, &DevicesDialog::openNetworkCamera);
    autoAdjustBox =
        new QCheckBox("&Auto-adjust the frame rate to keep video data rate below the maximum USB 2.0  bandwidth.", this);
    autoAdjustBox->setChecked(autoAdjust);
    layout->addWidget(autoAdjustBox);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &DevicesDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &DevicesDialog::reject);
    layout->addWidget(buttons);
}

void DevicesDialog::followVideo(int camera)
{
    const auto i = static_cast<size_t>(camera);
    // No camera, no microphone of its own.
    const bool none = videoLists[i]->currentIndex() == 0;
    // Only a network camera has a sound of its own to offer.
    QComboBox* audioList = audioLists[i];
    const bool network = netcam::isCameraUrl(choiceOf(videoLists[i]));
    const int soundEntry = audioList->findData(QString::fromUtf8(kCameraSound));
    // Inserted just after "none", at index 1.
    if (network && soundEntry < 0)
        audioList->insertItem(1, kCameraSoundText, QString::fromUtf8(kCameraSound));
    if (!network && soundEntry >= 0) {
        // The selection moves to none first, so removing the entry does not leave another device
        // selected.
        if (audioList->currentIndex() == soundEntry)
            audioList->setCurrentIndex(0);
        audioList->removeItem(soundEntry);
    }
    if (none)
        audioList->setCurrentIndex(0);
    audioList->setEnabled(!none);
}

void DevicesDialog::setNetworkCamera(int camera, const NetworkCamera& chosen)
{
    // Rows outside 0..3 and addresses that are not camera URLs are ignored without a message.
    if (camera < 0 || camera >= 4 || !netcam::isCameraUrl(chosen.url))
        return;
    const auto i = static_cast<size_t>(camera);
    network_[i] = chosen;
    QComboBox* list = videoLists[i];
    // Each row has at most one network entry, reused whenever its camera changes.
    int entry = networkEntry(list);
    if (entry < 0) {
        list->addItem(QString());
        entry = list->count() - 1;
        list->setItemData(entry, true, kNetworkRole);
    }
    // The list shows the address with the password hidden; the entry keeps the whole of it.
    list->setItemText(entry, shownAddress(chosen.url));
    // The item's data holds the full URL with its credentials, which choiceOf and so choices
    // return.
    list->setItemData(entry, QString::fromStdString(chosen.url));
    list->setItemData(entry, shownAddress(chosen.url), Qt::ToolTipRole);
    list->setCurrentIndex(entry);
    followVideo(camera);
    // An address is longer than a device's name: the list and the dialog grow to show it.
    list->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    // While hidden, the dialog takes its size when shown; once visible, it is resized here.
    if (isVisible())
        adjustSize();
}

void DevicesDialog::openNetworkCamera()
{
    // A negative value means no row has been chosen through focus or a previous network camera.
    int camera = lastUsedCamera_;
    if (camera < 0) {
        // Nothing chosen yet: the first camera without a device, else the first.
        camera = 0;
        for (int n = 0; n < 4; ++n)
            if (videoLists[static_cast<size_t>(n)]->currentIndex() == 0) {
                camera = n;
                break;
            }
    }
    // The dialog gets every row's current network settings and may give back a row other than the
    // one it was opened for.
    NetworkCameraDialog dialog(networkCameras(), camera, discoveryOptions, this);
    dialog.log = log;
    if (dialog.exec() != QDialog::Accepted)
        return;
    setNetworkCamera(dialog.camera(), dialog.networkCamera());
    // The next network camera starts from the row just set.
    lastUsedCamera_ = dialog.camera();
}

std::array<NetworkCamera, 4> DevicesDialog::networkCameras() const
{
    return network_;
}

bool DevicesDialog::eventFilter(QObject* watched, QEvent* event)
{
    // Only focus changes are watched; every event is still passed on unchanged.
    if (event->type() == QEvent::FocusIn)
        for (int camera = 0; camera < 4; ++camera)
            if (watched == videoLists[static_cast<size_t>(camera)] || watched == audioLists[static_cast<size_t>(camera)])
                lastUsedCamera_ = camera;
    return QDialog::eventFilter(watched, event);
}

Refusal DevicesDialog::check() const
{
    const auto chosen = choices();
    // Each pair of rows is checked once, and the first clash ends the check: cameras 1 and 3 on
    // one device give a message naming 1 and 3, with focus on camera 3's list. Rows without video
    // are skipped.
    for (int a = 0; a < 4; ++a)
        for (int b = a + 1; b < 4; ++b)
            if (!chosen[static_cast<size_t>(a)].video.empty()
                && deviceIdentity(chosen[static_cast<size_t>(a)].video) == deviceIdentity(chosen[static_cast<size_t>(b)].video))
                return Refusal { text_ids::kSameVideoDevice,
                                 UiTexts::textWithNumbers(text_ids::kSameVideoDevice, { a + 1, b + 1 }),
                                 videoLists[static_cast<size_t>(b)] };
    // Camera sound may repeat, since each network camera has a sound of its own; empty audio is
    // skipped.
    for (int a = 0; a < 4; ++a)
        for (int b = a + 1; b < 4; ++b)
            if (!chosen[static_cast<size_t>(a)].audio.empty() && chosen[static_cast<size_t>(a)].audio != kCameraSound
                && chosen[static_cast<size_t>(a)].audio == chosen[static_cast<size_t>(b)].audio)
                return Refusal { text_ids::kSameAudioDevice,
                                 UiTexts::textWithNumbers(text_ids::kSameAudioDevice, { a + 1, b + 1 }),
                                 audioLists[static_cast<size_t>(b)] };
    return {};
}

std::array<DeviceChoice, 4> DevicesDialog::choices() const
{
    std::array<DeviceChoice, 4> result;
    for (size_t i = 0; i < 4; ++i) {
        // Transport and substream keep their defaults unless the row's video is a camera URL.
        result[i] = DeviceChoice { choiceOf(videoLists[i]), choiceOf(audioLists[i]) };
        if (netcam::isCameraUrl(result[i].video)) {
            result[i].transport = network_[i].transport;
            result[i].substreamUrl = network_[i].substreamUrl;
        }
    }
    return result;
}

bool DevicesDialog::autoAdjust() const
{
    return autoAdjustBox->isChecked();
}

void DevicesDialog::accept()
{
    const Refusal refusal = check();
    if (refusal) {
        prompter_.inform(this, refusal.messageId, refusal.text);
        // A refusal may name no widget to focus.
        if (refusal.focus)
            refusal.focus->setFocus();
        return;
    }
    QDialog::accept();
}

} // namespace vantry::station::ui
