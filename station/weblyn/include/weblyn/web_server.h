// weblyn: the web server that lets browsers and scripts reach the station. It serves the files
// of one web folder, the cameras' picture files, live MJPEG video and remote commands, asks
// for HTTP Digest authentication when a password is set, answers only the station's own host
// names, speaks HTTPS when given a certificate (the plain port then only points there), and
// limits what one client may hold. It knows nothing of the station: everything it needs is
// handed to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantry::weblyn {

// What a client proved: the remote password (or no password is set), or the watch-only one.
enum class Access { Full, WatchOnly };

// A remote command as the server hands it on: the four arguments of the command function
// (channel, command, password or address), and who sent it.
struct CommandCall {
    int channel = -1;
    std::string command;
    std::string argument;
    std::string address; // the client's address as the server sees it
    Access access = Access::Full;
};

struct CommandAnswer {
    int result = -1;
    std::string reply;
    // The command's password was wrong: it counts towards the address's lock-out like a
    // wrong Digest answer, and towards the limit of wrong command passwords of all addresses.
    bool wrongPassword = false;
};

// The remote command function, called on a connection's thread.
using CommandFunction = std::function<CommandAnswer(const CommandCall& call)>;
// A camera's live video over WebRTC as WHEP signals it: POST /whep/camN with an SDP offer
// opens a session, DELETE /whep/camN/ID ends it. Called on a connection's thread once the
// client proved a password (when one is set); it may block that thread for a few seconds.
struct WhepCall {
    bool open = true;      // POST: open a session; DELETE: end one
    std::string camera;    // "cam1" ...
    std::string sessionId; // DELETE
    std::string offer;     // POST: the SDP offer
    std::string address;   // the client's address as the server sees it
    Access access = Access::Full;
};

struct WhepReply {
    int status = 404;      // 201 with the answer; 200 for an ended session; else the refusal
    std::string sdp;       // 201
    std::string sessionId; // 201: the Location's last part
    std::string reason;    // one line for a refusal
};

using WhepFunction = std::function<WhepReply(const WhepCall& call)>;
// Largest SDP offer taken; a command's form fields stay within kMaxBodyBytes.
inline constexpr size_t kMaxOfferBytes = 65536;

// The station's recordings: GET (and HEAD) of "/api/..." and "/records/...", and DELETE of
// "/records/...". The server checks the password first; a DELETE further needs the remote
// password (a station without one deletes nothing over the web). Called on a connection's
// thread; it may block it for a moment.
struct FootageCall {
    std::string method; // "GET", "HEAD" or "DELETE"
    std::string path;   // percent-decoded: "/api/days", "/records/1-1765620000.mp4"
    std::map<std::string, std::string> query; // decoded query fields, the first of repeated names
    std::string address;
    Access access = Access::Full;
};

// A file the station hands out for a footage request, read on the connection's thread. While
// it is being made (completeSize() empty) the bytes written so far never change and more
// follow; once complete it is a plain file.
class FootageFile {
public:
    virtual ~FootageFile() = default;
    virtual std::optional<uint64_t> completeSize() = 0;
    virtual uint64_t availableBytes() = 0;
    // Up to size bytes at offset, waiting up to `wait` for bytes still being made: the count,
    // 0 at the end of the complete file, -1 when the wait ran out, -2 when it cannot be read
    // (its making failed).
    virtual int64_t read(uint64_t offset, uint8_t* buffer, size_t size, std::chrono::milliseconds wait) = 0;
};

struct FootageReply {
    int status = 404;
    std::string contentType = "application/json";
    std::string body;                  // JSON, or a refusal's text
    std::shared_ptr<FootageFile> file; // a video or picture to send instead of body
    std::string fileName;              // sent as an attachment under this name
    std::string reason;                // why it was refused, for the log
};

using FootageFunction = std::function<FootageReply(const FootageCall& call)>;

