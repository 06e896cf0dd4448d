#pragma once

#include "netcam/camera_probe.h"
#include "netcam/onvif_media.h"
#include "netcam/ws_discovery.h"

#include <QDialog>

#include <array>
#include <functional>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTreeWidget;

namespace vantry::station::ui {

// A network camera as a row of the Devices dialog keeps it: the addresses carry the user name
// and password inside (percent-encoded), as the settings file does.
struct NetworkCamera {
    std::string url; // empty: the row has no network camera
    std::string transport = "tcp";
    std::string substreamUrl;
    friend bool operator==(const NetworkCamera&, const NetworkCamera&) = default;
};

// "Add network camera…": which camera, its address, user name, password, transport and
// substream, a Test that answers within 10 s, and "Find cameras…" that lists the cameras
// answering one discovery probe and fills the addresses from the chosen one's media service.
// Nothing here waits for the network on the UI thread: the probe, the search and the lookup
// run on threads of their own and post their answers back.
class NetworkCameraDialog final : public QDialog {
    Q_OBJECT
public:
    // `current` is each camera's network camera (empty url: none); `camera` the one to start on.
    NetworkCameraDialog(const std::array<NetworkCamera, 4>& current, int camera, netcam::DiscoveryOptions discovery,
                        QWidget* parent = nullptr);
    ~NetworkCameraDialog() override;

    int camera() const;
    // The camera as OK hands it to the row; empty url when the fields do not make an address.
    NetworkCamera networkCamera() const;
    // Empty when the fields make a usable camera, else why not (shown in the dialog on OK).
    QString problem() const;
    void accept() override;

    // Each starts work off the UI thread; its answer lands in the label below it.
    void test();
    void findCameras();
    void useFoundCamera(int row);

    bool testRunning() const { return probe_ && testing_; }
    bool searching() const { return finder_ && searching_; }
    bool lookingUp() const { return lookup_ && lookingUp_; }
    const std::vector<netcam::DiscoveredCamera>& foundCameras() const { return found_; }

    QComboBox* cameraList;
    QLineEdit* urlField;
    QLineEdit* userField;
    QLineEdit* passwordField;
    QComboBox* transportList;
    QLineEdit* substreamField;
    QPushButton* testButton;
    QLabel* testAnswer;
    QPushButton* findButton;
    QTreeWidget* foundList;
    QPushButton* useFoundButton;
    QLabel* findAnswer;
    QLabel* problemLabel;
    // Where the answers of Test and Find cameras are also written (the station's text log),
    // so that a camera that failed its test can be looked into later; none: not written.
    std::function<void(const std::string&)> log;

signals:
    void testAnswered();
    void searchAnswered();
    void lookupAnswered();

private:
    void fill(const NetworkCamera& camera);
    // Credentials typed into an address move to their own fields, where the password is hidden.
    void takeCredentialsOutOfAddresses();
    std::string mainAddress() const;
    void showTestAnswer(uint64_t id, const netcam::ProbeResult& result);
    void showFound(uint64_t id, const std::vector<netcam::DiscoveredCamera>& cameras, const std::string& error);
    void showStreams(uint64_t id, const netcam::OnvifStreams& streams, const std::string& password);

    netcam::DiscoveryOptions discovery_;
    std::vector<netcam::DiscoveredCamera> found_;
    // An answer from a test, search or lookup that was started again since is left unshown.
    uint64_t testId_ = 0;
    uint64_t searchId_ = 0;
    uint64_t lookupId_ = 0;
    bool testing_ = false;
    bool searching_ = false;
    bool lookingUp_ = false;
    // Last: their destructors cancel and wait for the threads, whose answers are then dropped
    // with this object's pending events.
    std::unique_ptr<netcam::CameraProbe> probe_;
    std::unique_ptr<netcam::CameraFinder> finder_;
    std::unique_ptr<netcam::OnvifStreamLookup> lookup_;
};

// The address as people may see it: without user name and password, else redacted.
QString shownAddress(const std::string& url);

} // namespace vantry::station::ui
