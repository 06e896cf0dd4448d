/*
 * Keeps one TCP connection to a camera server and turns its messages into decoded pictures,
 * recordings and observer events. connect opens a nonblocking socket, hands it to sendQueue_ for
 * outgoing commands and starts receiveLoop on its own thread. handleMessage then walks the
 * handshake (hello, camera selection, password, options, event-only mode, info, video format) by
 * answering each reply with the next command. It also decodes frames into an I420 buffer that
 * picture and pictureI420 copy out. stateMutex_ guards the fields both threads touch, and
 * connectMutex_ keeps connect and disconnect from overlapping.
 */
#include "viewer/remote_link.h"

#include "codec/colour_converter.h"
#include "common/camera_word.h"
#include "platform/byte_order.h"
#include "platform/unique_fd.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vantry::viewer {

namespace {

// prepareDecoding refuses any announced format larger than the codec's picture limits.
constexpr int kMaxStreamWidth = codec::kMaxPictureWidth;
constexpr int kMaxStreamHeight = codec::kMaxPictureHeight;

// A numeric dotted address is taken as is. Otherwise getaddrinfo is asked for IPv4 stream
// addresses only, and just the first result is used. Returns false when neither works.
bool resolveIPv4(const std::string& host, in_addr& out)
{
    if (::inet_pton(AF_INET, host.c_str(), &out) == 1)
        return true;
    addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || !result)
        return false;
    out = reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr;
    ::freeaddrinfo(result);
    return true;
}

} // namespace

// The recorder asks for key frames through the send queue. Its notices become record-icon events
// (1 for on, 0 for off), a refusal notice, or a log line.
RemoteLink::RemoteLink()
{
    recorder_.setKeyFrameRequest([this] { sendRequest(stream::CMD_KEY_FRAME); });
    recorder_.setNotify([this](RecorderNotice notice) {
        switch (notice) {
        case RecorderNotice::RecordingOn:
            post(LinkNotice::StatusIcon, kIconRecord, 1);
            break;
        case RecorderNotice::RecordingOff:
            post(LinkNotice::StatusIcon, kIconRecord, 0);
            break;
        case RecorderNotice::NotEnoughSpace:
            post(LinkNotice::RecordingRefused);
            break;
        case RecorderNotice::HeaderFailed:
            if (log_)
                log_->write("CZtVFile::SetVideoFormat(Fail:_aviFileSetVideoFormat)");
            break;
        }
    });
}

// disconnect joins the receive thread first, so nothing handles messages while the recorder
// callbacks, which capture this, are being cleared.
RemoteLink::~RemoteLink()
{
    disconnect();
    recorder_.setNotify({});
    recorder_.setKeyFrameRequest({});
    // Messages handled without a connection (tests, the fuzz target) may have opened one.
    std::lock_guard lock(stateMutex_);
    if (decoderOpen_)
        codec::vx_decoder_close(&decoder_);
    decoderOpen_ = false;
}

void RemoteLink::setObserver(Observer observer)
{
    observer_ = std::move(observer);
}
void RemoteLink::setLog(ConnectionLog* log)
{
    log_ = log;
}

// Does nothing without an observer. Each event carries serial_, which every successful connect
// increments.
void RemoteLink::post(LinkNotice notice, int a, int b)
{
    if (observer_)
        observer_(LinkEvent { notice, a, b, serial_ });
}

