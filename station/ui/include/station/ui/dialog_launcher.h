#pragma once

#include "common/service_settings.h"
#include "common/station_settings.h"
#include "station/ui/devices_dialog.h"

#include <array>
#include <vector>

namespace vantry::station::ui {

class MainWindow;
class CameraOptionsPage;

// Opens the station's dialogs for the window and hands what they confirm to the station:
// the settings record, the channels, the logs and the commands of the hub.
class DialogLauncher {
public:
    explicit DialogLauncher(MainWindow* window);

    void openPreferences();
    void openRemoteViewingOptions();
    // With no camera connected, asks 61385 first and offers the devices with presets.
    void openCameraOptions(int cameraIndex = -1);
    // The camera's Event Notification dialog on its own, from the camera's right-click menu.
    void openEventNotification(int cameraIndex = -1);
    void openDevices(bool presets);
    void openLogs();
    void openMaskEditor(int cameraIndex);
    void openDetectionOptions(int cameraIndex);
    // The Event Notification dialog of a camera on the Camera Options page's settings.
    bool editNotification(int camera, common::ChannelSettings& channel);
    void openAbout();
    // The Preset Name dialog of a camera; confirmed names are saved at once.
    void openPresetNames(int cameraIndex);
    // The PTZ Protocol Manager; afterwards every camera's PTZ takes the protocols as they are.
    void openPtzProtocols();
    // MQTT Options; what it confirms is saved and logged.
    void openMqttOptions();
    void reloadPtzSlots();
    // Off-site Copies: section Offsite of the settings file, saved when confirmed.
    void openOffsiteCopies();

    // What each confirmed dialog changes, without the dialog (also for tests).
    void applyPreferences(const common::StationSettings& before);
    // Serving restarts only when a setting of the stream server changed.
    void applyRemoteViewingOptions(const common::StationSettings& before);
    void applyMqttOptions(const common::StationSettings& before);
    // Returns the numbers of the cameras that changed. A template chosen as a camera's PTZ
    // protocol is made into a protocol first.
    std::vector<int> applyCameraOptions(const std::vector<CameraOptionsPage*>& pages);
    void applyDevices(const std::array<DeviceChoice, 4>& choices, bool autoAdjust, bool presets);
    void runFrameRatePlan();
    void saveMotionSettings(int cameraIndex);
    void saveCaptureSettings(int cameraIndex);
    void applyPresetNames(int cameraIndex, const std::array<std::string, 4>& names);

private:
    void makeChosenPtzTemplates(const std::vector<CameraOptionsPage*>& pages);
    void applyCamera(int cameraIndex, const common::ChannelSettings& after, const common::CaptureSettings& capture);

    MainWindow* window_;
};

} // namespace vantry::station::ui
