#include "weblyn/web_server.h"

#include "weblyn/web_request.h"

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
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

namespace vantry::weblyn {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kBoundary = "vantryframe";
constexpr unsigned kNonceTimeoutSeconds = 300;
constexpr auto kNotifyInterval = std::chrono::seconds(1);
constexpr auto kWatchdogPeriod = std::chrono::milliseconds(200);
// Hostile clients come in crowds: the same kind of refusal is logged at most this often.
constexpr auto kRefusalLogInterval = std::chrono::seconds(10);
constexpr size_t kMaxRememberedAddresses = 4096;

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
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    } else {
        return "?";
    }
    return text;
}

std::string clientAddress(MHD_Connection* connection)
{
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    return info ? addressText(info->client_addr) : std::string("?");
}

bool containsNoCase(std::string_view text, std::string_view word)
{
    if (word.size() > text.size())
        return false;
    for (size_t i = 0; i + word.size() <= text.size(); ++i) {
        bool same = true;
        for (size_t j = 0; j < word.size() && same; ++j)
            same = std::tolower(static_cast<unsigned char>(text[i + j])) == std::tolower(static_cast<unsigned char>(word[j]));
        if (same)
            return true;
    }
    return false;
}

MHD_Result queueText(MHD_Connection* connection, unsigned status, std::string_view text, bool close = false)
{
    MHD_Response* response = MHD_create_response_from_buffer(text.size(), const_cast<char*>(text.data()),
                                                             MHD_RESPMEM_MUST_COPY);
    if (!response)
        return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain; charset=utf-8");
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    if (close)
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    const MHD_Result result = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return result;
}

// What the server knows of one open connection, for the header deadline.
struct SocketState {
    int fd = -1;
    std::string address;
    Clock::time_point waitingSince = Clock::now();
    bool inRequest = false;
    bool cutOff = false;
};

// One request in progress.
struct RequestState {
    bool authenticated = false;
    bool refused = false;
    std::string body;
};

} // namespace

class WebServer::Impl {
public:
    explicit Impl(WebServerLimits limits) : limits_(limits) {}
    ~Impl() { disable(); }

    int enable(const std::string& folder, const std::string& startPage, int port);
    void disable();

    WebServerLimits limits_;
    std::atomic<bool> running_ { false };

    mutable std::mutex configMutex_;
    std::string password_;
    PictureNotify notify_;
    CommandFunction command_;
    LivePictureSource live_;
    LogFunction log_;
    std::string lastError_;
    std::string folder_;
    std::string startPage_;
    int port_ = 0;

    MHD_Daemon* daemon_ = nullptr;
    std::atomic<bool> stopping_ { false };

    std::mutex socketsMutex_;
    std::set<SocketState*> sockets_;
    std::atomic<int> connectionCount_ { 0 };
    std::atomic<uint64_t> requests_ { 0 };
    std::atomic<uint64_t> refused_ { 0 };

    std::mutex addressMutex_;
    struct AddressRecord {
        std::deque<Clock::time_point> failures;
        Clock::time_point lockedUntil {};
        Clock::time_point lastRequest {};
        bool announced = false;
    };
    std::map<std::string, AddressRecord> addresses_;
    Clock::time_point lastNotify_ {};
    std::map<std::string, Clock::time_point> lastRefusalLog_;

    std::thread watchdog_;
    std::mutex watchdogMutex_;
    std::condition_variable watchdogWake_;
    bool watchdogStop_ = false;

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
    // Refusals of one kind logged at most every ten seconds, with how many there were.
    void logRefusal(const std::string& kind, const std::string& line)
    {
        ++refused_;
        {
            std::lock_guard lock(addressMutex_);
            auto& last = lastRefusalLog_[kind];
            const auto now = Clock::now();
            if (last != Clock::time_point {} && now - last < kRefusalLogInterval)
                return;
            last = now;
        }
        log(line);
    }

