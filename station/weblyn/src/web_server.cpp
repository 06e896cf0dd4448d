/*
 * Runs the station's HTTP or HTTPS web service on libmicrohttpd, with one thread per connection.
 * WebServer is a thin front for Impl, which owns two Listener objects: the service port and, when
 * TLS is on, a plain port that only redirects to HTTPS. Connections first pass the server's own
 * admission step (onAccept into decideSlot) and a watchdog thread that enforces header deadlines.
 * Each request then passes the gates in admit (lock-out, Host check, Digest authentication, body
 * limits) before handle sends it to commands, WHEP sessions, recordings, live MJPEG streams or
 * files from the web folder. Per-address records under addressMutex_ drive lock-out, trust, short
 * deadlines and eviction, while configMutex_ guards the settings and callbacks.
 */
#include "weblyn/web_server.h"

#include "weblyn/connection_slots.h"
#include "weblyn/digest_auth.h"
#include "weblyn/host_names.h"
#include "weblyn/tls_identity.h"
#include "weblyn/web_request.h"

#include "platform/listen_socket.h"
#include "platform/unique_fd.h"

#include <microhttpd.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace vantry::weblyn {

namespace {

using Clock = std::chrono::steady_clock;

// Used both in the line that opens each part of a live stream and in the stream's Content-Type, so
// the two always name the same boundary.
constexpr const char* kBoundary = "vantryframe";
// Picture requests run the notify callback at most once per this interval, counted across all
// clients together.
constexpr auto kNotifyInterval = std::chrono::seconds(1);
// How often the watchdog checks header deadlines; a slow client is cut within about this long
// after its deadline passes.
constexpr auto kWatchdogPeriod = std::chrono::milliseconds(200);
// Hostile clients come in crowds: the same kind of refusal is logged at most this often.
constexpr auto kRefusalLogInterval = std::chrono::seconds(10);
// Once there are more records than this, record() sweeps out the stale ones, and logRefusal
// forgets all of its per-kind times.
constexpr size_t kMaxRememberedAddresses = 4096;
// An address refused this often within this many seconds pushes: it may not close another's
// waiting connection to get in, and its own may be closed for a newcomer however young.
constexpr size_t kPushyRefusals = 3;
constexpr int kPushyRefusalSeconds = 10;
// TLS 1.2 and 1.3 only; everything older has known breaks.
constexpr const char* kTlsPriorities = "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2";
// Pages may use only what the station itself serves: no inline script, no other site's
// code, and nobody may frame them (clickjacking).
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; connect-src 'self'; "
    "media-src 'self' blob:; object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
// One year in seconds (365 × 86400); the header is sent only by the TLS listener.
constexpr const char* kStrictTransportSecurity = "max-age=31536000";

// These texts key every per-address record, so two spellings of the same client must give the same
// text. A null address or a family other than IPv4 and IPv6 gives "?".
std::string addressText(const sockaddr* address)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (!address)
        return "?";
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    } else if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        // An IPv4 client of a dual-stack socket is the same client as over IPv4.
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr))
            ::inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], text, sizeof text);
        else
            ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    } else {
        return "?";
    }
    return text;
}

// "?" when libmicrohttpd gives no address; all such clients then share one record.
std::string clientAddress(MHD_Connection* connection)
{
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    return info ? addressText(info->client_addr) : std::string("?");
}

// The station's address that a connection arrived on.
std::string localAddressOf(int fd)
{
    // Empty for a negative fd or when getsockname fails; callers pass the text on to the host
    // check and the redirect as it is.
    sockaddr_storage address {};
    socklen_t length = sizeof address;
    if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return {};
    return addressText(reinterpret_cast<sockaddr*>(&address));
}

// ASCII equality that ignores case; the Digest qop value is compared with it.
bool equalsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Lowers a copy of the text, so that a Digest response written with upper-case hex digits still
// compares equal.
std::string lowerText(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

struct Listener;

// What the server knows of one open connection: its slot and its header deadline.
struct SocketState {
    // Once a state is in its listener's set, each of its fields is read and written under
    // socketsMutex_.
    Listener* listener = nullptr;
    int fd = -1;
    std::string address;
    // Copied from the address's record when the connection opens, and set once the connection
    // authenticates; decideSlot passes it on to the admission decision.
    bool trusted = false;
    // Start of the current wait for a request line and headers; onCompleted resets it so that each
    // request on a kept-alive connection gets a fresh deadline.
    Clock::time_point waitingSince = Clock::now();
    // Set once the headers are in; while it is set, the watchdog leaves the connection alone.
    bool inRequest = false;
    // Set when the socket was shut down for a deadline or to make room. Such a socket no longer
    // takes a slot and is not cut again, though it stays in the set until libmicrohttpd reports it
    // closed.
    bool cutOff = false;
};

// One request in progress.
struct RequestState {
    std::string target; // the request target exactly as the request line gave it
    // Set when the gates have run, so that later calls for the same request, such as body pieces,
    // skip them.
    bool started = false;
    // The answer is already queued. Any body that still arrives is discarded, and onCompleted does
    // not count the request as served.
    bool refused = false;
    // Filled by authentication; it stays Full when no password is set.
    Access access = Access::Full;
    std::string body;
    std::string whepCamera; // a WHEP request's camera ("cam1"), else empty
};

// One listening port: the service itself, or the plain port that only redirects to HTTPS.
struct Listener {
    WebServer::Impl* impl = nullptr;
    bool tls = false;
    // Its requests go to redirect() instead of handle(), and its connections are not counted in
    // connectionCount_.
    bool redirectOnly = false;
    // Null while this listener is not running.
    MHD_Daemon* daemon = nullptr;
    // The port from the listening result rather than the one that was asked for.
    int port = 0;
    std::set<SocketState*> sockets; // under the server's sockets lock
};

// Granted lets the request go on. Missing and Stale both get a new challenge, Stale with
// stale=true so that a browser retries without asking for the password again. Only Wrong counts
// towards lock-out.
enum class Verdict {
    Granted,
    Missing, // no usable credentials: ask, count nothing
    Wrong,   // an answer to one of our nonces that proves no password: counted
    Stale    // an answer to a nonce we do not know for this client, or a count used before
};

struct Authentication {
    Verdict verdict = Verdict::Missing;
    Access access = Access::Full;
};

} // namespace

// Holds everything the server knows. WebServer's setters write its fields under configMutex_, and
// libmicrohttpd's callbacks reach it through their Listener's impl pointer.
class WebServer::Impl {
public:
    explicit Impl(WebServerLimits limits)
        : limits_(limits)
        , nonces_(nonceLimits(limits))
        , opaque_(randomHex(16))
    {
    }
    // Stops the watchdog and both daemons before the members they use are destroyed.
    ~Impl() { disable(); }

    // Only the lifetime comes from the server limits; the other nonce limits keep their defaults.
    static DigestNonces::Limits nonceLimits(const WebServerLimits& limits)
    {
        DigestNonces::Limits nonceLimits;
        nonceLimits.lifetime = std::chrono::seconds(limits.nonceLifetimeSeconds);
        return nonceLimits;
    }

    int enable(const std::string& folder, const std::string& startPage, int port);
    void disable();

    WebServerLimits limits_;
    // Set by start(); enableService does nothing until it is set.
    std::atomic<bool> running_ { false };

    // Guards the settings and callbacks below. Callbacks are copied out under it and called after
    // it is released, so a callback that calls a setter does not block on this lock.
    mutable std::mutex configMutex_;
    std::string password_;
    std::string viewerPassword_;
    PictureNotify notify_;
    CommandFunction command_;
    WhepFunction whep_;
    FootageFunction footage_;
    LivePictureSource live_;
    LogFunction log_;
    std::string lastError_;
    std::string folder_;
    std::string startPage_;
    std::string bindAddress_;
    TlsSettings tls_;
    // The ports actually bound: port_ is the plain port (the redirect one when TLS is on), and
    // httpsPort_ is 0 without TLS.
    int port_ = 0;
    int httpsPort_ = 0;

    Listener service_;
    Listener redirect_;
    // Set by disable() before the daemons stop; live and footage readers poll it, so their long
    // waits end.
    std::atomic<bool> stopping_ { false };
    HostNames hostNames_;
    DigestNonces nonces_;
    // A random value fixed for the life of this Impl and sent in every challenge.
    std::string opaque_;

    // Guards each Listener's sockets set and the SocketState fields. When both locks are needed,
    // this one is taken before addressMutex_.
    std::mutex socketsMutex_;
    // Counts the open connections of the service listener; connections of the redirect listener
    // are not counted.
    std::atomic<int> connectionCount_ { 0 };
    std::atomic<uint64_t> requests_ { 0 };
    std::atomic<uint64_t> refused_ { 0 };

    // Guards addresses_, the command lock-out, lastNotify_ and lastRefusalLog_.
    std::mutex addressMutex_;
    // History of one client address. A time point left at its default, the clock's epoch, means
    // "never", so every "until" test on it is false.
    struct AddressRecord {
        std::deque<Clock::time_point> failures;
        Clock::time_point lockedUntil {};
        Clock::time_point lastRequest {};
        Clock::time_point trustedUntil {};
        std::deque<Clock::time_point> headerMisses;
        Clock::time_point shortDeadlineUntil {};
        Clock::time_point madeRoomUntil {};     // its waiting connection was closed for another's
        std::deque<Clock::time_point> refusals; // the last connections refused for want of a slot
        Clock::time_point lastServed {};        // the last request answered with what it asked for
        bool announced = false;
    };
    std::map<std::string, AddressRecord> addresses_;
    // Wrong command passwords from all addresses together within failureWindowSeconds.
    std::deque<Clock::time_point> commandFailures_;
    Clock::time_point commandsLockedUntil_ {};
    Clock::time_point lastNotify_ {};
    // The last log time for each refusal kind. Some kinds include an address, which is why the map
    // is cleared once it grows too large.
    std::map<std::string, Clock::time_point> lastRefusalLog_;

    // Runs watch(); it is stopped and joined first thing in disable().
    std::thread watchdog_;
    std::mutex watchdogMutex_;
    std::condition_variable watchdogWake_;
    bool watchdogStop_ = false;

