/*
 * Feeds a separate stream server program with live pictures and settings. Each station camera has
 * a Link holding a frame-channel writer (its mailbox), a picture timer and the last format told.
 * The server registers through serverRequest; then settings, names, password and formats are
 * written into mailboxes, each followed by a sent message naming what was written, while short
 * notices are posted. While a camera streams, its timer copies the newest frame store picture into
 * its mailbox without waiting. A watch timer notices a server that has gone, stops every stream
 * and restarts the server at most once per spacing interval.
 */
#include "station/core/serving/frame_links.h"

#include "common/camera_word.h"
#include "common/endpoint_names.h"
#include "common/station_messages.h"
#include "platform/endpoint.h"
#include "station/core/capture/camera_channel.h"
#include "station/core/hub/hub_access.h"
#include "station/core/ptz/ptz_link.h"

#include <QTimer>

#include <algorithm>

namespace vantry::station {

namespace msg = common::msg;

namespace {

using common::endpoint::kServerClass;
// A sent mailbox message waits this long for the server to read the record.
constexpr int kMailboxSendTimeoutMs = 5000;

// The camera index sits in the high 16 bits with the low half zero, e.g. camera 2 gives
// 0x00020000.
int32_t cameraParam(int cameraIndex)
{
    return static_cast<int32_t>(static_cast<uint32_t>(cameraIndex) << 16);
}

} // namespace

// Picks the subtype identifier from the reported pixel format and packs it with a bitmap header;
// an unknown format gives an empty block, which writeFormat treats as failure.
std::vector<uint8_t> formatBlockOf(const FrameFormat& format)
{
    common::SubtypeGuid guid {};
    switch (reportedSubtype(format.subtype)) {
    case PixelFormat::Rgb24:
        guid = common::rgb24Subtype();
        break;
    // Same bytes in memory; the server converts both as 32-bit RGB.
    case PixelFormat::Rgb32:
    case PixelFormat::Argb32:
        guid = common::rgb32Subtype();
        break;
    case PixelFormat::Rgb555:
        guid = common::rgb555Subtype();
        break;
    case PixelFormat::Rgb565:
        guid = common::rgb565Subtype();
        break;
    case PixelFormat::Unknown:
        return {};
    default:
        // Any other reported subtype is named by its compression code.
        guid = common::fourccSubtype(compressionOf(reportedSubtype(format.subtype)));
        break;
    }
    common::FrameBitmapHeader header;
    header.width = format.width;
    header.height = format.height;
    header.bitCount = static_cast<uint16_t>(format.bitCount);
    // The header's compression is copied from the format as given, independent of the identifier
    // chosen above.
    header.compression = format.compression;
    header.sizeImage = format.imageSize;
    return common::buildFormatBlock(header, guid);
}

// Timers are made but not started: a picture timer starts in startStreaming and the watch timer on
// registration.
FrameLinks::FrameLinks(HubAccess& hub)
    : hub_(hub)
{
    for (int camera = 0; camera < common::kStationCameraCount; ++camera) {
        Link& link = links_[camera];
        link.writer = std::make_unique<common::FrameChannelWriter>(camera);
        link.timer = std::make_unique<QTimer>();
        link.timer->setInterval(kPictureTimerMs);
        QObject::connect(link.timer.get(), &QTimer::timeout, [this, camera] { pictureTick(camera); });
    }
    serverWatch_ = std::make_unique<QTimer>();
    serverWatch_->setInterval(kServerWatchMs);
    QObject::connect(serverWatch_.get(), &QTimer::timeout, [this] { watchServer(); });
}

// Does nothing while the hub is closed or the registered server window still exists.
void FrameLinks::watchServer()
{
    if (hub_.isClosed())
        return;
    if (server_ != platform::kNoWindow) {
        if (platform::isWindow(server_))
            return;
        // The server ended without being asked: stop feeding it, and start it again so that
        // viewers can come back.
        hub_.diagnostic("The stream server has ended.");
        if (serverEnded_)
            serverEnded_();
        for (int camera = 0; camera < common::kStationCameraCount; ++camera)
            if (links_[camera].streaming)
                stopStreaming(camera);
        // With the handle cleared, post and send become no-ops until the next registration.
        server_ = platform::kNoWindow;
        restartWanted_ = true;
    }
    // A server that keeps ending is started at most once a minute.
    const auto now = std::chrono::steady_clock::now();
    // A default time point means no restart has happened yet, so the first restart is immediate.
    // The watch timer keeps ticking, so a restart held back by kServerRestartSpacingMs is tried
    // again on a later tick.
    if (restartWanted_
        && (lastRestart_ == std::chrono::steady_clock::time_point {}
            || now - lastRestart_ >= std::chrono::milliseconds(kServerRestartSpacingMs))) {
        restartWanted_ = false;
        lastRestart_ = now;
        hub_.startStreamServer();
    }
}

FrameLinks::~FrameLinks()
{
    // The watch timer goes first so no watch tick runs while the streams are being stopped.
    serverWatch_.reset();
    for (int camera = 0; camera < common::kStationCameraCount; ++camera)
        if (links_[camera].streaming)
            stopStreaming(camera);
}

FrameStore* FrameLinks::store(int cameraIndex) const
{
    CameraChannel* channel = hub_.channel(cameraIndex);
    // Null when the hub has no channel for the camera; callers then skip the frame store.
    return channel ? &channel->frameStore() : nullptr;
}

bool FrameLinks::isStreaming(int cameraIndex) const
{
    // The index is range-checked before links_ is indexed.
    return common::isStationCamera(cameraIndex) && links_[cameraIndex].streaming;
}

bool FrameLinks::isOffered(int cameraIndex) const
{
    CameraChannel* channel = hub_.channel(cameraIndex);
    const uint32_t mask = static_cast<uint32_t>(hub_.settings().servedCameraMask);
    // Needs a channel, a video device and the camera's bit in servedCameraMask; e.g. a mask of 0x5
    // offers only cameras 0 and 2.
    return channel && channel->hasVideoDevice() && (mask & (1u << cameraIndex)) != 0;
}

void FrameLinks::post(uint32_t message, uint32_t wParam, int cameraIndex)
{
    // post does not wait for the server; it is used for notices that carry everything in wParam
    // and the camera word.
    if (server_ != platform::kNoWindow)
        platform::postMessage(server_, message, wParam, cameraParam(cameraIndex));
}

void FrameLinks::send(uint32_t message, uint32_t wParam, int cameraIndex)
{
    // send waits up to kMailboxSendTimeoutMs and follows each mailbox write, so the next write
    // into the same mailbox comes after the server has been told.
    if (server_ != platform::kNoWindow)
        platform::sendMessage(server_, message, wParam, cameraParam(cameraIndex), kMailboxSendTimeoutMs);
}

bool FrameLinks::writeMailbox(int cameraIndex, const std::vector<uint8_t>& block)
{
    if (server_ == platform::kNoWindow)
        return false;
    // Succeeds only when the writer took every byte of the block; without a registered server
    // nothing is written.
    return links_[cameraIndex].writer->write(block, {}) == block.size();
}

bool FrameLinks::writeFormat(int cameraIndex)
{
    const Link& link = links_[cameraIndex];
    // Nothing is told until a format has been recorded by frameFormat or pictureTick.
    if (!link.hasFormat)
        return false;
    const std::vector<uint8_t> block = formatBlockOf(link.format);
    if (block.empty() || !writeMailbox(cameraIndex, block))
        return false;
    send(msg::kFormatInMailbox, 0, cameraIndex);
    return true;
}

// ---------------------------------------------------------------------------------------
// Messages of the server

void FrameLinks::serverRequest(int cameraIndex, const ServerRequest& request)
{
    // Indexes outside the station cameras are dropped before links_ is touched.
    if (!common::isStationCamera(cameraIndex))
        return;
    switch (request.kind) {
    case ServerRequest::Kind::Registers: {
        // The hub hands the registration to every link; the first one takes it. Only the live
        // server endpoint may register, so no other program gets the password mailbox.
        if (cameraIndex != 0)
            return;
        const platform::WindowHandle handle = request.server;
        if (handle == platform::kNoWindow || platform::findWindow(kServerClass) != handle) {
            hub_.diagnostic("A registration as stream server from a program that is not the stream server was ignored.");
            return;
        }
        // After the handle is stored, the watch timer starts and the server gets every setting and
        // every format at once.
        server_ = handle;
        serverWatch_->start();
        sendSettings(Formats::Include, Occasion::Registration);
        return;
    }
    case ServerRequest::Kind::WantsCamera:
        startStreaming(cameraIndex);
        return;
    case ServerRequest::Kind::ReleasesCamera:
        stopStreaming(cameraIndex);
        return;
    case ServerRequest::Kind::PtzCommand:
        // Without a PTZ link the command is dropped silently.
        if (ptz_)
            ptz_->operate(cameraIndex, request.ptzOperation);
        return;
    }
}

void FrameLinks::startStreaming(int cameraIndex)
{
    Link& link = links_[cameraIndex];
    FrameStore* frames = store(cameraIndex);
    if (!link.streaming && frames) {
        // The frame store is reset and the format written before streaming begins, so the server
        // knows the layout before the first picture; a zeroed lastWritten lets the first tick take
        // any frame.
        frames->reset();
        writeFormat(cameraIndex);
        link.streaming = true;
        link.lastWritten = FrameStamp {};
        link.timer->start();
    }
    // A repeated request is answered again: the server may have missed the first answer.
    if (link.streaming)
        post(msg::kStreamingStarted, 1, cameraIndex);
}

void FrameLinks::stopStreaming(int cameraIndex)
{
    Link& link = links_[cameraIndex];
    if (link.streaming) {
        link.timer->stop();
        link.streaming = false;
        // Releasing the frame store lets the capture side stop keeping pictures for this stream.
        if (FrameStore* frames = store(cameraIndex))
            frames->release();
    }
    // Posted even when the camera was not streaming, answering a repeated release as
    // startStreaming does.
    post(msg::kStreamingStopped, 1, cameraIndex);
}

void FrameLinks::pictureTick(int cameraIndex)
{
    Link& link = links_[cameraIndex];
    FrameStore* frames = store(cameraIndex);
    // Ticks after a stop, without a frame store or without a server write nothing.
    if (!link.streaming || !frames || server_ == platform::kNoWindow)
        return;
    // The hub's thread never waits for a camera: a tick without a new frame writes nothing,
    // and the next tick looks again.
    FrameStamp seen = link.lastWritten;
    FrameFormat format;
    const size_t bytes = frames->getNewest(&link.picture, seen, std::chrono::milliseconds(0), &format);
    if (bytes == 0)
        return;
    if (format.isValid() && !(format == link.format)) {
        // The graph changed its format; the server hears of it before the first picture.
        link.format = format;
        link.hasFormat = true;
        writeFormat(cameraIndex);
    }
    // The stamp's seconds are cut to 32 bits and sent with the frame counter.
    const common::FrameStamps stamps { static_cast<uint32_t>(seen.second), seen.counter };
    // lastWritten advances only on a full write, so after a short write the next tick offers that
    // frame or a newer one again.
    if (link.writer->write(std::span<const uint8_t>(link.picture.data(), bytes), stamps) == bytes) {
        link.lastWritten = seen;
        ++link.written;
    }
}

// ---------------------------------------------------------------------------------------
// Hub calls

void FrameLinks::frameFormat(int cameraIndex, const FrameFormat& format)
{
    // Invalid formats and cameras outside the station range are ignored.
    if (!common::isStationCamera(cameraIndex) || !format.isValid())
        return;
    Link& link = links_[cameraIndex];
    const bool changed = !link.hasFormat || !(link.format == format);
    link.format = format;
    link.hasFormat = true;
    // The mailbox is made at least 56 bytes: an imageSize of 0 gives 56, while 640x480 RGB24 gives
    // 921600.
    const size_t payload = std::max<size_t>({ format.imageSize, 56 });
    if (!link.writer->create(payload))
        hub_.diagnostic("Camera " + std::to_string(cameraIndex + 1) + ": " + link.writer->lastError());
    // A server already told of the old format would take every new picture for foreign.
    if (changed && server_ != platform::kNoWindow)
        writeFormat(cameraIndex);
}

void FrameLinks::eventState(int cameraIndex, bool inEvent)
{
    // wParam is 1 while an event is on and 0 otherwise.
    if (common::isStationCamera(cameraIndex))
        post(msg::kCameraEventState, inEvent ? 1 : 0, cameraIndex);
}

void FrameLinks::servingChanged(bool)
{
    if (server_ == platform::kNoWindow) {
        // Without a server there is no sequence, but a mapping switched off must still go.
        if (portMappingStep_)
            portMappingStep_();
        return;
    }
    // With a server, listening is stopped first; sendSettings then resends everything without
    // formats and ends by starting listening again.
    post(msg::kStopListening, 0, 0);
    sendSettings(Formats::Leave, Occasion::SettingsChanged);
}

void FrameLinks::siteNameChanged()
{
    // Site name records always travel in camera 0's mailbox.
    if (writeMailbox(0, common::buildNameBlock(hub_.settings().siteName)))
        send(msg::kSiteNameInMailbox, 0, 0);
}

bool streamServerSettingsDiffer(const common::StationSettings& a, const common::StationSettings& b)
{
    // Cameras 5 and up exist only for the player; the server offers cameras 1 to 4.
    const auto offered = [](const common::StationSettings& s) { return static_cast<uint32_t>(s.servedCameraMask) & 0xFu; };
    // Only stream-server fields count, and enabled is compared as a truth value: 1 and 2 are
    // equal, as are masks 0x13 and 0x03.
    return (a.videoServerEnabled != 0) != (b.videoServerEnabled != 0) || a.videoServerPort != b.videoServerPort
        || a.connectionLimit != b.connectionLimit || a.videoServerPasswordCheck != b.videoServerPasswordCheck
        || a.videoServerPassword != b.videoServerPassword || offered(a) != offered(b)
        || a.videoServerBindAddress != b.videoServerBindAddress;
}

void FrameLinks::ptzCapabilityChanged(int cameraIndex)
{
    if (server_ == platform::kNoWindow || !common::isStationCamera(cameraIndex))
        return;
    CameraChannel* channel = hub_.channel(cameraIndex);
    if (!channel || !channel->hasVideoDevice())
        return;
    // The status carries the camera's PTZ capability mask, or 0 without a PTZ link.
    post(msg::kCameraStatus, ptz_ ? ptz_->capabilityMask(cameraIndex) : 0, cameraIndex);
}

void FrameLinks::sendSettings(Formats formats, Occasion occasion)
{
    if (server_ == platform::kNoWindow)
        return;
    const common::StationSettings& settings = hub_.settings();
    post(msg::kServerPort, static_cast<uint32_t>(settings.videoServerPort), 0);
    post(msg::kConnectionLimit, static_cast<uint32_t>(settings.connectionLimit), 0);
    // Every camera is told whether it is offered, even one without a device, and gets its name
    // through its own mailbox.
    for (int camera = 0; camera < common::kStationCameraCount; ++camera) {
        post(msg::kCameraOffered, isOffered(camera) ? 1 : 0, camera);
        if (writeMailbox(camera, common::buildNameBlock(settings.channels[camera].cameraName)))
            send(msg::kCameraNameInMailbox, 0, camera);
    }
    // The password check setting travels in wParam with the password record.
    if (writeMailbox(0, common::buildPasswordBlock(settings.videoServerPassword)))
        send(msg::kPasswordInMailbox, static_cast<uint32_t>(settings.videoServerPasswordCheck), 0);
    if (writeMailbox(0, common::buildNameBlock(settings.siteName)))
        send(msg::kSiteNameInMailbox, 0, 0);
    // Before the listening starts below, which takes it.
    if (writeMailbox(0, common::buildNameBlock(settings.videoServerBindAddress)))
        send(msg::kBindAddressInMailbox, 0, 0);
    if (formats == Formats::Include) {
        for (int camera = 0; camera < common::kStationCameraCount; ++camera) {
            CameraChannel* channel = hub_.channel(camera);
            if (!channel || !channel->hasVideoDevice())
                continue;
            writeFormat(camera);
            post(msg::kCameraStatus, ptz_ ? ptz_->capabilityMask(camera) : 0, camera);
        }
    }
    // Enable and start listening come after every record, so the server listens with all settings
    // in place.
    post(msg::kServerEnable, settings.videoServerEnabled != 0 ? 1 : 0, 0);
    post(msg::kStartListening, 0, 0);
    // A remote command does without the router's port mapping.
    if (occasion != Occasion::RemoteCommand && portMappingStep_)
        portMappingStep_();
    if (occasion == Occasion::Registration)
        send(msg::kStationCapabilities, kServerWord, 0);
}

void FrameLinks::stopServingRemotely()
{
    // Sends the same closing pair as sendSettings, with enable set to 0, leaving settings,
    // mailboxes and the port mapping untouched.
    post(msg::kServerEnable, 0, 0);
    post(msg::kStartListening, 0, 0);
}

} // namespace vantry::station
