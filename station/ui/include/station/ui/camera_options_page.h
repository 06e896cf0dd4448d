#pragma once

#include "common/service_settings.h"
#include "common/station_settings.h"
#include "station/core/capture/capture_plan.h"
#include "station/services/ptz_templates.h"

#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QCheckBox;
class QComboBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace vantry::station::ui {

class Prompter;
class UiTexts;

// One camera's page of the "Camera Options" sheet. It edits a copy of the camera's settings;
// the sheet's OK hands the copies to the station.
class CameraOptionsPage final : public QWidget {
    Q_OBJECT
public:
    CameraOptionsPage(int cameraIndex, const common::ChannelSettings& channel, const common::CaptureSettings& capture,
                      const std::vector<PictureSize>& sizes, bool hasAudioDevice, const UiTexts& texts, Prompter& prompter,
                      std::function<void(uint32_t commandId)> cameraCommand, QWidget* parent = nullptr);

    int cameraIndex() const { return cameraIndex_; }
    common::ChannelSettings channelSettings() const;
    const common::CaptureSettings& captureSettings() const { return capture_; }
    // The chosen size; one whose width lies outside 250..720 is taken as 352 x 288.
    static PictureSize storedSize(const PictureSize& chosen);

    // Opens the camera's Event Notification dialog on the page's settings; the editor
    // returns whether they changed. Without one the button stays disabled.
    void setNotificationEditor(std::function<bool(common::ChannelSettings&)> editor);
    void editNotification();
    // The PTZ choice: "Non-PTZ camera", one of these protocols (id, name), or a ready template
    // that no protocol of that name exists for yet (made when the sheet is confirmed), and its
    // COM port, shown with the serial device it stands for (portDevice: COM n -> device path).
    // Without it the page leaves the camera's PTZ settings as they are.
    void setPtzProtocols(const std::vector<std::pair<int32_t, std::string>>& protocols,
                         std::function<std::string(int comPort)> portDevice = {});
    // The template chosen in place of a protocol, if any. Once it is made, madePtzProtocol
    // puts the new protocol in its place; id 0 (it could not be made) means no PTZ.
    std::optional<services::PtzTemplate> chosenPtzTemplate() const;
    void madePtzProtocol(int32_t id);

    void editCompression();
    void editStorage();
    void editSchedule();

    QLineEdit* cameraName;
    QComboBox* videoDimension;
    QComboBox* recordingType;
    QCheckBox* recordingEnabled;
    QCheckBox* motionDetection;
    QCheckBox* eventNotification;
    QCheckBox* displayLiveVideo;
    QCheckBox* manualTrigger;
    QPushButton* compression;
    QPushButton* storage;
    QPushButton* schedule;
    QPushButton* detectionOptions;
    QPushButton* mask;
    QPushButton* notificationOptions;
    QComboBox* ptzProtocol = nullptr;
    QSpinBox* comPort = nullptr;
    QLabel* comDevice = nullptr; // the serial device of the chosen port

private:
    void showComDevice();

    int cameraIndex_;
    common::ChannelSettings channel_;
    common::CaptureSettings capture_;
    bool hasAudioDevice_;
    Prompter& prompter_;
    std::function<bool(common::ChannelSettings&)> notificationEditor_;
    QFormLayout* ptzForm_ = nullptr;
    std::function<std::string(int)> portDevice_;
};

} // namespace vantry::station::ui