    // Copies the callback under configMutex_ and calls it outside the lock, so logging never holds
    // the lock while the callback runs.
    void log(const std::string& line)
    {
        LogFunction log;
        {
            std::lock_guard lock(configMutex_);
            log = log_;
        }
        if (log)
            log("Web server: " + line);
    }
    // Refusals of one kind logged at most every ten seconds.
    void logRefusal(const std::string& kind, const std::string& line)
    {
        // Every refusal is counted, even when its line is not logged.
        ++refused_;
        {
            std::lock_guard lock(addressMutex_);
            auto& last = lastRefusalLog_[kind];
            const auto now = Clock::now();
            // A default time point means this kind was never logged. For example, of two slot
            // refusals 3 s apart, only the first is logged.
            if (last != Clock::time_point {} && now - last < kRefusalLogInterval)
                return;
            last = now;
            // Clearing forgets every kind, so each kind logs again at its next refusal; this keeps
            // the map bounded when kinds carry addresses.
            if (lastRefusalLog_.size() > kMaxRememberedAddresses)
                lastRefusalLog_.clear();
        }
        log(line);
    }
    // Either password being set means decideSlot reserves slots for trusted clients.
    bool passwordsSet()
    {
        std::lock_guard lock(configMutex_);
        return !password_.empty() || !viewerPassword_.empty();
    }

    // Admission, deadlines and lock-out.
    bool admit(Listener& listener, const std::string& address);
    bool decideSlot(Listener& listener, const std::string& address, std::string& line, const char*& kind);
    void watch();
    AddressRecord& record(const std::string& address); // addressMutex_ held
    bool lockedOut(const std::string& address);
    bool isTrusted(const std::string& address);
    void noteServed(const std::string& address);
    void markTrusted(const std::string& address, MHD_Connection* connection);
    void countFailure(const std::string& address);
    void countCommandFailure(const std::string& address);
    bool commandsLocked();

    // One request, step by step.
    MHD_Result handle(Listener& listener, MHD_Connection* connection, const char* url, const char* method, const char* uploadData,
                      size_t* uploadDataSize, void** requestContext);
    // A step gives the answer it queued (or MHD_YES to go on reading a body), or nothing to
    // let the request on to the next step.
    using StepResult = std::optional<MHD_Result>;
    StepResult admit(Listener& listener, MHD_Connection* connection, RequestState& request, std::string_view verb,
                     const std::string& address);
    StepResult refuseLockedOut(Listener& listener, MHD_Connection* connection, RequestState& request, const std::string& address);
    StepResult refuseUnknownHost(Listener& listener, MHD_Connection* connection, RequestState& request,
                                 const std::string& address);
    StepResult refuseUnauthenticated(Listener& listener, MHD_Connection* connection, RequestState& request, std::string_view verb,
                                     const std::string& address);
    StepResult limitCommandBody(Listener& listener, MHD_Connection* connection, RequestState& request, std::string_view verb,
                                const std::string& address);
    MHD_Result receiveCommand(Listener& listener, MHD_Connection* connection, RequestState& request, const char* uploadData,
                              size_t* uploadDataSize, const std::string& address);
    MHD_Result serveRead(Listener& listener, MHD_Connection* connection, RequestState& request, std::string_view verb,
                         const std::string& address);
    MHD_Result redirect(Listener& listener, MHD_Connection* connection, const char* method, size_t* uploadDataSize,
                        void** requestContext);
    std::optional<std::string> checkHost(MHD_Connection* connection, const std::string& address);
    Authentication authenticate(MHD_Connection* connection, std::string_view method, const std::string& target,
                                const std::string& address);
    MHD_Result challenge(Listener& listener, MHD_Connection* connection, const std::string& address, bool stale);
    MHD_Result route(Listener& listener, MHD_Connection* connection, RequestState& request, const std::string& path,
                     const std::string& address);
    MHD_Result serveFile(Listener& listener, MHD_Connection* connection, const std::string& path, bool picture);
    MHD_Result serveLive(Listener& listener, MHD_Connection* connection, int camera);
    MHD_Result runCommand(Listener& listener, MHD_Connection* connection, const RequestState& request,
                          const std::string& address);
    MHD_Result runWhep(Listener& listener, MHD_Connection* connection, const RequestState& request, const std::string& address);
    MHD_Result endWhep(Listener& listener, MHD_Connection* connection, const RequestState& request, const std::string& address);
    bool isFootagePath(const std::string& path);
    MHD_Result serveFootage(Listener& listener, MHD_Connection* connection, const RequestState& request, std::string_view verb,
                            const std::string& path, const std::string& address);
    MHD_Result sendFootageFile(Listener& listener, MHD_Connection* connection, const FootageReply& reply);
    void noteRequest(const std::string& address, bool startPage);

    MHD_Result queue(const Listener& listener, MHD_Connection* connection, unsigned status, MHD_Response* response);
    MHD_Result queueText(const Listener& listener, MHD_Connection* connection, unsigned status, std::string_view text,
                         bool close = false);
};

namespace {

// "/whep/cam1" or a substream's "/whep/cam1sub" (and, with `session`, "/whep/cam1/ID"): the
// camera's name, or nothing. A session id is 32 hex digits, as the sessions make them; nothing
// else reaches them.
std::optional<std::string> whepTarget(const std::string& path, std::string* session = nullptr)
{
    // The length check makes sure a character follows "/whep/cam" to be read as the camera number.
    constexpr std::string_view kPrefix = "/whep/cam";
    if (path.compare(0, kPrefix.size(), kPrefix) != 0 || path.size() < kPrefix.size() + 1)
        return std::nullopt;
    const char number = path[kPrefix.size()];
    if (number < '1' || number > '4')
        return std::nullopt;
    // "/whep/cam2sub" gives "cam2sub" and "/whep/cam2x" gives nothing. With a session,
    // "/whep/cam2/" followed by 32 hex digits gives "cam2" and the digits.
    std::string camera = "cam" + std::string(1, number);
    std::string rest = path.substr(kPrefix.size() + 1);
    if (rest.compare(0, 3, "sub") == 0) {
        camera += "sub";
        rest.erase(0, 3);
    }
    if (!session)
        return rest.empty() ? std::optional(camera) : std::nullopt;
    // 33 is the slash plus the 32 hex digits.
    if (rest.size() != 33 || rest[0] != '/')
        return std::nullopt;
    for (size_t i = 1; i < rest.size(); ++i)
        if (!std::isxdigit(static_cast<unsigned char>(rest[i])))
            return std::nullopt;
    *session = rest.substr(1);
    return camera;
}

// The SocketState that onConnection set as the socket context, or null if there is none.
SocketState* socketOf(MHD_Connection* connection)
{
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<SocketState*>(info->socket_context) : nullptr;
}

// Runs for each new connection before any byte of it is read; MHD_NO makes libmicrohttpd close the
// connection at once.
MHD_Result onAccept(void* cls, const sockaddr* address, socklen_t)
{
    auto* listener = static_cast<Listener*>(cls);
    return listener->impl->admit(*listener, addressText(address)) ? MHD_YES : MHD_NO;
}

// Creates the SocketState when libmicrohttpd opens a connection and deletes it when the connection
// closes. The state lives in the socket context, and the listener's set refers to it only while it
// exists. Erasing and deleting it under socketsMutex_ keeps the watchdog and decideSlot, which
// walk the set under that lock, from seeing a freed state.
void onConnection(void* cls, MHD_Connection* connection, void** socketContext, MHD_ConnectionNotificationCode code)
{
    auto* listener = static_cast<Listener*>(cls);
    WebServer::Impl* impl = listener->impl;
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        auto* state = new SocketState;
        state->listener = listener;
        if (const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD))
            state->fd = info->connect_fd;
        state->address = clientAddress(connection);
        // An address that authenticated recently counts as trusted from the first byte of a new
        // connection, before it authenticates again.
        state->trusted = impl->isTrusted(state->address);
        {
            std::lock_guard lock(impl->socketsMutex_);
            listener->sockets.insert(state);
        }
        if (!listener->redirectOnly)
            ++impl->connectionCount_;
        *socketContext = state;
    } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
        auto* state = static_cast<SocketState*>(*socketContext);
        if (state) {
            std::lock_guard lock(impl->socketsMutex_);
            listener->sockets.erase(state);
            delete state;
        }
        *socketContext = nullptr;
        if (!listener->redirectOnly)
            --impl->connectionCount_;
    }
}

// Called with the request line's target before anything else of the request; what it gives
// back is the request's state from then on.
void* onRequestLine(void*, const char* uri, MHD_Connection*)
{
    // Made at the earliest point, so that target holds the raw request-line text before
    // libmicrohttpd decodes the URL; handle and redirect find this state in requestContext.
    auto* request = new RequestState;
    request->target = uri ? uri : "";
    return request;
}

// Called once for each request when libmicrohttpd ends it, whether it was answered or not. A
// request that passed the gates marks the address as served, which keeps pushy() in decideSlot
// from treating the address as one that only takes slots.
void onCompleted(void* cls, MHD_Connection* connection, void** requestContext, MHD_RequestTerminationCode)
{
    auto* listener = static_cast<Listener*>(cls);
    auto* request = static_cast<RequestState*>(*requestContext);
    if (request && request->started && !request->refused)
        listener->impl->noteServed(clientAddress(connection));
    delete request;
    *requestContext = nullptr;
    // The next request on a kept-alive connection gets its own header deadline.
    if (auto* state = socketOf(connection)) {
        std::lock_guard lock(listener->impl->socketsMutex_);
        state->inRequest = false;
        state->waitingSince = Clock::now();
    }
}

// libmicrohttpd calls this for the headers, again for each body piece, and once more after the
// body; the same requestContext carries the RequestState across all those calls.
MHD_Result onRequest(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                     const char* uploadData, size_t* uploadDataSize, void** requestContext)
{
    auto* listener = static_cast<Listener*>(cls);
    if (listener->redirectOnly)
        return listener->impl->redirect(*listener, connection, method, uploadDataSize, requestContext);
    return listener->impl->handle(*listener, connection, url, method, uploadData, uploadDataSize, requestContext);
}

// Live video: one multipart stream per viewer, paced on its own connection thread.
struct LiveStream {
    WebServer::Impl* impl = nullptr;
    int camera = 0;
    // The current picture; the source callback overwrites it on each round.
    std::vector<uint8_t> jpeg;
    // The boundary line, part headers, picture and trailing CRLF of the current part; offset is
    // how much of it has been sent.
    std::string part;
    size_t offset = 0;
    // When the current picture was fetched; the next one is due one period later.
    Clock::time_point lastPart {};
};

// Each part opens with the boundary line and carries its own Content-Length. offset is reset so
// that sending starts at the part's first byte.
void makePart(LiveStream& stream)
{
    stream.part = std::string("--") + kBoundary
        + "\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(stream.jpeg.size()) + "\r\n\r\n";
    stream.part.append(reinterpret_cast<const char*>(stream.jpeg.data()), stream.jpeg.size());
    stream.part += "\r\n";
    stream.offset = 0;
}

