/*
 * Keeps the named feeds, the STUN server, the on/off switch, the admission check and the open
 * WebRTC sessions under one mutex, and opens and ends those sessions. open() checks the offer and
 * the station's state, may wait for a first picture, picks the codecs, reserves a place through
 * opening_, answers without holding the lock and only then files the session under its id. A
 * watcher thread ends failed or silent sessions once a second. Each path that ends a session first
 * takes it out of sessions_ and calls stop() only after the lock is released.
 */
#include "liveout/whep_sessions.h"

#include <sys/random.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "liveout/access_guard.h"
#include "liveout/live_feed.h"
#include "liveout/whep_offer.h"
#include "rtsp_feed_factory.h" // steadyMilliseconds
#include "shared_log.h"
#include "whep_session.h"

namespace vantry::liveout {

namespace {

// Reads 16 bytes from getrandom, looping because it may return fewer than asked, and writes them
// as 32 lowercase hex digits, high nibble first, so the byte 0xa7 becomes "a7".
std::string newSessionId()
{
    uint8_t bytes[16] = {};
    size_t filled = 0;
    while (filled < sizeof bytes) {
        const ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (got <= 0)
            break;
        filled += static_cast<size_t>(got);
    }
    // Bytes getrandom did not fill, after an error or a zero return, are taken from the low byte
    // of g_random_int.
    for (size_t i = filled; i < sizeof bytes; ++i)
        bytes[i] = static_cast<uint8_t>(g_random_int());
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string id;
    for (const uint8_t byte : bytes) {
        id.push_back(kDigits[byte >> 4]);
        id.push_back(kDigits[byte & 0x0f]);
    }
    return id;
}

bool isHostCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

} // namespace

std::optional<std::string> normalisedStunServer(const std::string& server)
{
    std::string rest = server;
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
        rest.erase(rest.begin());
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t'))
        rest.pop_back();
    if (rest.empty())
        return std::string();
    for (const char* prefix : { "stun://", "stun:" }) {
        if (rest.rfind(prefix, 0) == 0) {
            rest.erase(0, std::strlen(prefix));
            break;
        }
    }
    // The split is at the last colon, so an address with several colons, such as "::1", leaves
    // colons in the host and is refused by the character check.
    const size_t colon = rest.rfind(':');
    std::string host = colon == std::string::npos ? rest : rest.substr(0, colon);
    std::string port = colon == std::string::npos ? "3478" : rest.substr(colon + 1);
    // Allowing at most five digits keeps std::stoi below its overflow, and the range check then
    // refuses values like 99999 or 0.
    if (host.empty() || host.size() > 253 || port.empty() || port.size() > 5)
        return std::nullopt;
    for (const char c : host)
        if (!isHostCharacter(c))
            return std::nullopt;
    for (const char c : port)
        if (c < '0' || c > '9')
            return std::nullopt;
    const int portNumber = std::stoi(port);
    if (portNumber < 1 || portNumber > 65535)
        return std::nullopt;
    return "stun://" + host + ":" + port;
}

class WhepSessions::Impl {
public:
    explicit Impl(LiveLimits limits);
    ~Impl();

    WhepAnswer open(const std::string& feedName, const std::string& offer, const std::string& peerAddress);
    bool close(const std::string& sessionId);
    // Ends the sessions of one feed, or every session when feed is null.
    void endSessionsOf(const std::shared_ptr<LiveFeed::Impl>& feed, const std::string& reason);
    void log(const std::string& line) const { (*log_)(line); }

    const LiveLimits limits_;
    std::shared_ptr<SharedLog> log_ = std::make_shared<SharedLog>();
    AccessGuard guard_;

    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<LiveFeed>> feeds_;
    std::string stunServer_;
    bool enabled_ = true;
    WhepSessions::Admission admission_;
    std::map<std::string, std::shared_ptr<WhepSession>> sessions_;
    // Reserved in open() before answering, so concurrent opens cannot together pass maxSessions
    // while their answers are built without the lock.
    int opening_ = 0; // sessions being answered, counted against the limit

private:
    void watch();

    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread watcher_;
};

WhepSessions::Impl::Impl(LiveLimits limits)
    : limits_(limits)
    , guard_(limits)
{
    if (!gst_is_initialized())
        gst_init(nullptr, nullptr);
    // Starts last, after gst_init, because watch() reads sessions_ and limits_ straight away.
    watcher_ = std::thread([this] { watch(); });
}

// The watcher is stopped and joined first so that it cannot take sessions out of the map while
// they are being stopped here. The remaining sessions are swapped out under the lock and stopped
// without it.
WhepSessions::Impl::~Impl()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    watcher_.join();
    std::map<std::string, std::shared_ptr<WhepSession>> sessions;
    {
        std::lock_guard lock(mutex_);
        sessions.swap(sessions_);
    }
    for (auto& [id, session] : sessions)
        session->stop();
}

