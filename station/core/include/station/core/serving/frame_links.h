#pragma once

#include "common/camera_word.h"
#include "common/frame_channel.h"
#include "common/station_settings.h"
#include "platform/messages.h"
#include "station/core/serving/frame_link_control.h"
#include "station/core/capture/frame_store.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class QTimer;

namespace vantry::station {

class HubAccess;
class PtzLink;

// The station's side of the frame channel to the stream server: one shared-memory record per
// camera for pictures and mailbox blocks, the server's messages, and the settings the server
// gets. Lives on the hub's thread; every write and message happens there, so a mailbox write
// and its sent message never interleave with a picture.
class FrameLinks final : public FrameLinkControl {
public:
    static constexpr int kPictureTimerMs = 60;
    // Bit 16: the server answers camera status requests. The low half is ours: 1 = a Linux
    // station.
    static constexpr uint32_t kServerWord = 0x10001;
    // How often the station looks whether its stream server still runs, and how long it waits
    // between two starts of a server that keeps ending.
    static constexpr int kServerWatchMs = 3000;
    static constexpr int kServerRestartSpacingMs = 60000;

    explicit FrameLinks(HubAccess& hub);
    ~FrameLinks() override;
    FrameLinks(const FrameLinks&) = delete;
    FrameLinks& operator=(const FrameLinks&) = delete;

    // FrameLinkControl
    void serverRequest(int cameraIndex, const ServerRequest& request) override;
    void frameFormat(int cameraIndex, const FrameFormat& format) override;
    void eventState(int cameraIndex, bool inEvent) override;
    void servingChanged(bool serving) override;
    void siteNameChanged() override;

    enum class Formats { Include, Leave };
    enum class Occasion { Registration, SettingsChanged, RemoteCommand };
    // The settings sequence for the server. Nothing happens while no server is known.
    void sendSettings(Formats formats, Occasion occasion);
    // The remote command that stops serving: disable, then "start" (which now stops).
    void stopServingRemotely();

    // The station's PTZ: viewers' commands (message 32792) go to it, and each camera's
    // capability mask comes from it (0 without one). Set once, or cleared before it goes.
    void setPtz(PtzLink* ptz) { ptz_ = ptz; }
    // Told when the stream server ended without being asked (before it is started again).
    void setServerEndedHandler(std::function<void()> handler) { serverEnded_ = std::move(handler); }
    // The router mapping of the stream server's port, re-applied when the server registers,
    // when serving is switched and when the server settings change (the address watch sets it).
    void setPortMappingStep(std::function<void()> step) { portMappingStep_ = std::move(step); }
    // A camera's PTZ capability changed: its viewers hear it at once (camera status 32824).
    void ptzCapabilityChanged(int cameraIndex);

    platform::WindowHandle serverWindow() const { return server_; }
    bool isStreaming(int cameraIndex) const;
    // One picture tick of a camera (the timer calls it); public for tests.
    void pictureTick(int cameraIndex);
    const common::FrameChannelWriter& writer(int cameraIndex) const { return *links_[cameraIndex].writer; }
    // Pictures written to a camera's record since start (diagnostics and tests).
    uint64_t picturesWritten(int cameraIndex) const { return links_[cameraIndex].written; }

private:
    struct Link {
        std::unique_ptr<common::FrameChannelWriter> writer;
        std::unique_ptr<QTimer> timer;
        bool streaming = false;
        bool hasFormat = false;
        FrameFormat format;
        std::vector<uint8_t> picture;
        FrameStamp lastWritten;
        uint64_t written = 0;
    };

    void watchServer();
    void startStreaming(int cameraIndex);
    void stopStreaming(int cameraIndex);
    bool writeMailbox(int cameraIndex, const std::vector<uint8_t>& block);
    bool writeFormat(int cameraIndex);
    void post(uint32_t msg, uint32_t wParam, int cameraIndex);
    void send(uint32_t msg, uint32_t wParam, int cameraIndex);
    bool isOffered(int cameraIndex) const;
    FrameStore* store(int cameraIndex) const;

    HubAccess& hub_;
    std::array<Link, common::kStationCameraCount> links_;
    platform::WindowHandle server_ = platform::kNoWindow;
    std::unique_ptr<QTimer> serverWatch_;
    std::chrono::steady_clock::time_point lastRestart_ {};
    bool restartWanted_ = false;
    PtzLink* ptz_ = nullptr;
    std::function<void()> serverEnded_;
    std::function<void()> portMappingStep_;
};

// The format block of a frame format: its bitmap header and the subtype identifier the server
// knows it by. Empty for a format with no such identifier.
std::vector<uint8_t> formatBlockOf(const FrameFormat& format);

} // namespace vantry::station