// libmicrohttpd asks for up to max bytes. When the current part is used up, the reader waits for
// the next picture: with maxLiveRate 5 the period is 200 ms, and a rate of 0 or less counts as 1
// per second. The wait sleeps in steps of at most 20 ms, so a stopping server ends the stream
// promptly. A source that fails, or that gives an empty picture, ends the stream normally.
ssize_t liveRead(void* cls, uint64_t, char* buffer, size_t max)
{
    auto* stream = static_cast<LiveStream*>(cls);
    WebServer::Impl* impl = stream->impl;
    if (stream->offset >= stream->part.size()) {
        const auto period = std::chrono::milliseconds(1000 / std::max(1, impl->limits_.maxLiveRate));
        const auto due = stream->lastPart + period;
        while (Clock::now() < due) {
            if (impl->stopping_.load())
                return MHD_CONTENT_READER_END_WITH_ERROR;
            std::this_thread::sleep_for(std::min<Clock::duration>(due - Clock::now(), std::chrono::milliseconds(20)));
        }
        if (impl->stopping_.load())
            return MHD_CONTENT_READER_END_WITH_ERROR;
        LivePictureSource source;
        {
            std::lock_guard lock(impl->configMutex_);
            source = impl->live_;
        }
        if (!source || !source(stream->camera, stream->jpeg) || stream->jpeg.empty())
            return MHD_CONTENT_READER_END_OF_STREAM;
        stream->lastPart = Clock::now();
        makePart(*stream);
    }
    // A part larger than max is sent over several calls.
    const size_t count = std::min(max, stream->part.size() - stream->offset);
    std::memcpy(buffer, stream->part.data() + stream->offset, count);
    stream->offset += count;
    return static_cast<ssize_t>(count);
}

// libmicrohttpd calls this when the response is destroyed; from serveLive's release on, the
// response owns the stream.
void liveFree(void* cls)
{
    delete static_cast<LiveStream*>(cls);
}

// A footage file on its way to a browser: from `base` on, `length` bytes or, while the file
// is still being made and the whole of it was asked for, up to its end.
struct FootageSend {
    WebServer::Impl* impl = nullptr;
    std::shared_ptr<FootageFile> file;
    // File offset of the response's first byte; footageRead adds its position to it.
    uint64_t base = 0;
    // Bytes promised to the client; unset for a growing file that is sent up to its end.
    std::optional<uint64_t> length;
};

// Bytes still being made are waited for in short steps, so that a stopping server is not held
// up, and for at most this long without a byte coming.
constexpr auto kFootageWaitStep = std::chrono::milliseconds(250);
constexpr auto kFootageStall = std::chrono::seconds(60);

ssize_t footageRead(void* cls, uint64_t position, char* buffer, size_t max);

// Deletes the send state, and with it this response's share of the file.
void footageFree(void* cls)
{
    delete static_cast<FootageSend*>(cls);
}

// A listening socket of our own on the address and port, so that a failure names its reason.
// The port is checked by the caller.
platform::ListenResult listenOn(const std::string& bindAddress, int port, std::string& error)
{
    // On failure, failedCall names the call that failed, or is an empty text when the bind address
    // itself could not be read; error then gets a matching message.
    platform::ListenRequest request;
    request.port = port;
    request.address = bindAddress;
    request.acceptIpv6Address = true;
    request.backlog = 64;
    platform::ListenResult listening = platform::listenTcp(request);
    if (listening)
        return listening;
    const int reason = listening.error;
    if (*listening.failedCall == '\0')
        error = "the bind address \"" + bindAddress + "\" is not an IPv4 or IPv6 address";
    else if (std::strcmp(listening.failedCall, "socket") == 0)
        error = std::string("cannot make a socket: ") + std::strerror(reason);
    else
        error = "cannot listen on TCP port " + std::to_string(port) + (bindAddress.empty() ? std::string() : " of " + bindAddress)
            + ": " + std::strerror(reason)
            + (reason == EACCES ? " (ports below 1024 need the capability that the set-up script grants)" : "")
            + (reason == EADDRINUSE ? " (another program uses it)" : "")
            + (reason == EADDRNOTAVAIL ? " (no interface of this computer has that address)" : "");
    return listening;
}

} // namespace

// ---------------------------------------------------------------------------------------
// Starting and stopping

int WebServer::Impl::enable(const std::string& folder, const std::string& startPage, int port)
{
    // Starts from nothing each time: stopping first means that a new enable never leaves old
    // daemons running. Returns 1 on success, and 0 after storing the reason in lastError_ and
    // logging it. With TLS on, the HTTPS service listens on tls.port and port becomes the redirect
    // port.
    disable();
    std::string bindAddress;
    TlsSettings tls;
    {
        std::lock_guard lock(configMutex_);
        bindAddress = bindAddress_;
        tls = tls_;
    }
    const auto refuse = [this](const std::string& text) {
        {
            std::lock_guard lock(configMutex_);
            lastError_ = text;
        }
        log(text);
        return 0;
    };
    // Both ports are checked before anything is bound, and the message names the one out of range,
    // the TLS port first.
    if (port < 0 || port > 65535 || (tls.enabled && (tls.port < 0 || tls.port > 65535)))
        return refuse("port " + std::to_string(tls.enabled && (tls.port < 0 || tls.port > 65535) ? tls.port : port)
                      + " is out of range");
    if (tls.enabled && !tlsSupported())
        return refuse("this build of libmicrohttpd cannot serve HTTPS");
    if (tls.enabled && (tls.certificatePem.empty() || tls.keyPem.empty()))
        return refuse("HTTPS needs a certificate and its key");

    std::string error;
    // Both sockets are bound before either daemon starts, so a port in use fails with nothing half
    // started.
    platform::ListenResult service = listenOn(bindAddress, tls.enabled ? tls.port : port, error);
    if (!service)
        return refuse(error);
    platform::ListenResult redirect;
    if (tls.enabled) {
        redirect = listenOn(bindAddress, port, error);
        if (!redirect)
            return refuse(error);
    }

    // Cleared before the daemons start, so that live and footage readers of the new run do not
    // stop at once.
    stopping_ = false;
    // The daemon owns a listening socket once it has started, and closes it when it stops.
    const auto start = [this](Listener& listener, platform::ListenResult& listening, const TlsSettings* tlsSettings) {
        listener.impl = this;
        listener.tls = tlsSettings != nullptr;
        listener.port = listening.port;
        // Our own admission decides who gets a slot; the library's limits only stand behind
        // it for connections that were given up and are still closing.
        const auto backstop = static_cast<intptr_t>(limits_.connections * 2 + 8);
        const auto perAddressBackstop = static_cast<intptr_t>(limits_.connectionsPerAddress * 2 + 2);
        std::vector<MHD_OptionItem> options {
            { MHD_OPTION_LISTEN_SOCKET, listening.socket.get(), nullptr },
            { MHD_OPTION_CONNECTION_LIMIT, backstop, nullptr },
            { MHD_OPTION_PER_IP_CONNECTION_LIMIT, perAddressBackstop, nullptr },
            { MHD_OPTION_CONNECTION_TIMEOUT, limits_.idleTimeoutSeconds, nullptr },
            { MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&onConnection), &listener },
            { MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&onCompleted), &listener },
            { MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&onRequestLine), &listener },
        };
        // One thread per connection, so a live or footage reader that sleeps blocks only its own
        // client; poll avoids select's limit on descriptor numbers.
        unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL;
        if (tlsSettings) {
            flags |= MHD_USE_TLS;
            options.push_back({ MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(tlsSettings->keyPem.c_str()) });
            options.push_back({ MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(tlsSettings->certificatePem.c_str()) });
            options.push_back({ MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char*>(kTlsPriorities) });
        }
        options.push_back({ MHD_OPTION_END, 0, nullptr });
        // onAccept and onRequest receive the listener as their closure, so one set of callbacks
        // serves both ports.
        listener.daemon = MHD_start_daemon(flags, 0, &onAccept, &listener, &onRequest, &listener, MHD_OPTION_ARRAY,
                                           options.data(), MHD_OPTION_END);
        // Ownership passes to the daemon only on success; on failure the socket stays with the
        // listening result.
        if (listener.daemon)
            listening.socket.release();
        return listener.daemon != nullptr;
    };
    service_.redirectOnly = false;
    redirect_.redirectOnly = true;
    // The service starts first. If the redirect port then fails, disable() stops the service
    // again, so no half-started setup is left.
    if (!start(service_, service, tls.enabled ? &tls : nullptr))
        return refuse(tls.enabled ? "cannot start HTTPS on TCP port " + std::to_string(tls.port)
                              + " (the certificate or key is not usable)"
                                  : "cannot start the HTTP service on TCP port " + std::to_string(port));
    if (tls.enabled && !start(redirect_, redirect, nullptr)) {
        disable();
        return refuse("cannot start the HTTP service on TCP port " + std::to_string(port));
    }
    {
        std::lock_guard lock(configMutex_);
        folder_ = folder;
        // An empty start page means "Index.html".
        startPage_ = startPage.empty() ? "Index.html" : startPage;
        port_ = tls.enabled ? redirect_.port : service_.port;
        httpsPort_ = tls.enabled ? service_.port : 0;
        lastError_.clear();
    }
    // Statistics and nonces start over with each enable, so nonces issued by an earlier run are no
    // longer known.
    requests_ = 0;
    refused_ = 0;
    nonces_.clear();
    {
        std::lock_guard lock(watchdogMutex_);
        watchdogStop_ = false;
    }
    // The watchdog starts last, after the listeners it walks are set up.
    watchdog_ = std::thread([this] { watch(); });
    return 1;
}

// The watchdog is joined first, so it no longer walks the sockets. Then stopping_ makes any
// waiting live or footage reader give up before the daemons end their connection threads. enable,
// enableService, stop and the destructor all call this; when nothing runs, it only clears the
// ports.
void WebServer::Impl::disable()
{
    if (watchdog_.joinable()) {
        {
            std::lock_guard lock(watchdogMutex_);
            watchdogStop_ = true;
        }
        watchdogWake_.notify_all();
        watchdog_.join();
    }
    stopping_ = true;
    // Stopping a daemon stops accepting, ends every connection's thread and closes the
    // listening socket.
    for (Listener* listener : { &redirect_, &service_ }) {
        if (listener->daemon) {
            MHD_stop_daemon(listener->daemon);
            listener->daemon = nullptr;
        }
    }
    std::lock_guard lock(configMutex_);
    port_ = 0;
    httpsPort_ = 0;
}

// ---------------------------------------------------------------------------------------
// Slots, deadlines and lock-out

WebServer::Impl::AddressRecord& WebServer::Impl::record(const std::string& address)
{
    // Finds the record for the address, or makes one. Only when there are more than
    // kMaxRememberedAddresses records does it sweep, removing those idle for longer than
    // connectionNoticeSeconds that hold no lock-out, trust, short deadline, made-room mark or
    // recent failure. A later call's sweep may erase a record, so callers use the returned
    // reference at once.
    const auto now = Clock::now();
    if (addresses_.size() > kMaxRememberedAddresses) {
        for (auto it = addresses_.begin(); it != addresses_.end();) {
            const AddressRecord& r = it->second;
            const bool stale = now - r.lastRequest > std::chrono::seconds(limits_.connectionNoticeSeconds) && now >= r.lockedUntil
                && now >= r.trustedUntil && now >= r.shortDeadlineUntil && now >= r.madeRoomUntil && r.failures.empty();
            it = stale ? addresses_.erase(it) : std::next(it);
        }
    }
    return addresses_[address];
}

