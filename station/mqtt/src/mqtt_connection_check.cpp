/*
 * Tries one connection to the broker with the given settings and reports the outcome as sentences
 * for a user. It builds a Session with no will and a 30 s keep-alive, steps it until it connects,
 * fails, is cancelled or passes the time limit, and then disconnects at once. On success it also
 * says whether commands from the broker would be taken.
 */
#include "station/mqtt/mqtt_connection_check.h"

#include "mqtt_session.h"
#include "station/mqtt/mqtt_topics.h"

#include <unistd.h>

namespace vantry::station::mqtt {

using detail::Failure;
using detail::FailureKind;

namespace {

// Makes a failure description read as a sentence: a lower-case ASCII first letter becomes upper
// case and a final '.' is added when missing ("no answer within 5 s" -> "No answer within 5 s.");
// empty text stays empty.
std::string sentence(std::string text)
{
    if (!text.empty() && text.front() >= 'a' && text.front() <= 'z')
        text.front() = static_cast<char>(text.front() - 'a' + 'A');
    if (!text.empty() && text.back() != '.')
        text += '.';
    return text;
}

} // namespace

MqttCheckResult checkMqttConnection(const MqttSettings& settings, std::chrono::milliseconds limit,
                                    const std::atomic<bool>* cancel)
{
    MqttCheckResult result;
    const TopicTree topics(topicRootOf(settings));
    // The "vantry-check-" prefix and the process id keep this client id apart from a running
    // link's ids, which start with "vantry-" followed by the node id, so a test does not push the
    // station's own connection off the broker.
    detail::Session session(settings, "vantry-check-" + topics.nodeId().substr(0, 40) + "-" + std::to_string(::getpid()),
                            std::nullopt, std::chrono::seconds(30), {});
    Failure failure;
    bool running = session.begin(failure);
    // The deadline counts from after begin(), so the time begin() itself takes is not part of the
    // limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (running && !session.connected()) {
        if (cancel && cancel->load()) {
            result.text = "The test was cancelled.";
            return result;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            // The limit is shown in whole seconds, rounded down: a limit of 1500 ms reads "no
            // answer within 1 s".
            failure = { FailureKind::Timeout,
                        "no answer within " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count())
                            + " s" };
            running = false;
            break;
        }
        // No wake descriptor is watched here, and each step waits at most 100 ms, so cancellation
        // and the deadline are checked about ten times a second.
        running = session.step(-1, 100, failure);
    }
    if (!running) {
        result.text = sentence(detail::describeFailure(settings, failure));
        return result;
    }
    session.disconnect();
    result.connected = true;
    result.commandsTaken = commandsAllowed(settings);
    result.text = "Connected to the broker at " + detail::brokerName(settings) + (settings.tls ? " over TLS" : "")
        + (settings.user.empty() ? " without a user name" : " as user \"" + settings.user + "\"") + ". ";
    // commandsTaken can be true without a user or password only through the anonymous permission,
    // and the sentence then says so rather than a plain "taken".
    if (result.commandsTaken)
        result.text += settings.password.empty() || settings.user.empty()
            ? "Commands from the broker are taken although the connection has no password."
            : "Commands from the broker are taken.";
    else
        result.text += "Commands from the broker are refused: the connection has no password.";
    return result;
}

} // namespace vantry::station::mqtt