// Once a second: sessions whose viewer went quiet or whose connection failed are ended, on
// this thread, never on one of the session's own.
void WhepSessions::Impl::watch()
{
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        // Only the destructor notifies; otherwise each pass comes after a one-second timeout.
        wake_.wait_for(lock, std::chrono::seconds(1));
        if (stopping_)
            break;
        const int64_t now = steadyMilliseconds();
        std::vector<std::pair<std::shared_ptr<WhepSession>, std::string>> ending;
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            // A reported failure takes precedence over the idle reason. With an idle timeout of 30
            // s, a session last heard at 10000 ms is ended at 40001 ms, since 30001 > 30000.
            std::string reason = it->second->failure();
            if (reason.empty() && now - it->second->lastHeardMs() > int64_t(limits_.idleTimeoutSeconds) * 1000)
                reason = "nothing heard for " + std::to_string(limits_.idleTimeoutSeconds) + " s";
            if (reason.empty()) {
                ++it;
                continue;
            }
            ending.emplace_back(it->second, reason);
            it = sessions_.erase(it);
        }
        lock.unlock();
        for (auto& [session, reason] : ending) {
            log("WebRTC: the session of " + session->peerAddress() + " on " + session->feedLabel() + " ended: " + reason + ".");
            session->stop();
        }
        // The references are dropped while the lock is released, so any WhepSession destructor
        // this triggers runs without mutex_ held.
        ending.clear();
        lock.lock();
    }
}