// libmicrohttpd's accept decision for both listeners: decided under the locks and logged outside
// them.
bool WebServer::Impl::admit(Listener& listener, const std::string& address)
{
    std::string line;
    const char* kind = "slots";
    const bool admitted = decideSlot(listener, address, line, kind);
    // Logged without the locks, at most every ten seconds per kind.
    if (!line.empty())
        logRefusal(kind, line);
    return admitted;
}

// Collects each live connection of this listener with its trust, idleness, wait start and
// pushiness, and lets decideAdmission choose whether to admit the newcomer and which waiting
// connection, if any, to close for it. The evicted socket is only shut down here: libmicrohttpd
// notices that and closes it, and until then its state stays in the set, marked cutOff.
bool WebServer::Impl::decideSlot(Listener& listener, const std::string& address, std::string& line, const char*& kind)
{
    const auto now = Clock::now();
    // Read before the socket and address locks are taken, since it takes configMutex_.
    const bool reserve = passwordsSet();
    SlotLimits slotLimits;
    slotLimits.connections = limits_.connections;
    slotLimits.perAddress = limits_.connectionsPerAddress;
    slotLimits.reservedForTrusted = limits_.reservedForTrusted;
    const auto refusalWindow = std::chrono::seconds(kPushyRefusalSeconds);
    // Lock order: sockets, then addresses (nobody takes them the other way round).
    std::lock_guard sockets(socketsMutex_);
    std::lock_guard addresses(addressMutex_);
    // Refused again and again counts only for an address that got nothing served lately: a
    // real client that was turned away a few times must not be shut out for good by it.
    const auto pushy = [&](const AddressRecord& r) {
        return now < r.madeRoomUntil
            || (r.refusals.size() >= kPushyRefusals && now - r.refusals[r.refusals.size() - kPushyRefusals] < refusalWindow
                && now - r.lastServed > std::chrono::seconds(limits_.trustedSeconds));
    };
    bool trusted = false;
    bool mayMakeRoom = true;
    // A newcomer that has never been seen is neither trusted nor pushy.
    if (const auto it = addresses_.find(address); it != addresses_.end()) {
        trusted = now < it->second.trustedUntil;
        mayMakeRoom = !pushy(it->second);
    }
    std::vector<OpenConnection> open;
    std::vector<SocketState*> states;
    for (SocketState* state : listener.sockets) {
        // A socket that was already cut off holds no slot any more.
        if (state->cutOff)
            continue;
        const auto it = addresses_.find(state->address);
        open.push_back({ state->address, state->trusted, !state->inRequest, state->waitingSince,
                         it != addresses_.end() && pushy(it->second) });
        states.push_back(state);
    }
    const SlotDecision decision = decideAdmission(open, address, trusted, reserve, mayMakeRoom, now, slotLimits);
    if (decision.evict) {
        // evict indexes open, and states was filled in the same order, so the index names the same
        // socket in both.
        SocketState* victim = states[*decision.evict];
        if (victim->fd >= 0)
            ::shutdown(victim->fd, SHUT_RDWR);
        victim->cutOff = true;
        // Closing one of the newcomer's own waiting connections marks nothing against it.
        if (victim->address != address) {
            record(victim->address).madeRoomUntil = now + std::chrono::seconds(limits_.madeRoomSeconds);
            kind = "slots-evicted";
            line = "closed a waiting connection of " + victim->address + " to make room for " + address;
        }
    }
    if (!decision.admit) {
        AddressRecord& r = record(address);
        // Only the last three refusals are kept, which is all that pushy() needs.
        r.refusals.push_back(now);
        while (r.refusals.size() > kPushyRefusals)
            r.refusals.pop_front();
        kind = "slots";
        line = "refused a connection from " + address + ": " + decision.reason;
    }
    return decision.admit;
}

// Every 200 ms, or at once when woken to stop, closes connections that have waited too long for
// their request line and headers. The addresses on a short deadline are collected under
// addressMutex_ first and the sockets are walked under socketsMutex_ afterwards, so this thread
// never holds both locks at once.
void WebServer::Impl::watch()
{
    std::unique_lock lock(watchdogMutex_);
    while (!watchdogStop_) {
        watchdogWake_.wait_for(lock, kWatchdogPeriod);
        if (watchdogStop_)
            break;
        const auto now = Clock::now();
        std::set<std::string> shortDeadline;
        {
            std::lock_guard addresses(addressMutex_);
            for (const auto& [address, r] : addresses_)
                if (now < r.shortDeadlineUntil)
                    shortDeadline.insert(address);
        }
        const auto normal = std::chrono::seconds(limits_.headerTimeoutSeconds);
        // The short deadline is never longer than the normal one, even when it is configured that
        // way.
        const auto quick = std::chrono::seconds(std::min(limits_.shortHeaderTimeoutSeconds, limits_.headerTimeoutSeconds));
        std::vector<std::string> missed;
        {
            std::lock_guard sockets(socketsMutex_);
            for (Listener* listener : { &service_, &redirect_ }) {
                for (SocketState* state : listener->sockets) {
                    // Connections inside a request, already cut off, or without a descriptor are
                    // left alone.
                    if (state->inRequest || state->cutOff || state->fd < 0)
                        continue;
                    const auto deadline = shortDeadline.count(state->address) ? quick : normal;
                    if (now - state->waitingSince <= deadline)
                        continue;
                    // A client that drips its request line and headers must not hold a slot for
                    // ever; the idle timeout alone would let one byte every few seconds do that.
                    ::shutdown(state->fd, SHUT_RDWR);
                    state->cutOff = true;
                    missed.push_back(state->address);
                }
            }
        }
        if (missed.empty())
            continue;
        // An address that keeps missing the deadline gets a short one for a while: opening
        // connection after connection, each within its own deadline, holds no slot for long.
        {
            std::lock_guard addresses(addressMutex_);
            for (const std::string& address : missed) {
                AddressRecord& r = record(address);
                r.headerMisses.push_back(now);
                // Only misses within failureWindowSeconds count. With a limit of 3 and a window of
                // 60 s, a third miss within a minute gives the address the short deadline for the
                // next 60 s.
                while (!r.headerMisses.empty()
                       && now - r.headerMisses.front() > std::chrono::seconds(limits_.failureWindowSeconds))
                    r.headerMisses.pop_front();
                if (static_cast<int>(r.headerMisses.size()) >= limits_.headerMissesBeforeShortDeadline)
                    r.shortDeadlineUntil = now + std::chrono::seconds(limits_.failureWindowSeconds);
            }
        }
        // One log line for each round, naming the last address that was cut.
        logRefusal("header-timeout",
                   "closed " + std::to_string(missed.size())
                       + " connection(s) that did not send their request in time (last from " + missed.back() + ")");
    }
}

// Looks the address up without making a record, so a check that passes adds nothing to addresses_;
// isTrusted does the same.
bool WebServer::Impl::lockedOut(const std::string& address)
{
    std::lock_guard lock(addressMutex_);
    auto it = addresses_.find(address);
    return it != addresses_.end() && Clock::now() < it->second.lockedUntil;
}

// Unlike the lookups above, this makes a record if there is none.
void WebServer::Impl::noteServed(const std::string& address)
{
    std::lock_guard lock(addressMutex_);
    record(address).lastServed = Clock::now();
}

bool WebServer::Impl::isTrusted(const std::string& address)
{
    std::lock_guard lock(addressMutex_);
    auto it = addresses_.find(address);
    return it != addresses_.end() && Clock::now() < it->second.trustedUntil;
}

// Trust goes both to the address, for trustedSeconds, and to this connection at once, so later
// admission decisions see it for this connection and for new ones from the address. The two locks
// are taken one after the other and never together.
void WebServer::Impl::markTrusted(const std::string& address, MHD_Connection* connection)
{
    {
        std::lock_guard lock(addressMutex_);
        record(address).trustedUntil = Clock::now() + std::chrono::seconds(limits_.trustedSeconds);
    }
    if (auto* state = socketOf(connection)) {
        std::lock_guard lock(socketsMutex_);
        state->trusted = true;
    }
}

// Keeps the wrong passwords within failureWindowSeconds; reaching failuresBeforeLockOut locks the
// address for lockOutSeconds and starts the count again. With a limit of 5 in 60 s, five wrong
// answers within a minute lock the address, while five spread over three minutes do not.
void WebServer::Impl::countFailure(const std::string& address)
{
    bool locked = false;
    {
        std::lock_guard lock(addressMutex_);
        AddressRecord& r = record(address);
        const auto now = Clock::now();
        r.failures.push_back(now);
        while (!r.failures.empty() && now - r.failures.front() > std::chrono::seconds(limits_.failureWindowSeconds))
            r.failures.pop_front();
        if (static_cast<int>(r.failures.size()) >= limits_.failuresBeforeLockOut) {
            r.failures.clear();
            r.lockedUntil = now + std::chrono::seconds(limits_.lockOutSeconds);
            locked = true;
        }
    }
    ++refused_;
    if (locked)
        log(address + " gave a wrong password " + std::to_string(limits_.failuresBeforeLockOut) + " times; locked out for "
            + std::to_string(limits_.lockOutSeconds) + " s");
}

// A wrong command password counts against the address as a wrong web password would, and also in
// one count for the whole server that locks commands for everyone.
void WebServer::Impl::countCommandFailure(const std::string& address)
{
    countFailure(address);
    bool locked = false;
    {
        std::lock_guard lock(addressMutex_);
        const auto now = Clock::now();
        commandFailures_.push_back(now);
        while (!commandFailures_.empty() && now - commandFailures_.front() > std::chrono::seconds(limits_.failureWindowSeconds))
            commandFailures_.pop_front();
        if (static_cast<int>(commandFailures_.size()) >= limits_.commandFailuresOfAll) {
            commandFailures_.clear();
            commandsLockedUntil_ = now + std::chrono::seconds(limits_.lockOutSeconds);
            locked = true;
        }
    }
    // Guesses spread over many addresses each stay below one address's limit; together they
    // stop the commands, never the pictures.
    if (locked)
        log(std::to_string(limits_.commandFailuresOfAll) + " wrong command passwords within "
            + std::to_string(limits_.failureWindowSeconds) + " s (the last from " + address + "); commands are refused for "
            + std::to_string(limits_.lockOutSeconds) + " s");
}