    void watch();
    MHD_Result handle(MHD_Connection* connection, const char* url, const char* method, const char* uploadData,
                      size_t* uploadDataSize, void** requestContext);
    bool lockedOut(const std::string& address);
    void countFailure(const std::string& address);
    MHD_Result challenge(MHD_Connection* connection, bool stale);
    int checkAuthentication(MHD_Connection* connection, const std::string& password);
    MHD_Result serveFile(MHD_Connection* connection, const std::string& path, bool picture);
    MHD_Result serveLive(MHD_Connection* connection, int camera);
    MHD_Result runCommand(MHD_Connection* connection, const std::string& address, const std::string& body);
    void noteRequest(const std::string& address, bool startPage);
};

namespace {

void onConnection(void* cls, MHD_Connection* connection, void** socketContext, MHD_ConnectionNotificationCode code)
{
    auto* impl = static_cast<WebServer::Impl*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        auto* state = new SocketState;
        if (const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD))
            state->fd = info->connect_fd;
        state->address = clientAddress(connection);
        {
            std::lock_guard lock(impl->socketsMutex_);
            impl->sockets_.insert(state);
        }
        ++impl->connectionCount_;
        *socketContext = state;
    } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
        auto* state = static_cast<SocketState*>(*socketContext);
        if (state) {
            std::lock_guard lock(impl->socketsMutex_);
            impl->sockets_.erase(state);
            delete state;
        }
        *socketContext = nullptr;
        --impl->connectionCount_;
    }
}

void onCompleted(void* cls, MHD_Connection* connection, void** requestContext, MHD_RequestTerminationCode)
{
    auto* impl = static_cast<WebServer::Impl*>(cls);
    delete static_cast<RequestState*>(*requestContext);
    *requestContext = nullptr;
    // The next request on a kept-alive connection gets its own header deadline.
    if (const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT)) {
        if (auto* state = static_cast<SocketState*>(info->socket_context)) {
            std::lock_guard lock(impl->socketsMutex_);
            state->inRequest = false;
            state->waitingSince = Clock::now();
        }
    }
}

MHD_Result onRequest(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                     const char* uploadData, size_t* uploadDataSize, void** requestContext)
{
    return static_cast<WebServer::Impl*>(cls)->handle(connection, url, method, uploadData, uploadDataSize,
                                                      requestContext);
}

// Live video: one multipart stream per viewer, paced on its own connection thread.
struct LiveStream {
    WebServer::Impl* impl = nullptr;
    int camera = 0;
    std::vector<uint8_t> jpeg;
    std::string part;
    size_t offset = 0;
    Clock::time_point lastPart {};
};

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
        stream->part = std::string("--") + kBoundary + "\r\nContent-Type: image/jpeg\r\nContent-Length: "
            + std::to_string(stream->jpeg.size()) + "\r\n\r\n";
        stream->part.append(reinterpret_cast<const char*>(stream->jpeg.data()), stream->jpeg.size());
        stream->part += "\r\n";
        stream->offset = 0;
    }
    const size_t count = std::min(max, stream->part.size() - stream->offset);
    std::memcpy(buffer, stream->part.data() + stream->offset, count);
    stream->offset += count;
    return static_cast<ssize_t>(count);
}

void liveFree(void* cls)
{
    delete static_cast<LiveStream*>(cls);
}

} // namespace