// Returns 1 once connected and 0 otherwise. It refuses while a socket is still held or when
// common::isStationCamera rejects the camera. A timeout of 0 becomes 1 second, so the wait below
// lasts 1000 ms.
int RemoteLink::connect(const std::string& host, uint16_t port, int camera, int timeoutSeconds)
{
    std::lock_guard connectLock(connectMutex_);
    {
        std::lock_guard lock(stateMutex_);
        if (socket_ || !common::isStationCamera(camera))
            return 0;
        camera_ = camera;
        host_ = host;
        port_ = port;
        timeoutSeconds_ = std::max(1, timeoutSeconds);
    }
    post(LinkNotice::StatusIcon, kIconData, 0);

    // Closed on every way out below until the link takes it over.
    platform::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Socket creation failure is logged as a Socket call. The resolve failure below returns
    // without any log line.
    if (!socket) {
        if (log_)
            log_->connectFailure(SocketCall::Socket, errno);
        return 0;
    }
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (!resolveIPv4(host, address.sin_addr))
        return 0;
    const int fd = socket.get();
    // Cleared before the receive thread starts, so a stop left over from an earlier disconnect
    // does not end the new loop at once.
    stopping_ = false;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    int error = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS) {
            error = errno;
        } else {
            pollfd p { fd, POLLOUT, 0 };
            int ready = 0;
            // Each EINTR restarts the wait with the full timeout.
            do {
                ready = ::poll(&p, 1, timeoutSeconds_ * 1000);
            } while (ready < 0 && errno == EINTR);
            // Both a timeout and a poll error are reported as EWOULDBLOCK, which the log turns
            // into the nonblocking-connect text.
            if (ready <= 0) {
                error = EWOULDBLOCK; // the wait ended without a connection
            } else {
                // Once the socket is writable, SO_ERROR holds the result of the connect; 0 means
                // connected.
                socklen_t length = sizeof error;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
            }
        }
    }
    if (error != 0) {
        if (log_)
            log_->connectFailure(SocketCall::Connect, error);
        return 0;
    }
    // TCP_NODELAY lets the small command messages go out without Nagle delay. Keepalive lets the
    // kernel probe an idle peer.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);

    // On failure the UniqueFd still owns the socket and closes it on return.
    if (!sendQueue_.begin(fd)) {
        if (log_)
            log_->write("Connect(Fail):Connect(Fail:m_pQSend->SendBegin())");
        return 0;
    }
    {
        // From here connected() is true. The per-connection fields start empty, so nothing from an
        // earlier server leaks into this one.
        std::lock_guard lock(stateMutex_);
        socket_ = std::move(socket);
        ++serial_;
        eventOn_ = false;
        serverWord_ = 0;
        cameraStatus_ = 0;
        siteName_.clear();
        cameraName_.clear();
    }
    sendU32(stream::CMD_EVENT_ONLY_QUIET, eventOnly() ? 1 : 0);
    // The thread gets the raw fd rather than socket_. The descriptor stays open until disconnect,
    // which joins the thread before resetting socket_.
    receiveThread_ = std::thread([this, fd] { receiveLoop(fd); });
    return 1;
}

// Without a socket it only clears cameraStatus_ and turns the video icon off. The recorder is
// closed and the send queue ended before the receive thread is told to stop and joined. The thread
// checks stopping_ every kReceivePollMs. When the loop ended on its own because the server closed,
// socket_ is still held, so connect keeps returning 0 until this runs.
void RemoteLink::disconnect()
{
    std::lock_guard connectLock(connectMutex_);
    int fd = -1;
    {
        std::lock_guard lock(stateMutex_);
        cameraStatus_ = 0;
        fd = socket_.get();
    }
    post(LinkNotice::StatusIcon, kIconVideo, 0);
    if (fd < 0)
        return;
    recorder_.close();
    sendQueue_.end();
    stopping_ = true;
    if (receiveThread_.joinable())
        receiveThread_.join();
    ::shutdown(fd, SHUT_WR);
    // What the server still sends is read and dropped, briefly: a peer that never closes
    // must not hold the window.
    char scratch[256];
    // At most 10 reads of 256 bytes, each preceded by a 20 ms wait, so draining waits about 200 ms
    // at most.
    for (int i = 0; i < 10; ++i) {
        pollfd p { fd, POLLIN, 0 };
        if (::poll(&p, 1, 20) <= 0)
            break;
        if (::recv(fd, scratch, sizeof scratch, 0) <= 0)
            break;
    }
    {
        // Dropping the decoder and format here lets the next connection accept a fresh
        // VIDEO_FORMAT.
        std::lock_guard lock(stateMutex_);
        socket_.reset();
        if (decoderOpen_)
            codec::vx_decoder_close(&decoder_);
        decoderOpen_ = false;
        formatRefused_ = false;
        streamFormat_.clear();
        releasePictureLocked();
        eventOn_ = false;
        videoIconOn_ = false;
    }
    // receiveLoop posts nothing once stopping_ is set, so the remaining icons are turned off here.
    post(LinkNotice::StatusIcon, kIconEvent, 0);
    post(LinkNotice::StatusIcon, kIconRecord, 0);
    post(LinkNotice::StatusIcon, kIconData, 0);
}

