/*
 * Runs the station's MQTT connection on a worker thread of its own. The caller's methods only
 * change state under mutex_ and write to an eventfd; the worker loop in run() takes new settings,
 * connects with growing pauses, steps the Session and, while connected, pumps discovery configs,
 * retained switch states and the outbox. Messages handed to the broker stay in inFlight_ until
 * acknowledged and go back to the front of the outbox when the connection breaks or is dropped. On
 * stop the worker flushes what waits, publishes "offline" and disconnects before the thread is
 * joined.
 */
#include "station/mqtt/mqtt_link.h"

#include "common/json_text.h"
#include "mqtt_session.h"
#include "platform/unique_fd.h"

#include <mosquitto.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace vantry::station::mqtt {

using detail::Failure;
using detail::FailureKind;
using detail::Session;

namespace {

using Clock = std::chrono::steady_clock;

// Applies to each refusal key on its own, so one kind of refusal does not silence another.
constexpr auto kRefusalLogSpacing = std::chrono::seconds(60);

const char* onOff(bool on)
{
    return on ? "ON" : "OFF";
}

bool isCamera(int camera)
{
    return camera >= 1 && camera <= kCameraCount;
}

// A leaf is relative to the root: cameraLeaf(2, "event") gives "cam2/event", and the root is added
// only when the message is sent.
std::string cameraLeaf(int camera, const char* leaf)
{
    return "cam" + std::to_string(camera) + "/" + leaf;
}

// A client id of its own for every connection: two links of one process, or a station and its
// settings dialog testing the connection, must not push each other off the broker.
std::string clientIdFor(const TopicTree& topics)
{
    // The counter is shared by every link in the process and grows with each connection, so even
    // the reconnections of one link use new ids, e.g. "vantry-vantry_shop-1234-3".
    static std::atomic<int> counter { 0 };
    return "vantry-" + topics.nodeId().substr(0, 40) + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

// Lines about refused commands, at most one a minute for each reason, so that a client that
// keeps sending cannot fill the log.
class RefusalLog {
public:
    // The line to log now, or empty; later lines say how many were left out meanwhile.
    std::string line(const std::string& key, const std::string& text, Clock::time_point now)
    {
        // operator[] makes a fresh entry for a new key with loggedOnce false, so the first refusal
        // of every key is always logged.
        Entry& entry = entries_[key];
        // Logged at 0 s, refusals at 10 s and 30 s are silenced; one at 60 s is logged with "(2
        // more like it since the last line)".
        if (entry.loggedOnce && now - entry.loggedAt < kRefusalLogSpacing) {
            ++entry.silenced;
            return {};
        }
        std::string result = text;
        if (entry.silenced > 0)
            result += " (" + std::to_string(entry.silenced) + " more like it since the last line)";
        // The count and the time start over from this line.
        entry = { true, now, 0 };
        return result;
    }

private:
    struct Entry {
        bool loggedOnce = false;
        Clock::time_point loggedAt {};
        int silenced = 0;
    };
    std::map<std::string, Entry> entries_;
};

// Compares only what the broker sees of a connection, including the root because the last will
// lives under it; discovery, site name, enabled and the anonymous permission can change without a
// new connection.
bool sameConnection(const MqttSettings& a, const MqttSettings& b)
{
    return a.host == b.host && a.port == b.port && a.user == b.user && a.password == b.password && a.tls == b.tls
        && a.caFile == b.caFile && topicRootOf(a) == topicRootOf(b);
}

} // namespace

// Doubles the first pause once for each failure after the first and stops as soon as max is
// reached, which also keeps large counts from overflowing. With first 1 s and max 60 s: one
// failure gives 1 s, three give 4 s, seven give 64 s, cut to 60 s; zero failures give the first
// pause.
std::chrono::milliseconds reconnectPause(int failures, std::chrono::milliseconds first, std::chrono::milliseconds max)
{
    std::chrono::milliseconds pause = first;
    for (int i = 1; i < failures && pause < max; ++i)
        pause *= 2;
    return std::min(pause, max);
}

class MqttLink::Impl {
public:
    explicit Impl(MqttLinkOptions options)
        : options_(std::move(options))
        , outbox_(options_.outbox)
    {
        wakeFd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    }