int WebServer::Impl::enable(const std::string& folder, const std::string& startPage, int port)
{
    disable();
    if (port < 0 || port > 65535) {
        std::lock_guard lock(configMutex_);
        lastError_ = "port " + std::to_string(port) + " is out of range";
        return 0;
    }
    // Our own listening socket, so that a failure to bind names its reason.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::lock_guard lock(configMutex_);
        lastError_ = std::string("cannot make a socket: ") + std::strerror(errno);
        return 0;
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
        const int error = errno;
        ::close(fd);
        std::string text = "cannot listen on TCP port " + std::to_string(port) + ": " + std::strerror(error)
            + (error == EACCES ? " (ports below 1024 need the capability that the set-up script grants)" : "")
            + (error == EADDRINUSE ? " (another program uses it)" : "");
        {
            std::lock_guard lock(configMutex_);
            lastError_ = text;
        }
        log(text);
        return 0;
    }
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);

    std::array<unsigned char, 32> nonceSeed {};
    std::random_device random;
    for (auto& byte : nonceSeed)
        byte = static_cast<unsigned char>(random());

    stopping_ = false;
    const unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL;
    daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &onRequest, this,
                               MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(fd),
                               MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(limits_.connections),
                               MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<unsigned>(limits_.connectionsPerAddress),
                               MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(limits_.idleTimeoutSeconds),
                               MHD_OPTION_NOTIFY_CONNECTION, &onConnection, this,
                               MHD_OPTION_NOTIFY_COMPLETED, &onCompleted, this,
                               MHD_OPTION_DIGEST_AUTH_RANDOM, nonceSeed.size(), nonceSeed.data(),
                               MHD_OPTION_NONCE_NC_SIZE, 1000u,
                               MHD_OPTION_END);
    if (!daemon_) {
        ::close(fd);
        std::lock_guard lock(configMutex_);
        lastError_ = "cannot start the HTTP service on TCP port " + std::to_string(port);
        return 0;
    }
    {
        std::lock_guard lock(configMutex_);
        folder_ = folder;
        startPage_ = startPage.empty() ? "Index.html" : startPage;
        port_ = ntohs(address.sin_port);
        lastError_.clear();
    }
    requests_ = 0;
    refused_ = 0;
    {
        std::lock_guard lock(watchdogMutex_);
        watchdogStop_ = false;
    }
    watchdog_ = std::thread([this] { watch(); });
    return 1;
}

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
    if (daemon_) {
        stopping_ = true;
        // Stops accepting, ends every connection's thread and closes the listening socket.
        MHD_stop_daemon(daemon_);
        daemon_ = nullptr;
    }
    std::lock_guard lock(configMutex_);
    port_ = 0;
}

void WebServer::Impl::watch()
{
    std::unique_lock lock(watchdogMutex_);
    while (!watchdogStop_) {
        watchdogWake_.wait_for(lock, kWatchdogPeriod);
        if (watchdogStop_)
            break;
        const auto deadline = Clock::now() - std::chrono::seconds(limits_.headerTimeoutSeconds);
        int cut = 0;
        std::string address;
        {
            std::lock_guard sockets(socketsMutex_);
            for (SocketState* state : sockets_) {
                if (state->inRequest || state->cutOff || state->waitingSince > deadline || state->fd < 0)
                    continue;
                // A client that drips its request line and headers must not hold a slot for
                // ever; the idle timeout alone would let one byte every few seconds do that.
                ::shutdown(state->fd, SHUT_RDWR);
                state->cutOff = true;
                address = state->address;
                ++cut;
            }
        }
        if (cut > 0)
            logRefusal("header-timeout", "closed " + std::to_string(cut) + " connection(s) that did not send their request within "
                       + std::to_string(limits_.headerTimeoutSeconds) + " s (last from " + address + ")");
    }
}

bool WebServer::Impl::lockedOut(const std::string& address)
{
    std::lock_guard lock(addressMutex_);
    auto it = addresses_.find(address);
    return it != addresses_.end() && Clock::now() < it->second.lockedUntil;
}

void WebServer::Impl::countFailure(const std::string& address)
{
    bool locked = false;
    {
        std::lock_guard lock(addressMutex_);
        AddressRecord& record = addresses_[address];
        const auto now = Clock::now();
        record.failures.push_back(now);
        while (!record.failures.empty() && now - record.failures.front() > std::chrono::seconds(limits_.failureWindowSeconds))
            record.failures.pop_front();
        if (static_cast<int>(record.failures.size()) >= limits_.failuresBeforeLockOut) {
            record.failures.clear();
            record.lockedUntil = now + std::chrono::seconds(limits_.lockOutSeconds);
            locked = true;
        }
    }
    ++refused_;
    if (locked)
        log(address + " gave a wrong password " + std::to_string(limits_.failuresBeforeLockOut) + " times; locked out for "
            + std::to_string(limits_.lockOutSeconds) + " s");
}