bool RemoteLink::connected() const
{
    std::lock_guard lock(stateMutex_);
    return socket_.valid();
}

// Only queues the message; the result is whatever the push returned, and delivery happens through
// the queue.
bool RemoteLink::sendRequest(uint32_t code, const std::vector<uint8_t>& payload)
{
    return sendQueue_.push(code, payload.data(), payload.size());
}

bool RemoteLink::sendU32(uint32_t code, uint32_t value)
{
    const auto bytes = stream::encodeU32(value);
    return sendQueue_.push(code, bytes.data(), bytes.size());
}

bool RemoteLink::sendPtz(uint32_t command)
{
    return sendU32(stream::CMD_PTZ, command);
}

// eventOnly_ is kept equal to options.eventOnly; setEventOnly keeps them equal from the other
// side.
void RemoteLink::setStreamOptions(const stream::StreamOptions& options)
{
    std::lock_guard lock(stateMutex_);
    options_ = options;
    eventOnly_ = options.eventOnly != 0;
}

stream::StreamOptions RemoteLink::streamOptions() const
{
    std::lock_guard lock(stateMutex_);
    return options_;
}

// While disconnected the choice is only stored and goes out with the next connect. While connected
// and no event is active, an open recording is closed before the server is told.
void RemoteLink::setEventOnly(bool eventOnly)
{
    bool isConnected = false;
    bool eventIsOn = false;
    {
        std::lock_guard lock(stateMutex_);
        eventOnly_ = eventOnly;
        options_.eventOnly = eventOnly ? 1 : 0;
        isConnected = socket_.valid();
        eventIsOn = eventOn_;
    }
    if (!isConnected)
        return;
    if (!eventIsOn)
        recorder_.close();
    sendU32(stream::CMD_EVENT_ONLY_QUIET, eventOnly ? 1 : 0);
}

bool RemoteLink::eventOnly() const
{
    std::lock_guard lock(stateMutex_);
    return eventOnly_;
}

void RemoteLink::setReusePassword(bool reuse)
{
    std::lock_guard lock(stateMutex_);
    reusePassword_ = reuse;
}

bool RemoteLink::reusePassword() const
{
    std::lock_guard lock(stateMutex_);
    return reusePassword_;
}

// Longer input is cut to kMaxPasswordBytes, so answerPassword sends the cut form.
void RemoteLink::setPassword(const std::string& password)
{
    std::lock_guard lock(stateMutex_);
    password_ = password.substr(0, stream::kMaxPasswordBytes);
}

// nullopt means the user declined, and the link asks to end. Otherwise the password sent is the
// one read back after truncation.
void RemoteLink::answerPassword(const std::optional<std::string>& password)
{
    if (!password) {
        post(LinkNotice::EndRequested);
        return;
    }
    setPassword(*password);
    std::string stored;
    {
        std::lock_guard lock(stateMutex_);
        stored = password_;
    }
    sendRequest(stream::CMD_PASSWORD, std::vector<uint8_t>(stored.begin(), stored.end()));
}

// Asking again brings a new MSG_PASSWORD_NEEDED, which restarts the password step.
void RemoteLink::answerRetry(bool retry)
{
    if (retry)
        sendRequest(stream::CMD_ASK_PASSWORD);
    else
        post(LinkNotice::EndRequested);
}