    // Stopping here joins the worker before the members it uses are destroyed.
    ~Impl() { stop(); }

    // ----- the caller's side ----------------------------------------------------------------

    void start(const MqttSettings& settings, std::vector<MqttCamera> cameras)
    {
        {
            // A second start only replaces settings and cameras and wakes the worker; the thread
            // is created once, outside the lock, because the worker takes mutex_ itself.
            // camerasChanged_ makes the first pump publish the discovery configs.
            std::lock_guard lock(mutex_);
            pendingSettings_ = settings;
            enabled_ = settings.enabled;
            cameras_ = std::move(cameras);
            camerasChanged_ = true;
            if (started_) {
                wake();
                return;
            }
            started_ = true;
        }
        worker_ = std::thread([this] { run(); });
    }

    void reconfigure(const MqttSettings& settings)
    {
        // The worker picks the settings up at its next round; clearing the outbox here at once
        // means nothing queued while on is sent after switching off.
        std::lock_guard lock(mutex_);
        pendingSettings_ = settings;
        enabled_ = settings.enabled;
        if (!enabled_)
            outbox_.clear();
        wake();
    }

    void stop()
    {
        {
            // stopRequested_ makes run() leave its loop and call finish(). The join happens
            // outside the lock because the worker needs mutex_ to finish, and the wake descriptor
            // is closed only after the worker no longer polls it. A second call finds the thread
            // already joined.
            std::lock_guard lock(mutex_);
            stopRequested_ = true;
            wake();
        }
        if (worker_.joinable())
            worker_.join();
        std::lock_guard lock(mutex_);
        wakeFd_.reset();
    }

    void setCameras(std::vector<MqttCamera> cameras)
    {
        std::lock_guard lock(mutex_);
        cameras_ = std::move(cameras);
        camerasChanged_ = true;
        wake();
    }

    void setSwitch(int camera, bool recording, bool on)
    {
        if (!isCamera(camera))
            return;
        std::lock_guard lock(mutex_);
        // Only the latest value of each switch is kept, not a queue: several changes while the
        // broker is away collapse into the last one, published retained.
        CameraState& state = states_[static_cast<std::size_t>(camera - 1)];
        (recording ? state.recording : state.detection) = on;
        state.dirty = true;
        wake();
    }

    void enqueue(std::string leaf, std::string payload, bool retain)
    {
        std::lock_guard lock(mutex_);
        if (!enabled_ || stopRequested_)
            return;
        // Messages the outbox pushes out are counted twice: in the status for good, and in
        // droppedUnlogged_ until the next pump logs them.
        const std::size_t dropped = outbox_.push({ std::move(leaf), std::move(payload), retain, Clock::now() });
        status_.dropped += dropped;
        droppedUnlogged_ += dropped;
        status_.queued = outbox_.size();
        wake();
    }

    std::string cameraName(int camera) const
    {
        std::lock_guard lock(mutex_);
        for (const MqttCamera& entry : cameras_)
            if (entry.number == camera)
                return entry.name;
        // A camera that is not in the list still gets a name, e.g. "Camera 3".
        return "Camera " + std::to_string(camera);
    }

    MqttLinkStatus status() const
    {
        std::lock_guard lock(mutex_);
        return status_;
    }

private:
    // An empty optional means the station has not told that switch yet, so nothing is published
    // for it; dirty marks what the next pump must publish.
    struct CameraState {
        std::optional<bool> recording;
        std::optional<bool> detection;
        bool dirty = false;
    };
    struct InFlight {
        // The message id publish() returned, matched by acknowledged() when the broker confirms.
        int mid = 0;
        OutgoingMessage message;
    };

    // Called with mutex_ held or from the worker; an eventfd write never blocks.
    void wake()
    {
        if (!wakeFd_)
            return;
        const uint64_t one = 1;
        // An eventfd adds to its counter, so several wakes before the worker reads merge into one
        // wake-up.
        [[maybe_unused]] const ssize_t ignored = ::write(wakeFd_.get(), &one, sizeof one);
    }