MHD_Result WebServer::Impl::challenge(MHD_Connection* connection, bool stale)
{
    static constexpr std::string_view kText = "Authentication required.\n";
    MHD_Response* response = MHD_create_response_from_buffer(kText.size(), const_cast<char*>(kText.data()),
                                                             MHD_RESPMEM_PERSISTENT);
    if (!response)
        return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain; charset=utf-8");
    // Two challenges: SHA-256 for clients that know it, then MD5 for the others. The first
    // call queues the response; the second only adds its header, which is still in time
    // because the response is sent after this handler returns.
    const MHD_Result result = MHD_queue_auth_fail_response2(connection, kRealm, "vantry", response, stale ? MHD_YES : MHD_NO,
                                                            MHD_DIGEST_ALG_SHA256);
    MHD_queue_auth_fail_response2(connection, kRealm, "vantry", response, stale ? MHD_YES : MHD_NO, MHD_DIGEST_ALG_MD5);
    MHD_destroy_response(response);
    return result;
}

// 1 accepted, 0 refused (counted), -1 no credentials, -2 a stale nonce (neither counted).
int WebServer::Impl::checkAuthentication(MHD_Connection* connection, const std::string& password)
{
    char* user = MHD_digest_auth_get_username(connection);
    if (!user)
        return -1;
    const char* header = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
    const bool sha256 = header && containsNoCase(header, "algorithm=SHA-256") ? true
        : header && containsNoCase(header, "algorithm=\"SHA-256\"");
    // Any user name will do: the station has one password.
    const int result = MHD_digest_auth_check2(connection, kRealm, user, password.c_str(), kNonceTimeoutSeconds,
                                              sha256 ? MHD_DIGEST_ALG_SHA256 : MHD_DIGEST_ALG_MD5);
    MHD_free(user);
    if (result == MHD_YES)
        return 1;
    if (result == MHD_INVALID_NONCE)
        return -2;
    return 0;
}

MHD_Result WebServer::Impl::serveFile(MHD_Connection* connection, const std::string& path, bool picture)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        if (fd >= 0)
            ::close(fd);
        return queueText(connection, MHD_HTTP_NOT_FOUND, "Not found.\n");
    }
    MHD_Response* response = MHD_create_response_from_fd64(static_cast<uint64_t>(info.st_size), fd);
    if (!response) {
        ::close(fd);
        return MHD_NO;
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, contentTypeFor(path));
    // A camera picture is replaced every second: a cached one would be a lie.
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, picture ? "no-store" : "no-cache");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    const MHD_Result result = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return result;
}

MHD_Result WebServer::Impl::serveLive(MHD_Connection* connection, int camera)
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
        return queueText(connection, MHD_HTTP_NOT_FOUND, "This camera is not served.\n");
    stream->lastPart = Clock::now();
    stream->part = std::string("--") + kBoundary + "\r\nContent-Type: image/jpeg\r\nContent-Length: "
        + std::to_string(stream->jpeg.size()) + "\r\n\r\n";
    stream->part.append(reinterpret_cast<const char*>(stream->jpeg.data()), stream->jpeg.size());
    stream->part += "\r\n";
    MHD_Response* response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 64 * 1024, &liveRead, stream.get(),
                                                               &liveFree);
    if (!response)
        return MHD_NO;
    stream.release();
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE,
                            (std::string("multipart/x-mixed-replace; boundary=") + kBoundary).c_str());
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    const MHD_Result result = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return result;
}

MHD_Result WebServer::Impl::runCommand(MHD_Connection* connection, const std::string& address, const std::string& body)
{
    const auto fields = parseFormBody(body);
    if (!fields)
        return queueText(connection, MHD_HTTP_BAD_REQUEST, "The form fields cannot be read.\n");
    CommandFunction function;
    {
        std::lock_guard lock(configMutex_);
        function = command_;
    }
    if (!function)
        return queueText(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "No command handler.\n");
    const auto field = [&fields](const char* name) {
        auto it = fields->find(name);
        return it == fields->end() ? std::string() : it->second;
    };
    const int channel = parseChannel(field("channel"));
    const std::string command = field("command");
    // The address of a connection report is the one the server sees, never one a page claims.
    const std::string argument = command == "Inf_Connection" ? address : field("password");
    std::string reply;
    const int result = function(channel, command, argument, reply);
    const std::string json = commandAnswerJson(result, reply);
    MHD_Response* response = MHD_create_response_from_buffer(json.size(), const_cast<char*>(json.data()),
                                                             MHD_RESPMEM_MUST_COPY);
    if (!response)
        return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "application/json");
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return queued;
}