// Each poll lasts at most kReceivePollMs, so stopping_ is seen within one interval. A poll error
// other than EINTR leaves the loop with neither flag set: icons are turned off, but neither
// EndRequested nor ServerClosed is posted.
void RemoteLink::receiveLoop(int fd)
{
    stream::MessageParser parser;
    std::vector<stream::Message> messages;
    std::vector<uint8_t> chunk(64 * 1024);
    bool end = false;
    bool closedByServer = false;
    while (!stopping_ && !end) {
        pollfd p { fd, POLLIN, 0 };
        const int ready = ::poll(&p, 1, kReceivePollMs);
        if (ready < 0 && errno != EINTR)
            break;
        if (ready <= 0)
            continue;
        const ssize_t got = ::recv(fd, chunk.data(), chunk.size(), 0);
        if (got == 0) {
            closedByServer = true;
            break;
        }
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            closedByServer = true; // reset or aborted: the server is gone
            break;
        }
        // One parser is fed every chunk in order. Messages completed before a framing error are
        // still handled before the loop ends.
        messages.clear();
        const stream::MessageParseError error =
            parser.feed(std::span<const uint8_t>(chunk.data(), static_cast<size_t>(got)), messages);
        for (const stream::Message& message : messages) {
            if (stopping_)
                break;
            if (!handleMessage(message)) {
                end = true;
                break;
            }
        }
        // A stream that lost its framing cannot be trusted for another byte.
        if (error != stream::MessageParseError::None)
            end = true;
    }
    // Only round-the-clock recording in full-stream mode is closed here; event recordings are left
    // to the event messages and disconnect.
    if (recorder_.recordType() == RecordType::RoundTheClock && !eventOnly())
        recorder_.close();
    if (stopping_)
        return;
    post(LinkNotice::StatusIcon, kIconVideo, 0);
    post(LinkNotice::StatusIcon, kIconRecord, 0);
    post(LinkNotice::StatusIcon, kIconEvent, 0);
    // end means a handler refused a message or the framing broke. closedByServer means an orderly
    // close, a reset or an abort.
    if (end)
        post(LinkNotice::EndRequested);
    else if (closedByServer)
        post(LinkNotice::ServerClosed);
}

RecordingSource RemoteLink::recordingSource() const
{
    std::lock_guard lock(stateMutex_);
    RecordingSource source;
    source.streamFormat = streamFormat_;
    source.siteName = siteName_;
    source.cameraName = cameraName_;
    source.cameraIndex = static_cast<uint32_t>(camera_);
    return source;
}

