/*
 * Wraps one libmosquitto client that the owning thread drives by hand rather than through the
 * library's own loop thread. begin starts an asynchronous connect. Repeated step calls then poll
 * the socket and an optional wake descriptor, and they read, write and keep the connection alive.
 * The library's callbacks set connected_, justConnected_, refusalCode_ and lastLibraryError_ on
 * the Session passed as userdata. step and classify then read these fields to turn library and
 * system codes into a FailureKind and its detail, which describeFailure renders as a sentence.
 */
#include "mqtt_session.h"

#include <mosquitto.h>

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace vantry::station::mqtt::detail {

namespace {

// The largest payload MQTT can carry (its remaining length is at most 268,435,455 bytes).
constexpr std::size_t kMaxPayloadBytes = 268435455u - 65536u;

// CONNACK codes of MQTT 3.1.1 that concern the credentials.
constexpr int kBadUserNameOrPassword = 4;
constexpr int kNotAuthorised = 5;

std::string systemText(int error)
{
    return error != 0 ? std::strerror(error) : "no reason given";
}

} // namespace

// Unreachable, Timeout and Lost share family 1. Each other kind gets 10 plus its enum value, for
// example Credentials gives 15, so those kinds never share a family with each other or with 1.
int failureFamily(FailureKind kind)
{
    switch (kind) {
    case FailureKind::Unreachable:
    case FailureKind::Timeout:
    case FailureKind::Lost:
        return 1;
    default:
        return 10 + static_cast<int>(kind);
    }
}

std::string brokerName(const MqttSettings& settings)
{
    // Any colon marks an IPv6 literal: host "::1" with port 1883 gives "[::1]:1883".
    const bool literalV6 = settings.host.find(':') != std::string::npos;
    return (literalV6 ? "[" + settings.host + "]" : settings.host) + ":" + std::to_string(settings.port);
}

std::string describeFailure(const MqttSettings& settings, const Failure& failure)
{
    const std::string broker = brokerName(settings);
    const std::string detail = failure.detail.empty() ? std::string() : " (" + failure.detail + ")";
    switch (failure.kind) {
    case FailureKind::Unreachable:
        return "cannot reach the broker at " + broker + detail;
    case FailureKind::Lookup:
        return "cannot find the broker's host name " + settings.host + detail;
    case FailureKind::Timeout:
        return "the broker at " + broker + " did not answer" + detail;
    case FailureKind::Lost:
        return "lost the connection to the broker at " + broker + detail;
    case FailureKind::Credentials:
        // An empty user name means no credentials were sent at all, so the sentence asks for them
        // instead of saying they were refused.
        return settings.user.empty() ? "the broker at " + broker + " wants a user name and password" + detail
                                     : "the broker at " + broker + " refused the user name or password" + detail;
    case FailureKind::Refused:
        return "the broker at " + broker + " refused the connection" + detail;
    case FailureKind::Tls:
        return "the TLS connection to the broker at " + broker + " failed" + detail
            + "; check the broker's certificate and the CA file";
    case FailureKind::CaFile:
        return "the CA file " + settings.caFile + " cannot be read" + detail;
    case FailureKind::Settings:
        // Settings failures already carry a full sentence from checkMqttSettings.
        return failure.detail;
    case FailureKind::Other:
    case FailureKind::None:
        break;
    }
    return "the connection to the broker at " + broker + " failed" + detail;
}

Session::Session(const MqttSettings& settings, std::string clientId, std::optional<Will> will, std::chrono::seconds keepAlive,
                 Events events)
    : settings_(settings)
    , events_(std::move(events))
    , keepAlive_(keepAlive)
{
    static std::once_flag initialised;
    // The library is initialised once per process, however many sessions are created.
    std::call_once(initialised, [] { mosquitto_lib_init(); });
    // Passing this as userdata is how the static callbacks find the session. Copying is deleted,
    // so that pointer stays valid. If allocation fails, handle_ stays null and begin reports it.
    handle_ = mosquitto_new(clientId.c_str(), true, this);
    if (!handle_)
        return;
    mosquitto_connect_callback_set(handle_, &Session::onConnect);
    mosquitto_disconnect_callback_set(handle_, &Session::onDisconnect);
    mosquitto_publish_callback_set(handle_, &Session::onPublish);
    mosquitto_message_callback_set(handle_, &Session::onMessage);
    mosquitto_log_callback_set(handle_, &Session::onLog);
    // Pinning the protocol to 3.1.1 is what gives the CONNACK codes checked in step their meaning.
    mosquitto_int_option(handle_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_int_option(handle_, MOSQ_OPT_TCP_NODELAY, 1);
    if (will)
        mosquitto_will_set(handle_, will->topic.c_str(), static_cast<int>(will->payload.size()), will->payload.data(), 1, true);
}

Session::~Session()
{
    // Without a DISCONNECT first, closing the socket lets the broker publish the last will:
    // that is what a connection given up on should do.
    if (handle_)
        mosquitto_destroy(handle_);
}

// Runs the checks in order: the client exists, the settings are valid, credentials, TLS, and then
// the connect. The first failure fills in the failure and returns false, with nothing sent to the
// broker.
bool Session::begin(Failure& failure)
{
    if (!handle_) {
        failure = { FailureKind::Other, "no memory for the client" };
        return false;
    }
    if (const std::string problem = checkMqttSettings(settings_); !problem.empty()) {
        failure = { FailureKind::Settings, problem };
        return false;
    }
    if (!settings_.user.empty())
        mosquitto_username_pw_set(handle_, settings_.user.c_str(),
                                  settings_.password.empty() ? nullptr : settings_.password.c_str());
    if (settings_.tls) {
        int code = MOSQ_ERR_SUCCESS;
        if (!settings_.caFile.empty()) {
            // Checking readability up front reports a missing CA file as CaFile with the system's
            // reason, rather than as a generic library error.
            if (::access(settings_.caFile.c_str(), R_OK) != 0) {
                failure = { FailureKind::CaFile, systemText(errno) };
                return false;
            }
            code = mosquitto_tls_set(handle_, settings_.caFile.c_str(), nullptr, nullptr, nullptr, nullptr);
        } else {
            // Without a CA file, the operating system's certificate store is used. A failure here
            // is reported as Tls, not CaFile.
            code = mosquitto_int_option(handle_, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        }
        if (code != MOSQ_ERR_SUCCESS) {
            failure = { settings_.caFile.empty() ? FailureKind::Tls : FailureKind::CaFile, mosquitto_strerror(code) };
            return false;
        }
    }
    // errno is cleared so that systemError reflects only this connect call.
    errno = 0;
    const int code =
        mosquitto_connect_async(handle_, settings_.host.c_str(), settings_.port, static_cast<int>(keepAlive_.count()));
    const int systemError = errno;
    if (code != MOSQ_ERR_SUCCESS) {
        failure = classify(code, systemError);
        return false;
    }
    return true;
}

bool Session::step(int wakeFd, int timeoutMs, Failure& failure)
{
    // A client with no socket, such as one whose link was closed, is classified as NO_CONN. That
    // becomes Lost or Unreachable depending on whether it ever connected.
    const int socket = handle_ ? mosquitto_socket(handle_) : -1;
    if (socket < 0) {
        failure = classify(MOSQ_ERR_NO_CONN, 0);
        return false;
    }
    // Write readiness is requested only when the library has bytes queued, so poll does not spin
    // on an always-writable socket.
    pollfd entries[2] = { { socket, static_cast<short>(POLLIN | (mosquitto_want_write(handle_) ? POLLOUT : 0)), 0 },
                          { wakeFd, POLLIN, 0 } };
    const int count = ::poll(entries, wakeFd >= 0 ? 2 : 1, timeoutMs);
    if (count > 0 && wakeFd >= 0 && (entries[1].revents & POLLIN) != 0) {
        uint64_t drained = 0;
        // Reading the 8-byte counter empties the wake descriptor, so the next poll does not return
        // at once again.
        [[maybe_unused]] const ssize_t ignored = ::read(wakeFd, &drained, sizeof drained);
    }
    int code = MOSQ_ERR_SUCCESS;
    errno = 0;
    if (count > 0 && (entries[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
        code = mosquitto_loop_read(handle_, 1);
    // Writing happens only if the read succeeded and the socket is still open, because the read
    // may have closed it.
    if (code == MOSQ_ERR_SUCCESS && count > 0 && (entries[0].revents & POLLOUT) != 0 && mosquitto_socket(handle_) >= 0)
        code = mosquitto_loop_write(handle_, 1);
    // loop_misc sends keep-alive pings and detects a silent broker.
    if (code == MOSQ_ERR_SUCCESS)
        code = mosquitto_loop_misc(handle_);
    const int systemError = errno;
    // This check comes before the error code because onConnect may set the refusal during the read
    // while the read itself succeeds. refusalCode_ is never reset, so every later step reports the
    // same refusal.
    if (refusalCode_ != 0) {
        const bool credentials = refusalCode_ == kBadUserNameOrPassword || refusalCode_ == kNotAuthorised;
        failure = { credentials ? FailureKind::Credentials : FailureKind::Refused, mosquitto_connack_string(refusalCode_) };
        return false;
    }
    if (code != MOSQ_ERR_SUCCESS) {
        failure = classify(code, systemError);
        return false;
    }
    return true;
}

bool Session::takeJustConnected()
{
    const bool just = justConnected_;
    justConnected_ = false;
    return just;
}

Session::Publish Session::publish(const std::string& topic, const std::string& payload, bool retain, int* mid)
{
    if (!handle_ || !connected_)
        return Publish::NoConnection;
    if (payload.size() > kMaxPayloadBytes)
        return Publish::Refused;
    // The message is sent with QoS 1. When mid is given, it receives the id that onPublish later
    // passes to events_.published.
    const int code = mosquitto_publish(handle_, mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, retain);
    // Codes that mean the link is gone map to NoConnection, so the caller keeps the message for
    // the next connection. Any other error is treated as permanent.
    switch (code) {
    case MOSQ_ERR_SUCCESS:
        return Publish::Sent;
    case MOSQ_ERR_NO_CONN:
    case MOSQ_ERR_CONN_LOST:
    case MOSQ_ERR_ERRNO:
    case MOSQ_ERR_NOMEM:
        return Publish::NoConnection;
    default:
        return Publish::Refused;
    }
}

bool Session::subscribe(const std::string& pattern)
{
    // Returns false when not connected. The subscription is QoS 1 and its id is not tracked.
    return handle_ && connected_ && mosquitto_subscribe(handle_, nullptr, pattern.c_str(), 1) == MOSQ_ERR_SUCCESS;
}

bool Session::wantsWrite() const
{
    return handle_ && mosquitto_socket(handle_) >= 0 && mosquitto_want_write(handle_);
}

void Session::disconnect()
{
    if (!handle_ || mosquitto_socket(handle_) < 0)
        return;
    mosquitto_disconnect(handle_);
    // The DISCONNECT may still sit in the library's queue; write it out before the socket goes.
    for (int round = 0; round < 20 && mosquitto_socket(handle_) >= 0 && mosquitto_want_write(handle_); ++round) {
        pollfd entry { mosquitto_socket(handle_), POLLOUT, 0 };
        if (::poll(&entry, 1, 50) > 0)
            mosquitto_loop_write(handle_, 1);
    }
    connected_ = false;
}

// A code of 0 means the broker accepted the connection. Any other code is kept as refusalCode_ so
// that step can report it as Credentials or Refused.
void Session::onConnect(mosquitto*, void* self, int code)
{
    auto* session = static_cast<Session*>(self);
    if (code == 0) {
        session->connected_ = true;
        session->everConnected_ = true;
        session->justConnected_ = true;
    } else {
        session->refusalCode_ = code;
    }
}

void Session::onDisconnect(mosquitto*, void* self, int)
{
    static_cast<Session*>(self)->connected_ = false;
}

void Session::onPublish(mosquitto*, void* self, int mid)
{
    auto* session = static_cast<Session*>(self);
    if (session->events_.published)
        session->events_.published(mid);
}

void Session::onMessage(mosquitto*, void* self, const mosquitto_message* message)
{
    auto* session = static_cast<Session*>(self);
    if (message && session->events_.message)
        session->events_.message(*message);
}

void Session::onLog(mosquitto*, void* self, int level, const char* text)
{
    // Only errors and warnings are kept. lastLibraryError_ supplies the TLS detail in classify.
    if ((level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) == 0 || !text)
        return;
    std::string line = text;
    // "OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed": the reason
    // is what follows the last ':'.
    if (line.rfind("OpenSSL Error", 0) == 0) {
        // When the text has no colon, rfind returns npos and npos + 1 is 0, so the whole line is
        // kept.
        line = line.substr(line.rfind(':') + 1);
        while (!line.empty() && line.front() == ' ')
            line.erase(0, 1);
    }
    if (!line.empty())
        static_cast<Session*>(self)->lastLibraryError_ = line;
}

Failure Session::classify(int code, int systemError) const
{
    // Whether the session was ever connected decides between Lost and Unreachable, and it also
    // limits the EPROTO-as-TLS reading to the handshake before the first connect.
    const bool wasConnected = everConnected_;
    switch (code) {
    case MOSQ_ERR_EAI:
        return { FailureKind::Lookup, "the name does not resolve" };
    case MOSQ_ERR_TLS:
    case MOSQ_ERR_TLS_HANDSHAKE:
        return { FailureKind::Tls, lastLibraryError_.empty() ? mosquitto_strerror(code) : lastLibraryError_ };
    case MOSQ_ERR_ERRNO:
        // A failed handshake reaches us as EPROTO from the read that carried it.
        if (systemError == EPROTO && settings_.tls && !wasConnected)
            return { FailureKind::Tls, lastLibraryError_.empty() ? systemText(systemError) : lastLibraryError_ };
        return { wasConnected ? FailureKind::Lost : FailureKind::Unreachable, systemText(systemError) };
    case MOSQ_ERR_CONN_LOST:
    case MOSQ_ERR_NO_CONN:
        return { wasConnected ? FailureKind::Lost : FailureKind::Unreachable, "the broker closed the connection" };
    case MOSQ_ERR_KEEPALIVE:
        return { FailureKind::Lost, "no answer to the keep-alive" };
    case MOSQ_ERR_PROTOCOL:
        return { FailureKind::Refused, "the broker does not speak MQTT 3.1.1" };
    default:
        break;
    }
    return { FailureKind::Other, mosquitto_strerror(code) };
}

} // namespace vantry::station::mqtt::detail