    void log(const std::string& line) const
    {
        if (options_.log)
            options_.log(line);
    }

    // failedAttempts mirrors the worker's failures_; without a problem text the previous one stays
    // in the status.
    void setState(MqttLinkState state, const std::string* problem = nullptr)
    {
        std::lock_guard lock(mutex_);
        status_.state = state;
        status_.failedAttempts = failures_;
        if (problem)
            status_.problem = *problem;
    }

    // ----- the worker -----------------------------------------------------------------------

    void run()
    {
        // Each round takes new settings first, so a change is applied before any connection
        // attempt or step. Without a session it waits until nextAttempt_, or only for a wake when
        // that is time_point::max() after a settings failure; the wait is capped at one hour so
        // the cast to int cannot overflow (a retry due in 2.3 s waits 2300 ms).
        for (;;) {
            std::optional<MqttSettings> settings;
            {
                std::lock_guard lock(mutex_);
                if (stopRequested_)
                    break;
                // swap leaves pendingSettings_ empty, so each setting is applied once and only the
                // latest of several reconfigure calls is seen.
                settings.swap(pendingSettings_);
            }
            if (settings)
                apply(*settings);
            if (!settings_.enabled) {
                waitForWake(-1);
                continue;
            }
            if (!session_) {
                const auto now = Clock::now();
                if (now < nextAttempt_) {
                    waitForWake(nextAttempt_ == Clock::time_point::max()
                                    ? -1
                                    : static_cast<int>(std::min<int64_t>(
                                        std::chrono::ceil<std::chrono::milliseconds>(nextAttempt_ - now).count(), 3600000)));
                    continue;
                }
                // Going round again checks stop and new settings before the first step of the new
                // session.
                connect();
                continue;
            }
            Failure failure;
            // The step also watches the wake descriptor, so a caller's change ends a step before
            // its 1000 ms are up.
            if (!session_->step(wakeFd_.get(), 1000, failure)) {
                failed(failure);
                continue;
            }
            // connected() runs once per connection, on the first round after the broker accepted
            // it.
            if (session_->takeJustConnected())
                connected();
            if (session_->connected())
                pump();
            else if (Clock::now() - attemptStarted_ > options_.answerLimit)
                failed(
                    { FailureKind::Timeout, "no answer within " + std::to_string(options_.answerLimit.count() / 1000) + " s" });
        }
        finish();
    }

    // A timeout of -1 waits without end; reading resets the eventfd counter so the next poll
    // blocks again.
    void waitForWake(int timeoutMs)
    {
        pollfd entry { wakeFd_.get(), POLLIN, 0 };
        if (::poll(&entry, 1, timeoutMs) > 0) {
            uint64_t drained = 0;
            [[maybe_unused]] const ssize_t ignored = ::read(wakeFd_.get(), &drained, sizeof drained);
        }
    }

    void connect()
    {
        const TopicTree topics(topicRootOf(settings_));
        Session::Events events;
        events.message = [this](const mosquitto_message& message) { commandArrived(message); };
        events.published = [this](int mid) { acknowledged(mid); };
        // The last will publishes "offline" on the availability topic when the connection is lost
        // without a DISCONNECT; incoming messages and acknowledgements go to commandArrived() and
        // acknowledged().
        session_ = std::make_unique<Session>(settings_, clientIdFor(topics), detail::Will { topics.availability(), "offline" },
                                             options_.keepAlive, std::move(events));
        attemptStarted_ = Clock::now();
        setState(MqttLinkState::Connecting);
        Failure failure;
        // A begin() that fails at once goes through failed(), which schedules the next attempt.
        if (!session_->begin(failure))
            failed(failure);
    }

