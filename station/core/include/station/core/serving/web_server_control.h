// Remote viewing in a browser: the station's side of the web server. Starts and stops the
// service with the settings (folder, port, access password), keeps the cameras' picture files
// in the web folder fresh while browsers look, serves live MJPEG from the frame stores, and
// answers the remote commands on the hub's thread.
#pragma once

#include "platform/main_thread_relay.h"
#include "station/core/serving/footage_routes.h"
#include "station/core/serving/remote_commands.h"
#include "station/core/serving/web_server_link.h"
#include "common/picture.h"
#include "weblyn/web_server.h"

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class QObject;
class QTimer;

namespace vantry::station {

class HubAccess;

// The newest frame of camera 0..3 as a JPEG of the served size; called on the picture threads
// and the live-video connections.
using CameraPictureSource = common::CameraJpegSource;

struct WebServerOptions {
    std::chrono::milliseconds refreshInterval { 1000 };  // between two pictures of one camera
    std::chrono::milliseconds connectionCheck { 30000 }; // timer 11
    weblyn::WebServerLimits limits {};
    // Told after the service started or stopped, with whether serving is switched on and the
    // port browsers use (the HTTPS port while HTTPS is on), so that the router's mapping of
    // the web port follows (the address watch).
    std::function<void(bool enabled, int port)> servingChanged;
    // Further names the station answers to, asked at each start of the service and while it
    // runs (the router's public address, which the address watch learns).
    std::function<std::vector<std::string>()> extraHostNames;
    // Saves the cameras' record indexes (on the hub's thread) before a browser's deletion.
    std::function<void()> saveRecordIndexes;
};

class WebServerControl final : public WebServerLink, public RemoteCommandTarget {
public:
    static constexpr int kDefaultPort = 80;
    static constexpr int kFallbackPort = 82;
    static constexpr const char* kStartPage = "Index.html";
    static constexpr const char* kLogo = "logo.jpg";

    WebServerControl(HubAccess& hub, CameraPictureSource pictures, WebServerOptions options = {});
    ~WebServerControl() override;
    WebServerControl(const WebServerControl&) = delete;
    WebServerControl& operator=(const WebServerControl&) = delete;

    // Start-up: the web folder and its pages, the command function, and the service when it
    // is enabled (port 80 falls back to 82, which is then kept).
    void startUp();
    // 1 when the service is enabled afterwards.
    int startService();
    void stopService();
    // Adopts the settings' root, port, picture size and camera mask; a change while serving
    // restarts the service (and shows the message when that fails). False when it failed.
    bool configure();

    std::string webFolder() const;
    int port() const { return port_; }
    // The HTTPS port while the service runs with HTTPS, else 0.
    int httpsPort() const { return serving_ ? server_.boundHttpsPort() : 0; }
    bool picturesRunning() const;
    void startPictureThreads();
    void stopPictureThreads();
    // The timer's check: without browser connections the picture threads end.
    void checkConnections();
    // The live picture of a camera as JPEG (shared by every viewer of it), on any thread.
    bool livePicture(int camera, std::vector<uint8_t>& jpeg);
    // Remote command from a connection's thread: carried out on the hub's thread.
    int remoteCommand(int channel, const std::string& command, const std::string& argument, std::string& reply,
                      RemoteAccess access = RemoteAccess::Full, bool* wrongPassword = nullptr);
    weblyn::WebServer& server() { return server_; }
    // The recordings for browsers; null until the service first started.
    FootageRoutes* footage() { return footage_.get(); }
    // Empties up to `bytes` of the footage cache when it lies on the drive of `folder` (the
    // recycling asks before it deletes records); the bytes freed.
    uint64_t releaseFootageCache(const std::string& folder, uint64_t bytes);

    // WebServerLink
    void picturesWanted() override;
    void toggleServing() override;
    void optionsApplied(const common::StationSettings& before) override;
    void pauseForDeviceChange() override;
    void resumeAfterDeviceChange() override;
    bool isServing() const override { return serving_; }
    void stationClosing() override;
    void stationStateChanged() override;
    std::string certificateFingerprint() const override { return fingerprint_; }

    // RemoteCommandTarget (hub's thread)
    bool isRunning() const override;
    const std::string& loginPassword() const override;
    bool isLoggedIn() const override;
    void setLoggedIn(bool loggedIn) override;
    bool isRecording(int camera) const override;
    bool startRecording(int camera) override;
    void stopRecording(int camera) override;
    bool isDetecting(int camera) const override;
    void toggleDetection(int camera) override;
    bool isVideoServerOn() const override;
    void setVideoServer(bool on) override;
    bool isWebServerOn() const override;
    bool startWebServer() override;
    void stopWebServer() override;
    void requestClose() override;
    void addConnectionEntry(int camera, const std::string& text) override;

    // Whether the page shows the camera's live video (any thread): a camera the web server
    // does not serve, or one without a device, is not shown.
    bool showsLiveVideo(int camera) const
    {
        return camera >= 0 && camera < 4 && liveAllowed_[static_cast<size_t>(camera)].load();
    }

private:
    struct Camera {
        std::mutex pictureLock; // held while the picture file is written
        std::thread thread;
        std::atomic<bool> running { false };
        std::mutex liveLock;
        std::vector<uint8_t> liveJpeg;
        std::chrono::steady_clock::time_point liveTime {};
    };

    void pictureLoop(int camera);
    bool writePicture(int camera);
    // The camera's newest frame as a JPEG of the served size, made with this thread's encoder.
    bool sizedJpeg(int camera, std::vector<uint8_t>& jpeg) const;
    void updateServedCameras();
    void writeStatus();
    std::string statusJson() const;
    std::string accessPassword() const;
    std::string viewerPassword() const;
    std::vector<std::string> hostNames() const;
    // The certificate and key for HTTPS: the user's files, or the station's own (made at the
    // first start). False with the reason.
    bool prepareTls(weblyn::TlsSettings& tls, std::string& error);
    void showCannotStart();
    // The footage service's cameras and folders as the settings give them now.
    footage::FootageSettings footageSettings() const;
    void prepareFootage();
    // Runs the saving of the record indexes on the hub's thread and waits for it; false when
    // the station is closing or it took too long.
    bool saveIndexesFromConnection();

    HubAccess& hub_;
    CameraPictureSource pictures_;
    WebServerOptions options_;
    weblyn::WebServer server_;
    std::unique_ptr<QObject> context_;
    // Connection threads hand log lines and remote commands to the hub's thread; dropped once
    // the control is gone.
    platform::MainThreadRelay relay_;
    std::unique_ptr<QTimer> checkTimer_; // timer 11
    std::unique_ptr<QTimer> statusTimer_;
    bool statusDue_ = false;
    std::string lastStatus_;
    std::vector<std::string> lastHostNames_;
    std::string fingerprint_;
    std::vector<std::string> certificateNames_;
    bool certificateFailed_ = false; // the last start failed for its certificate, not a port

    std::string root_;
    int port_ = kDefaultPort;
    std::atomic<int> width_ { 320 };
    std::atomic<int> height_ { 240 };
    int cameraMask_ = -1;
    std::string listening_; // HTTPS, its port, certificate and bind address as last adopted
    bool serving_ = false;
    bool pausedServing_ = false;
    std::atomic<bool> stop_ { false };
    std::atomic<bool> closing_ { false };
    std::atomic<bool> abandonWaits_ { false };
    std::array<std::atomic<bool>, 4> liveAllowed_ {};
    std::array<Camera, 4> cameras_ {};
    std::string noPassword_;
    mutable std::string password_;
    std::unique_ptr<FootageRoutes> footage_;
};

} // namespace vantry::station
