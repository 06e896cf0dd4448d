/*
 * Runs a GstRTSPServer on its own GMainContext and thread for the public RtspServer. start builds
 * the server, installs the gate as its auth, caps sessions and threads, and mounts every feed in
 * feeds_. It then attaches the listening source and a one-second tick to the context and runs the
 * loop on thread_. stop closes every client from inside that loop, joins the thread and releases
 * everything. Feeds are kept in feeds_ under mutex_, so setFeed works before start and each start
 * mounts them again. The tick ends silent sessions, closes idle sessionless connections and fails
 * viewers whose feed never starts.
 */
#include "liveout/rtsp_server.h"

#include <gst/rtsp-server/rtsp-server.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include "liveout/live_feed.h"
#include "rtsp_feed_factory.h"
#include "rtsp_gate.h"
#include "shared_log.h"

namespace vantry::liveout {

namespace {

// Adds a leading slash when one is missing: "cam1" becomes "/cam1", "/cam1" stays as it is, and ""
// becomes "/".
std::string mountOf(const std::string& path)
{
    return path.empty() || path.front() != '/' ? "/" + path : path;
}

} // namespace

class RtspServer::Impl {
public:
    explicit Impl(LiveLimits limits);
    ~Impl();

    int start(int port, const std::string& bindAddress);
    void stop();
    void setFeed(const std::string& path, std::shared_ptr<LiveFeed> feed);
    void log(const std::string& line) const;

    LiveLimits limits_;
    mutable std::mutex mutex_;
    // Shared, so the gate's log closure holds the SharedLog itself, and setLogFunction can change
    // the target without rebuilding the gate.
    std::shared_ptr<SharedLog> log_ = std::make_shared<SharedLog>();
    // Made once in the constructor and kept across restarts, so passwords, connection records and
    // the refusal count survive a stop.
    std::shared_ptr<RtspGate> gate_;
    // Every factory made by mount records its viewers here; the tick and stop read it through
    // current().
    std::shared_ptr<RtspViewerBook> book_ = std::make_shared<RtspViewerBook>();
    // Keyed by the path as given, not by mountOf, and mounted again by every start.
    std::map<std::string, std::shared_ptr<LiveFeed>> feeds_;
    std::string lastError_;