// Applies to every address; runCommand still lets Inf_Connection through while it holds.
bool WebServer::Impl::commandsLocked()
{
    std::lock_guard lock(addressMutex_);
    return Clock::now() < commandsLockedUntil_;
}

// ---------------------------------------------------------------------------------------
// Answers

MHD_Result WebServer::Impl::queue(const Listener& listener, MHD_Connection* connection, unsigned status, MHD_Response* response)
{
    // Every answer passes through here. The security headers are added, the response is queued,
    // and this function's reference to it is released, since libmicrohttpd keeps its own while it
    // sends.
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(response, "X-Frame-Options", "DENY");
    MHD_add_response_header(response, "Content-Security-Policy", kContentSecurityPolicy);
    MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
    if (listener.tls)
        MHD_add_response_header(response, "Strict-Transport-Security", kStrictTransportSecurity);
    const MHD_Result result = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return result;
}

MHD_Result WebServer::Impl::queueText(const Listener& listener, MHD_Connection* connection, unsigned status,
                                      std::string_view text, bool close)
{
    // MUST_COPY lets text point at a temporary string.
    MHD_Response* response = MHD_create_response_from_buffer(text.size(), const_cast<char*>(text.data()), MHD_RESPMEM_MUST_COPY);
    if (!response)
        return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain; charset=utf-8");
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    // With close, the connection ends after this answer; the refusals use this.
    if (close)
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    return queue(listener, connection, status, response);
}

// Returns the name from the Host header when hostNames_ allows it for the local address the
// connection arrived on, an empty string when there is no Host header, and nullopt after logging a
// refusal.
std::optional<std::string> WebServer::Impl::checkHost(MHD_Connection* connection, const std::string& address)
{
    const char* header = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
    // HTTP/1.0 clients may send none; a browser always does.
    if (!header)
        return std::string();
    const auto host = hostOfHeader(header);
    SocketState* state = socketOf(connection);
    const std::string local = state ? localAddressOf(state->fd) : std::string();
    if (host && hostNames_.allows(*host, local))
        return host;
    // The logged header is cut to 64 characters and non-printable bytes become '?', so a header
    // cannot add lines or stray bytes to the log.
    std::string shown(header);
    if (shown.size() > 64)
        shown = shown.substr(0, 64) + "...";
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F)
            c = '?';
    logRefusal("host",
               "refused the host name \"" + shown + "\" from " + address
                   + " (not a name of this station; add it to [WebServer] sHostNames if it is one)");
    return std::nullopt;
}

// Checks an HTTP Digest answer against the full password first and then against the watch-only
// one. A viewer password equal to the full one is dropped, so that password grants full access.
// The nonce must be one issued to this address, and its count must be fresh: a right answer
// replayed with a used count is Stale rather than Wrong, and no failure is counted.
Authentication WebServer::Impl::authenticate(MHD_Connection* connection, std::string_view method, const std::string& target,
                                             const std::string& address)
{
    std::string full;
    std::string viewer;
    {
        std::lock_guard lock(configMutex_);
        full = password_;
        viewer = viewerPassword_ != password_ ? viewerPassword_ : std::string();
    }
    if (full.empty() && viewer.empty())
        return { Verdict::Granted, Access::Full };
    const char* header = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
    if (!header)
        return { Verdict::Missing };
    const auto credentials = parseDigestAuthorization(header);
    if (!credentials)
        return { Verdict::Missing };
    const auto algorithm = algorithmOf(*credentials);
    const auto count = nonceCountOf(credentials->nc);
    // The answer must be for this very request: the realm we named, qop=auth, and the target
    // of this request line (an answer for another page says nothing about this one).
    if (!algorithm || !count || !equalsNoCase(credentials->qop, "auth") || credentials->realm != kRealm
        || credentials->cnonce.empty() || credentials->username.empty() || credentials->uri != target)
        return { Verdict::Missing };
    const auto now = Clock::now();
    if (!nonces_.knows(credentials->nonce, address, now))
        return { Verdict::Stale };
    // Lowered so that a response in upper-case hex compares equal to the expected one; sameSecret
    // makes the comparison.
    const std::string response = lowerText(credentials->response);
    const bool fullMatch = !full.empty() && sameSecret(response, expectedDigestResponse(*algorithm, *credentials, method, full));
    const bool viewerMatch =
        !fullMatch && !viewer.empty() && sameSecret(response, expectedDigestResponse(*algorithm, *credentials, method, viewer));
    if (!fullMatch && !viewerMatch)
        return { Verdict::Wrong };
    // Right, but a count used before is a copy of an earlier request.
    if (nonces_.use(credentials->nonce, address, *count, now) != DigestNonces::Use::Fresh)
        return { Verdict::Stale };
    markTrusted(address, connection);
    return { Verdict::Granted, fullMatch ? Access::Full : Access::WatchOnly };
}

MHD_Result WebServer::Impl::challenge(Listener& listener, MHD_Connection* connection, const std::string& address, bool stale)
{
    static constexpr std::string_view kText = "Authentication required.\n";
    MHD_Response* response =
        MHD_create_response_from_buffer(kText.size(), const_cast<char*>(kText.data()), MHD_RESPMEM_PERSISTENT);
    if (!response)
        return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain; charset=utf-8");
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    // One nonce serves both challenges; issue() ties it to this address.
    const std::string nonce = nonces_.issue(address, Clock::now());
    // SHA-256 for clients that know it, then MD5 for the others; a client that reads only one
    // challenge takes the last it understands.
    for (const DigestAlgorithm algorithm : { DigestAlgorithm::Sha256, DigestAlgorithm::Md5 }) {
        const std::string value = std::string("Digest realm=\"") + kRealm
            + "\", qop=\"auth\", algorithm=" + digestAlgorithmName(algorithm) + ", nonce=\"" + nonce + "\", opaque=\"" + opaque_
            + "\"" + (stale ? ", stale=true" : "");
        MHD_add_response_header(response, MHD_HTTP_HEADER_WWW_AUTHENTICATE, value.c_str());
    }
    return queue(listener, connection, MHD_HTTP_UNAUTHORIZED, response);
}

// O_NOFOLLOW refuses a symlink as the last part of the path. Because fstat checks the descriptor
// that was opened, the checks apply to the file that is actually sent. Anything but a regular
// file, such as a directory, is answered 404.
MHD_Result WebServer::Impl::serveFile(Listener& listener, MHD_Connection* connection, const std::string& path, bool picture)
{
    platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat info {};
    if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return queueText(listener, connection, MHD_HTTP_NOT_FOUND, "Not found.\n");
    // Sized by fstat of the same descriptor that is sent.
    MHD_Response* response = MHD_create_response_from_fd64(static_cast<uint64_t>(info.st_size), file.get());
    if (!response)
        return MHD_NO;
    // The response closes the file when it is destroyed.
    file.release();
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, contentTypeFor(path));
    // A camera picture is replaced every second: a cached one would be a lie.
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, picture ? "no-store" : "no-cache");
    return queue(listener, connection, MHD_HTTP_OK, response);
}

MHD_Result WebServer::Impl::serveLive(Listener& listener, MHD_Connection* connection, int camera)
{
    LivePictureSource source;
    {
        std::lock_guard lock(configMutex_);
        source = live_;
    }
    auto stream = std::make_unique<LiveStream>();
    stream->impl = this;
    stream->camera = camera;
    // The first picture is fetched now, so that a camera that is not served gets a plain 404.
    if (!source || !source(camera, stream->jpeg) || stream->jpeg.empty())
        return queueText(listener, connection, MHD_HTTP_NOT_FOUND, "This camera is not served.\n");
    stream->lastPart = Clock::now();
    makePart(*stream);
    // MHD_SIZE_UNKNOWN: the stream has no length and runs until the source fails, the server stops
    // or the client leaves; 64 KiB is the block size asked of liveRead.
    MHD_Response* response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 64 * 1024, &liveRead, stream.get(), &liveFree);
    if (!response)
        return MHD_NO;
    // From here the response owns the stream, and liveFree deletes it.
    stream.release();
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE,
                            (std::string("multipart/x-mixed-replace; boundary=") + kBoundary).c_str());
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    return queue(listener, connection, MHD_HTTP_OK, response);
}

// Parses the form body, calls the command callback and answers in JSON. An absent field reads as
// empty, and channel becomes -1 unless it is a single digit from 0 to 3. Inf_Connection is let
// through while commands are locked, because its argument is the server's own view of the address
// rather than a password.
MHD_Result WebServer::Impl::runCommand(Listener& listener, MHD_Connection* connection, const RequestState& request,
                                       const std::string& address)
{
    const auto fields = parseFormBody(request.body);
    if (!fields)
        return queueText(listener, connection, MHD_HTTP_BAD_REQUEST, "The form fields cannot be read.\n");
    CommandFunction function;
    {
        std::lock_guard lock(configMutex_);
        function = command_;
    }
    if (!function)
        return queueText(listener, connection, MHD_HTTP_SERVICE_UNAVAILABLE, "No command handler.\n");
    const auto field = [&fields](const char* name) {
        auto it = fields->find(name);
        return it == fields->end() ? std::string() : it->second;
    };
    CommandCall call;
    call.channel = parseChannel(field("channel"));
    call.command = field("command");
    call.address = address;
    call.access = request.access;
    // The address of a connection report is the one the server sees, never one a page claims.
    call.argument = call.command == "Inf_Connection" ? address : field("password");

    unsigned status = MHD_HTTP_OK;
    CommandAnswer answer;
    if (call.command != "Inf_Connection" && commandsLocked()) {
        status = MHD_HTTP_TOO_MANY_REQUESTS;
        answer.reply = "Result: Too many wrong passwords; commands are refused for a minute.";
        logRefusal("commands-locked", "refused a command from " + address + ": commands are locked after wrong passwords");
    } else {
        answer = function(call);
        // Only the callback knows whether the password was wrong; it reports that in
        // wrongPassword.
        if (answer.wrongPassword) {
            countCommandFailure(address);
            logRefusal("command-password-" + address, "refused a command from " + address + ": wrong password");
        }
    }
    const std::string json = commandAnswerJson(answer.result, answer.reply);
    MHD_Response* response = MHD_create_response_from_buffer(json.size(), const_cast<char*>(json.data()), MHD_RESPMEM_MUST_COPY);
    if (!response)
        return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "application/json");
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    if (status == MHD_HTTP_TOO_MANY_REQUESTS)
        MHD_add_response_header(response, MHD_HTTP_HEADER_RETRY_AFTER, std::to_string(limits_.lockOutSeconds).c_str());
    return queue(listener, connection, status, response);
}

