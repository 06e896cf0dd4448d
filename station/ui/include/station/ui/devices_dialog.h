#pragma once

#include "station/core/capture/capture_device.h"
#include "station/ui/dialog_checks.h"
#include "station/ui/network_camera_dialog.h"

#include "netcam/ws_discovery.h"

#include <QDialog>

#include <array>
#include <functional>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QPushButton;

namespace vantry::station::ui {

class Prompter;

struct DeviceChoice {
    std::string video; // display name or a network camera's address, empty = "None"
    std::string audio; // "camera": a network camera's own sound
    // A network camera's options; a local device keeps the defaults.
    std::string transport = "tcp";
    std::string substreamUrl {};
    friend bool operator==(const DeviceChoice&, const DeviceChoice&) = default;
};

// "Device Settings": a video and an audio source per camera and the frame-rate switch.
// Opened with presets, camera n starts on the n-th video device and every audio on "None".
// A camera's video list also offers its network camera (shown with the password hidden),
// which "Add network camera…" sets; such a camera's audio list offers "Camera sound".
class DevicesDialog final : public QDialog {
    Q_OBJECT
public:
    DevicesDialog(const std::vector<CaptureDevice>& video, const std::vector<CaptureDevice>& audio,
                  const std::array<DeviceChoice, 4>& current, bool autoAdjust, bool presets, Prompter& prompter,
                  QWidget* parent = nullptr);

    // Two cameras on one device (other than "None") are refused: 61359 video, 61360 audio.
    // Two network cameras are the same device when their addresses differ only in the
    // credentials; each network camera's own sound is its own.
    Refusal check() const;
    std::array<DeviceChoice, 4> choices() const;
    bool autoAdjust() const;
    bool openedWithPresets() const { return presets_; }
    void accept() override;

    // What "Add network camera…" confirms: the camera's row gets the address and selects it.
    void setNetworkCamera(int cameraIndex, const NetworkCamera& camera);
    // Opens "Add network camera…" on the camera whose row was used last.
    void openNetworkCamera();
    int lastUsedCamera() const { return lastUsedCamera_; }

    std::array<QComboBox*, 4> videoLists {};
    std::array<QComboBox*, 4> audioLists {};
    QCheckBox* autoAdjustBox;
    QPushButton* addNetworkCameraButton;
    // Where "Find cameras…" sends its probe (tests point it at the loopback).
    netcam::DiscoveryOptions discoveryOptions;
    // Handed to "Add network camera…" for its answers.
    std::function<void(const std::string&)> log;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void followVideo(int cameraIndex);
    std::array<NetworkCamera, 4> networkCameras() const;

    // Each row's network camera options, kept beside its list entry.
    std::array<NetworkCamera, 4> network_ {};
    int lastUsedCamera_ = -1;

    bool presets_;
    Prompter& prompter_;
};

} // namespace vantry::station::ui