    // While running.
    GstRTSPServer* server_ = nullptr;
    // The context, loop and thread are made by a successful start and cleared by stop; boundPort_
    // stays 0 while stopped.
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
    int boundPort_ = 0;

private:
    static void onClientConnected(GstRTSPServer* server, GstRTSPClient* client, Impl* self);
    static gboolean onTick(gpointer data);
    void endExpiredSessions();
    void closeIdleConnections();
    void failViewersWithoutPictures();
    void releaseViewersOf(const std::string& mount);
    void mount(const std::string& path, const std::shared_ptr<LiveFeed>& feed);
};

// Initializes GStreamer only when nothing has done so yet. The gate's log closure copies log_'s
// shared_ptr.
RtspServer::Impl::Impl(LiveLimits limits)
    : limits_(limits)
{
    if (!gst_is_initialized())
        gst_init(nullptr, nullptr);
    gate_ = std::make_shared<RtspGate>(limits_, [log = log_](const std::string& line) { (*log)(line); });
}

RtspServer::Impl::~Impl()
{
    stop();
}

void RtspServer::Impl::log(const std::string& line) const
{
    (*log_)(line);
}

// Called for each accepted client. Each of the three handlers gets its own heap copy of the gate's
// shared_ptr, which the closure's destroy notify deletes once the handler goes with the client.
void RtspServer::Impl::onClientConnected(GstRTSPServer*, GstRTSPClient* client, Impl* self)
{
    self->gate_->connectionOpened(client);
    // The connection ends with its last session, not some time after.
    g_object_set(client, "post-session-timeout", 0, nullptr);
    // The client may outlive this server object by a moment: its handlers hold the gate.
    const auto connect = [client](const char* signal, GCallback handler, const std::shared_ptr<RtspGate>& gate) {
        g_signal_connect_data(
            client, signal, handler, new std::shared_ptr<RtspGate>(gate),
            [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<RtspGate>*>(data); }, GConnectFlags(0));
    };
    connect("closed",
            G_CALLBACK(+[](GstRTSPClient* closed, std::shared_ptr<RtspGate>* gate) { (*gate)->connectionClosed(closed); }),
            self->gate_);
    connect("new-session", G_CALLBACK(+[](GstRTSPClient* owner, GstRTSPSession* session, std::shared_ptr<RtspGate>* gate) {
                (*gate)->sessionOpened(owner, session);
            }),
            self->gate_);
    // The handler's GstRTSPStatusCode decides the SETUP: anything but OK refuses it with that
    // status.
    connect("pre-setup-request", G_CALLBACK(+[](GstRTSPClient* asking, GstRTSPContext* context, std::shared_ptr<RtspGate>* gate) {
                return (*gate)->admitSetup(asking, context);
            }),
            self->gate_);
}

// Runs every second on the server's thread, in this fixed order: sessions first, then connections
// without sessions, then viewers waiting for a first picture.
gboolean RtspServer::Impl::onTick(gpointer data)
{
    auto* self = static_cast<Impl*>(data);
    self->endExpiredSessions();
    self->closeIdleConnections();
    self->failViewersWithoutPictures();
    return G_SOURCE_CONTINUE;
}

// What a session heard from its player lately: a session over TCP never expires by the
// library's own clock (the open connection counts as life), so the server judges it by the
// player's requests and RTCP reports.
struct SessionActivity {
    bool overTcp = false;
    bool connectionOpen = false;
    int64_t lastHeardMs = 0;
};

// lastHeardMs starts as the connection's last request in steady-clock milliseconds and is raised
// to the latest RTCP time of any viewer in the session. For example, a request at 40000 and RTCP
// at 55000 give 55000. connectionOpen is set only while the id stored by sessionOpened still names
// an open connection.
SessionActivity activityOf(GstRTSPSession* session, const RtspGate& gate)
{
    SessionActivity activity;
    if (const auto* id = static_cast<const uint64_t*>(g_object_get_data(G_OBJECT(session), kRtspConnectionKey))) {
        if (const auto last = gate.lastRequestOf(*id)) {
            activity.connectionOpen = true;
            activity.lastHeardMs = std::chrono::duration_cast<std::chrono::milliseconds>(last->time_since_epoch()).count();
        }
    }
    GList* medias = gst_rtsp_session_filter(
        session, [](GstRTSPSession*, GstRTSPSessionMedia*, gpointer) { return GST_RTSP_FILTER_REF; }, nullptr);
    for (GList* item = medias; item; item = item->next) {
        auto* sessionMedia = GST_RTSP_SESSION_MEDIA(item->data);
        if (auto viewer = viewerOfMedia(gst_rtsp_session_media_get_media(sessionMedia)))
            activity.lastHeardMs = std::max(activity.lastHeardMs, viewer->lastInboundMs.load());
        GPtrArray* transports = gst_rtsp_session_media_get_transports(sessionMedia);
        for (guint i = 0; transports && i < transports->len; ++i) {
            auto* transport = static_cast<GstRTSPStreamTransport*>(g_ptr_array_index(transports, i));
            const GstRTSPTransport* description = gst_rtsp_stream_transport_get_transport(transport);
            // One TCP-interleaved transport marks the whole session as over TCP.
            if (description && (description->lower_transport & GST_RTSP_LOWER_TRANS_TCP))
                activity.overTcp = true;
        }
        if (transports)
            g_ptr_array_unref(transports);
    }
    g_list_free_full(medias, g_object_unref);
    return activity;
}

// A session ends when the library calls it expired. Otherwise it goes silently once its connection
// is gone. A TCP session also ends after a silence: with a 60 s idle timeout, nowMs 200000 and
// lastHeardMs 130000, the gap is 70000 > 60000, so it ends and is logged. Non-TCP sessions depend
// only on the library's expiry.
void RtspServer::Impl::endExpiredSessions()
{
    GstRTSPSessionPool* pool = gst_rtsp_server_get_session_pool(server_);
    struct Sweep {
        Impl* self;
        gint64 now;
        int64_t nowMs;
    } sweep { this, g_get_monotonic_time(), steadyMilliseconds() };
    GList* removed = gst_rtsp_session_pool_filter(
        pool,
        [](GstRTSPSessionPool*, GstRTSPSession* session, gpointer data) -> GstRTSPFilterResult {
            auto* state = static_cast<Sweep*>(data);
            // Judged against the timeout that sessionOpened set, at the monotonic time taken once
            // for the whole sweep.
            bool expired = gst_rtsp_session_is_expired_usec(session, state->now);
            if (!expired) {
                const SessionActivity activity = activityOf(session, *state->self->gate_);
                // Every media stops when its player's connection goes: a session whose
                // connection is gone has left with its player, nothing to say about that.
                if (!activity.connectionOpen)
                    return GST_RTSP_FILTER_REMOVE;
                expired = activity.overTcp
                    && state->nowMs - activity.lastHeardMs > int64_t(state->self->limits_.idleTimeoutSeconds) * 1000;
            }
            if (!expired)
                return GST_RTSP_FILTER_KEEP;
            const char* peer = static_cast<const char*>(g_object_get_data(G_OBJECT(session), kRtspPeerKey));
            state->self->log(std::string("RTSP: the session of ") + (peer ? peer : "a client") + " ended: nothing heard for "
                             + std::to_string(state->self->limits_.idleTimeoutSeconds) + " s.");
            return GST_RTSP_FILTER_REMOVE;
        },
        &sweep);
    // The filter returns the removed sessions with references, which are dropped here.
    g_list_free_full(removed, g_object_unref);
    g_object_unref(pool);
}

// Closes only connections that the gate finds silent past the idle timeout and that hold no
// session; a connection with a session is left to endExpiredSessions.
void RtspServer::Impl::closeIdleConnections()
{
    struct Sweep {
        Impl* self;
        std::chrono::steady_clock::time_point now;
    } sweep { this, std::chrono::steady_clock::now() };
    GList* removed = gst_rtsp_server_client_filter(
        server_,
        [](GstRTSPServer*, GstRTSPClient* client, gpointer data) -> GstRTSPFilterResult {
            auto* state = static_cast<Sweep*>(data);
            if (!state->self->gate_->idleTooLong(client, state->now))
                return GST_RTSP_FILTER_KEEP;
            // A null filter returns every session of the client, each with a reference.
            GList* sessions = gst_rtsp_client_session_filter(client, nullptr, nullptr);
            const bool hasSession = sessions != nullptr;
            g_list_free_full(sessions, g_object_unref);
            if (hasSession)
                return GST_RTSP_FILTER_KEEP; // its session's own timeout decides
            state->self->log("RTSP: closed the connection of " + state->self->gate_->addressOf(client) + ": nothing heard for "
                             + std::to_string(state->self->limits_.idleTimeoutSeconds) + " s.");
            return GST_RTSP_FILTER_REMOVE;
        },
        &sweep);
    g_list_free_full(removed, g_object_unref);
}

// A viewer whose sink is detached, failed or already started is skipped, and so is one younger
// than firstPictureSeconds. With 10 s, a sink made 12 s ago that has not started is failed.
void RtspServer::Impl::failViewersWithoutPictures()
{
    const auto now = std::chrono::steady_clock::now();
    for (const auto& viewer : book_->current()) {
        if (viewer->detached.load() || viewer->failed.load() || viewer->sink->started())
            continue;
        if (now - viewer->sink->createdAt() < std::chrono::seconds(limits_.firstPictureSeconds))
            continue;
        // failed is set before the sink is told, so later ticks skip this viewer.
        viewer->failed.store(true);
        log("RTSP: " + viewer->feed->label() + " sent no picture to begin with for " + std::to_string(limits_.firstPictureSeconds)
            + " s; its viewer is refused.");
        // The error ends the viewer's media, which answers its request with a failure
        // instead of leaving it waiting.
        viewer->sink->fail("no picture from the camera");
        viewer->detach();
    }
}

// Removes every session holding a media of the given mount, so viewers of a replaced or removed
// feed are dropped. A media counts only when its match covers the whole mount path.
void RtspServer::Impl::releaseViewersOf(const std::string& mount)
{
    if (!server_)
        return;
    GstRTSPSessionPool* pool = gst_rtsp_server_get_session_pool(server_);
    GList* removed = gst_rtsp_session_pool_filter(
        pool,
        [](GstRTSPSessionPool*, GstRTSPSession* session, gpointer data) -> GstRTSPFilterResult {
            GList* watched = gst_rtsp_session_filter(
                session,
                [](GstRTSPSession*, GstRTSPSessionMedia* media, gpointer path) -> GstRTSPFilterResult {
                    const auto* wanted = static_cast<const std::string*>(path);
                    gint matched = 0;
                    return gst_rtsp_session_media_matches(media, wanted->c_str(), &matched)
                            && matched == static_cast<gint>(wanted->size())
                        ? GST_RTSP_FILTER_REF
                        : GST_RTSP_FILTER_KEEP;
                },
                data);
            const bool watches = watched != nullptr;
            g_list_free_full(watched, g_object_unref);
            return watches ? GST_RTSP_FILTER_REMOVE : GST_RTSP_FILTER_KEEP;
        },
        const_cast<std::string*>(&mount));
    g_list_free_full(removed, g_object_unref);
    g_object_unref(pool);
}

// Any factory at the mount is removed first, so a null feed only unmounts and a new feed replaces
// the old one. The factory's reference passes to the mount points.
void RtspServer::Impl::mount(const std::string& path, const std::shared_ptr<LiveFeed>& feed)
{
    GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server_);
    const std::string mountPath = mountOf(path);
    gst_rtsp_mount_points_remove_factory(mounts, mountPath.c_str());
    if (feed)
        gst_rtsp_mount_points_add_factory(mounts, mountPath.c_str(), makeFeedFactory(feed->impl(), mountPath, limits_, book_));
    g_object_unref(mounts);
}