// Passes the SDP offer in the body to the WHEP callback. A 201 with a session id is answered with
// the SDP answer and a Location of "/whep/<camera>/<session>", which endWhep accepts later for
// DELETE. A 201 without a session id becomes a 500, and any other status is passed on with the
// callback's reason.
MHD_Result WebServer::Impl::runWhep(Listener& listener, MHD_Connection* connection, const RequestState& request,
                                    const std::string& address)
{
    WhepFunction function;
    {
        std::lock_guard lock(configMutex_);
        function = whep_;
    }
    if (!function)
        return queueText(listener, connection, MHD_HTTP_NOT_FOUND, "Not found.\n");
    WhepCall call;
    call.camera = request.whepCamera;
    call.offer = request.body;
    call.address = address;
    call.access = request.access;
    const WhepReply reply = function(call);
    if (reply.status != MHD_HTTP_CREATED || reply.sessionId.empty())
        return queueText(listener, connection, reply.status == MHD_HTTP_CREATED ? MHD_HTTP_INTERNAL_SERVER_ERROR : reply.status,
                         (reply.reason.empty() ? std::string("No session.") : reply.reason) + "\n");
    MHD_Response* response =
        MHD_create_response_from_buffer(reply.sdp.size(), const_cast<char*>(reply.sdp.data()), MHD_RESPMEM_MUST_COPY);
    if (!response)
        return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "application/sdp");
    MHD_add_response_header(response, MHD_HTTP_HEADER_LOCATION, ("/whep/" + call.camera + "/" + reply.sessionId).c_str());
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    return queue(listener, connection, MHD_HTTP_CREATED, response);
}

// The viewer's DELETE of its session's Location; the only DELETE there is.
MHD_Result WebServer::Impl::endWhep(Listener& listener, MHD_Connection* connection, const RequestState& request,
                                    const std::string& address)
{
    WhepFunction function;
    {
        std::lock_guard lock(configMutex_);
        function = whep_;
    }
    WhepCall call;
    // The query part is cut off before the path is matched.
    const std::string path = request.target.substr(0, request.target.find('?'));
    // Without a WHEP callback, every DELETE that is not for footage is refused as an unknown
    // method.
    const auto camera = function ? whepTarget(path, &call.sessionId) : std::nullopt;
    if (!camera) {
        logRefusal("method", "refused method DELETE from " + address);
        return queueText(listener, connection, MHD_HTTP_METHOD_NOT_ALLOWED, "Method not allowed.\n", true);
    }
    // open is cleared for a call that ends a session; runWhep leaves it at its default.
    call.open = false;
    call.camera = *camera;
    call.address = address;
    call.access = request.access;
    const WhepReply reply = function(call);
    return queueText(listener, connection, reply.status == MHD_HTTP_OK ? MHD_HTTP_OK : MHD_HTTP_NOT_FOUND,
                     reply.status == MHD_HTTP_OK ? "Ended.\n" : "No such session.\n");
}

// Records the address's last request and, on the first start-page load of a visit, reports the
// connection to the command callback as Inf_Connection. A visit ends after connectionNoticeSeconds
// with no request: with 300 s, a reload after six idle minutes is announced again, while one after
// four minutes is not.
void WebServer::Impl::noteRequest(const std::string& address, bool startPage)
{
    bool announce = false;
    {
        std::lock_guard lock(addressMutex_);
        const auto now = Clock::now();
        AddressRecord& r = record(address);
        if (r.announced && now - r.lastRequest > std::chrono::seconds(limits_.connectionNoticeSeconds))
            r.announced = false;
        r.lastRequest = now;
        if (startPage && !r.announced) {
            r.announced = true;
            announce = true;
        }
    }
    if (!announce)
        return;
    // The callback runs outside every lock.
    CommandFunction function;
    {
        std::lock_guard lock(configMutex_);
        function = command_;
    }
    if (function) {
        // A page load names no camera: channel -1 stands for the station as a whole.
        CommandCall call;
        call.channel = -1;
        call.command = "Inf_Connection";
        call.argument = address;
        call.address = address;
        function(call);
    }
}

// The plain port while HTTPS is on: nothing but the way to the same place over HTTPS.
MHD_Result WebServer::Impl::redirect(Listener& listener, MHD_Connection* connection, const char* method, size_t* uploadDataSize,
                                     void** requestContext)
{
    // Runs for each request on the plain port while TLS is on. Only the Host check applies here,
    // because the only answer ever given is the way to HTTPS.
    auto* request = static_cast<RequestState*>(*requestContext);
    if (!request) {
        // Made here only if onRequestLine has not already made it.
        request = new RequestState;
        *requestContext = request;
    }
    if (request->started) {
        // A body that still arrives is dropped: the answer is queued already.
        *uploadDataSize = 0;
        return MHD_YES;
    }
    request->started = true;
    if (auto* state = socketOf(connection)) {
        std::lock_guard lock(socketsMutex_);
        state->inRequest = true;
    }
    ++requests_;
    const std::string address = clientAddress(connection);
    const auto host = checkHost(connection, address);
    if (!host) {
        request->refused = true;
        return queueText(listener, connection, MHD_HTTP_MISDIRECTED_REQUEST, "This station does not answer to that name.\n",
                         true);
    }
    std::string name = *host;
    if (name.empty()) {
        SocketState* state = socketOf(connection);
        name = state ? localAddressOf(state->fd) : std::string("localhost");
    }
    if (name.find(':') != std::string::npos)
        name = "[" + name + "]";
    int httpsPort = 0;
    {
        std::lock_guard lock(configMutex_);
        httpsPort = httpsPort_;
    }
    std::string target = request->target;
    // A target that does not start with '/', such as an absolute URL or "*", becomes "/", so the
    // Location always points at this station.
    if (target.empty() || target.front() != '/')
        target = "/";
    const std::string location =
        "https://" + name + (httpsPort == 443 ? std::string() : ":" + std::to_string(httpsPort)) + target;
    const std::string_view verb = method ? method : "";
    const bool plainRead = verb == MHD_HTTP_METHOD_GET || verb == MHD_HTTP_METHOD_HEAD;
    const std::string text = "This station is served over HTTPS: " + location + "\n";
    MHD_Response* response = MHD_create_response_from_buffer(text.size(), const_cast<char*>(text.data()), MHD_RESPMEM_MUST_COPY);
    if (!response)
        return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_LOCATION, location.c_str());
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain; charset=utf-8");
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    // A request other than a read ends its connection after the answer, since its body is dropped
    // unread.
    if (!plainRead)
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    // 308 keeps the method and body of a command, where 301 would turn it into a GET.
    return queue(listener, connection, plainRead ? MHD_HTTP_MOVED_PERMANENTLY : MHD_HTTP_PERMANENT_REDIRECT, response);
}

// Entry for every call on the service port: the gates run on the first call of a request, then
// POST bodies, DELETEs and reads follow. For a POST, libmicrohttpd calls again with each piece of
// the body and once more with size 0, and that last call runs the command.
MHD_Result WebServer::Impl::handle(Listener& listener, MHD_Connection* connection, const char* url, const char* method,
                                   const char* uploadData, size_t* uploadDataSize, void** requestContext)
{
    auto* request = static_cast<RequestState*>(*requestContext);
    if (!request) {
        request = new RequestState;
        request->target = url ? url : "";
        *requestContext = request;
    }
    const std::string address = clientAddress(connection);
    const std::string_view verb = method ? method : "";
    if (!request->started) {
        // A gate's answer ends this call. limitCommandBody's MHD_YES also ends it, and the body
        // then arrives in later calls.
        if (const StepResult answered = admit(listener, connection, *request, verb, address))
            return *answered;
    }
    if (request->refused) {
        // Whatever body still arrives is dropped; the answer is already queued.
        *uploadDataSize = 0;
        return MHD_YES;
    }
    if (verb == MHD_HTTP_METHOD_POST)
        return receiveCommand(listener, connection, *request, uploadData, uploadDataSize, address);
    if (verb == MHD_HTTP_METHOD_DELETE) {
        // A DELETE goes to footage when the decoded path is a footage path, and otherwise it ends
        // a WHEP session.
        const auto path = percentDecode(request->target.substr(0, request->target.find('?')), false);
        if (path && isFootagePath(*path))
            return serveFootage(listener, connection, *request, verb, *path, address);
        return endWhep(listener, connection, *request, address);
    }
    return serveRead(listener, connection, *request, verb, address);
}

// The gates run once per request, when its line and headers are in, cheapest and most
// telling first: a guesser is stopped before its host or password is looked at, and a
// command's body is judged before any of it is read.
WebServer::Impl::StepResult WebServer::Impl::admit(Listener& listener, MHD_Connection* connection, RequestState& request,
                                                   std::string_view verb, const std::string& address)
{
    // Set first, so that however a gate ends, later calls for this request skip the gates.
    request.started = true;
    // The request line and headers are in: the header deadline no longer applies.
    if (auto* state = socketOf(connection)) {
        std::lock_guard lock(socketsMutex_);
        state->inRequest = true;
    }
    // Every request that reaches the gates is counted, whether it is refused or not.
    ++requests_;
    if (StepResult answered = refuseLockedOut(listener, connection, request, address))
        return answered;
    if (StepResult answered = refuseUnknownHost(listener, connection, request, address))
        return answered;
    if (StepResult answered = refuseUnauthenticated(listener, connection, request, verb, address))
        return answered;
    return limitCommandBody(listener, connection, request, verb, address);
}

// An address that guessed too often gets nothing for a while.
WebServer::Impl::StepResult WebServer::Impl::refuseLockedOut(Listener& listener, MHD_Connection* connection,
                                                             RequestState& request, const std::string& address)
{
    if (!lockedOut(address))
        return std::nullopt;
    request.refused = true;
    // The kind carries the address, so each locked address is logged at most once every ten
    // seconds.
    logRefusal("locked-" + address, "refused " + address + ": locked out after wrong passwords");
    return queueText(listener, connection, MHD_HTTP_FORBIDDEN, "Too many wrong passwords; try again in a minute.\n", true);
}

// Only the station's own names are answered, so that a page of another site cannot reach the
// station through a name of its own (DNS rebinding).
WebServer::Impl::StepResult WebServer::Impl::refuseUnknownHost(Listener& listener, MHD_Connection* connection,
                                                               RequestState& request, const std::string& address)
{
    // checkHost logs its own refusal.
    if (checkHost(connection, address))
        return std::nullopt;
    request.refused = true;
    return queueText(listener, connection, MHD_HTTP_MISDIRECTED_REQUEST, "This station does not answer to that name.\n", true);
}