void WebServer::Impl::noteRequest(const std::string& address, bool startPage)
{
    bool announce = false;
    {
        std::lock_guard lock(addressMutex_);
        const auto now = Clock::now();
        if (addresses_.size() > kMaxRememberedAddresses) {
            for (auto it = addresses_.begin(); it != addresses_.end();) {
                const bool stale = now - it->second.lastRequest > std::chrono::seconds(limits_.connectionNoticeSeconds)
                    && now >= it->second.lockedUntil;
                it = stale ? addresses_.erase(it) : std::next(it);
            }
        }
        AddressRecord& record = addresses_[address];
        if (record.announced && now - record.lastRequest > std::chrono::seconds(limits_.connectionNoticeSeconds))
            record.announced = false;
        record.lastRequest = now;
        if (startPage && !record.announced) {
            record.announced = true;
            announce = true;
        }
    }
    if (!announce)
        return;
    CommandFunction function;
    {
        std::lock_guard lock(configMutex_);
        function = command_;
    }
    if (function) {
        // A page load names no camera: channel -1 stands for the station as a whole.
        std::string reply;
        function(-1, "Inf_Connection", address, reply);
    }
}

MHD_Result WebServer::Impl::handle(MHD_Connection* connection, const char* url, const char* method,
                                   const char* uploadData, size_t* uploadDataSize, void** requestContext)
{
    auto* request = static_cast<RequestState*>(*requestContext);
    const std::string address = clientAddress(connection);
    const std::string_view path = url ? url : "";
    const std::string_view verb = method ? method : "";
    if (!request) {
        // The request line and headers are in: the header deadline no longer applies.
        if (const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT)) {
            if (auto* state = static_cast<SocketState*>(info->socket_context)) {
                std::lock_guard lock(socketsMutex_);
                state->inRequest = true;
            }
        }
        request = new RequestState;
        *requestContext = request;
        ++requests_;
        if (lockedOut(address)) {
            request->refused = true;
            logRefusal("locked-" + address, "refused " + address + ": locked out after wrong passwords");
            return queueText(connection, MHD_HTTP_FORBIDDEN, "Too many wrong passwords; try again in a minute.\n", true);
        }
        std::string password;
        {
            std::lock_guard lock(configMutex_);
            password = password_;
        }
        if (!password.empty()) {
            const int verdict = checkAuthentication(connection, password);
            if (verdict != 1) {
                request->refused = true;
                if (verdict == 0) {
                    countFailure(address);
                    logRefusal("password-" + address, "refused " + address + ": wrong password");
                }
                return challenge(connection, verdict == -2);
            }
        }
        request->authenticated = true;
        if (verb == MHD_HTTP_METHOD_POST) {
            const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
            if (length && std::strtoull(length, nullptr, 10) > kMaxBodyBytes) {
                request->refused = true;
                logRefusal("body", "refused a request body of " + std::string(length) + " bytes from " + address);
                return queueText(connection, MHD_HTTP_CONTENT_TOO_LARGE, "The request body is too large.\n", true);
            }
            if (path != "/command") {
                request->refused = true;
                return queueText(connection, MHD_HTTP_NOT_FOUND, "Not found.\n", true);
            }
            return MHD_YES; // the body follows
        }
    }
    if (request->refused) {
        // Whatever body still arrives is dropped; the answer is already queued.
        *uploadDataSize = 0;
        return MHD_YES;
    }

    if (verb == MHD_HTTP_METHOD_POST) {
        if (*uploadDataSize != 0) {
            if (request->body.size() + *uploadDataSize > kMaxBodyBytes) {
                request->refused = true;
                *uploadDataSize = 0;
                logRefusal("body", "refused a request body over " + std::to_string(kMaxBodyBytes) + " bytes from " + address);
                // A body without a length is mid-way here, where no answer can be queued any
                // more: the connection is closed instead of reading on.
                return MHD_NO;
            }
            request->body.append(uploadData, *uploadDataSize);
            *uploadDataSize = 0;
            return MHD_YES;
        }
        noteRequest(address, false);
        return runCommand(connection, address, request->body);
    }
    if (verb != MHD_HTTP_METHOD_GET && verb != MHD_HTTP_METHOD_HEAD) {
        logRefusal("method", "refused method " + std::string(verb.substr(0, 32)) + " from " + address);
        return queueText(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "Method not allowed.\n", true);
    }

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
        return serveLive(connection, *camera);
    }
    const bool isStartPage = path == "/" || path.substr(1) == startPage;
    noteRequest(address, isStartPage);
    const auto picture = pictureCameraOf(path);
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
    if (!file && picture) {
        // Until the station wrote the camera's first picture, the placeholder stands in.
        file = resolveWebPath(folder, "/logo.jpg", startPage);
    }
    if (!file) {
        if (!checkRequestPath(path, startPage))
            logRefusal("path", "refused a path outside the web folder from " + address);
        return queueText(connection, MHD_HTTP_NOT_FOUND, "Not found.\n");
    }
    return serveFile(connection, *file, picture.has_value());
}

