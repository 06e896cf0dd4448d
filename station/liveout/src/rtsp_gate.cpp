/*
 * Connects a GObject subclass of GstRTSPAuth to a shared RtspGate and implements the gate's
 * admission rules. The auth object holds a heap-allocated shared_ptr to the gate, which is freed
 * in finalize, and its check function sends the connect and URL checks to admitConnection and
 * admitRequest. The gate keeps one Connection record per GstRTSPClient pointer under mutex_. A
 * record is created by connectionOpened or by the first request, its time is refreshed by every
 * request, and it is erased on close. Sessions carry their connection's id and address. A request
 * passes the lock-out check first, then this-computer-only mode while no password is set,
 * otherwise Digest with nonces issued per address.
 */
#include "rtsp_gate.h"

namespace vantry::liveout {

namespace {

// A fresh nonce is good this long; a connection that authenticated with one keeps using it
// for its keep-alives as long as it stays open, so a long watch never has to log in again.
constexpr int64_t kNonceLifetimeSeconds = 600;

// The method the digest is computed over: taken from the request line when the message is a
// request, otherwise from the context's own method field.
const char* methodText(GstRTSPContext* context)
{
    if (context->request && context->request->type == GST_RTSP_MESSAGE_REQUEST)
        return gst_rtsp_method_as_text(context->request->type_data.request.method);
    return gst_rtsp_method_as_text(context->method);
}

// Empty when the message is not a request or has no URI; checkPassword compares this path with the
// uri the client put in its Authorization header.
std::string requestUri(GstRTSPContext* context)
{
    if (context->request && context->request->type == GST_RTSP_MESSAGE_REQUEST && context->request->type_data.request.uri)
        return context->request->type_data.request.uri;
    return {};
}

// A null connection or a null IP hands plainAddress an empty string, so refusals, counts and
// lock-outs still get a key.
std::string peerOf(GstRTSPConnection* connection)
{
    const char* ip = connection ? gst_rtsp_connection_get_ip(connection) : nullptr;
    return plainAddress(ip ? ip : "");
}

} // namespace

// The GstRTSPAuth that the server calls; it hands every check to the gate.
struct VantryRtspAuth {
    // The parent instance must come first so that the pointer casts between GstRTSPAuth and
    // VantryRtspAuth hold.
    GstRTSPAuth parent;
    // Owned by this object: set by makeAuth, deleted in finalize. While it is null, every check is
    // refused.
    std::shared_ptr<RtspGate>* gate;
};

struct VantryRtspAuthClass {
    GstRTSPAuthClass parentClass;
};

// Provides vantry_rtsp_auth_get_type, used by makeAuth, and vantry_rtsp_auth_parent_class, which
// finalize chains up to.
G_DEFINE_TYPE(VantryRtspAuth, vantry_rtsp_auth, GST_TYPE_RTSP_AUTH)

static gboolean vantryRtspAuthCheck(GstRTSPAuth* auth, GstRTSPContext* context, const gchar* check)
{
    auto* self = reinterpret_cast<VantryRtspAuth*>(auth);
    // Without a gate every check fails, including the connect check, so nothing is admitted.
    if (!self->gate || !*self->gate)
        return FALSE;
    RtspGate& gate = **self->gate;
    if (g_str_equal(check, GST_RTSP_AUTH_CHECK_CONNECT))
        return gate.admitConnection(context) ? TRUE : FALSE;
    if (g_str_equal(check, GST_RTSP_AUTH_CHECK_URL))
        return gate.admitRequest(context) ? TRUE : FALSE;
    // Clients never choose multicast destinations; every factory is open to whoever passed
    // the URL check.
    if (g_str_equal(check, GST_RTSP_AUTH_CHECK_TRANSPORT_CLIENT_SETTINGS))
        return FALSE;
    // Any other check the server makes passes here.
    return TRUE;
}

// Releases this object's share of the gate before the parent class finalizes.
static void vantryRtspAuthFinalize(GObject* object)
{
    auto* self = reinterpret_cast<VantryRtspAuth*>(object);
    delete self->gate;
    self->gate = nullptr;
    G_OBJECT_CLASS(vantry_rtsp_auth_parent_class)->finalize(object);
}

static void vantry_rtsp_auth_class_init(VantryRtspAuthClass* klass)
{
    G_OBJECT_CLASS(klass)->finalize = vantryRtspAuthFinalize;
    GST_RTSP_AUTH_CLASS(klass)->check = vantryRtspAuthCheck;
}

static void vantry_rtsp_auth_init(VantryRtspAuth* self)
{
    self->gate = nullptr;
}

// startedAt_ is the zero point of nowSeconds, so nonce times count seconds since this gate was
// built.
RtspGate::RtspGate(const LiveLimits& limits, LogFunction log)
    : limits_(limits)
    , log_(std::move(log))
    , guard_(limits)
    , startedAt_(std::chrono::steady_clock::now())
{
}

// The caller owns the single reference from g_object_new. self must be the shared_ptr that owns
// this gate; the copy keeps the gate alive as long as the auth object lives.
GstRTSPAuth* RtspGate::makeAuth(const std::shared_ptr<RtspGate>& self)
{
    auto* auth = static_cast<VantryRtspAuth*>(g_object_new(vantry_rtsp_auth_get_type(), nullptr));
    auth->gate = new std::shared_ptr<RtspGate>(self);
    return GST_RTSP_AUTH(auth);
}

void RtspGate::setPasswords(std::vector<std::string> passwords)
{
    // Empty entries are dropped, so a list of only empty strings leaves passwords_ empty, and
    // admitRequest then serves this computer only.
    std::erase_if(passwords, [](const std::string& password) { return password.empty(); });
    std::lock_guard lock(mutex_);
    passwords_ = std::move(passwords);
}

void RtspGate::log(const std::string& line) const
{
    if (log_)
        log_(line);
}

void RtspGate::logRefusal(const std::string& address, const std::string& kind, const std::string& line)
{
    // Every refusal counts toward refusedCount, but a line is written only when the guard lets
    // that address and kind through.
    refused_.fetch_add(1);
    if (guard_.shouldLog(address, kind))
        log(line);
}

int64_t RtspGate::nowSeconds() const
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - startedAt_).count();
}