    void connected()
    {
        // afterFailures only chooses the "again" wording; resetting loggedFamily_ makes the next
        // failure logged even when it is of the same family as before.
        const bool afterFailures = failures_ > 0;
        failures_ = 0;
        loggedFamily_ = 0;
        const TopicTree topics(topicRootOf(settings_));
        std::string line = "MQTT: connected " + std::string(afterFailures ? "again " : "") + "to the broker at "
            + detail::brokerName(settings_) + (settings_.tls ? " over TLS" : "")
            + (settings_.user.empty() ? " without a user name" : " as user \"" + settings_.user + "\"") + ", topic "
            + topics.root();
        if (!commandsAllowed(settings_))
            line += "; commands from the broker are refused: the connection has no password";
        log(line + ".");

        // The retained "online" replaces an "offline" left by the last will or a goodbye.
        session_->publish(topics.availability(), "online", true);
        for (const std::string& pattern : commandSubscriptions(topics.root()))
            session_->subscribe(pattern);
        {
            std::lock_guard lock(mutex_);
            // Marking every state dirty and the cameras changed, with refreshAll_, makes the next
            // pump publish every config and state again, since the broker may have forgotten its
            // retained messages.
            for (CameraState& state : states_)
                state.dirty = true;
            camerasChanged_ = true;
        }
        refreshAll_ = true;
        setState(MqttLinkState::Connected);
    }

    // Hands everything that waits to the broker: camera changes and discovery, states, then the
    // outbox in its order.
    void pump()
    {
        // Everything is copied or taken under the lock and published after it, so callers are not
        // held up by the network.
        std::optional<std::vector<MqttCamera>> cameras;
        std::array<std::optional<CameraState>, kCameraCount> states;
        std::vector<OutgoingMessage> messages;
        std::size_t droppedToLog = 0;
        {
            std::lock_guard lock(mutex_);
            if (camerasChanged_) {
                cameras = cameras_;
                camerasChanged_ = false;
                // A camera that comes back gets its states again.
                for (CameraState& state : states_)
                    state.dirty = true;
            }
            for (std::size_t i = 0; i < states_.size(); ++i)
                if (states_[i].dirty) {
                    states[i] = states_[i];
                    states_[i].dirty = false;
                }
            std::size_t expired = 0;
            // Drains the whole outbox; messages past the age limit are counted in expired instead
            // of returned.
            while (auto message = outbox_.pop(Clock::now(), &expired))
                messages.push_back(std::move(*message));
            status_.dropped += expired;
            droppedUnlogged_ += expired;
            droppedToLog = droppedUnlogged_;
            droppedUnlogged_ = 0;
        }
        if (droppedToLog > 0)
            log("MQTT: " + std::to_string(droppedToLog)
                + " messages were dropped while the broker could not take them: only the last "
                + std::to_string(options_.outbox.maxAge.count() / 60) + " minutes, at most "
                + std::to_string(options_.outbox.maxMessages) + " messages, are kept.");

        const TopicTree topics(topicRootOf(settings_));
        if (cameras)
            publishCameras(topics, *cameras);
        // Cleared here because apply() and connected() set it together with camerasChanged_, so
        // the refresh has just been done.
        refreshAll_ = false;
        for (std::size_t i = 0; i < states.size(); ++i) {
            const int camera = static_cast<int>(i) + 1;
            // States of cameras not switched on are skipped, and their dirty flag is already
            // cleared; publishCameras cleared their retained states.
            if (!states[i] || !isActive(camera))
                continue;
            if (states[i]->recording)
                session_->publish(topics.recording(camera), onOff(*states[i]->recording), true);
            if (states[i]->detection)
                session_->publish(topics.detection(camera), onOff(*states[i]->detection), true);
        }
        std::vector<OutgoingMessage> unsent;
        std::size_t refused = 0;
        for (OutgoingMessage& message : messages) {
            // Once one message met a broken connection, every later one is kept behind it in
            // order.
            if (!unsent.empty()) {
                unsent.push_back(std::move(message)); // the connection broke: keep the order
                continue;
            }
            int mid = 0;
            const std::string topic = topics.root() + "/" + message.leaf;
            switch (session_->publish(topic, message.payload, message.retain, &mid)) {
            case Session::Publish::Sent:
                // Sent messages wait in inFlight_ until the broker acknowledges them or the
                // connection ends.
                inFlight_.push_back({ mid, std::move(message) });
                break;
            case Session::Publish::NoConnection:
                unsent.push_back(std::move(message));
                break;
            case Session::Publish::Refused:
                // Kept, it would stop every later message behind it.
                log("MQTT: a message of " + std::to_string(message.payload.size()) + " bytes on " + topic
                    + " cannot be sent and was dropped.");
                ++refused;
                break;
            }
        }
        std::lock_guard lock(mutex_);
        status_.dropped += refused;
        if (!unsent.empty())
            status_.dropped += outbox_.restore(std::move(unsent));
        // queued counts the messages still waiting for an acknowledgement as well as the outbox.
        status_.queued = outbox_.size() + inFlight_.size();
    }