// A password, when one is set; a wrong one counts towards the lock-out.
WebServer::Impl::StepResult WebServer::Impl::refuseUnauthenticated(Listener& listener, MHD_Connection* connection,
                                                                   RequestState& request, std::string_view verb,
                                                                   const std::string& address)
{
    // The method and the raw target from the request line go into the digest check; the target
    // must equal the uri the client answered for.
    const Authentication authentication = authenticate(connection, verb, request.target, address);
    if (authentication.verdict == Verdict::Granted) {
        request.access = authentication.access;
        return std::nullopt;
    }
    request.refused = true;
    if (authentication.verdict == Verdict::Wrong) {
        countFailure(address);
        logRefusal("password-" + address, "refused " + address + ": wrong password");
    }
    // Missing, Wrong and Stale all get a fresh challenge; only Stale marks it as stale.
    return challenge(listener, connection, address, authentication.verdict == Verdict::Stale);
}

// A command's body is refused by its announced length and its route before any of it is read,
// so that nobody makes the station buffer what it would throw away.
WebServer::Impl::StepResult WebServer::Impl::limitCommandBody(Listener& listener, MHD_Connection* connection,
                                                              RequestState& request, std::string_view verb,
                                                              const std::string& address)
{
    if (verb != MHD_HTTP_METHOD_POST)
        return std::nullopt;
    const std::string path = request.target.substr(0, request.target.find('?'));
    bool whep = false;
    {
        std::lock_guard lock(configMutex_);
        whep = whep_ != nullptr;
    }
    // A POST goes to WHEP only when a WHEP callback is set and the path names a camera; otherwise
    // only "/command" takes a body.
    if (const auto camera = whep ? whepTarget(path) : std::nullopt)
        request.whepCamera = *camera;
    if (path != "/command" && request.whepCamera.empty()) {
        request.refused = true;
        return queueText(listener, connection, MHD_HTTP_NOT_FOUND, "Not found.\n", true);
    }
    const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    const size_t limit = request.whepCamera.empty() ? kMaxBodyBytes : kMaxOfferBytes;
    // The announced length is checked before anything is read. A length that is not a number reads
    // as 0 here, and the running total in receiveCommand limits the body either way.
    if (length && std::strtoull(length, nullptr, 10) > limit) {
        request.refused = true;
        // The length shown in the log is cut to 20 characters.
        logRefusal("body", "refused a request body of " + std::string(length).substr(0, 20) + " bytes from " + address);
        return queueText(listener, connection, MHD_HTTP_CONTENT_TOO_LARGE, "The request body is too large.\n", true);
    }
    return MHD_YES; // the body follows
}

// A command's body arrives in pieces; the command runs once the last piece is in.
MHD_Result WebServer::Impl::receiveCommand(Listener& listener, MHD_Connection* connection, RequestState& request,
                                           const char* uploadData, size_t* uploadDataSize, const std::string& address)
{
    // A size of 0 is libmicrohttpd's last call for the request, so the whole body is now in
    // request.body.
    if (*uploadDataSize == 0) {
        noteRequest(address, false);
        return request.whepCamera.empty() ? runCommand(listener, connection, request, address)
                                          : runWhep(listener, connection, request, address);
    }
    const size_t limit = request.whepCamera.empty() ? kMaxBodyBytes : kMaxOfferBytes;
    // The total so far plus this piece is checked, so a body without a Content-Length, or one
    // longer than announced, is still stopped at the limit.
    if (request.body.size() + *uploadDataSize > limit) {
        request.refused = true;
        *uploadDataSize = 0;
        logRefusal("body", "refused a request body over " + std::to_string(limit) + " bytes from " + address);
        // A body without a length is mid-way here, where no answer can be queued any more:
        // the connection is closed instead of reading on.
        return MHD_NO;
    }
    // Setting the size to 0 tells libmicrohttpd that the piece was used up.
    request.body.append(uploadData, *uploadDataSize);
    *uploadDataSize = 0;
    return MHD_YES;
}

// Pages, pictures and live streams: reads only, on a path decoded once.
MHD_Result WebServer::Impl::serveRead(Listener& listener, MHD_Connection* connection, RequestState& request,
                                      std::string_view verb, const std::string& address)
{
    // Only GET and HEAD are reads; any other method reaching this point is refused and its
    // connection closed.
    if (verb != MHD_HTTP_METHOD_GET && verb != MHD_HTTP_METHOD_HEAD) {
        logRefusal("method", "refused method " + std::string(verb.substr(0, 32)) + " from " + address);
        return queueText(listener, connection, MHD_HTTP_METHOD_NOT_ALLOWED, "Method not allowed.\n", true);
    }
    // The path as the client wrote it, decoded once here: the library's own decoding would
    // end "/x.txt%00.jpg" at its NUL and serve "/x.txt".
    const auto path = percentDecode(request.target.substr(0, request.target.find('?')), false);
    // A bad escape or an encoded NUL refuses the request in the same way as a path outside the web
    // folder.
    if (!path) {
        logRefusal("path", "refused a path outside the web folder from " + address);
        return queueText(listener, connection, MHD_HTTP_NOT_FOUND, "Not found.\n");
    }
    if (isFootagePath(*path))
        return serveFootage(listener, connection, request, verb, *path, address);
    return route(listener, connection, request, *path, address);
}

// Live streams come first, then the start-page notice and picture notify, then the file. The
// settings are copied once, so one request uses a single folder and start page throughout.
MHD_Result WebServer::Impl::route(Listener& listener, MHD_Connection* connection, RequestState&, const std::string& path,
                                  const std::string& address)
{
    std::string folder;
    std::string startPage;
    PictureNotify notify;
    {
        std::lock_guard lock(configMutex_);
        folder = folder_;
        startPage = startPage_;
        notify = notify_;
    }
    if (const auto camera = liveCameraOf(path)) {
        noteRequest(address, false);
        return serveLive(listener, connection, *camera);
    }
    // Both "/" and "/<start page>" count as the start page for the connection notice.
    const bool isStartPage = path == "/" || std::string_view(path).substr(1) == startPage;
    noteRequest(address, isStartPage);
    const auto picture = pictureCameraOf(path);
    // Picture requests from all clients run the notify callback at most once a second. The shared
    // lastNotify_ is updated under addressMutex_, and the callback runs after the lock is
    // released.
    if (picture && notify) {
        bool due = false;
        {
            std::lock_guard lock(addressMutex_);
            const auto now = Clock::now();
            if (now - lastNotify_ >= kNotifyInterval) {
                lastNotify_ = now;
                due = true;
            }
        }
        if (due)
            notify();
    }
    auto file = resolveWebPath(folder, path, startPage);
    // A camera picture that is not written yet falls back to logo.jpg, which is sent with no-store
    // so that the real picture replaces it on the next request.
    if (!file && picture) {
        // Until the station wrote the camera's first picture, the placeholder stands in.
        file = resolveWebPath(folder, "/logo.jpg", startPage);
    }
    if (!file) {
        // Only a path that fails the textual checks is logged; a well-formed path to a missing
        // file gets a plain 404.
        if (!checkRequestPath(path, startPage))
            logRefusal("path", "refused a path outside the web folder from " + address);
        return queueText(listener, connection, MHD_HTTP_NOT_FOUND, "Not found.\n");
    }
    return serveFile(listener, connection, *file, picture.has_value());
}

// ---------------------------------------------------------------------------------------
// Recordings

bool WebServer::Impl::isFootagePath(const std::string& path)
{
    {
        // Footage paths exist only while a footage callback is set. Then any path under "/api/" or
        // "/records/" goes to it, whatever the method.
        std::lock_guard lock(configMutex_);
        if (!footage_)
            return false;
    }
    return path.rfind("/api/", 0) == 0 || path.rfind("/records/", 0) == 0;
}

namespace {

// A request's path for the log: printable, and not too long.
std::string shownPath(std::string_view path)
{
    // A 200-character path is logged as its first 96 characters followed by "...".
    std::string shown(path.substr(0, 96));
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F)
            c = '?';
    return path.size() > 96 ? shown + "..." : shown;
}

} // namespace

// Hands the decoded path, the parsed query, the method and the access level to the footage
// callback, then turns its reply into an answer. A status of 400 or more becomes an error carrying
// the reply's body or its reason as text; a reply with a file is streamed by sendFootageFile;
// anything else is sent from the reply's body. An unreadable query, or no callback, gives a 400
// without calling anything.
MHD_Result WebServer::Impl::serveFootage(Listener& listener, MHD_Connection* connection, const RequestState& request,
                                         std::string_view verb, const std::string& path, const std::string& address)
{
    FootageFunction function;
    bool remotePasswordSet = false;
    {
        std::lock_guard lock(configMutex_);
        function = footage_;
        remotePasswordSet = !password_.empty();
    }
    noteRequest(address, false);
    const size_t question = request.target.find('?');
    const auto query =
        parseFormBody(question == std::string::npos ? std::string_view() : std::string_view(request.target).substr(question + 1));
    if (!function || !query) {
        logRefusal("footage", "refused " + shownPath(path) + " from " + address + ": its query cannot be read");
        return queueText(listener, connection, MHD_HTTP_BAD_REQUEST, "The query cannot be read.\n");
    }
    FootageCall call;
    call.method = std::string(verb);
    call.path = path;
    call.query = *query;
    call.address = address;
    call.access = request.access;
    if (verb == MHD_HTTP_METHOD_DELETE) {
        // Deleting footage is for the holder of the remote password only; without one set,
        // nobody on the network may.
        if (!remotePasswordSet || request.access != Access::Full) {
            const std::string why = !remotePasswordSet
                ? "deleting records over the web needs the remote password, and none is set"
                : "the watch-only password may not delete records";
            logRefusal("footage-delete", "refused to delete " + shownPath(path) + " for " + address + ": " + why);
            return queueText(listener, connection, MHD_HTTP_FORBIDDEN, "Not allowed: " + why + ".\n");
        }
    }
    const FootageReply reply = function(call);
    if (reply.status >= 400) {
        const std::string why = reply.reason.empty() ? "refused" : reply.reason;
        logRefusal("footage",
                   "refused " + std::string(verb.substr(0, 8)) + " " + shownPath(path) + " from " + address + ": " + why);
        const std::string text = reply.body.empty() ? why + "\n" : reply.body;
        MHD_Response* response =
            MHD_create_response_from_buffer(text.size(), const_cast<char*>(text.data()), MHD_RESPMEM_MUST_COPY);
        if (!response)
            return MHD_NO;
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE,
                                reply.body.empty() ? "text/plain; charset=utf-8" : reply.contentType.c_str());
        MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
        // A 503 asks the client to retry after 2 seconds.
        if (reply.status == MHD_HTTP_SERVICE_UNAVAILABLE)
            MHD_add_response_header(response, MHD_HTTP_HEADER_RETRY_AFTER, "2");
        return queue(listener, connection, static_cast<unsigned>(reply.status), response);
    }
    if (reply.file)
        return sendFootageFile(listener, connection, reply);
    MHD_Response* response =
        MHD_create_response_from_buffer(reply.body.size(), const_cast<char*>(reply.body.data()), MHD_RESPMEM_MUST_COPY);
    if (!response)
        return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.contentType.c_str());
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    if (!reply.fileName.empty())
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_DISPOSITION,
                                ("attachment; filename=\"" + reply.fileName + "\"").c_str());
    return queue(listener, connection, static_cast<unsigned>(reply.status), response);
}

