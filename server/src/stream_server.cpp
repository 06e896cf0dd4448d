/*
 * Serves station cameras to TCP viewers. It finds and registers with the station through
 * StationPort, answers the station's messages, listens for viewers and runs each viewer's request
 * protocol from Qt socket notifiers. Each viewer is a Connection in slots_ that owns its socket,
 * notifiers, parser, encoder and Outbox. Code looks viewers up by id with find, because a reply, a
 * station report or a removal can delete a connection partway through a call, and removals
 * triggered from inside request handling are handed to relay_ rather than done at once. A timer
 * tick drops idle or unreading viewers, forgets old password guesses and registers again when the
 * station disappears or is replaced.
 */
#include "server/stream_server.h"

#include "common/camera_word.h"
#include "common/text_log.h"
#include "platform/listen_socket.h"

#include "viewer_connection.h"

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace vantry::server {

namespace {

// Period of the station watch timer in milliseconds. Each tick also runs the idle-connection
// check.
constexpr int kBindRetryMs = 1000;
// Size of one recv into the stack buffer in onReadable. Four chunks make one read budget.
constexpr size_t kReadChunk = 16384;
// Bytes taken from one viewer per read notice; the rest waits for the next notice, so a
// viewer that floods cannot keep the main thread to itself.
constexpr size_t kReadBudget = 65536;
// Wrong passwords one connection may give before it is closed.
constexpr int kMaxWrongPasswords = 5;
// Refusals of an address's surplus connections are logged at most this often.
constexpr auto kRefusalLogSpacing = std::chrono::seconds(60);

// The camera index sits in the upper 16 bits of lParam and is shifted as unsigned, so a set top
// bit cannot give a negative index. For example, lParam 0x00020000 gives camera 2.
int cameraOfLParam(int32_t lParam)
{
    return static_cast<int>(static_cast<uint32_t>(lParam) >> 16);
}

} // namespace

// ---------------------------------------------------------------------------------------
// Life

StreamServer::StreamServer(StationPort& station, platform::WindowHandle self, common::TextLog* log, ServerLimits limits)
    : station_(station)
    , self_(self)
    , log_(log)
    , limits_(limits)
    , context_(std::make_unique<QObject>())
{
}

// close() is guarded by closed_, so destroying a server that was already closed does nothing more.
StreamServer::~StreamServer()
{
    close();
}

void StreamServer::log(const std::string& text)
{
    if (log_)
        log_->write(text);
}

void StreamServer::notifyListChanged()
{
    if (listChanged_)
        listChanged_();
}

void StreamServer::start()
{
    // Clearing closed_ lets a later close() tear everything down again after a restart.
    closed_ = false;
    // Binds at once if the station is already there. Otherwise the timer below keeps trying.
    bind();
    // Looks for the station while there is none, and notices when it goes or is replaced by
    // a new one (a station that crashed and was started again): then the viewers are let
    // go and the server registers with the station that is there now.
    watchTimer_ = std::make_unique<QTimer>();
    watchTimer_->setInterval(kBindRetryMs);
    QObject::connect(watchTimer_.get(), &QTimer::timeout, context_.get(), [this] { watchStation(); });
    watchTimer_->start();
}

// Drops two kinds of viewer. The first has not been streaming for notStreamingLimit. The second
// has data waiting while the peer's acknowledged byte count has not moved for unreadLimit. Ids are
// collected first and removed after the loop, so slots_ is not changed while it is being iterated.
void StreamServer::dropIdleConnections()
{
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::pair<uint64_t, std::string>> drops;
    for (const auto& slot : slots_) {
        if (!slot)
            continue;
        Connection& c = *slot;
        // notStreamingSince is set at accept and when a stream stops, so a viewer that never
        // started and one that stopped fall under the same limit. everStreamed only chooses the
        // log text.
        if (!c.streaming && now - c.notStreamingSince >= limits_.notStreamingLimit) {
            const std::string seconds = std::to_string(limits_.notStreamingLimit.count());
            drops.emplace_back(c.id,
                               c.everStreamed ? "it stopped its stream and did not start it again within " + seconds + " s"
                                              : "it did not start streaming within " + seconds + " s");
            continue;
        }
        // Whatever the viewer asked for (frames, idle ticks while it waits for events, or
        // nothing yet), a side that takes none of what waits for it only holds the slot.
        const Outbox::Delivery delivery = c.outbox.delivery();
        // Progress means either nothing is waiting or the acknowledged count changed, and either
        // one restarts the clock. For example, with an unreadLimit of 30 s, a viewer whose data
        // waits while ackedBytes stays the same from tick t on is dropped at the first tick at or
        // after t + 30 s.
        if (delivery.waitingBytes == 0 || delivery.ackedBytes != c.ackedBytes) {
            c.ackedBytes = delivery.ackedBytes;
            c.lastTaken = now;
        } else if (now - c.lastTaken >= limits_.unreadLimit) {
            drops.emplace_back(c.id, "it has taken nothing for " + std::to_string(limits_.unreadLimit.count()) + " s");
        }
    }
    for (const auto& [id, why] : drops)
        removeConnection(id, why.c_str());
    // Runs each tick, so addresses_ does not keep records that no longer block, count or suppress
    // anything.
    forgetOldGuesses(now);
}

// ---------------------------------------------------------------------------------------
// Addresses: password guessing and connections that only log in

bool StreamServer::isBlocked(const std::string& address, std::chrono::steady_clock::time_point now)
{
    // find is used rather than operator[], so checking an address never creates a record for it.
    const auto it = addresses_.find(address);
    return it != addresses_.end() && now < it->second.blockedUntil;
}

void StreamServer::wrongPassword(const std::string& address)
{
    const auto now = std::chrono::steady_clock::now();
    // operator[] creates the record on an address's first wrong password.
    AddressRecord& record = addresses_[address];
    // While an address is blocked, further wrong passwords neither count nor extend the block.
    if (now < record.blockedUntil)
        return;
    // Only guesses inside the sliding window count. With a limit of 3 and a 60 s window, wrong
    // passwords at 0, 30 and 50 s block the address at 50 s. At 0, 30 and 100 s, the first two
    // have expired and the count is 1.
    std::erase_if(record.wrong, [&](auto at) { return now - at >= limits_.guessWindow; });
    record.wrong.push_back(now);
    if (static_cast<int>(record.wrong.size()) < limits_.wrongPasswordsPerAddress)
        return;
    // Cleared so that, once the block ends, the address starts counting from zero.
    record.wrong.clear();
    record.blockedUntil = now + limits_.guessBlock;
    log("Address " + address + " gave " + std::to_string(limits_.wrongPasswordsPerAddress) + " wrong passwords within "
        + std::to_string(limits_.guessWindow.count()) + " s; its connections are refused for "
        + std::to_string(limits_.guessBlock.count()) + " s.");
    // Its other connections that have not given the right password go as well.
    std::vector<uint64_t> ids;
    // This runs while a request of one of these connections is being executed, so ids are gathered
    // and each removal goes through relay_ instead of happening inside the loop.
    for (const auto& slot : slots_)
        if (slot && slot->address == address && !slot->passwordMatched)
            ids.push_back(slot->id);
    for (uint64_t id : ids)
        relay_.post([this, id] { removeConnection(id); });
}

void StreamServer::forgetOldGuesses(std::chrono::steady_clock::time_point now)
{
    // A record stays while anything still uses it: a guess inside the window, a running block, or
    // a refusal logged within kRefusalLogSpacing whose time must keep repeats out of the log.
    std::erase_if(addresses_, [&](const auto& entry) {
        const AddressRecord& record = entry.second;
        const bool recentWrong =
            std::any_of(record.wrong.begin(), record.wrong.end(), [&](auto at) { return now - at < limits_.guessWindow; });
        return !recentWrong && now >= record.blockedUntil && now - record.refusalLogged >= kRefusalLogSpacing;
    });
}

// Counts every connection of the address, streaming or not.
int StreamServer::connectionsOf(const std::string& address) const
{
    int count = 0;
    for (const auto& slot : slots_)
        count += slot && slot->address == address ? 1 : 0;
    return count;
}

int StreamServer::slotFor(const std::string& address)
{
    // Slots at or above connectionLimit_ are not used even when slots_ is larger. After the limit
    // is lowered, new viewers get only the lower slots.
    const uint32_t usable = std::min<uint32_t>(connectionLimit_, static_cast<uint32_t>(slots_.size()));
    for (uint32_t i = 0; i < usable; ++i)
        if (!slots_[i])
            return static_cast<int>(i);
    // Full. Connections of other addresses that do not stream must not keep this one out:
    // one of the address that holds the most connections (the oldest on a tie) makes room.
    int chosen = -1;
    int chosenCount = 0;
    for (uint32_t i = 0; i < usable; ++i) {
        // Every slot below usable is occupied here, since the loop above found none empty.
        const Connection& c = *slots_[i];
        // Streaming connections are never evicted. Neither are connections of the new viewer's own
        // address, so an address cannot push out its own connections to make room.
        if (c.streaming || c.address == address)
            continue;
        const int count = connectionsOf(c.address);
        // Example: the slots hold three idle connections of A, one idle connection of B and one
        // streaming connection of C. A viewer from D then evicts A's oldest connection, because A
        // holds the most.
        if (chosen < 0 || count > chosenCount
            || (count == chosenCount && c.acceptedAt < slots_[static_cast<size_t>(chosen)]->acceptedAt)) {
            chosen = static_cast<int>(i);
            chosenCount = count;
        }
    }
    // After the removal, the chosen slot is empty and is returned for the new viewer. A return of
    // -1 means every usable slot streams or belongs to this address.
    if (chosen >= 0)
        removeConnection(slots_[static_cast<size_t>(chosen)]->id, "its slot went to a viewer from another address");
    return chosen;
}

// With the same station window still bound, a tick does nothing more. A changed or absent window
// lets every viewer go, and bind then registers with the new station or keeps waiting.
void StreamServer::watchStation()
{
    dropIdleConnections();
    const platform::WindowHandle current = station_.findStation();
    if (bound_ && current == stationWindow_)
        return;
    if (bound_) {
        log(current == platform::kNoWindow ? "The station has gone; waiting for it." : "A new station runs; registering again.");
        stopListening();
        dropAll();
        // Readers are reset so that bind makes fresh ones for the new station.
        for (auto& reader : readers_)
            reader.reset();
        bound_ = false;
        enabled_ = false;
        stationWindow_ = platform::kNoWindow;
    }
    bind();
}

void StreamServer::bind()
{
    if (bound_)
        return;
    const platform::WindowHandle station = station_.findStation();
    if (station == platform::kNoWindow)
        return;
    stationWindow_ = station;
    // Clears every wanted flag, because nothing has been requested from this station yet.
    wanted_ = {};
    for (int camera = 0; camera < common::kStationCameraCount; ++camera) {
        readers_[camera] = std::make_unique<CameraReader>(camera);
        readers_[camera]->readMailbox(); // opens the record when the station has made it
    }
    bound_ = true;
    log("Bound to the station; registering.");
    // Registration carries this server's window handle in lParam, as do the camera and PTZ
    // requests below.
    postToStation(msg::kServerRegisters, 0, static_cast<int32_t>(self_));
}

// The watch timer goes first, so no later tick binds again while listening and viewers are torn
// down.
void StreamServer::close()
{
    if (closed_)
        return;
    closed_ = true;
    watchTimer_.reset();
    stopListening();
    dropAll();
    for (auto& reader : readers_)
        reader.reset();
    bound_ = false;
}

// Posts are dropped while no station window is known.
void StreamServer::postToStation(uint32_t msg, uint32_t wParam, int32_t lParam)
{
    if (stationWindow_ != platform::kNoWindow)
        station_.post(stationWindow_, msg, wParam, lParam);
}

CameraReader* StreamServer::reader(int cameraIndex)
{
    // Returns null for an index outside the station's cameras.
    return common::isStationCamera(cameraIndex) ? readers_[cameraIndex].get() : nullptr;
}

// Callers look a connection up again after any step that may have removed it, instead of keeping a
// pointer.
StreamServer::Connection* StreamServer::find(uint64_t id)
{
    for (auto& slot : slots_)
        if (slot && slot->id == id)
            return slot.get();
    return nullptr;
}

int StreamServer::connectionCount() const
{
    int count = 0;
    for (const auto& slot : slots_)
        count += slot ? 1 : 0;
    return count;
}

std::vector<ConnectionRow> StreamServer::connectionRows() const
{
    std::vector<ConnectionRow> rows;
    for (const auto& slot : slots_) {
        if (!slot)
            continue;
        ConnectionRow row;
        row.id = slot->id;
        row.address = slot->address;
        row.port = slot->port;
        row.connectedAt = slot->connectedAt;
        row.statsStart = slot->statsStart;
        row.lastFrame = slot->lastFrame;
        row.frames = slot->frames;
        row.bytes = slot->bytes;
        row.camera = slot->camera;
        rows.push_back(row);
    }
    return rows;
}

// ---------------------------------------------------------------------------------------
// Station messages

int32_t StreamServer::stationMessage(uint32_t msg, uint32_t wParam, int32_t lParam)
{
    // Every message, including server-wide ones such as the port, must carry a valid camera index
    // in lParam's upper bits. Nothing is taken before bind. Both cases return 0.
    const int camera = cameraOfLParam(lParam);
    if (!bound_ || !common::isStationCamera(camera))
        return 0;
    CameraReader& reader = *readers_[camera];
    switch (msg) {
    case msg::kStreamingStarted:
        reader.setActive(true);
        return 1;
    case msg::kStreamingStopped:
        reader.setActive(false);
        return 1;
    case msg::kServerPort:
        port_ = wParam;
        return 1;
    case msg::kServerEnable:
        enabled_ = wParam != 0;
        return 1;
    case msg::kFormatInMailbox:
        if (!reader.readFormat()) {
            log("Camera " + std::to_string(camera + 1) + ": the station's picture format is not one the server streams.");
            return 0;
        }
        return 1;
    case msg::kCameraEventState:
        eventChange(camera, wParam != 0);
        return 1;
    case msg::kConnectionLimit:
        // Clamped so that wParam 0 still allows one viewer and no value exceeds the slot array.
        connectionLimit_ = std::clamp<uint32_t>(wParam, 1, ServerLimits::kSlots);
        return 1;
    case msg::kPasswordInMailbox: {
        // Only the low 16 bits count. Zero means no password is required (see allowed).
        passwordCheck_ = wParam & 0xFFFF;
        const auto data = reader.readMailbox();
        // More than the length word, at most 16 characters and their two zero bytes.
        if (!data || data->size() <= 3 || data->size() > 20)
            return 0;
        password_ = stream::parseText(std::span<const uint8_t>(*data).subspan(4));
        return 1;
    }
    case msg::kStationCapabilities:
        serverWord_ = wParam;
        return 1;
    case msg::kCameraStatus: {
        // Stored for CMD_GET_CAMERA_STATUS and pushed at once to each viewer on this camera.
        cameraStatus_[camera] = wParam;
        for (auto& slot : slots_)
            if (slot && slot->camera == camera)
                reply(*slot, stream::MSG_CAMERA_STATUS, stream::encodeU32(wParam));
        return 1;
    }
    case msg::kStartListening:
        // A (re)start lets every viewer go, as stopping does; viewers connect again to the
        // settings just sent. With serving disabled nothing listens afterwards.
        if (isListening() || connectionCount() > 0) {
            stopListening();
            dropAll();
        }
        if (enabled_)
            startListening();
        return 1;
    case msg::kStopListening:
        if (isListening()) {
            stopListening();
            dropAll();
        }
        return 1;
    case msg::kCameraOffered:
        // A camera that is no longer offered loses its viewers only while serving is enabled.
        // Otherwise they are left in place.
        reader.setOffered(wParam != 0);
        if (wParam == 0 && enabled_)
            dropCamera(camera);
        return 1;
    case msg::kSiteNameInMailbox: {
        const auto data = reader.readMailbox();
        if (!data)
            return 0;
        const std::string text = stream::parseText(*data);
        if (text.empty())
            return 1; // an empty record keeps the previous name
        siteName_ = text;
        for (auto& slot : slots_)
            if (slot)
                reply(*slot, stream::MSG_SITE_NAME, stream::encodeText(siteName_));
        return 1;
    }
    case msg::kBindAddressInMailbox: {
        const auto data = reader.readMailbox();
        if (!data)
            return 0;
        // Taken at the next (re)start of listening, which the station sends after it.
        bindAddress_ = stream::parseText(*data);
        // Leading and then trailing whitespace is trimmed, so "  abc " becomes "abc".
        const auto blank = [](unsigned char ch) { return std::isspace(ch) != 0; };
        bindAddress_.erase(bindAddress_.begin(), std::find_if_not(bindAddress_.begin(), bindAddress_.end(), blank));
        bindAddress_.erase(std::find_if_not(bindAddress_.rbegin(), bindAddress_.rend(), blank).base(), bindAddress_.end());
        return 1;
    }
    case msg::kCameraNameInMailbox: {
        const auto data = reader.readMailbox();
        if (!data)
            return 0;
        const std::string text = stream::parseText(*data);
        // An empty name is ignored, as for the site name.
        if (text.empty())
            return 1;
        cameraNames_[camera] = text;
        // Only viewers already on this camera are told. cameraNames_ answers later CMD_GET_INFO
        // requests.
        queueToCamera(camera, stream::MSG_CAMERA_NAME, stream::encodeText(text));
        return 1;
    }
    default:
        return 0;
    }
}

// Goes through reply, so a viewer whose outbox is full is handed to relay_ rather than removed
// inside this loop.
void StreamServer::queueToCamera(int camera, uint32_t code, std::span<const uint8_t> payload)
{
    for (auto& slot : slots_)
        if (slot && slot->camera == camera)
            reply(*slot, code, payload);
}

void StreamServer::eventChange(int camera, bool on)
{
    // Held under the same per-camera lock that selectCamera takes when it resets a viewer's
    // notice.
    std::lock_guard lock(cameraLocks_[camera]);
    cameraEvent_[camera] = on;
    const uint32_t now = nowSeconds();
    for (auto& slot : slots_)
        if (slot && slot->camera == camera)
            slot->notice.eventChanged(on, now);
}

// ---------------------------------------------------------------------------------------
// Listening

uint16_t StreamServer::listeningPort() const
{
    // Returns 0 when nothing listens or the socket name cannot be read. Otherwise it returns the
    // port actually bound, in host order.
    if (!listenSocket_)
        return 0;
    sockaddr_in address {};
    socklen_t length = sizeof address;
    if (::getsockname(listenSocket_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

// Every listening outcome, including success with error 0, goes both to the log and to the
// station.
void StreamServer::reportListening(uint32_t error, const std::string& text)
{
    log(text);
    if (stationWindow_ != platform::kNoWindow)
        station_.reportListening(stationWindow_, error, text);
}

void StreamServer::startListening()
{
    stopListening();
    const std::string where = "TCP port " + std::to_string(port_) + (bindAddress_.empty() ? "" : " of " + bindAddress_);
    const auto fail = [this, &where](const char* call, int error) {
        std::string text = "Cannot listen on " + where + ": " + platform::describeSocketFailure(call, error);
        if (error == EACCES && port_ < 1024)
            text += "; ports below 1024 need the capability cap_net_bind_service (setcap cap_net_bind_service=+ep vyvserver)";
        else if (error == EADDRINUSE)
            text += "; another program uses the port";
        reportListening(static_cast<uint32_t>(error), text + ".");
    };
    // port_ is set from a 32-bit station word, so 0 and values above 65535 are rejected before any
    // socket is made.
    if (port_ == 0 || port_ > 65535) {
        reportListening(EINVAL, "Cannot listen on TCP port " + std::to_string(port_) + ": not a port number (1 to 65535).");
        return;
    }
    platform::ListenRequest request;
    request.port = port_;
    request.address = bindAddress_;
    // Lets listening start on an address this computer does not have yet. addressPresent below
    // tells which case happened.
    request.acceptAbsentAddress = true;
    request.nonBlocking = true;
    platform::ListenResult listening = platform::listenTcp(request);
    // A mistyped address must not widen serving to every address: nothing listens then.
    if (!listening && !*listening.failedCall) {
        reportListening(EINVAL,
                        "Cannot listen on TCP port " + std::to_string(port_) + ": \"" + bindAddress_
                            + "\" is not an IPv4 address ([VideoServer] sBindAddress; empty: every address).");
        return;
    }
    if (!listening)
        return fail(listening.failedCall, listening.error);
    // The descriptor is read before the socket moves into listenSocket_, and the notifier watches
    // it for incoming connections.
    const int fd = listening.socket.get();
    const bool addressHere = listening.addressPresent;
    listenSocket_ = std::move(listening.socket);
    listenNotifier_ = std::make_unique<ListenNotifier>();
    listenNotifier_->notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(listenNotifier_->notifier.get(), &QSocketNotifier::activated, context_.get(), [this] { acceptPending(); });
    reportListening(0,
                    "Listening on " + where
                        + (addressHere ? "." : " (not an address of this computer now; viewers reach the server once it is)."));
}

void StreamServer::stopListening()
{
    if (!listenSocket_)
        return;
    // The notifier is reset before the socket, so it never watches a closed descriptor.
    listenNotifier_.reset();
    listenSocket_.reset();
    log("Stopped listening.");
}

void StreamServer::acceptPending()
{
    // Accepts until accept4 reports nothing more, since one notice may cover several waiting
    // connections.
    for (;;) {
        sockaddr_in peer {};
        socklen_t peerLength = sizeof peer;
        // A connection refused below closes as its socket goes out of scope.
        platform::UniqueFd socket(
            ::accept4(listenSocket_.get(), reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!socket) {
            // EINTR and ECONNABORTED affect only one attempt, so accepting goes on. Running out of
            // descriptors is logged. Any other error, including EAGAIN, ends this round.
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EMFILE || errno == ENFILE)
                log("Cannot take a viewer: " + platform::describeSocketFailure("accept", errno));
            return;
        }
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        const std::string address = text;
        const auto now = std::chrono::steady_clock::now();
        // Closed at once and unannounced, as a full server does: an address that guessed
        // passwords, and an address that already holds its share of the slots, whatever its
        // connections do (streaming ones included: a connection can stop its stream or wait
        // for events and hold its slot all the same).
        if (!bound_ || isBlocked(address, now))
            continue;
        // Checked before slotFor, so an address that holds its share is refused even when free
        // slots remain.
        if (connectionsOf(address) >= limits_.connectionsPerAddress) {
            AddressRecord& record = addresses_[address];
            if (now - record.refusalLogged >= kRefusalLogSpacing) {
                record.refusalLogged = now;
                log("Address " + address + " holds " + std::to_string(limits_.connectionsPerAddress)
                    + " connections, as many as one address may; its further connections are refused.");
            }
            continue;
        }
        // May evict an idle connection of another address to make room.
        const int freeSlot = slotFor(address);
        if (freeSlot < 0) {
            // Said once a minute at most: a viewer that retries must not fill the log.
            if (now - fullRefusalLogged_ >= kRefusalLogSpacing) {
                fullRefusalLogged_ = now;
                log("Viewer " + address + " refused: the connection limit ("
                    + std::to_string(std::min<size_t>(connectionLimit_, slots_.size())) + ") is reached.");
            }
            continue;
        }
        const int fd = socket.get();
        // TCP_NODELAY sends small replies at once instead of holding them back to combine them.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto c = std::make_unique<Connection>(std::move(socket), limits_.outboxLimitBytes);
        c->id = nextId_++;
        c->address = address;
        c->acceptedAt = now;
        // Both idle limits count from the moment of connection.
        c->notStreamingSince = now;
        c->lastTaken = now;
        c->port = ntohs(peer.sin_port);
        // Wall-clock time for the connection rows. The steady clock above is used only for the
        // limits.
        c->connectedAt = std::time(nullptr);
        c->statsStart = c->connectedAt;
        const uint64_t id = c->id;
        c->readNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        QObject::connect(c->readNotifier.get(), &QSocketNotifier::activated, context_.get(), [this, id] { onReadable(id); });
        c->writeNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
        // Write readiness is watched only while an outbox has data left over. reply turns it on
        // and onWritable turns it off.
        c->writeNotifier->setEnabled(false);
        QObject::connect(c->writeNotifier.get(), &QSocketNotifier::activated, context_.get(), [this, id] { onWritable(id); });
        // The reference stays valid after the move, because only the owner of the object changes.
        Connection& connection = *c;
        slots_[static_cast<size_t>(freeSlot)] = std::move(c);
        notifyListChanged();
        if (stationWindow_ != platform::kNoWindow)
            station_.reportConnection(stationWindow_, connection.address + ":" + std::to_string(connection.port));
        // The report may have let other messages in; the viewer may be gone already.
        if (Connection* still = find(id))
            reply(*still, stream::MSG_HELLO, stream::encodeU32(serverWord_));
    }
}

// ---------------------------------------------------------------------------------------
// Requests

void StreamServer::onReadable(uint64_t id)
{
    // Reads at most kReadBudget bytes in chunks and executes requests as each chunk is parsed. The
    // connection is looked up again before every recv and every request, because execute can
    // remove it. A viewer with 100 KB waiting gets four 16 KB reads now, and the rest on later
    // notices.
    size_t budget = kReadBudget;
    std::vector<stream::Request> requests;
    uint8_t buffer[kReadChunk];
    while (budget > 0) {
        Connection* c = find(id);
        if (!c)
            return;
        // A chunk never exceeds the budget that is left.
        const ssize_t n = ::recv(c->fd, buffer, std::min(sizeof buffer, budget), 0);
        // 0 means the peer closed its side.
        if (n == 0) {
            removeConnection(id);
            return;
        }
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // The socket was accepted with SOCK_NONBLOCK, so an empty receive buffer ends this
            // notice instead of blocking.
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            removeConnection(id);
            return;
        }
        budget -= static_cast<size_t>(n);
        // Cleared for each chunk, so the requests of an earlier chunk are not executed again.
        requests.clear();
        c->parser.feed(std::span<const uint8_t>(buffer, static_cast<size_t>(n)), requests);
        for (const stream::Request& request : requests) {
            Connection* current = find(id);
            if (!current)
                return;
            execute(*current, request);
        }
    }
}

void StreamServer::onWritable(uint64_t id)
{
    Connection* c = find(id);
    if (!c)
        return;
    // Sends what reply could not. Done turns write watching off until another reply leaves data
    // behind.
    const Outbox::Flush result = c->outbox.flush();
    if (result == Outbox::Flush::Failed)
        removeConnection(id);
    else if (result == Outbox::Flush::Done)
        c->writeNotifier->setEnabled(false);
}

bool StreamServer::reply(Connection& c, uint32_t code, std::span<const uint8_t> payload)
{
    // Every reply is timestamped, queued and flushed at once. put fails only when the queued bytes
    // would exceed the outbox limit given at accept.
    if (!c.outbox.put(stream::encodeMessage(code, nowSeconds(), payload))) {
        // Replies pile up only for a viewer that does not read; it is let go.
        const uint64_t id = c.id;
        // Handed to relay_, because reply is called while c is in use by the caller and inside
        // loops over slots_.
        relay_.post([this, id] { removeConnection(id, "it stopped reading"); });
        return false;
    }
    const Outbox::Flush result = c.outbox.flush();
    // Pending leaves data in the outbox, so write readiness is watched until onWritable drains it.
    if (result == Outbox::Flush::Pending && c.writeNotifier)
        c.writeNotifier->setEnabled(true);
    // A failed send is reported to the caller, but the connection is not removed here.
    return result != Outbox::Flush::Failed;
}

bool StreamServer::allowed(const Connection& c, uint32_t code) const
{
    switch (code) {
    case stream::CMD_SET_OPTIONS:
    case stream::CMD_GET_INFO:
    case stream::CMD_START_STREAM:
    case stream::CMD_KEY_FRAME:
    case stream::CMD_PTZ:
        // With passwordCheck_ at 0, no password is needed. Otherwise these five commands wait for
        // a matching password, while all other commands stay open.
        return passwordCheck_ == 0 || c.passwordMatched;
    default:
        return true;
    }
}

void StreamServer::execute(Connection& c, const stream::Request& request)
{
    // A command that is not allowed yet is dropped without an answer.
    if (!allowed(c, request.code))
        return;
    switch (request.code) {
    case stream::CMD_GET_INFO:
        // The video format is sent only after options have prepared the encoder.
        if (c.optionsSet)
            reply(c, stream::MSG_VIDEO_FORMAT, stream::encodeVideoFormat(c.encoder.outputFormat()));
        reply(c, stream::MSG_SITE_NAME, stream::encodeText(siteName_));
        reply(c, stream::MSG_CAMERA_NAME, stream::encodeText(c.camera >= 0 ? cameraNames_[c.camera] : std::string()));
        return;
    case stream::CMD_START_STREAM:
        startStream(c);
        return;
    case stream::CMD_STOP_STREAM:
        if (c.streaming) {
            stopPump(c);
            c.notStreamingSince = std::chrono::steady_clock::now();
        }
        return;
    case stream::CMD_KEY_FRAME:
        c.keyRequest = true;
        return;
    case stream::CMD_SET_OPTIONS: {
        // Options are taken once per connection. A repeat is acknowledged but changes nothing.
        if (c.optionsSet) {
            reply(c, stream::MSG_OPTIONS_OK);
            return;
        }
        const auto options = stream::parseStreamOptions(request.payload);
        // No selected camera and no format read yet both leave format empty.
        const auto format = c.camera >= 0 ? readers_[c.camera]->format() : std::nullopt;
        if (!options || !format || !c.encoder.prepare(*format, *options))
            return; // unanswered: the viewer cannot stream this camera
        c.options = *options;
        c.optionsSet = true;
        reply(c, stream::MSG_OPTIONS_OK);
        return;
    }
    case stream::CMD_EVENT_ONLY:
    case stream::CMD_EVENT_ONLY_QUIET:
        // A missing payload counts as 0 and turns event-only mode off. The QUIET form sets the
        // same flag without a reply.
        c.eventOnly = stream::parseU32(request.payload).value_or(0) != 0;
        if (request.code == stream::CMD_EVENT_ONLY)
            reply(c, stream::MSG_EVENT_ONLY_OK);
        return;
    case stream::CMD_ASK_PASSWORD:
        // A viewer that asks before selecting gets camera 0. Implied reports an unavailable
        // camera, but not success.
        if (c.camera < 0)
            selectCamera(c, 0, Selection::Implied);
        reply(c, stream::MSG_PASSWORD_NEEDED, stream::encodeU32(passwordCheck_ != 0 ? 1 : 0));
        return;
    case stream::CMD_PASSWORD: {
        // Silent takes camera 0 with no camera reply, so the password answer is the only one sent.
        if (c.camera < 0)
            selectCamera(c, 0, Selection::Silent);
        bool matched = true;
        if (passwordCheck_ != 0) {
            // Compared as zero-terminated strings: bytes after a zero in the payload do not count.
            matched = !request.passwordOutOfRange && !password_.empty() && stream::parseText(request.payload) == password_;
        }
        c.passwordMatched = matched;
        // Counted against the address before the connection's own count.
        if (!matched)
            wrongPassword(c.address);
        // With kMaxWrongPasswords at 5, a connection's fifth wrong password ends it. So does any
        // wrong password while the address is blocked, including the one that just set the block.
        if (!matched && (++c.wrongPasswords >= kMaxWrongPasswords || isBlocked(c.address, std::chrono::steady_clock::now()))) {
            // Guessing is slowed to one connection per few tries; the viewer's user may
            // connect again.
            reply(c, stream::MSG_PASSWORD_RESULT, stream::encodeU32(0));
            const uint64_t id = c.id;
            relay_.post([this, id] { removeConnection(id, "too many wrong passwords"); });
            return;
        }
        // wantCamera ignores the call when the camera is not offered, or is already wanted and
        // active.
        if (matched && c.camera >= 0)
            wantCamera(c.camera);
        reply(c, stream::MSG_PASSWORD_RESULT, stream::encodeU32(matched ? 1 : 0));
        return;
    }
    case stream::CMD_PTZ:
        if (c.camera >= 0) {
            // Only the low 16 bits are the command, and the camera goes in the upper 16 bits.
            // Camera 2 with command 0x0005 gives 0x00020005.
            const uint32_t command = stream::parseU32(request.payload).value_or(0) & 0xFFFF;
            postToStation(msg::kServerPtzCommand, (static_cast<uint32_t>(c.camera) << 16) | command, static_cast<int32_t>(self_));
        }
        return;
    case stream::CMD_SELECT_CAMERA: {
        // A missing payload becomes UINT32_MAX, which fails the range check below.
        const uint32_t camera = stream::parseU32(request.payload).value_or(UINT32_MAX);
        // A number we do not have, or another camera once the encoder was made for one.
        if (camera >= static_cast<uint32_t>(common::kStationCameraCount)
            || (c.optionsSet && static_cast<int>(camera) != c.camera)) {
            reply(c, stream::MSG_CAMERA_UNAVAILABLE);
            return;
        }
        selectCamera(c, static_cast<int>(camera), Selection::Explicit);
        return;
    }
    case stream::CMD_GET_CAMERA_STATUS:
        reply(c, stream::MSG_CAMERA_STATUS, stream::encodeU32(c.camera >= 0 ? cameraStatus_[c.camera] : 0));
        return;
    default:
        return; // read and ignored
    }
}

// Switching cameras resets the notice under the old camera's lock, records the new camera, and
// releases the old one if no viewer is left on it. Selecting the same camera again skips all of
// that, but still asks for the camera and answers according to selection.
void StreamServer::selectCamera(Connection& c, int camera, Selection selection)
{
    const int previous = c.camera;
    if (previous != camera) {
        // The notice state belongs to the camera it was about.
        if (previous >= 0) {
            std::lock_guard lock(cameraLocks_[previous]);
            c.notice = EventNotice {};
        }
        c.camera = camera;
        notifyListChanged();
        if (previous >= 0)
            releaseCameraIfUnused(previous);
    }
    CameraReader& reader = *readers_[camera];
    if (reader.isOffered()) {
        wantCamera(camera);
        if (selection == Selection::Explicit)
            reply(c, stream::MSG_CAMERA_OK);
    } else if (selection != Selection::Silent) {
        reply(c, stream::MSG_CAMERA_UNAVAILABLE);
    }
}

// Sends the station a request unless the camera is not offered, or is already wanted and active. A
// camera that is wanted but not active is asked for again.
void StreamServer::wantCamera(int camera)
{
    // Asked again while the station's answer is still out: the station answers a repeated
    // request again and counts it once.
    if (!readers_[camera]->isOffered() || (wanted_[camera] && readers_[camera]->isActive()))
        return;
    wanted_[camera] = true;
    postToStation(msg::kServerWantsCamera, static_cast<uint32_t>(camera) << 16, static_cast<int32_t>(self_));
}

// Releases only when no slot uses the camera and this server had asked for it, so each request is
// followed by at most one release.
void StreamServer::releaseCameraIfUnused(int camera)
{
    for (const auto& slot : slots_)
        if (slot && slot->camera == camera)
            return;
    if (!wanted_[camera])
        return;
    wanted_[camera] = false;
    postToStation(msg::kServerReleasesCamera, static_cast<uint32_t>(camera) << 16, static_cast<int32_t>(self_));
}

// Sends a release for every camera, whether it was wanted or not.
void StreamServer::releaseAllCameras()
{
    for (int camera = 0; camera < common::kStationCameraCount; ++camera) {
        wanted_[camera] = false;
        postToStation(msg::kServerReleasesCamera, static_cast<uint32_t>(camera) << 16, static_cast<int32_t>(self_));
    }
}

// ---------------------------------------------------------------------------------------
// Removal

void StreamServer::removeConnection(uint64_t id, const char* why)
{
    // Moving the pointer out first empties the slot, so find(id) already fails for anything
    // reached from the steps below, and releaseCameraIfUnused no longer counts this connection.
    for (auto& slot : slots_) {
        if (!slot || slot->id != id)
            continue;
        std::unique_ptr<Connection> c = std::move(slot);
        stopPump(*c);
        // why is null for plain disconnects, which are not logged.
        if (why)
            log("Viewer " + c->address + ":" + std::to_string(c->port) + " dropped: " + why + ".");
        c->readNotifier.reset();
        c->writeNotifier.reset();
        c->encoder.release();
        ::shutdown(c->fd, SHUT_RDWR);
        const int camera = c->camera;
        c.reset();
        notifyListChanged();
        if (camera >= 0)
            releaseCameraIfUnused(camera);
        return;
    }
}

// Ids are collected first because removeConnection changes slots_.
void StreamServer::dropCamera(int camera)
{
    std::vector<uint64_t> ids;
    for (const auto& slot : slots_)
        if (slot && slot->camera == camera)
            ids.push_back(slot->id);
    for (uint64_t id : ids)
        removeConnection(id);
}

void StreamServer::dropAll()
{
    std::vector<uint64_t> ids;
    for (const auto& slot : slots_)
        if (slot)
            ids.push_back(slot->id);
    for (uint64_t id : ids)
        removeConnection(id);
    // Cameras are released only while bound. Both unbinding paths call dropAll before bound_ is
    // cleared, so their releases still reach the old station.
    if (bound_)
        releaseAllCameras();
}

} // namespace vantry::server
