// One connection to the broker through libmosquitto, driven step by step by the thread that
// owns it: a fresh client for every attempt, so that nothing the library queued for a broken
// connection is sent twice next to what the link itself re-sends. Every failure is classified
// into what the user can do about it.
#pragma once

#include "station/mqtt/mqtt_settings.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

struct mosquitto;
struct mosquitto_message;

namespace vantry::station::mqtt::detail {

enum class FailureKind {
    None,
    Unreachable, // no TCP connection (refused, unreachable network, no route)
    Lookup,      // the host name does not resolve
    Timeout,     // connected, but no answer to CONNECT in time
    Lost,        // an established connection ended
    Credentials, // the broker refused the user name or password
    Refused,     // the broker refused for another reason (protocol version, client id, ...)
    Tls,         // the TLS handshake failed (a certificate that does not verify, ...)
    CaFile,      // the CA file cannot be read
    Settings,    // settings that cannot work (no host, a bad topic)
    Other,
};

struct Failure {
    FailureKind kind = FailureKind::None;
    std::string detail; // the library's or the system's words
};

// Failures of one family are one episode for the log: a broker that went away first ends the
// connection, then refuses new ones, and that is one thing to tell the user.
int failureFamily(FailureKind kind);

// "host:port"
std::string brokerName(const MqttSettings& settings);
// The user's sentence for a failure, without the "MQTT: " prefix and without what happens next.
std::string describeFailure(const MqttSettings& settings, const Failure& failure);

struct Will {
    std::string topic;
    std::string payload;
};

class Session {
public:
    struct Events {
        std::function<void(const mosquitto_message& message)> message;
        std::function<void(int mid)> published;
    };

    Session(const MqttSettings& settings, std::string clientId, std::optional<Will> will, std::chrono::seconds keepAlive,
            Events events);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Starts connecting without waiting for the answer; false with the reason when that fails
    // at once.
    bool begin(Failure& failure);
    // Waits up to timeoutMs for the socket or for wakeFd (-1: none), then reads, writes and
    // keeps the connection alive. False with the reason once the connection has ended.
    bool step(int wakeFd, int timeoutMs, Failure& failure);

    bool connected() const { return connected_; }
    // True once after the broker accepted the connection.
    bool takeJustConnected();

    enum class Publish {
        Sent,         // handed to the library, which sends it
        NoConnection, // the connection is gone: try again on the next one
        Refused,      // the library will never take this message (too large, a bad topic)
    };
    // QoS 1.
    Publish publish(const std::string& topic, const std::string& payload, bool retain, int* mid = nullptr);
    bool subscribe(const std::string& pattern);
    // Whether bytes wait to be written to the socket.
    bool wantsWrite() const;
    // Sends DISCONNECT (the broker then keeps the last will to itself) and writes it out.
    void disconnect();

private:
    static void onConnect(mosquitto*, void* self, int code);
    static void onDisconnect(mosquitto*, void* self, int code);
    static void onPublish(mosquitto*, void* self, int mid);
    static void onMessage(mosquitto*, void* self, const mosquitto_message* message);
    static void onLog(mosquitto*, void* self, int level, const char* text);

    Failure classify(int code, int systemError) const;

    MqttSettings settings_;
    Events events_;
    std::chrono::seconds keepAlive_;
    mosquitto* handle_ = nullptr;
    bool connected_ = false;
    bool everConnected_ = false;
    bool justConnected_ = false;
    int refusalCode_ = 0; // the broker's CONNACK code when it refused
    std::string lastLibraryError_;
};

} // namespace vantry::station::mqtt::detail