WhepAnswer WhepSessions::Impl::open(const std::string& feedName, const std::string& offer, const std::string& peerAddress)
{
    const std::string address = plainAddress(peerAddress);
    // Every refusal is told, once a minute per address and kind, so that a page that keeps
    // asking does not fill the log.
    const auto refuse = [&](int status, std::string reason, std::string_view kind) {
        if (guard_.shouldLog(address, kind))
            log("WebRTC: refused a session for " + address + ": " + reason + ".");
        WhepAnswer refused;
        refused.status = status;
        refused.reason = std::move(reason);
        return refused;
    };
    // Parsing comes first, so a malformed or oversized offer is refused before any state is read.
    const auto media = parseOffer(offer, static_cast<size_t>(limits_.maxOfferBytes));
    if (!media)
        return refuse(400, "the offer is no SDP this server can read", "offer");
    std::shared_ptr<LiveFeed> feed;
    std::string stunServer;
    bool enabled = true;
    Admission admission;
    {
        std::lock_guard lock(mutex_);
        const auto it = feeds_.find(feedName);
        if (it != feeds_.end())
            feed = it->second;
        stunServer = stunServer_;
        enabled = enabled_;
        admission = admission_;
    }
    if (!enabled)
        return refuse(503, "WebRTC is switched off on this station", "off");
    if (!feed)
        return refuse(404, "there is no camera " + feedName, "camera");
    if (admission) {
        std::string reason = admission(feedName);
        if (!reason.empty())
            return refuse(404, std::move(reason), "admission");
    }
    const std::shared_ptr<LiveFeed::Impl> feedImpl = feed->impl();
    // Blocks the calling thread, polling every 50 ms, for up to firstPictureSeconds. expectViewer
    // is called before the wait so that the feed knows a viewer is coming.
    if (feedImpl->videoKind() == FeedVideoKind::None) {
        // A camera the station hands pictures only while someone watches: the offer waits
        // for its first one.
        const auto wait = std::chrono::seconds(limits_.firstPictureSeconds);
        feedImpl->expectViewer(wait);
        const auto until = std::chrono::steady_clock::now() + wait;
        while (feedImpl->videoKind() == FeedVideoKind::None && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (feedImpl->videoKind() == FeedVideoKind::None)
            return refuse(503, feed->label() + " has no picture yet", "picture");
    }
    // Passes the feed's profile-level-id so that the choice can take the feed's H.264 profile into
    // account; without a usable H.264 offer the request is refused with 406.
    const auto video = chooseH264(*media, feedImpl->profileLevelId());
    if (!video)
        return refuse(406, "the offer has no H.264 in packetization mode 1 that the viewer can receive", "format");
    // A-law and μ-law map to PCMA and PCMU, and AAC and raw sound map to Opus. chooseSound may
    // still return nothing, and the session then carries pictures only.
    SoundCodec feedSound = SoundCodec::None;
    switch (feedImpl->soundKind()) {
    case FeedSoundKind::Alaw:
        feedSound = SoundCodec::Pcma;
        break;
    case FeedSoundKind::Mulaw:
        feedSound = SoundCodec::Pcmu;
        break;
    case FeedSoundKind::Aac:
    case FeedSoundKind::Raw:
        feedSound = SoundCodec::Opus;
        break;
    case FeedSoundKind::None:
        break;
    }
    const auto sound = chooseSound(*media, feedSound);

    bool full = false;
    {
        std::lock_guard lock(mutex_);
        // With maxSessions 4, three open sessions plus one being answered count as 4, so the
        // request is refused.
        full = static_cast<int>(sessions_.size()) + opening_ >= limits_.maxSessions;
        if (!full)
            ++opening_;
    }
    if (full)
        return refuse(503, std::to_string(limits_.maxSessions) + " WebRTC sessions are open already", "sessions");
    auto session = std::make_shared<WhepSession>(newSessionId(), feedImpl, address, limits_);
    WhepAnswer answer = session->answer(offer, *media, *video, sound, stunServer);
    {
        std::lock_guard lock(mutex_);
        // Given back whether the answer succeeded or not, so that a failed answer does not use up
        // a place.
        --opening_;
        // Switched off while this one was being answered: it ends before it starts.
        if (answer.status == 201 && !enabled_)
            answer = WhepAnswer { 503, {}, {}, "WebRTC is switched off on this station" };
        if (answer.status == 201)
            sessions_[session->id()] = session;
    }
    if (answer.status != 201) {
        log("WebRTC: could not answer " + address + " for " + feed->label() + ": " + answer.reason + ".");
        // A failed session was never placed in sessions_, so it is stopped here.
        session->stop();
    } else {
        log("WebRTC: " + address + " watches " + feed->label() + ".");
    }
    return answer;
}

// Erasing under the lock before stop() means the watcher and endSessionsOf cannot also take this
// session and stop it a second time.
bool WhepSessions::Impl::close(const std::string& sessionId)
{
    std::shared_ptr<WhepSession> session;
    {
        std::lock_guard lock(mutex_);
        const auto it = sessions_.find(sessionId);
        if (it == sessions_.end())
            return false;
        session = it->second;
        sessions_.erase(it);
    }
    log("WebRTC: the session of " + session->peerAddress() + " on " + session->feedLabel() + " ended: the viewer left.");
    session->stop();
    return true;
}

void WhepSessions::Impl::endSessionsOf(const std::shared_ptr<LiveFeed::Impl>& feed, const std::string& reason)
{
    std::vector<std::shared_ptr<WhepSession>> ending;
    {
        std::lock_guard lock(mutex_);
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            // Sessions match by feed label rather than by pointer. A null feed matches every
            // session.
            if (!feed || it->second->feedLabel() == feed->label()) {
                ending.push_back(it->second);
                it = sessions_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& session : ending) {
        log("WebRTC: the session of " + session->peerAddress() + " on " + session->feedLabel() + " ended: " + reason + ".");
        session->stop();
    }
}

WhepSessions::WhepSessions(LiveLimits limits)
    : impl_(std::make_unique<Impl>(limits))
{
}

WhepSessions::~WhepSessions() = default;

void WhepSessions::setFeed(const std::string& name, std::shared_ptr<LiveFeed> feed)
{
    std::shared_ptr<LiveFeed> previous;
    {
        std::lock_guard lock(impl_->mutex_);
        const auto it = impl_->feeds_.find(name);
        if (it != impl_->feeds_.end())
            previous = it->second;
        if (feed)
            impl_->feeds_[name] = feed;
        else
            impl_->feeds_.erase(name);
    }
    // Giving the same feed pointer again keeps its sessions. Replacing or removing it ends the
    // sessions that were watching the old one.
    if (previous && previous != feed)
        impl_->endSessionsOf(previous->impl(), "the camera is no longer served");
}

bool WhepSessions::setStunServer(const std::string& server)
{
    const auto normalised = normalisedStunServer(server);
    // An unusable value is logged and the previous server stays in use.
    if (!normalised) {
        impl_->log("WebRTC: the STUN server \"" + server + "\" is no host[:port]; it is not used.");
        return false;
    }
    std::lock_guard lock(impl_->mutex_);
    impl_->stunServer_ = *normalised;
    return true;
}

void WhepSessions::setLogFunction(LogFunction log)
{
    impl_->log_->set(std::move(log));
}

void WhepSessions::setEnabled(bool enabled)
{
    {
        std::lock_guard lock(impl_->mutex_);
        // Setting the current value does nothing. Switching on ends no session. An open that is
        // being answered while WebRTC is switched off is turned away at the recheck in open().
        if (impl_->enabled_ == enabled)
            return;
        impl_->enabled_ = enabled;
    }
    if (!enabled)
        impl_->endSessionsOf(nullptr, "WebRTC was switched off");
}

void WhepSessions::setAdmission(Admission admission)
{
    std::lock_guard lock(impl_->mutex_);
    impl_->admission_ = std::move(admission);
}

WhepAnswer WhepSessions::open(const std::string& feedName, const std::string& offer, const std::string& peerAddress)
{
    return impl_->open(feedName, offer, peerAddress);
}

bool WhepSessions::close(const std::string& sessionId)
{
    return impl_->close(sessionId);
}

// Counts only sessions that are filed; sessions still being answered in opening_ are not included.
int WhepSessions::sessionCount() const
{
    std::lock_guard lock(impl_->mutex_);
    return static_cast<int>(impl_->sessions_.size());
}

} // namespace vantry::liveout