// Returns false to end the connection; unknown codes are ignored. Each reply answers the previous
// command: HELLO selects the camera, CAMERA_OK asks for the password, a good password or none
// leads to SET_OPTIONS, OPTIONS_OK leads to camera status or event-only, EVENT_ONLY_OK asks for
// info, and VIDEO_FORMAT starts the stream.
bool RemoteLink::handleMessage(const stream::Message& message)
{
    using namespace stream;
    const std::span<const uint8_t> payload(message.payload);
    switch (message.code) {
    case MSG_HELLO: {
        // The hello payload must be exactly 4 bytes; it is read as a little-endian word.
        if (payload.size() != 4) {
            post(LinkNotice::ShowMessage, static_cast<int>(ViewerText::InvalidVersion));
            return false;
        }
        int camera = 0;
        {
            std::lock_guard lock(stateMutex_);
            serverWord_ = platform::getLe32(payload.data());
            camera = camera_;
        }
        sendU32(CMD_SELECT_CAMERA, static_cast<uint32_t>(camera));
        return true;
    }
    case MSG_CAMERA_OK:
        sendRequest(CMD_ASK_PASSWORD);
        return true;
    case MSG_CAMERA_UNAVAILABLE:
        post(LinkNotice::ShowMessage, static_cast<int>(ViewerText::CameraUnavailable));
        return false;
    case MSG_PASSWORD_NEEDED: {
        // A missing or malformed value reads as 0, which is treated as no password needed.
        const uint32_t needed = parseU32(payload).value_or(0);
        if (needed == 0) {
            const auto options = encodeStreamOptions(streamOptions());
            sendRequest(CMD_SET_OPTIONS, std::vector<uint8_t>(options.begin(), options.end()));
            return true;
        }
        std::string stored;
        bool reuse = false;
        {
            std::lock_guard lock(stateMutex_);
            reuse = reusePassword_;
            stored = password_;
        }
        // With reuse on, the stored password goes back without asking the user.
        if (reuse)
            sendRequest(CMD_PASSWORD, std::vector<uint8_t>(stored.begin(), stored.end()));
        else
            post(LinkNotice::PasswordNeeded);
        return true;
    }
    case MSG_PASSWORD_RESULT: {
        if (parseU32(payload).value_or(0) != 0) {
            const auto options = encodeStreamOptions(streamOptions());
            sendRequest(CMD_SET_OPTIONS, std::vector<uint8_t>(options.begin(), options.end()));
            return true;
        }
        // A stored password that failed is not sent again by itself: the retry asks the user.
        setReusePassword(false);
        post(LinkNotice::PasswordIncorrect);
        return true;
    }
    case MSG_OPTIONS_OK: {
        // The camera-status bit from the hello decides whether a status round trip comes before
        // the event-only command.
        if (serverWord() & kServerWordCameraStatus)
            sendRequest(CMD_GET_CAMERA_STATUS);
        else
            sendU32(CMD_EVENT_ONLY, eventOnly() ? 1 : 0);
        return true;
    }
    case MSG_CAMERA_STATUS: {
        const uint32_t status = parseU32(payload).value_or(0);
        {
            std::lock_guard lock(stateMutex_);
            cameraStatus_ = status;
            videoIconOn_ = true;
        }
        // A nonzero status shows the PTZ video icon; zero shows plain video.
        post(LinkNotice::StatusIcon, kIconVideo, status != 0 ? kVideoPtz : kVideoOn);
        sendU32(CMD_EVENT_ONLY, eventOnly() ? 1 : 0);
        return true;
    }
    case MSG_EVENT_ONLY_OK:
        sendRequest(CMD_GET_INFO);
        return true;
    case MSG_VIDEO_FORMAT:
        // When the format is refused, the stream is not started but the connection stays open.
        if (prepareDecoding(message)) {
            sendRequest(CMD_START_STREAM);
            post(LinkNotice::StreamStarted);
        }
        return true;
    case MSG_SITE_NAME: {
        std::lock_guard lock(stateMutex_);
        siteName_ = parseText(payload);
        return true;
    }
    case MSG_CAMERA_NAME: {
        {
            std::lock_guard lock(stateMutex_);
            cameraName_ = parseText(payload);
        }
        post(LinkNotice::TitleChanged);
        return true;
    }
    case MSG_KEY_FRAME:
    case MSG_DELTA_FRAME:
        if (stopping_)
            return true;
        post(LinkNotice::DataArrived);
        // DataArrived is posted even for frames that end up undecoded. handleFrame returns true on
        // every path, so frames never end the connection.
        return handleFrame(message, message.code == MSG_KEY_FRAME);
    case MSG_IDLE:
        post(LinkNotice::DataArrived);
        return true;
    case MSG_EVENT_ON:
    case MSG_EVENT_OFF: {
        const bool on = message.code == MSG_EVENT_ON;
        const RecordType type = recorder_.recordType();
        // Events drive recording only for event recording, or for round-the-clock recording in
        // event-only mode.
        if (type == RecordType::Event || (type == RecordType::RoundTheClock && eventOnly())) {
            if (on)
                recorder_.start(true, recordingSource());
            else
                recorder_.close();
        }
        post(LinkNotice::StatusIcon, kIconEvent, on ? 1 : 0);
        std::lock_guard lock(stateMutex_);
        // setEventOnly reads this to decide whether an open recording may be closed.
        eventOn_ = on;
        return true;
    }
    default:
        return true;
    }
}