// Runs before any request. The limit counts the records in connections_: with maxConnections 10
// and ten records, the next connection is refused.
bool RtspGate::admitConnection(GstRTSPContext* context)
{
    const std::string address = peerOf(context->conn);
    if (guard_.lockedOut(address)) {
        logRefusal(address, "locked", "RTSP: refused " + address + ": locked out after wrong passwords.");
        return false;
    }
    if (connectionCount() >= limits_.maxConnections) {
        logRefusal(address, "connections",
                   "RTSP: refused a connection from " + address + ": " + std::to_string(limits_.maxConnections)
                       + " connections are open already.");
        return false;
    }
    return true;
}

void RtspGate::answer(GstRTSPContext* context, GstRTSPStatusCode code, const std::string& challenge)
{
    // The response goes out here, so a URL check that returns false still leaves the client with a
    // 401 or 403.
    gst_rtsp_message_init_response(context->response, code, gst_rtsp_status_as_text(code), context->request);
    if (!challenge.empty())
        gst_rtsp_message_add_header(context->response, GST_RTSP_HDR_WWW_AUTHENTICATE, challenge.c_str());
    gst_rtsp_client_send_message(context->client, context->session, context->response);
}

// Each request, even one refused later, first registers its client and stamps lastRequest, which
// idleTooLong and lastRequestOf read.
bool RtspGate::admitRequest(GstRTSPContext* context)
{
    const std::string address = peerOf(context->conn);
    {
        std::lock_guard lock(mutex_);
        // try_emplace leaves an existing record's id and address alone; only a client not yet
        // recorded gets a fresh id.
        auto [it, added] = connections_.try_emplace(context->client);
        if (added) {
            it->second.id = nextConnectionId_++;
            it->second.address = address;
        }
        it->second.lastRequest = std::chrono::steady_clock::now();
    }
    if (guard_.lockedOut(address)) {
        logRefusal(address, "locked", "RTSP: refused " + address + ": locked out after wrong passwords.");
        answer(context, GST_RTSP_STS_FORBIDDEN);
        return false;
    }
    bool anyPassword = false;
    {
        // The list is read in its own locked block, so the lock is not held while an answer is
        // sent.
        std::lock_guard lock(mutex_);
        anyPassword = !passwords_.empty();
    }
    if (!anyPassword) {
        // No password: this computer only, so that a fresh station never shows its cameras to
        // the network unasked.
        if (isOwnAddress(address))
            return true;
        logRefusal(address, "local",
                   "RTSP: refused " + address + ": no password for remote viewing is set, so only this computer may watch.");
        answer(context, GST_RTSP_STS_FORBIDDEN);
        return false;
    }
    return checkPassword(context, address);
}

