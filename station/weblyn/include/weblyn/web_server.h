// weblyn: the web server that lets browsers and scripts reach the station. It serves the files
// of one web folder, the cameras' picture files, live MJPEG video and remote commands, asks
// for HTTP Digest authentication when a password is set, and limits what one client may hold.
// It knows nothing of the station: everything it needs is handed to it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vantry::weblyn {

// The remote command function: (channel, command, password or address, reply) -> result.
// Called on a connection's thread.
using CommandFunction = std::function<int(int channel, const std::string& command, const std::string& argument,
                                          std::string& reply)>;
// Called when a browser asks for a camera's picture file (at most once a second).
using PictureNotify = std::function<void()>;
// The newest JPEG picture of camera 0..3 for live video; false when the camera is not served.
// Called on a connection's thread while somebody watches, never otherwise.
using LivePictureSource = std::function<bool(int camera, std::vector<uint8_t>& jpeg)>;
// One line for the station's text log (refusals, lock-outs, binding failures).
using LogFunction = std::function<void(const std::string& line)>;

struct WebServerStatistics {
    int connections = 0;      // open browser connections
    uint64_t requests = 0;    // requests answered since the service was enabled
    uint64_t refused = 0;     // requests refused (authentication, limits, bad paths)
};

struct WebServerLimits {
    int connections = 16;
    int connectionsPerAddress = 4;
    int headerTimeoutSeconds = 10;
    int idleTimeoutSeconds = 10;
    int failuresBeforeLockOut = 5;
    int failureWindowSeconds = 60;
    int lockOutSeconds = 60;
    int maxLiveRate = 10;                 // pictures per second of /live/N.mjpg
    int connectionNoticeSeconds = 600;    // Inf_Connection again after this long without requests
};

inline constexpr const char* kRealm = "Vantry";

class WebServer {
public:
    explicit WebServer(WebServerLimits limits = {});
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // The server as a whole; 1 when it runs.
    int Start();
    void Stop();
    int IsRunning() const;
    // Enable (1, folder, start page, port) or disable (0) the web service; 1 while enabled.
    // A port that cannot be bound gives 0 with the reason in lastError().
    int EnableService(int enable, const std::string& folder, const std::string& startPage, int port, int flags = 0);
    void SetAccessPassword(const std::string& password);
    void SetNotifyWindow(PictureNotify notify);
    void SetCallBackFunction(CommandFunction function);
    // 1 on success; the first field is the number of browser connections.
    int GetConnectionStatus(WebServerStatistics* statistics) const;

    void setLivePictureSource(LivePictureSource source);
    void setLogFunction(LogFunction log);
    std::string lastError() const;
    // The port the service listens on (the bound one when 0 was asked), 0 when disabled.
    int boundPort() const;

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The operations by their library names, on one web server of the process.
int WebServerStart(void* criticalSection = nullptr);
void WebServerStop();
int WebServerIsRunning();
int WebServerEnableService(int enable, const char* folder, const char* startPage, int port, int flags);
void WebServerSetAccessPassword(const char* password);
void WebServerSetNotifyWindow(PictureNotify notify);
void WebServerSetCallBackFunction(CommandFunction function);
int WebServerGetConnectionStatus(WebServerStatistics* statistics);
WebServer& processWebServer();

} // namespace vantry::weblyn