// Accepts the first valid format of a connection. Any later VIDEO_FORMAT, or one after a refusal,
// closes the decoder and drops the picture. formatRefused_ stays set until disconnect. Size
// checks: 640x480 passes, while 641x480 fails as odd.
bool RemoteLink::prepareDecoding(const stream::Message& message)
{
    std::lock_guard lock(stateMutex_);
    if (decoderOpen_ || formatRefused_) {
        // One connection carries one format: a second one is refused and the pictures stop.
        if (decoderOpen_)
            codec::vx_decoder_close(&decoder_);
        decoderOpen_ = false;
        formatRefused_ = true;
        releasePictureLocked();
        return false;
    }
    const std::optional<stream::VideoFormat> format = stream::parseVideoFormat(message.payload);
    if (!format || format->width <= 0 || format->height <= 0 || format->width > kMaxStreamWidth
        || format->height > kMaxStreamHeight || (format->width % 2) != 0 || (format->height % 2) != 0) {
        formatRefused_ = true;
        return false;
    }
    streamFormat_.assign(message.payload.begin(), message.payload.begin() + stream::kVideoFormatBytes);
    width_ = format->width;
    height_ = format->height;
    // I420 needs one luma byte per pixel plus two quarter-size chroma planes: 640x480 gives 307200
    // + 76800 + 76800 = 460800 bytes.
    pictureBuffer_.assign(static_cast<size_t>(width_) * height_ * 3 / 2, 0);
    decoder_ = codec::VxDecoderHandle {};
    decoder_.width = width_;
    decoder_.height = height_;
    decoderOpen_ = codec::vx_decoder_open(&decoder_) == 0;
    if (!decoderOpen_) {
        releasePictureLocked();
        formatRefused_ = true;
        return false;
    }
    post(LinkNotice::RestoreVideoSize);
    return true;
}

// Callers hold stateMutex_. shrink_to_fit gives the memory back rather than keeping the capacity.
void RemoteLink::releasePictureLocked()
{
    pictureBuffer_.clear();
    pictureBuffer_.shrink_to_fit();
    havePicture_ = false;
    width_ = height_ = 0;
}

// Empty payloads and frames that arrive before a decoder is ready are ignored.
bool RemoteLink::handleFrame(const stream::Message& message, bool key)
{
    if (message.payload.empty())
        return true;
    {
        std::lock_guard lock(stateMutex_);
        if (!decoderOpen_ || streamFormat_.empty())
            return true;
    }
    // A file this frame opens carries the size of the frame before it (or the announced size
    // when none came yet); only then does the stream format take this frame's size.
    recorder_.onFrame(message.time, message.payload.data(), message.payload.size(), key, eventOnly(), recordingSource());
    {
        // Bytes 20..23 of the stored format take this frame's size, little-endian, only after the
        // recorder has seen the frame.
        std::lock_guard lock(stateMutex_);
        if (!streamFormat_.empty())
            platform::putLe32(streamFormat_.data() + 20, static_cast<uint32_t>(message.payload.size()));
    }

    bool turnVideoOn = false;
    {
        std::lock_guard lock(stateMutex_);
        codec::VxFramePlanes* planes = nullptr;
        // Decoding runs under the lock, so readers of pictureBuffer_ never see a half-written
        // picture. A failed decode keeps the previous picture.
        if (codec::vx_decode(&decoder_, &planes, message.payload.data(), static_cast<int32_t>(message.payload.size())) < 0
            || !planes)
            return true;
        // A picture whose size differs from the announced format is not ours to show.
        if (decoder_.width != width_ || decoder_.height != height_ || pictureBuffer_.empty())
            return true;
        codec::ColourConverter::copyToI420(*planes, width_, height_, pictureBuffer_.data(), pictureBuffer_.size());
        lastFrameTime_ = message.time;
        havePicture_ = true;
        ++framesDecoded_;
        // The video icon is turned on once per connection, at the first decoded picture, unless a
        // camera status already did it; disconnect resets the flag.
        if (!videoIconOn_) {
            videoIconOn_ = true;
            turnVideoOn = true;
        }
    }
    // Posted after the lock is released, so an observer may call picture() from its handler.
    post(LinkNotice::PictureReady);
    if (turnVideoOn)
        post(LinkNotice::StatusIcon, kIconVideo, kVideoOn);
    return true;
}