    bool isActive(int camera) const
    {
        // Checks the camera set last published, not cameras_, so a camera counts as active only
        // once its configs went out.
        return std::any_of(appliedCameras_.begin(), appliedCameras_.end(),
                           [camera](const MqttCamera& entry) { return entry.number == camera; });
    }

    // Discovery configs of the cameras switched on; removals and cleared states for the others.
    // After a new connection every camera is told again (a broker without persistence forgot
    // everything); otherwise only what changed.
    void publishCameras(const TopicTree& topics, const std::vector<MqttCamera>& cameras)
    {
        const StationIdentity identity { settings_.siteName, options_.version };
        for (int camera = 1; camera <= kCameraCount; ++camera) {
            const auto now = std::find_if(cameras.begin(), cameras.end(),
                                          [camera](const MqttCamera& entry) { return entry.number == camera; });
            const auto before = std::find_if(appliedCameras_.begin(), appliedCameras_.end(),
                                             [camera](const MqttCamera& entry) { return entry.number == camera; });
            const bool active = now != cameras.end();
            const bool wasActive = before != appliedCameras_.end();
            if (active && settings_.discovery) {
                if (refreshAll_ || !wasActive || now->name != before->name)
                    for (const DiscoveryMessage& config : discoveryConfigs(topics, settings_.discoveryPrefix, *now, identity))
                        session_->publish(config.topic, config.payload, true);
            } else if (refreshAll_ || wasActive) {
                for (const DiscoveryMessage& removal : discoveryRemovals(topics, settings_.discoveryPrefix, camera))
                    session_->publish(removal.topic, removal.payload, true);
            }
            if (!active && (refreshAll_ || wasActive)) {
                session_->publish(topics.recording(camera), {}, true);
                session_->publish(topics.detection(camera), {}, true);
            }
        }
        // Kept as published whatever each publish returned; the next change is compared against
        // this list.
        appliedCameras_ = cameras;
    }

    void acknowledged(int mid)
    {
        // Acknowledgements of goodbye messages are taken first; ids in neither set (states,
        // configs, availability) are ignored, so delivered counts only outbox messages.
        if (awaited_.erase(mid) > 0)
            return;
        const auto it =
            std::find_if(inFlight_.begin(), inFlight_.end(), [mid](const InFlight& entry) { return entry.mid == mid; });
        if (it == inFlight_.end())
            return;
        inFlight_.erase(it);
        std::lock_guard lock(mutex_);
        ++status_.delivered;
        status_.queued = outbox_.size() + inFlight_.size();
    }

    void commandArrived(const mosquitto_message& message)
    {
        // Checks run in a fixed order: retained, then parsing, then the password rule; each has
        // its own refusal key, and a parse refusal keys on its reason, so each reason is limited
        // on its own.
        const std::string topic = message.topic ? message.topic : "";
        const std::string_view payload(static_cast<const char*>(message.payload),
                                       message.payload ? static_cast<std::size_t>(std::max(message.payloadlen, 0)) : 0);
        const std::string shown = common::printable(topic);
        const auto now = Clock::now();
        // A command somebody left retained would be carried out at every reconnection.
        if (message.retain) {
            logRefusal("retained",
                       "MQTT: a command left retained on " + shown + " was ignored: commands are taken only as they are sent.",
                       now);
            return;
        }
        const CommandParse parse = parseCommand(topicRootOf(settings_), topic, payload);
        if (!parse.command) {
            logRefusal("parse:" + parse.refusal, "MQTT: the message on " + shown + " was refused: " + parse.refusal + ".", now);
            return;
        }
        if (!commandsAllowed(settings_)) {
            logRefusal("anonymous",
                       "MQTT: the command on " + shown
                           + " was refused: the connection to the broker has no password "
                             "(fAllowAnonymousCommands is 0).",
                       now);
            return;
        }
        // Without a command handler a valid command is dropped silently.
        if (options_.commands)
            options_.commands->mqttCommand(*parse.command);
    }