// Called when a browser asks for a camera's picture file (at most once a second).
using PictureNotify = std::function<void()>;
// The newest JPEG picture of camera 0..3 for live video; false when the camera is not served.
// Called on a connection's thread while somebody watches, never otherwise.
using LivePictureSource = std::function<bool(int camera, std::vector<uint8_t>& jpeg)>;
// One line for the station's text log (refusals, lock-outs, binding failures).
using LogFunction = std::function<void(const std::string& line)>;

struct WebServerStatistics {
    int connections = 0;   // open browser connections
    uint64_t requests = 0; // requests answered since the service was enabled
    uint64_t refused = 0;  // requests refused (authentication, limits, bad paths)
};

struct WebServerLimits {
    int connections = 16;
    // As many as a browser opens to one host at once (six): a page loading its script, style
    // and pictures together must not have one of them refused.
    int connectionsPerAddress = 6;
    // Slots kept for addresses that authenticated within trustedSeconds, while a password is set.
    int reservedForTrusted = 4;
    int trustedSeconds = 600;
    // A stranger whose waiting connection was closed to make room may not close others' for
    // this long (it is refused while every slot is busy).
    int madeRoomSeconds = 30;
    int headerTimeoutSeconds = 10;
    // An address whose connections missed the header deadline this often within the failure
    // window gets shortHeaderTimeoutSeconds for its connections until the window passes.
    int headerMissesBeforeShortDeadline = 2;
    int shortHeaderTimeoutSeconds = 2;
    int idleTimeoutSeconds = 10;
    int failuresBeforeLockOut = 5;
    int failureWindowSeconds = 60;
    int lockOutSeconds = 60;
    // Wrong command passwords of all addresses together within the failure window before
    // every command is refused for lockOutSeconds.
    int commandFailuresOfAll = 20;
    int nonceLifetimeSeconds = 300;
    int maxLiveRate = 10;              // pictures per second of /live/N.mjpg
    int connectionNoticeSeconds = 600; // Inf_Connection again after this long without requests
};

// HTTPS: with it on, the service's port only redirects to the HTTPS port.
struct TlsSettings {
    bool enabled = false;
    int port = 8443;
    std::string certificatePem; // the server's certificate first, then any chain
    std::string keyPem;
};

inline constexpr const char* kRealm = "Vantry";

class WebServer {
public:
    explicit WebServer(WebServerLimits limits = {});
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // The server as a whole; 1 when it runs.
    int start();
    void stop();
    int isRunning() const;
    // Enable (1, folder, start page, port) or disable (0) the web service; 1 while enabled.
    // A port that cannot be bound gives 0 with the reason in lastError().
    int enableService(int enable, const std::string& folder, const std::string& startPage, int port, int flags = 0);
    // The remote password: a client that proves it may do everything.
    void setAccessPassword(const std::string& password);
    void setNotifyWindow(PictureNotify notify);
    void setCallBackFunction(CommandFunction function);
    // 1 on success; the first field is the number of browser connections.
    int getConnectionStatus(WebServerStatistics* statistics) const;

    // The watch-only password: pages, pictures and live video, and no command that changes
    // anything. Ignored while it equals the remote password.
    void setViewerPassword(const std::string& password);
    // Names the station answers to besides its addresses, localhost and the computer's name.
    void setHostNames(const std::vector<std::string>& names);
    // The address to listen on (IPv4 or IPv6 literal); empty: every address. Taken at the next
    // EnableService.
    void setBindAddress(const std::string& address);
    // Taken at the next EnableService.
    void setTls(TlsSettings tls);
    void setLivePictureSource(LivePictureSource source);
    // Without one, /whep/ is not found.
    void setWhepFunction(WhepFunction function);
    // Without one, /api/ and /records/ are looked up in the web folder like any file.
    void setFootageFunction(FootageFunction function);
    void setLogFunction(LogFunction log);
    std::string lastError() const;
    // The port the service listens on (the bound one when 0 was asked), 0 when disabled. With
    // HTTPS on it is the plain port that redirects.
    int boundPort() const;
    // The HTTPS port while HTTPS is on, else 0.
    int boundHttpsPort() const;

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