// Stops a running server first, so each start begins afresh. Returns 1 once listening, or 0 with
// lastError_ set and no server kept.
int RtspServer::Impl::start(int port, const std::string& bindAddress)
{
    stop();
    server_ = gst_rtsp_server_new();
    const std::string service = std::to_string(port);
    gst_rtsp_server_set_service(server_, service.c_str());
    // An empty bind address listens on every IPv4 interface.
    gst_rtsp_server_set_address(server_, bindAddress.empty() ? "0.0.0.0" : bindAddress.c_str());
    GstRTSPAuth* auth = gate_->makeAuth(gate_);
    gst_rtsp_server_set_auth(server_, auth);
    // The server keeps its own reference after set_auth; this drops the one from makeAuth.
    g_object_unref(auth);
    GstRTSPSessionPool* pool = gst_rtsp_server_get_session_pool(server_);
    // The pool's own limit backs up the one the server checks (and logs) before a SETUP.
    gst_rtsp_session_pool_set_max_sessions(pool, static_cast<guint>(limits_.maxSessions));
    g_object_unref(pool);
    // A thread per connection: a request that waits for a camera's first key frame must not
    // hold up the others.
    GstRTSPThreadPool* threads = gst_rtsp_server_get_thread_pool(server_);
    // The thread limit equals the connection limit, which admitConnection enforces.
    gst_rtsp_thread_pool_set_max_threads(threads, limits_.maxConnections);
    g_object_unref(threads);
    // this is the handler data, so the handler must not outlive this object; stop ends every
    // client before releasing the server.
    g_signal_connect(server_, "client-connected", G_CALLBACK(onClientConnected), this);
    {
        std::lock_guard lock(mutex_);
        for (const auto& [path, feed] : feeds_)
            mount(path, feed);
    }

    GError* error = nullptr;
    // Binding the port happens here; on failure nothing is attached and the server is released.
    GSource* listening = gst_rtsp_server_create_source(server_, nullptr, &error);
    if (!listening) {
        const std::string reason = error && error->message ? error->message : "unknown reason";
        g_clear_error(&error);
        const std::string text = "cannot listen on port " + service + ": " + reason;
        {
            std::lock_guard lock(mutex_);
            lastError_ = text;
        }
        log("RTSP: the server " + text + ".");
        g_object_unref(server_);
        server_ = nullptr;
        return 0;
    }
    // The port actually bound, which differs from the requested one when the system chose it.
    boundPort_ = gst_rtsp_server_get_bound_port(server_);
    context_ = g_main_context_new();
    g_source_attach(listening, context_);
    g_source_unref(listening);
    GSource* tick = g_timeout_source_new(1000);
    g_source_set_callback(tick, onTick, this, nullptr);
    g_source_attach(tick, context_);
    g_source_unref(tick);
    loop_ = g_main_loop_new(context_, FALSE);
    // The loop's context is made this thread's default for the whole run, so work done on this
    // thread that uses the thread-default context goes to the server's context.
    thread_ = std::thread([context = context_, loop = loop_] {
        g_main_context_push_thread_default(context);
        g_main_loop_run(loop);
        g_main_context_pop_thread_default(context);
    });
    {
        std::lock_guard lock(mutex_);
        lastError_.clear();
    }
    log("RTSP: serving live video on port " + std::to_string(boundPort_) + ".");
    return 1;
}