    void logRefusal(const std::string& key, const std::string& text, Clock::time_point now)
    {
        if (const std::string line = refusals_.line(key, text, now); !line.empty())
            log(line);
    }

    void failed(const Failure& failure)
    {
        // Messages the broker never acknowledged go back to the front of the outbox in their
        // order, to be sent again after the next connection.
        std::vector<OutgoingMessage> unacknowledged;
        for (InFlight& entry : inFlight_)
            unacknowledged.push_back(std::move(entry.message));
        inFlight_.clear();
        awaited_.clear();
        session_.reset();
        ++failures_;
        const std::string text = detail::describeFailure(settings_, failure);
        const int family = detail::failureFamily(failure.kind);
        // Settings failures set nextAttempt_ to max, so run() waits only for a wake; apply() sets
        // it to now when new settings come. Other failures wait reconnectPause, e.g. 4 s after the
        // third failure with a first pause of 1 s.
        const bool retry = failure.kind != FailureKind::Settings;
        // Settings that cannot work wait for new settings; everything else may pass.
        nextAttempt_ =
            retry ? Clock::now() + reconnectPause(failures_, options_.firstRetry, options_.maxRetry) : Clock::time_point::max();
        // A failure is logged only when its family differs from the last one logged, so a broker
        // that keeps refusing gives one line, not one per attempt.
        if (family != loggedFamily_) {
            loggedFamily_ = family;
            if (retry)
                log("MQTT: " + text + "; trying again with pauses of up to "
                    + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(options_.maxRetry).count()) + " s.");
            else
                log("MQTT: not connecting until the settings change: " + text);
        }
        {
            std::lock_guard lock(mutex_);
            status_.dropped += outbox_.restore(std::move(unacknowledged));
            status_.queued = outbox_.size();
        }
        setState(MqttLinkState::Waiting, &text);
    }

    // Says goodbye over a working connection: removals (when asked) and "offline", retained,
    // then DISCONNECT, which keeps the last will unsaid. Waits at most goodbyeLimit for the
    // broker to take them; true when it did.
    bool sayGoodbye(const MqttSettings& settings, bool removeConfigs)
    {
        if (!session_ || !session_->connected())
            return false;
        const TopicTree topics(topicRootOf(settings));
        awaited_.clear();
        const auto send = [&](const std::string& topic, const std::string& payload) {
            int mid = 0;
            if (session_->publish(topic, payload, true, &mid) == Session::Publish::Sent)
                awaited_.insert(mid);
        };
        if (removeConfigs)
            for (int camera = 1; camera <= kCameraCount; ++camera)
                for (const DiscoveryMessage& removal : discoveryRemovals(topics, settings.discoveryPrefix, camera))
                    send(removal.topic, removal.payload);
        send(topics.availability(), "offline");
        const auto deadline = Clock::now() + options_.goodbyeLimit;
        Failure ignored;
        while (!awaited_.empty() && Clock::now() < deadline)
            if (!session_->step(-1, 50, ignored))
                break;
        const bool taken = awaited_.empty();
        if (session_)
            session_->disconnect();
        return taken;
    }