int RemoteLink::camera() const
{
    std::lock_guard lock(stateMutex_);
    return camera_;
}
std::string RemoteLink::host() const
{
    std::lock_guard lock(stateMutex_);
    return host_;
}
uint16_t RemoteLink::port() const
{
    std::lock_guard lock(stateMutex_);
    return port_;
}
int RemoteLink::timeoutSeconds() const
{
    std::lock_guard lock(stateMutex_);
    return timeoutSeconds_;
}
uint32_t RemoteLink::serverWord() const
{
    std::lock_guard lock(stateMutex_);
    return serverWord_;
}
uint32_t RemoteLink::cameraStatus() const
{
    std::lock_guard lock(stateMutex_);
    return cameraStatus_;
}
std::string RemoteLink::siteName() const
{
    std::lock_guard lock(stateMutex_);
    return siteName_;
}
std::string RemoteLink::cameraName() const
{
    std::lock_guard lock(stateMutex_);
    return cameraName_;
}
bool RemoteLink::eventOn() const
{
    std::lock_guard lock(stateMutex_);
    return eventOn_;
}
bool RemoteLink::havePicture() const
{
    std::lock_guard lock(stateMutex_);
    return havePicture_;
}
uint32_t RemoteLink::lastFrameTime() const
{
    std::lock_guard lock(stateMutex_);
    return lastFrameTime_;
}
int RemoteLink::pictureWidth() const
{
    std::lock_guard lock(stateMutex_);
    return width_;
}
int RemoteLink::pictureHeight() const
{
    std::lock_guard lock(stateMutex_);
    return height_;
}
uint64_t RemoteLink::framesDecoded() const
{
    std::lock_guard lock(stateMutex_);
    return framesDecoded_;
}

// Example: site "A" with camera "B" gives "A - B". An empty site gives just the camera name. A
// site with an empty camera name gives "A - ".
std::string RemoteLink::title() const
{
    std::lock_guard lock(stateMutex_);
    if (cameraName_.empty() && siteName_.empty())
        return {};
    return siteName_.empty() ? cameraName_ : siteName_ + " - " + cameraName_;
}

// Copies the whole I420 buffer, so the caller keeps a picture that later frames do not change.
bool RemoteLink::pictureI420(std::vector<uint8_t>& out, int& width, int& height) const
{
    std::lock_guard lock(stateMutex_);
    if (!havePicture_ || pictureBuffer_.empty())
        return false;
    out = pictureBuffer_;
    width = width_;
    height = height_;
    return true;
}

// The planes point into pictureBuffer_: U starts after width*height luma bytes, and V a quarter of
// that further on. For 640x480 that is offsets 307200 and 384000, with stride 640. The output
// holds three bytes per pixel in top-down row order.
bool RemoteLink::picture(Picture& out) const
{
    static const codec::ColourConverter converter;
    std::lock_guard lock(stateMutex_);
    if (!havePicture_ || pictureBuffer_.empty())
        return false;
    const size_t lumaBytes = static_cast<size_t>(width_) * height_;
    codec::VxFramePlanes planes;
    planes.y = const_cast<uint8_t*>(pictureBuffer_.data());
    planes.u = planes.y + lumaBytes;
    planes.v = planes.u + lumaBytes / 4;
    planes.stride = width_;
    out.width = width_;
    out.height = height_;
    out.time = lastFrameTime_;
    out.bgr.resize(lumaBytes * 3);
    converter.i420ToRgb24(planes, width_, height_, out.bgr.data(), static_cast<ptrdiff_t>(width_) * 3, codec::RowOrder::TopDown,
                          codec::displayMatrix());
    return true;
}

} // namespace vantry::viewer