// A complete file answers any one range. One still being made is sent as it grows when asked
// from its start (the browser plays while it arrives), and a range further in gets what is
// there by then.
MHD_Result WebServer::Impl::sendFootageFile(Listener& listener, MHD_Connection* connection, const FootageReply& reply)
{
    // A known completeSize means the file is finished; an unset one means it is still being
    // written.
    const char* rangeHeader = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_RANGE);
    std::optional<uint64_t> size = reply.file->completeSize();
    RangeAnswer range = rangeHeader ? parseByteRange(rangeHeader, size) : RangeAnswer {};
    // Only for a range that starts past 0 on a growing file: it waits up to 20 s, in read steps of
    // 250 ms, for bytes at that offset or for the file to be finished. A read result of -2 ends
    // the wait early. If the file was finished meanwhile, the header is read again against the
    // final size.
    if (!size && range.verdict == RangeVerdict::Part && range.range.first > 0) {
        // Beyond what is made so far: wait a little for it (the making may finish meanwhile).
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (!size && reply.file->availableBytes() <= range.range.first && Clock::now() < deadline && !stopping_.load()) {
            uint8_t probe = 0;
            if (reply.file->read(range.range.first, &probe, 1, kFootageWaitStep) == -2)
                break;
            size = reply.file->completeSize();
        }
        if (size)
            range = parseByteRange(rangeHeader, size);
    }
    auto send = std::make_unique<FootageSend>();
    send->impl = this;
    send->file = reply.file;
    unsigned status = MHD_HTTP_OK;
    std::string contentRange;
    if (range.verdict == RangeVerdict::Unsatisfiable) {
        MHD_Response* response = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
        if (!response)
            return MHD_NO;
        if (size)
            MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_RANGE, ("bytes */" + std::to_string(*size)).c_str());
        return queue(listener, connection, MHD_HTTP_RANGE_NOT_SATISFIABLE, response);
    }
    // For a finished file, a range gets 206 and a Content-Range: 100..199 of 1000 bytes gives
    // "bytes 100-199/1000" and a length of 100. Without a range, the whole size is promised with a
    // 200.
    if (size) {
        if (range.verdict == RangeVerdict::Part) {
            status = MHD_HTTP_PARTIAL_CONTENT;
            send->base = range.range.first;
            send->length = range.range.last - range.range.first + 1;
            contentRange = "bytes " + std::to_string(range.range.first) + "-" + std::to_string(range.range.last) + "/"
                + std::to_string(*size);
        } else {
            send->length = *size;
        }
    } else if (range.verdict == RangeVerdict::Part && range.range.first > 0) {
        const uint64_t available = reply.file->availableBytes();
        if (available <= range.range.first) {
            logRefusal("footage", "a record's video was not made far enough in time for a browser");
            return queueText(listener, connection, MHD_HTTP_SERVICE_UNAVAILABLE, "That part is not made yet.\n");
        }
        const uint64_t last = range.range.open ? available - 1 : std::min(range.range.last, available - 1);
        status = MHD_HTTP_PARTIAL_CONTENT;
        send->base = range.range.first;
        send->length = last - range.range.first + 1;
        contentRange = "bytes " + std::to_string(range.range.first) + "-" + std::to_string(last) + "/*";
    }
    // A growing file asked for from its start has no length and is sent as it grows, until
    // footageRead finds its end.
    MHD_Response* response = MHD_create_response_from_callback(send->length ? *send->length : MHD_SIZE_UNKNOWN, 64 * 1024,
                                                               &footageRead, send.get(), &footageFree);
    if (!response)
        return MHD_NO;
    // From here the response owns the send state, and footageFree deletes it.
    send.release();
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.contentType.c_str());
    MHD_add_response_header(response, MHD_HTTP_HEADER_ACCEPT_RANGES, "bytes");
    // What is made from a record stays the same while the record does; a record still being
    // written gives a new one each time.
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, size ? "private, max-age=60" : "no-store");
    if (!contentRange.empty())
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_RANGE, contentRange.c_str());
    if (!reply.fileName.empty())
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_DISPOSITION,
                                ("attachment; filename=\"" + reply.fileName + "\"").c_str());
    return queue(listener, connection, status, response);
}

namespace {

// position counts from base. With a length, reading stops there and each read is clipped to what
// is left. Each read waits up to 250 ms. A result of -1 is retried until 60 s pass in this call
// with no byte, 0 ends the stream (with an error when a promised length was not reached), and any
// other negative result ends it with an error.
ssize_t footageRead(void* cls, uint64_t position, char* buffer, size_t max)
{
    auto* send = static_cast<FootageSend*>(cls);
    if (send->length) {
        if (position >= *send->length)
            return MHD_CONTENT_READER_END_OF_STREAM;
        max = static_cast<size_t>(std::min<uint64_t>(max, *send->length - position));
    }
    const auto stallEnds = Clock::now() + kFootageStall;
    for (;;) {
        if (send->impl->stopping_.load())
            return MHD_CONTENT_READER_END_WITH_ERROR;
        const int64_t got = send->file->read(send->base + position, reinterpret_cast<uint8_t*>(buffer), max, kFootageWaitStep);
        if (got > 0)
            return static_cast<ssize_t>(got);
        if (got == 0)
            // The end of the complete file; short of a promised length it is cut off.
            return send->length ? MHD_CONTENT_READER_END_WITH_ERROR : MHD_CONTENT_READER_END_OF_STREAM;
        if (got != -1 || Clock::now() > stallEnds)
            return MHD_CONTENT_READER_END_WITH_ERROR;
    }
}

} // namespace

// ---------------------------------------------------------------------------------------

WebServer::WebServer(WebServerLimits limits)
    : impl_(std::make_unique<Impl>(limits))
{
}

// Stopping joins the watchdog and ends the daemons' threads before Impl is destroyed.
WebServer::~WebServer()
{
    stop();
}

// Only marks the server as running; nothing listens until enableService is called. It always
// returns 1.
int WebServer::start()
{
    impl_->running_ = true;
    return 1;
}

// Disables first and then clears running_, so a later enableService needs start() again.
void WebServer::stop()
{
    impl_->disable();
    impl_->running_ = false;
}

int WebServer::isRunning() const
{
    return impl_->running_.load() ? 1 : 0;
}

// An enable of 0 stops serving and returns 0. Otherwise it returns 0 when start() was not called,
// 1 on success, and 0 with lastError() set when enabling fails. The last argument is not used.
int WebServer::enableService(int enable, const std::string& folder, const std::string& startPage, int port, int)
{
    if (!enable) {
        impl_->disable();
        return 0;
    }
    if (!impl_->running_.load())
        return 0;
    return impl_->enable(folder, startPage, port);
}

// Takes effect from the next request. When both this password and the viewer one are empty, every
// request is granted full access.
void WebServer::setAccessPassword(const std::string& password)
{
    std::lock_guard lock(impl_->configMutex_);
    impl_->password_ = password;
}

// Grants watch-only access; ignored while it equals the access password.
void WebServer::setViewerPassword(const std::string& password)
{
    std::lock_guard lock(impl_->configMutex_);
    impl_->viewerPassword_ = password;
}

void WebServer::setHostNames(const std::vector<std::string>& names)
{
    impl_->hostNames_.setNames(names);
}

// Used at the next enable; a listener that is already running keeps its address. setTls below
// works the same way.
void WebServer::setBindAddress(const std::string& address)
{
    std::lock_guard lock(impl_->configMutex_);
    impl_->bindAddress_ = address;
}

void WebServer::setTls(TlsSettings tls)
{
    std::lock_guard lock(impl_->configMutex_);
    impl_->tls_ = std::move(tls);
}

void WebServer::setNotifyWindow(PictureNotify notify)
{
    std::lock_guard lock(impl_->configMutex_);
    impl_->notify_ = std::move(notify);
}

void WebServer::setCallBackFunction(CommandFunction function)
{
    std::lock_guard lock(impl_->configMutex_);
    impl_->command_ = std::move(function);
}

// Returns 0 when statistics is null or the service daemon is not running. The three counts are
// read one after another, not as one snapshot.
int WebServer::getConnectionStatus(WebServerStatistics* statistics) const
{
    if (!statistics || !impl_->service_.daemon)
        return 0;
    statistics->connections = std::max(0, impl_->connectionCount_.load());
    statistics->requests = impl_->requests_.load();
    statistics->refused = impl_->refused_.load();
    return 1;
}

void WebServer::setWhepFunction(WhepFunction function)
{
    std::lock_guard lock(impl_->configMutex_);
    impl_->whep_ = std::move(function);
}

void WebServer::setFootageFunction(FootageFunction function)
{
    std::lock_guard lock(impl_->configMutex_);
    impl_->footage_ = std::move(function);
}

void WebServer::setLivePictureSource(LivePictureSource source)
{
    std::lock_guard lock(impl_->configMutex_);
    impl_->live_ = std::move(source);
}

void WebServer::setLogFunction(LogFunction log)
{
    std::lock_guard lock(impl_->configMutex_);
    impl_->log_ = std::move(log);
}

std::string WebServer::lastError() const
{
    std::lock_guard lock(impl_->configMutex_);
    return impl_->lastError_;
}

int WebServer::boundPort() const
{
    std::lock_guard lock(impl_->configMutex_);
    return impl_->port_;
}

int WebServer::boundHttpsPort() const
{
    std::lock_guard lock(impl_->configMutex_);
    return impl_->httpsPort_;
}

// One server for the whole process, made on first use; the plain functions below all act on it.
WebServer& processWebServer()
{
    static WebServer server;
    return server;
}

int WebServerStart(void*)
{
    return processWebServer().start();
}

void WebServerStop()
{
    processWebServer().stop();
}

int WebServerIsRunning()
{
    return processWebServer().isRunning();
}

// Null texts are passed on as empty strings.
int WebServerEnableService(int enable, const char* folder, const char* startPage, int port, int flags)
{
    return processWebServer().enableService(enable, folder ? folder : "", startPage ? startPage : "", port, flags);
}

void WebServerSetAccessPassword(const char* password)
{
    // A null password clears the access password.
    processWebServer().setAccessPassword(password ? password : "");
}

void WebServerSetNotifyWindow(PictureNotify notify)
{
    processWebServer().setNotifyWindow(std::move(notify));
}

void WebServerSetCallBackFunction(CommandFunction function)
{
    processWebServer().setCallBackFunction(std::move(function));
}

int WebServerGetConnectionStatus(WebServerStatistics* statistics)
{
    return processWebServer().getConnectionStatus(statistics);
}

} // namespace vantry::weblyn