    // New settings on the worker: what changed decides whether the connection starts again and
    // whether the broker must forget the configs under the old names.
    void apply(const MqttSettings& next)
    {
        const MqttSettings previous = settings_;
        // Equal settings change nothing, not even a refresh.
        if (previous == next)
            return;
        const bool wasConnected = session_ && session_->connected();
        if (!next.enabled) {
            if (previous.enabled) {
                const bool told = sayGoodbye(previous, true);
                log(told ? "MQTT: switched off; the broker was told \"offline\" and Home Assistant's entities were "
                           "removed."
                         : "MQTT: switched off without a connection to the broker; Home Assistant keeps the "
                           "station's entities until they are deleted there.");
            }
            dropConnection();
            settings_ = next;
            std::lock_guard lock(mutex_);
            outbox_.clear();
            status_ = {};
            return;
        }
        // Only the root and the discovery prefix are part of the names Home Assistant knows.
        const bool namesMoved = topicRootOf(previous) != topicRootOf(next) || previous.discoveryPrefix != next.discoveryPrefix;
        const bool reconnect = !previous.enabled || !sameConnection(previous, next);
        if (wasConnected && previous.enabled && (namesMoved || reconnect)) {
            // The old root says "offline", so that nobody waits for a station under a name it
            // no longer uses.
            const bool removeConfigs = namesMoved && previous.discovery;
            // The goodbye uses the previous settings, so "offline" and any removals go to the old
            // names before settings_ changes.
            sayGoodbye(previous, removeConfigs);
            if (removeConfigs)
                log("MQTT: the topic or the discovery prefix changed; the configs under the old names were removed.");
        }
        settings_ = next;
        // A changed prefix alone reconnects only while connected; while waiting, the next
        // connection uses it anyway. nextAttempt_ of now and zero failures mean the new connection
        // is tried at once with the shortest pause.
        if (reconnect || (wasConnected && namesMoved)) {
            dropConnection();
            failures_ = 0;
            loggedFamily_ = 0;
            nextAttempt_ = Clock::now();
        } else if (wasConnected) {
            // Same connection: the configs and states follow the new discovery settings and name.
            std::lock_guard lock(mutex_);
            camerasChanged_ = true;
            refreshAll_ = true;
        }
    }

    void dropConnection()
    {
        // A clean DISCONNECT keeps the last will from being published; clearing appliedCameras_
        // makes the next pump treat every camera as new.
        std::vector<OutgoingMessage> unacknowledged;
        for (InFlight& entry : inFlight_)
            unacknowledged.push_back(std::move(entry.message));
        inFlight_.clear();
        awaited_.clear();
        if (session_)
            session_->disconnect();
        session_.reset();
        appliedCameras_.clear();
        std::lock_guard lock(mutex_);
        status_.dropped += outbox_.restore(std::move(unacknowledged));
        status_.state = MqttLinkState::Off;
    }

    // Hands everything that waits to the broker and gives it at most goodbyeLimit to take
    // it: what the station told last (an event that ended with the stop) must not be lost
    // behind its "offline".
    void flush()
    {
        if (!session_ || !session_->connected())
            return;
        pump();
        const auto deadline = Clock::now() + options_.goodbyeLimit;
        Failure ignored;
        while ((!inFlight_.empty() || session_->wantsWrite()) && Clock::now() < deadline) {
            if (!session_->step(-1, 50, ignored)) {
                // Broken: the broker learns "offline" from the last will.
                session_.reset();
                return;
            }
        }
    }

    void finish()
    {
        // Taken before flush(), which drops the session when the connection breaks.
        const bool wasConnected = session_ && session_->connected();
        if (settings_.enabled)
            flush();
        std::size_t waiting = 0;
        {
            std::lock_guard lock(mutex_);
            // What flush() could not hand over or get acknowledged, reported in the log below.
            waiting = outbox_.size() + inFlight_.size();
        }
        if (settings_.enabled) {
            // Configs are kept (false), so Home Assistant keeps the station's entities across a
            // restart.
            const bool told = sayGoodbye(settings_, false);
            if (!wasConnected)
                log("MQTT: stopped without a connection to the broker: the station closes.");
            else
                log("MQTT: disconnected from the broker at " + detail::brokerName(settings_) + ": the station closes"
                    + (told ? "." : "; the broker learns \"offline\" from the last will."));
            if (waiting > 0)
                log("MQTT: " + std::to_string(waiting) + " messages could not be sent before the station closed.");
        }
        session_.reset();
        std::lock_guard lock(mutex_);
        status_.state = MqttLinkState::Off;
    }

