// What a part of the station (the recorder, the frame links, the web server, the PTZ, the address
// watch, the dialogs, the services to come) may ask of the hub, and nothing more. Settings are read here and changed only through these calls, so the
// hub sees every change; everything happens on the hub's thread except post() and diagnostic()
// (the text log has its own lock, so a worker may write its lines there directly).
#pragma once

#include "common/event_log.h"
#include "common/service_settings.h"
#include "common/station_settings.h"
#include "station/core/capture/channel_messages.h"
#include "station/core/hub/indicator.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vantry::station {

class CameraChannel;

// Where the station keeps its files.
struct HubFolders {
    std::string dataFolder;    // settings, logs, mail, ftp, records
    std::string programFolder; // companion programs
};

class HubAccess {
public:
    virtual ~HubAccess() = default;

    // Reading.
    virtual const common::StationSettings& settings() const = 0;
    virtual const common::CaptureSettings& captureSettings(int cameraIndex) const = 0;
    virtual const HubFolders& folders() const = 0;
    virtual const std::string& settingsPath() const = 0;
    virtual CameraChannel* channel(int cameraIndex) = 0;
    virtual bool isDetectionActive(int cameraIndex) const = 0;
    virtual bool isLoggedIn() const = 0;
    // After close() nothing more is started or written.
    virtual bool isClosed() const = 0;

    // Changing. Detection switched on or off for now (the stored flag stays), or the stored
    // flag itself, with detection following it.
    virtual void switchDetection(int cameraIndex, bool on) = 0;
    virtual void setStoredDetection(int cameraIndex, bool on) = 0;
    // Any other change of the settings record; saveSettings() writes it at once (true when
    // written, a failure goes to the text log).
    virtual void changeSettings(const std::function<void(common::StationSettings&)>& change) = 0;
    virtual bool saveSettings() = 0;
    // Remote commands log the station in and out like its own login dialog.
    virtual void setLoggedIn(bool loggedIn) = 0;
    // Starts the stream server hidden unless it runs (also again after it ended unasked).
    virtual bool startStreamServer() = 0;

    // Showing and telling.
    virtual void showIndicator(int cameraIndex, IndicatorKind kind, IndicatorState state) = 0;
    virtual void showMessageText(int messageId, std::string_view text) = 0;
    virtual int addLogEntry(common::LogEntryType type, int cameraIndex, std::string_view text) = 0;
    virtual void diagnostic(std::string_view text) = 0;
    virtual void onGraphFailure(int cameraIndex, const std::string& step, const GraphFailure& failure) = 0;

    // Asking: a message from any thread, or a command by id with its camera word.
    virtual bool post(uint32_t msg, uint32_t wParam, int32_t lParam) = 0;
    virtual void command(uint32_t id, uint32_t cameraWord = 0) = 0;
    // The recorder opened a record file, or finished one: `finalPath` is the name it keeps
    // (empty: deleted, nothing worth keeping). Only the finished name lasts.
    virtual void recordFileOpened(int /*cameraIndex*/, const std::string& /*path*/) {}
    virtual void recordFileFinished(int /*cameraIndex*/, const std::string& /*workingPath*/, const std::string& /*finalPath*/) {}
};

} // namespace vantry::station