bool RtspGate::checkPassword(GstRTSPContext* context, const std::string& address)
{
    // Flow: with no Authorization header the client gets 401 and a nonce bound to its address.
    // Otherwise the realm and the uri path must match the request, the nonce must not be Forged,
    // and a password must yield the client's response digest.
    const int64_t now = nowSeconds();
    gchar* header = nullptr;
    if (gst_rtsp_message_get_header(context->request, GST_RTSP_HDR_AUTHORIZATION, &header, 0) != GST_RTSP_OK
        || header == nullptr) {
        answer(context, GST_RTSP_STS_UNAUTHORIZED, digestChallenge(kRtspRealm, nonces_.issue(address, now), false));
        return false;
    }
    const auto credentials = parseDigestAuthorization(header);
    bool matched = false;
    // Starts as Forged, so a header that fails to parse, or has the wrong realm or path, counts as
    // a wrong password below.
    NonceState nonceState = NonceState::Forged;
    if (credentials && credentials->realm == kRtspRealm && uriPath(credentials->uri) == uriPath(requestUri(context))) {
        nonceState = nonces_.check(credentials->nonce, address, now, kNonceLifetimeSeconds);
        if (nonceState != NonceState::Forged) {
            std::vector<std::string> passwords;
            {
                std::lock_guard lock(mutex_);
                passwords = passwords_;
            }
            // Every stored password is tried, and any one match is enough.
            for (const std::string& password : passwords)
                if (sameDigest(digestResponse(*credentials, methodText(context), password), credentials->response))
                    matched = true;
        }
    }
    if (matched) {
        std::lock_guard lock(mutex_);
        Connection& connection = connections_[context->client];
        // A nonce that check did not call Valid is still accepted when this same connection
        // authenticated with it before, so keep-alives on an open connection outlive
        // kNonceLifetimeSeconds.
        if (nonceState == NonceState::Valid || connection.nonce == credentials->nonce) {
            connection.nonce = credentials->nonce;
            return true;
        }
    }
    if (matched) {
        // The right password with a nonce that grew old on a new connection: ask again
        // without counting it as a failure.
        answer(context, GST_RTSP_STS_UNAUTHORIZED, digestChallenge(kRtspRealm, nonces_.issue(address, now), true));
        return false;
    }
    // Reached on a missing match of any kind. countFailure returning true means this failure began
    // a lock-out, which gets 403 instead of another challenge.
    refused_.fetch_add(1);
    if (guard_.countFailure(address)) {
        log("RTSP: " + address + " gave a wrong password " + std::to_string(limits_.failuresBeforeLockOut)
            + " times; locked out for " + std::to_string(limits_.lockOutSeconds) + " s.");
        answer(context, GST_RTSP_STS_FORBIDDEN);
        return false;
    }
    answer(context, GST_RTSP_STS_UNAUTHORIZED, digestChallenge(kRtspRealm, nonces_.issue(address, now), false));
    return false;
}