// ---------------------------------------------------------------------------------------

WebServer::WebServer(WebServerLimits limits) : impl_(std::make_unique<Impl>(limits)) {}

WebServer::~WebServer()
{
    Stop();
}

int WebServer::Start()
{
    impl_->running_ = true;
    return 1;
}

void WebServer::Stop()
{
    impl_->disable();
    impl_->running_ = false;
}

int WebServer::IsRunning() const
{
    return impl_->running_.load() ? 1 : 0;
}

int WebServer::EnableService(int enable, const std::string& folder, const std::string& startPage, int port, int)
{
    if (!enable) {
        impl_->disable();
        return 0;
    }
    if (!impl_->running_.load())
        return 0;
    return impl_->enable(folder, startPage, port);
}

void WebServer::SetAccessPassword(const std::string& password)
{
    std::lock_guard lock(impl_->configMutex_);
    impl_->password_ = password;
}

void WebServer::SetNotifyWindow(PictureNotify notify)
{
    std::lock_guard lock(impl_->configMutex_);
    impl_->notify_ = std::move(notify);
}

void WebServer::SetCallBackFunction(CommandFunction function)
{
    std::lock_guard lock(impl_->configMutex_);
    impl_->command_ = std::move(function);
}

int WebServer::GetConnectionStatus(WebServerStatistics* statistics) const
{
    if (!statistics || !impl_->daemon_)
        return 0;
    statistics->connections = std::max(0, impl_->connectionCount_.load());
    statistics->requests = impl_->requests_.load();
    statistics->refused = impl_->refused_.load();
    return 1;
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

WebServer& processWebServer()
{
    static WebServer server;
    return server;
}

int WebServerStart(void*)
{
    return processWebServer().Start();
}

void WebServerStop()
{
    processWebServer().Stop();
}

int WebServerIsRunning()
{
    return processWebServer().IsRunning();
}

int WebServerEnableService(int enable, const char* folder, const char* startPage, int port, int flags)
{
    return processWebServer().EnableService(enable, folder ? folder : "", startPage ? startPage : "", port, flags);
}

void WebServerSetAccessPassword(const char* password)
{
    processWebServer().SetAccessPassword(password ? password : "");
}

void WebServerSetNotifyWindow(PictureNotify notify)
{
    processWebServer().SetNotifyWindow(std::move(notify));
}

void WebServerSetCallBackFunction(CommandFunction function)
{
    processWebServer().SetCallBackFunction(std::move(function));
}

int WebServerGetConnectionStatus(WebServerStatistics* statistics)
{
    return processWebServer().GetConnectionStatus(statistics);
}

} // namespace vantry::weblyn