// Does nothing while stopped. An idle source runs on the server's thread, removes every client and
// quits the loop; join waits for that. Viewers in the book are then detached before the server is
// released.
void RtspServer::Impl::stop()
{
    if (!server_)
        return;
    // Every client is closed on the server's own thread, then the thread ends.
    GSource* closing = g_idle_source_new();
    g_source_set_callback(
        closing,
        [](gpointer data) -> gboolean {
            auto* self = static_cast<Impl*>(data);
            GList* removed = gst_rtsp_server_client_filter(
                self->server_, [](GstRTSPServer*, GstRTSPClient*, gpointer) { return GST_RTSP_FILTER_REMOVE; }, nullptr);
            g_list_free_full(removed, g_object_unref);
            g_main_loop_quit(self->loop_);
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(closing, context_);
    g_source_unref(closing);
    thread_.join();
    // What the loop still holds (the listening socket, the tick) goes with the context.
    g_main_loop_unref(loop_);
    loop_ = nullptr;
    g_main_context_unref(context_);
    context_ = nullptr;
    for (const auto& viewer : book_->current())
        viewer->detach();
    g_object_unref(server_);
    server_ = nullptr;
    boundPort_ = 0;
    log("RTSP: the server stopped.");
}

// The lock covers only feeds_; mount and releaseViewersOf run after it is released, and only while
// running.
void RtspServer::Impl::setFeed(const std::string& path, std::shared_ptr<LiveFeed> feed)
{
    {
        std::lock_guard lock(mutex_);
        if (feed)
            feeds_[path] = feed;
        else
            feeds_.erase(path);
    }
    if (!server_)
        return;
    mount(path, feed);
    // Sessions on the old factory are ended, so their players must ask again and reach the new
    // feed or nothing.
    releaseViewersOf(mountOf(path));
}

RtspServer::RtspServer(LiveLimits limits)
    : impl_(std::make_unique<Impl>(limits))
{
}

RtspServer::~RtspServer() = default;

int RtspServer::start(int port, const std::string& bindAddress)
{
    return impl_->start(port, bindAddress);
}

void RtspServer::stop()
{
    impl_->stop();
}

// True from a successful start until stop.
bool RtspServer::running() const
{
    return impl_->server_ != nullptr;
}

int RtspServer::boundPort() const
{
    return impl_->boundPort_;
}

std::string RtspServer::lastError() const
{
    std::lock_guard lock(impl_->mutex_);
    return impl_->lastError_;
}

void RtspServer::setPasswords(std::vector<std::string> passwords)
{
    impl_->gate_->setPasswords(std::move(passwords));
}

void RtspServer::setFeed(const std::string& path, std::shared_ptr<LiveFeed> feed)
{
    impl_->setFeed(path, std::move(feed));
}

void RtspServer::setLogFunction(LogFunction log)
{
    impl_->log_->set(std::move(log));
}

// Connections and refusals come from the gate even while stopped; sessions are counted only while
// a server exists.
RtspStatistics RtspServer::statistics() const
{
    RtspStatistics statistics;
    statistics.connections = impl_->gate_->connectionCount();
    statistics.refused = impl_->gate_->refusedCount();
    if (impl_->server_) {
        GstRTSPSessionPool* pool = gst_rtsp_server_get_session_pool(impl_->server_);
        statistics.sessions = static_cast<int>(gst_rtsp_session_pool_get_n_sessions(pool));
        g_object_unref(pool);
    }
    return statistics;
}

} // namespace vantry::liveout