// Sets the library's own timeout and marks the connection as watched, so connectionClosed reports
// the player leaving. It stores the address and connection id on the session object with destroy
// functions that free them along with the session.
void RtspGate::sessionOpened(GstRTSPClient* client, GstRTSPSession* session)
{
    gst_rtsp_session_set_timeout(session, static_cast<guint>(limits_.idleTimeoutSeconds));
    std::string address;
    uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        if (const auto it = connections_.find(client); it != connections_.end()) {
            address = it->second.address;
            id = it->second.id;
            it->second.watched = true;
        }
    }
    log("RTSP: a player at " + (address.empty() ? std::string("an unknown address") : address) + " watches.");
    g_object_set_data_full(G_OBJECT(session), kRtspPeerKey, g_strdup(address.c_str()), g_free);
    g_object_set_data_full(G_OBJECT(session), kRtspConnectionKey, new uint64_t(id),
                           [](gpointer data) { delete static_cast<uint64_t*>(data); });
}

// Only a SETUP that would create a new session is counted. With maxSessions 4 and 4 sessions in
// the pool it gets 503, and the limit is logged.
GstRTSPStatusCode RtspGate::admitSetup(GstRTSPClient* client, GstRTSPContext* context)
{
    if (context->session != nullptr)
        return GST_RTSP_STS_OK; // another stream of a session that exists
    GstRTSPSessionPool* pool = gst_rtsp_client_get_session_pool(client);
    const guint sessions = pool ? gst_rtsp_session_pool_get_n_sessions(pool) : 0;
    if (pool)
        g_object_unref(pool);
    if (sessions < static_cast<guint>(limits_.maxSessions))
        return GST_RTSP_STS_OK;
    const std::string address = addressOf(client);
    logRefusal(address, "sessions",
               "RTSP: refused a session for " + address + ": " + std::to_string(limits_.maxSessions)
                   + " sessions are open already.");
    return GST_RTSP_STS_SERVICE_UNAVAILABLE;
}

// Creates or refreshes the record; an id already given by admitRequest is kept.
void RtspGate::connectionOpened(GstRTSPClient* client)
{
    const std::string address = peerOf(gst_rtsp_client_get_connection(client));
    std::lock_guard lock(mutex_);
    Connection& connection = connections_[client];
    if (connection.id == 0)
        connection.id = nextConnectionId_++;
    connection.address = address;
    connection.lastRequest = std::chrono::steady_clock::now();
}

// The record goes in any case; a departure is logged only for a connection that opened a session,
// and only after the lock is released.
void RtspGate::connectionClosed(GstRTSPClient* client)
{
    std::string left;
    {
        std::lock_guard lock(mutex_);
        const auto it = connections_.find(client);
        if (it == connections_.end())
            return;
        if (it->second.watched)
            left = it->second.address.empty() ? std::string("an unknown address") : it->second.address;
        connections_.erase(it);
    }
    if (!left.empty())
        log("RTSP: the player at " + left + " left.");
}

int RtspGate::connectionCount() const
{
    std::lock_guard lock(mutex_);
    return static_cast<int>(connections_.size());
}

// A client with no record is never reported as idle.
bool RtspGate::idleTooLong(GstRTSPClient* client, std::chrono::steady_clock::time_point now) const
{
    std::lock_guard lock(mutex_);
    const auto it = connections_.find(client);
    return it != connections_.end() && now - it->second.lastRequest > std::chrono::seconds(limits_.idleTimeoutSeconds);
}

// A linear search by id. It gives nullopt once the connection has closed, which activityOf reads
// as the player being gone.
std::optional<std::chrono::steady_clock::time_point> RtspGate::lastRequestOf(uint64_t connectionId) const
{
    std::lock_guard lock(mutex_);
    for (const auto& [client, connection] : connections_)
        if (connection.id == connectionId)
            return connection.lastRequest;
    return std::nullopt;
}

// Empty for a client with no record.
std::string RtspGate::addressOf(GstRTSPClient* client) const
{
    std::lock_guard lock(mutex_);
    const auto it = connections_.find(client);
    return it == connections_.end() ? std::string() : it->second.address;
}

} // namespace vantry::liveout
