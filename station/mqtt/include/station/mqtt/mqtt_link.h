// The station's link to an MQTT broker. It tells the broker what happens (availability, motion,
// recording and detection states, events, snapshots, health alarms, address changes), keeps
// Home Assistant's discovery configs on the broker, and hands the commands it hears to a
// MqttCommandSink.
//
// Threads: one worker thread per link owns the connection. Every call below only records what
// is to be said and wakes the worker, so the caller never waits for the network (stop()
// excepted, which waits at most a few seconds for the last messages and "offline"). The worker reconnects with
// pauses that double from 1 s up to 60 s; while there is no connection, messages wait in a
// bounded outbox (the last 10 minutes, at most 1,000) and go out in order once it is back;
// states and discovery configs are published anew on every connection.
//
// The log function and the command sink are called on the worker thread: the station posts
// what they bring to its own thread.
#pragma once

#include "station/mqtt/mqtt_outbox.h"
#include "station/mqtt/mqtt_payloads.h"
#include "station/mqtt/mqtt_settings.h"
#include "station/mqtt/mqtt_topics.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vantry::station::mqtt {

// The station's side of the commands. Only commands that passed every check arrive here: a
// connection that logged in with a password (or anonymous commands allowed), a topic and
// payload that read as a command for an existing camera, and not a leftover retained message.
class MqttCommandSink {
public:
    virtual ~MqttCommandSink() = default;
    virtual void mqttCommand(const MqttCommand& command) = 0;
};

// One line for the station's text log, already prefixed "MQTT: ".
using MqttLogFunction = std::function<void(const std::string& line)>;

struct MqttLinkOptions {
    MqttLogFunction log;
    MqttCommandSink* commands = nullptr;
    std::chrono::milliseconds firstRetry { 1000 }; // the pause after the first failure, doubled each time
    std::chrono::milliseconds maxRetry { 60000 };
    std::chrono::seconds keepAlive { 30 };
    std::chrono::milliseconds answerLimit { 10000 }; // from connecting to the broker's answer
    std::chrono::milliseconds goodbyeLimit { 2000 }; // stop(): waiting for "offline" to be taken
    OutboxLimits outbox;
    std::string version = stationVersion();
};

enum class MqttLinkState {
    Off,        // not started, switched off or stopped
    Connecting, // an attempt runs
    Connected,
    Waiting, // the last attempt failed; the next one comes after a pause
};

struct MqttLinkStatus {
    MqttLinkState state = MqttLinkState::Off;
    int failedAttempts = 0; // since the last connection
    std::string problem;    // the last failure, as logged
    std::size_t queued = 0; // messages waiting for the broker
    uint64_t delivered = 0; // event, motion, snapshot, health and address messages the broker took
    uint64_t dropped = 0;   // messages the outbox had to let go
};

// The pause before the next attempt after `failures` failed ones in a row: first, doubled
// each time, at most max.
std::chrono::milliseconds reconnectPause(int failures, std::chrono::milliseconds first, std::chrono::milliseconds max);

class MqttLink {
public:
    explicit MqttLink(MqttLinkOptions options = {});
    // Stops as stop() does.
    ~MqttLink();
    MqttLink(const MqttLink&) = delete;
    MqttLink& operator=(const MqttLink&) = delete;

    // Starts the worker with the settings and the cameras that are switched on (those with a
    // device, not those that merely lost their picture for a while). Nothing is connected while
    // the settings are not enabled. Once only; later changes go through reconfigure().
    void start(const MqttSettings& settings, std::vector<MqttCamera> cameras);
    // New settings. Switched off: the discovery configs are removed from the broker and
    // "offline" is said before the connection closes. A new topic root or discovery prefix
    // removes the configs under the old names first.
    void reconfigure(const MqttSettings& settings);
    // The station closes: over a working connection the messages that wait go out first,
    // then "offline"; the discovery configs stay, and the connection closes. Waits at most
    // goodbyeLimit for the broker to take the messages, and as long again for "offline".
    // Messages that could not be sent are lost (and logged).
    void stop();

    // The cameras that are switched on; those that left get their discovery configs removed
    // and their retained states cleared.
    void setCameras(std::vector<MqttCamera> cameras);

    // States. Motion is told as it changes (and waits in the outbox like an event); recording
    // and detection are retained and published anew on every connection.
    void setMotion(int camera, bool on);
    void setRecording(int camera, bool on);
    void setDetection(int camera, bool on);

    void publishEvent(const MqttEvent& event);
    // The JPEG of the event's first picture; not retained.
    void publishSnapshot(int camera, const std::vector<uint8_t>& jpeg);
    void publishHealth(const MqttHealth& health);
    // The router's public address and the computer's own one, retained.
    void publishAddress(const std::string& external, const std::string& local);

    MqttLinkStatus status() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace vantry::station::mqtt
