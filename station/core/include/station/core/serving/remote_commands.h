// The remote commands that browsers and scripts send through the web server: log in and out,
// recording and detection per camera, the two servers, closing, and the questions about
// each state. One function answers them with a reply text and a result code
// (1 success or "on", 0 "off" or a failed start, -1 refused).
#pragma once

#include <string>
#include <string_view>

namespace vantry::station {

// What the commands act on: the station's state as its own menus see it.
class RemoteCommandTarget {
public:
    virtual ~RemoteCommandTarget() = default;

    virtual bool isRunning() const = 0;                   // the station takes commands at all
    virtual const std::string& loginPassword() const = 0; // empty: the station has none
    virtual bool isLoggedIn() const = 0;
    virtual void setLoggedIn(bool loggedIn) = 0;
    virtual bool isRecording(int camera) const = 0;
    // Switches recording on and starts it in the camera's mode; false when it did not start
    // (the switch is off again).
    virtual bool startRecording(int camera) = 0;
    virtual void stopRecording(int camera) = 0;
    virtual bool isDetecting(int camera) const = 0;
    // The station's own "Apply Motion Detection" for the camera.
    virtual void toggleDetection(int camera) = 0;
    virtual bool isVideoServerOn() const = 0;
    virtual void setVideoServer(bool on) = 0;
    virtual bool isWebServerOn() const = 0;
    virtual bool startWebServer() = 0; // false when the service cannot start
    virtual void stopWebServer() = 0;
    virtual void requestClose() = 0;
    virtual void addConnectionEntry(int camera, const std::string& text) = 0;
};

namespace remote {
inline constexpr std::string_view kCannotExecute = "Result: The commmand cannot be executed!";
inline constexpr std::string_view kNotSupported = "Result: Vantry doesn't support Web commands!";
inline constexpr std::string_view kWrongPassword = "Result: The password is not correct!";
inline constexpr std::string_view kMustLogIn = "Result: You must log in first!";
inline constexpr std::string_view kOk = "Result: OK!";
// A recording that the station could not start is not reported as started.
inline constexpr std::string_view kRecordCannotStart = "Result: Cannot start the video recording!";
inline constexpr std::string_view kWatchOnly = "Result: This password may only watch!";
} // namespace remote

// What the sender proved to the web server: the remote password (or none is set), or the
// watch-only password, which may ask but never change anything.
enum class RemoteAccess { Full, WatchOnly };

// (channel, command, password or address, reply) -> result. Command names compare exactly.
// wrongPassword (when given) tells whether the command's password was the wrong one, so that
// the web server can count the guess.
int runRemoteCommand(RemoteCommandTarget& target, int channel, const std::string& command, const std::string& argument,
                     std::string& reply, RemoteAccess access = RemoteAccess::Full, bool* wrongPassword = nullptr);

} // namespace vantry::station