    MqttLinkOptions options_;
    platform::UniqueFd wakeFd_;
    std::thread worker_;

    // Shared between the caller and the worker, under mutex_.
    mutable std::mutex mutex_;
    // Set by the first start(); later calls only update settings and cameras.
    bool started_ = false;
    bool stopRequested_ = false;
    // Mirrors the latest settings for enqueue() on the caller's thread, where settings_ is not to
    // be read.
    bool enabled_ = false;
    std::optional<MqttSettings> pendingSettings_;
    std::vector<MqttCamera> cameras_;
    bool camerasChanged_ = false;
    bool refreshAll_ = false;
    std::array<CameraState, kCameraCount> states_ {};
    Outbox outbox_;
    MqttLinkStatus status_;
    // Dropped messages not yet logged; pump() logs and resets it.
    std::size_t droppedUnlogged_ = 0;

    // The worker's own.
    MqttSettings settings_;
    // The cameras whose configs were last published; empty after a dropped connection.
    std::vector<MqttCamera> appliedCameras_;
    std::unique_ptr<Session> session_;
    std::deque<InFlight> inFlight_;
    // Message ids of goodbye messages still waiting for the broker.
    std::set<int> awaited_;
    int failures_ = 0;
    // The default time point lies before now, so the first connection is tried at once.
    Clock::time_point nextAttempt_ {};
    Clock::time_point attemptStarted_ {};
    // 0 after a connection or new settings, so the next failure is logged.
    int loggedFamily_ = 0;
    RefusalLog refusals_;
};

MqttLink::MqttLink(MqttLinkOptions options)
    : impl_(std::make_unique<Impl>(std::move(options)))
{
}

MqttLink::~MqttLink() = default;

void MqttLink::start(const MqttSettings& settings, std::vector<MqttCamera> cameras)
{
    impl_->start(settings, std::move(cameras));
}

void MqttLink::reconfigure(const MqttSettings& settings)
{
    impl_->reconfigure(settings);
}

void MqttLink::stop()
{
    impl_->stop();
}

void MqttLink::setCameras(std::vector<MqttCamera> cameras)
{
    impl_->setCameras(std::move(cameras));
}

void MqttLink::setMotion(int camera, bool on)
{
    // Motion goes through the outbox unretained, so each ON and OFF is delivered in order after an
    // outage, within the outbox limits.
    if (isCamera(camera))
        impl_->enqueue(cameraLeaf(camera, "motion"), onOff(on), false);
}

void MqttLink::setRecording(int camera, bool on)
{
    // Recording and detection are states: only the latest value is published, retained.
    impl_->setSwitch(camera, true, on);
}

void MqttLink::setDetection(int camera, bool on)
{
    impl_->setSwitch(camera, false, on);
}

void MqttLink::publishEvent(const MqttEvent& event)
{
    if (isCamera(event.camera))
        impl_->enqueue(cameraLeaf(event.camera, "event"), eventJson(event, impl_->cameraName(event.camera)), false);
}

void MqttLink::publishSnapshot(int camera, const std::vector<uint8_t>& jpeg)
{
    // An empty JPEG is not sent; the bytes are copied into the string payload.
    if (isCamera(camera) && !jpeg.empty())
        impl_->enqueue(cameraLeaf(camera, "snapshot"), std::string(jpeg.begin(), jpeg.end()), false);
}

void MqttLink::publishHealth(const MqttHealth& health)
{
    // Health changes are not retained.
    impl_->enqueue("health", healthJson(health), false);
}

void MqttLink::publishAddress(const std::string& external, const std::string& local)
{
    // Retained, so a client that subscribes later still gets the last addresses.
    impl_->enqueue("address", addressJson(external, local), true);
}

MqttLinkStatus MqttLink::status() const
{
    return impl_->status();
}

} // namespace vantry::station::mqtt
