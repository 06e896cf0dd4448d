/*
 * Keeps a camera's main stream, and an optional substream, playing on a worker thread,
 * reconnecting after each loss with doubling delays and reporting progress through SourceEvent
 * callbacks. Each stream is a Link with its own pipeline: either the RTSP reader or a general
 * GStreamer pipeline. A pipeline posts PipelineNotes from its own threads into a queue, tagged
 * with the stream's role and generation. The worker drains that queue, drives each link through
 * Idle, Connecting, Playing and Waiting, and checks timeouts. mutex_ guards the queue, the stop
 * and decode flags, and each link's info; the rest of a Link is changed only by start before the
 * worker exists, and then by the worker.
 */
#include "netcam/network_source.h"

#include "netcam/camera_url.h"
#include "rtsp_reader.h"
#include "stream_pipeline.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace vantry::netcam {

using Clock = std::chrono::steady_clock;
using detail::PipelineNote;
using detail::RtspReader;
using detail::StreamInput;
using detail::StreamPipeline;

const char* soundCodecName(SoundCodec codec)
{
    switch (codec) {
    case SoundCodec::Aac:
        return "AAC";
    case SoundCodec::Alaw:
        return "G.711 A-law";
    case SoundCodec::Mulaw:
        return "G.711 mu-law";
    case SoundCodec::None:
        break;
    }
    return "none";
}

const char* streamRoleName(StreamRole role)
{
    return role == StreamRole::Main ? "main stream" : "substream";
}

// None maps to an empty string.
const char* problemText(Problem problem)
{
    switch (problem) {
    case Problem::None:
        return "";
    case Problem::BadAddress:
        return "the address is not a camera address";
    case Problem::CannotReach:
        return "cannot reach the host";
    case Problem::Refused:
        return "the camera refused the user name or password";
    case Problem::NotFound:
        return "not found";
    case Problem::NoAnswer:
        return "the camera does not answer";
    case Problem::NoVideo:
        return "no video in the stream";
    case Problem::UnsupportedCodec:
        return "a codec the station cannot read";
    case Problem::BadData:
        return "truncated or garbage data";
    case Problem::NoKeyFrame:
        return "no key frame";
    case Problem::SizeChanged:
        return "the picture size changed";
    case Problem::ConnectionLost:
        return "the connection was lost";
    case Problem::Stalled:
        return "nothing arrived for a while";
    case Problem::StreamEnded:
        return "the stream ended";
    case Problem::Failed:
        return "the stream could not be played";
    }
    return "";
}

// The first delay doubles for each further failure, up to the maximum. With first 1000 and max
// 30000, failures 1, 2 and 3 give 1000, 2000 and 4000; failure 6 reaches 32000 and is capped at
// 30000. int64_t keeps the last doubling from overflowing before the cap.
int retryDelayMs(const SourceTiming& timing, int failures)
{
    const int first = std::max(1, timing.firstRetryMs);
    const int most = std::max(first, timing.maxRetryMs);
    int64_t delay = first;
    for (int i = 1; i < failures && delay < most; ++i)
        delay *= 2;
    return static_cast<int>(std::min<int64_t>(delay, most));
}

class NetworkSource::Impl : public std::enable_shared_from_this<NetworkSource::Impl> {
public:
    // In the substream's copy the sound callback is emptied, so only the main stream hands out
    // sound.
    Impl(SourceSettings settings, SourceCallbacks callbacks)
        : settings_(std::move(settings))
        , callbacks_(std::move(callbacks))
    {
        decodeWanted_ = settings_.decode;
        // The substream's pipeline hands its coded pictures to codedSubstream, never to the
        // main stream's listener (which records them).
        substreamCallbacks_ = callbacks_;
        substreamCallbacks_.coded = callbacks_.codedSubstream;
        substreamCallbacks_.sound = nullptr;
    }

    bool start();
    void stop();
    void join();
    void setDecoding(bool on);
    bool decoding() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return decodeWanted_;
    }
    StreamInfo info(StreamRole role) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return links_[index(role)].info;
    }
    std::string redactedUrl(StreamRole role) const
    {
        const std::string& text = role == StreamRole::Main ? settings_.url : settings_.substreamUrl;
        return redactUrl(text);
    }

private:
    // Waiting means the link is lost and due for another connect at retryAt; Idle links are never
    // retried.
    enum class Phase { Idle, Connecting, Playing, Waiting };

    // One per stream: index 0 is the main stream, index 1 the substream.
    struct Link {
        StreamRole role = StreamRole::Main;
        bool present = false;
        CameraUrl url;
        std::unique_ptr<StreamInput> pipeline;
        bool generalPipeline = false; // our RTSP reader handed this camera to GStreamer's
        Phase phase = Phase::Idle;
        // Bumped by every connect, so notes still queued from an older pipeline are recognised and
        // ignored.
        uint64_t generation = 0;
        // Consecutive losses, which set the retry delay; lose resets the count when the link had
        // played long enough.
        int failures = 0;
        // Counts connect calls and is reported in events; a handover undoes its own increment.
        int attempts = 0;
        // Once set, it stays set, and every later connect asks for a software decoder.
        bool hardwareFailed = false;
        bool playingQuietly = false; // a clip starting its next pass: no Playing event
        Clock::time_point attemptStart {};
        Clock::time_point playingSince {};
        Clock::time_point retryAt {};
        StreamInfo info; // guarded by mutex_
        std::string lastWarning;
        Problem warnedProblem = Problem::None;
    };

    struct QueuedNote {
        StreamRole role;
        uint64_t generation;
        PipelineNote note;
    };

    static size_t index(StreamRole role) { return role == StreamRole::Main ? 0 : 1; }
    void run();
    void connect(Link& link, bool sameConnection = false);
    void lose(Link& link, Problem problem, std::string detail);
    void teardown(Link& link);
    bool usesOwnReader(const Link& link) const;
    void handle(Link& link, PipelineNote& note);
    void watch(Link& link, Clock::time_point now);
    void updateDecodeGates();
    void emit(SourceEvent event);
    int64_t msSince(Clock::time_point then, Clock::time_point now) const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(now - then).count();
    }

    SourceSettings settings_;
    SourceCallbacks callbacks_;
    SourceCallbacks substreamCallbacks_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<QueuedNote> notes_;
    bool stopRequested_ = false;
    bool decodeWanted_ = false;
    bool decodeChanged_ = false;
    Link links_[2];
    uint64_t connections_ = 0;
    std::thread worker_;
};

// A second call returns true once the worker exists. A bad address, or GStreamer failing to
// initialise, emits Lost on the caller's thread and returns false without starting the worker. A
// bad substream address stops the main stream from starting too.
bool NetworkSource::Impl::start()
{
    if (worker_.joinable())
        return true;
    links_[0].role = StreamRole::Main;
    links_[1].role = StreamRole::Substream;
    std::string error;
    std::optional<CameraUrl> main = parseCameraUrl(settings_.url, &error);
    if (!main) {
        SourceEvent event;
        event.kind = SourceEventKind::Lost;
        event.problem = Problem::BadAddress;
        event.detail = redactText(error);
        emit(std::move(event));
        return false;
    }
    links_[0].url = *main;
    links_[0].present = true;
    if (!settings_.substreamUrl.empty()) {
        std::optional<CameraUrl> sub = parseCameraUrl(settings_.substreamUrl, &error);
        if (!sub) {
            SourceEvent event;
            event.kind = SourceEventKind::Lost;
            event.role = StreamRole::Substream;
            event.problem = Problem::BadAddress;
            event.detail = redactText(error);
            emit(std::move(event));
            return false;
        }
        links_[1].url = *sub;
        links_[1].present = true;
    }
    if (!detail::ensureGStreamer()) {
        SourceEvent event;
        event.kind = SourceEventKind::Lost;
        event.problem = Problem::Failed;
        event.detail = "GStreamer cannot be initialised";
        emit(std::move(event));
        return false;
    }
    // The thread keeps the object alive, so that a source dropped from inside its own event
    // callback still finishes cleanly.
    worker_ = std::thread([self = shared_from_this()] { self->run(); });
    return true;
}

// Only sets the flag; the worker tears down the pipelines and emits Stopped.
void NetworkSource::Impl::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopRequested_ = true;
    }
    wake_.notify_all();
}

void NetworkSource::Impl::join()
{
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id())
        worker_.join();
    else if (worker_.joinable())
        worker_.detach(); // stopped from its own event callback: the thread ends by itself
}

// The worker applies the change at its next wake-up.
void NetworkSource::Impl::setDecoding(bool on)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        decodeWanted_ = on;
        decodeChanged_ = true;
    }
    wake_.notify_all();
}

void NetworkSource::Impl::emit(SourceEvent event)
{
    if (callbacks_.event)
        callbacks_.event(event);
}

// Example: with decoding wanted and the substream playing, the substream decodes and the main
// stream does not. Once the substream is lost and Waiting, the main stream decodes again.
void NetworkSource::Impl::updateDecodeGates()
{
    bool wanted = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        wanted = decodeWanted_;
        // The flag is cleared here, so a pending change is also applied by the calls from connect,
        // lose and handle.
        decodeChanged_ = false;
    }
    Link& main = links_[0];
    Link& sub = links_[1];
    // The substream spares the main stream's decoding; while it is down, the main stream
    // stands in, so that detection and the live picture go on.
    const bool subPlaying = sub.present && sub.phase == Phase::Playing;
    if (sub.pipeline)
        sub.pipeline->setDecoding(wanted);
    if (main.pipeline)
        main.pipeline->setDecoding(wanted && !subPlaying);
}

void NetworkSource::Impl::connect(Link& link, bool sameConnection)
{
    // A new generation makes any note still queued from the previous pipeline stale.
    ++link.generation;
    ++link.attempts;
    link.attemptStart = Clock::now();
    link.lastWarning.clear();
    link.warnedProblem = Problem::None;
    detail::PipelineConfig config;
    config.url = link.url;
    config.role = link.role;
    config.transport = settings_.transport;
    // Coded output is asked for only when a matching listener exists.
    config.codedOut =
        link.role == StreamRole::Main ? static_cast<bool>(callbacks_.coded) : static_cast<bool>(callbacks_.codedSubstream);
    config.soundOut = link.role == StreamRole::Main && static_cast<bool>(callbacks_.sound);
    config.decodeBranch = static_cast<bool>(callbacks_.picture);
    config.pictureWidth = settings_.pictureWidth;
    config.pictureHeight = settings_.pictureHeight;
    config.pictureRate = settings_.pictureRate;
    config.softwareDecoderOnly = settings_.softwareDecoderOnly || link.hardwareFailed;
    config.connectTimeoutMs = settings_.timing.connectTimeoutMs;
    if (link.role == StreamRole::Main)
        config.connection = sameConnection ? connections_ : ++connections_;
    const StreamRole role = link.role;
    const uint64_t generation = link.generation;
    // Runs on the pipeline's threads. The role and generation are captured now, so the worker can
    // tell which pipeline a note came from.
    auto sink = [this, role, generation](PipelineNote note) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            notes_.push_back({ role, generation, std::move(note) });
        }
        wake_.notify_all();
    };
    link.phase = Phase::Connecting;
    // With sameConnection no Connecting event is emitted, so a handover or a clip's next pass
    // looks like the same connection to listeners.
    if (!sameConnection) {
        SourceEvent event;
        event.kind = SourceEventKind::Connecting;
        event.role = link.role;
        event.attempt = link.attempts;
        emit(std::move(event));
    }

    const SourceCallbacks* callbacks = link.role == StreamRole::Main ? &callbacks_ : &substreamCallbacks_;
    if (usesOwnReader(link))
        link.pipeline = std::make_unique<RtspReader>(config, callbacks, sink);
    else
        link.pipeline = std::make_unique<StreamPipeline>(config, callbacks, sink);
    // The gates are set before build and play, so the new pipeline starts with the right decoding
    // state.
    updateDecodeGates();
    // On failure the link stays Connecting with its pipeline in place until the queued error note
    // is handled.
    if (!link.pipeline->build() || !link.pipeline->play()) {
        // The pipeline's own note (already queued) says why.
        return;
    }
}

bool NetworkSource::Impl::usesOwnReader(const Link& link) const
{
    // For comparing the two readers on the same cameras (the benchmark's "before").
    static const bool generalOnly = std::getenv("VANTRY_NETCAM_GENERAL_RTSP") != nullptr;
    // The environment variable is read once per process.
    return link.url.scheme == UrlScheme::Rtsp && settings_.transport == Transport::Tcp && !link.generalPipeline && !generalOnly;
}

void NetworkSource::Impl::teardown(Link& link)
{
    if (link.pipeline) {
        // shutdown runs before the pipeline is destroyed.
        link.pipeline->shutdown();
        link.pipeline.reset();
    }
}

void NetworkSource::Impl::lose(Link& link, Problem problem, std::string detail)
{
    teardown(link);
    // Read before the phase changes below. Example: with playingForResetMs at 60000, a loss after
    // 90 s of playing resets failures to 0 and then counts 1, so the retry uses the first delay.
    const bool wasPlaying = link.phase == Phase::Playing;
    if (wasPlaying && msSince(link.playingSince, Clock::now()) >= settings_.timing.playingForResetMs)
        link.failures = 0;
    ++link.failures;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        link.info.decoder.clear();
    }
    SourceEvent event;
    event.kind = SourceEventKind::Lost;
    event.role = link.role;
    event.problem = problem;
    // With no detail given, the last warning explains the loss; the link's password is masked
    // either way.
    event.detail = redactText(detail.empty() ? link.lastWarning : detail, link.url.password);
    event.attempt = link.attempts;
    if (settings_.timing.reconnect) {
        event.retryInMs = retryDelayMs(settings_.timing, link.failures);
        link.retryAt = Clock::now() + std::chrono::milliseconds(event.retryInMs);
        link.phase = Phase::Waiting;
    } else {
        // Without reconnection the link rests in Idle, which watch and run leave alone.
        link.phase = Phase::Idle;
    }
    // A substream loss hands decoding back to the main stream.
    updateDecodeGates();
    emit(std::move(event));
}

void NetworkSource::Impl::handle(Link& link, PipelineNote& note)
{
    switch (note.kind) {
    case PipelineNote::Kind::Error:
        lose(link, note.problem, note.detail);
        break;
    case PipelineNote::Kind::Warning:
        link.lastWarning = note.detail;
        if (note.problem != Problem::None)
            link.warnedProblem = note.problem;
        break;
    case PipelineNote::Kind::Handover:
        // MJPEG, or sound we do not unpack: the same attempt goes on through GStreamer's reader.
        teardown(link);
        link.generalPipeline = true;
        --link.attempts; // still the same attempt
        connect(link, true);
        break;
    case PipelineNote::Kind::DecoderFailed:
        link.hardwareFailed = true;
        link.lastWarning = note.detail;
        break;
    case PipelineNote::Kind::Ended:
        // A file that was playing starts its next pass quietly. Any other end becomes StreamEnded,
        // or ConnectionLost if a warning already said so.
        if (link.url.scheme == UrlScheme::File && link.phase == Phase::Playing) {
            // A clip plays in a loop: it starts again from the top, with its key frame, and
            // its pictures' times go on from where they were (the clock runs on).
            teardown(link);
            link.playingQuietly = true;
            connect(link, true);
        } else {
            lose(link, link.warnedProblem == Problem::ConnectionLost ? Problem::ConnectionLost : Problem::StreamEnded, {});
        }
        break;
    case PipelineNote::Kind::SoundFound: {
        std::lock_guard<std::mutex> lock(mutex_);
        // Sound can be found before the first key frame; the FirstKeyFrame handling below keeps
        // this value.
        link.info.sound = note.info.sound;
        link.info.soundRate = note.info.soundRate;
        link.info.soundChannels = note.info.soundChannels;
        break;
    }
    case PipelineNote::Kind::FirstKeyFrame: {
        // A key frame after a quiet restart, or while already playing, changes nothing and emits
        // no event.
        if (link.phase == Phase::Playing || link.playingQuietly) {
            link.phase = Phase::Playing;
            link.playingQuietly = false;
            break;
        }
        link.phase = Phase::Playing;
        link.playingSince = Clock::now();
        SourceEvent event;
        event.kind = SourceEventKind::Playing;
        event.role = link.role;
        event.attempt = link.attempts;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const std::string decoder = link.pipeline ? link.pipeline->decoderName() : std::string();
            const SoundCodec sound = link.info.sound;
            // The note's info replaces the whole entry, then the decoder name is taken from the
            // pipeline and the sound codec from any earlier SoundFound.
            link.info = note.info;
            link.info.decoder = decoder;
            link.info.sound = sound;
            event.info = link.info;
        }
        // A substream that starts playing takes decoding over from the main stream.
        updateDecodeGates();
        emit(std::move(event));
        break;
    }
    case PipelineNote::Kind::InfoUpdated: {
        // No event is emitted; readers see the rate through info().
        std::lock_guard<std::mutex> lock(mutex_);
        link.info.rate = note.info.rate;
        break;
    }
    // A size change is reported as a Changed event and the link keeps playing; the rate is updated
    // only when the note knows it.
    case PipelineNote::Kind::SizeChanged: {
        SourceEvent event;
        event.kind = SourceEventKind::Changed;
        event.role = link.role;
        event.problem = Problem::SizeChanged;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            link.info.codec = note.info.codec;
            link.info.width = note.info.width;
            link.info.height = note.info.height;
            if (note.info.rate > 0)
                link.info.rate = note.info.rate;
            event.info = link.info;
        }
        emit(std::move(event));
        break;
    }
    }
}

// Only a link with a pipeline that is Connecting or Playing is checked. While playing it is lost
// when no data has arrived for longer than the stall timeout; lastDataNs of 0 means none has been
// recorded yet. While connecting it is lost for NoAnswer (nothing received), NoVideo (data but no
// video) or NoKeyFrame, in that order.
void NetworkSource::Impl::watch(Link& link, Clock::time_point now)
{
    if (!link.pipeline || (link.phase != Phase::Connecting && link.phase != Phase::Playing))
        return;
    const SourceTiming& timing = settings_.timing;
    const int64_t sinceAttempt = msSince(link.attemptStart, now);
    if (link.phase == Phase::Playing) {
        const int64_t lastData = link.pipeline->lastDataNs();
        // now as nanoseconds since the steady clock's epoch, for comparison with lastDataNs.
        const int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
        if (lastData != 0 && (nowNs - lastData) / 1000000 > timing.stallTimeoutMs)
            lose(link, Problem::Stalled, "nothing for " + std::to_string(timing.stallTimeoutMs / 1000.0).substr(0, 4) + " s");
        return;
    }
    if (!link.pipeline->receivedData()) {
        if (sinceAttempt > timing.connectTimeoutMs)
            lose(link, Problem::NoAnswer, {});
        return;
    }
    if (!link.pipeline->sawVideo() && sinceAttempt > timing.connectTimeoutMs) {
        lose(link, Problem::NoVideo, {});
        return;
    }
    // A key frame is given at least as long as the connection itself.
    if (sinceAttempt > std::max(timing.keyFrameTimeoutMs, timing.connectTimeoutMs))
        lose(link, Problem::NoKeyFrame, {});
}

void NetworkSource::Impl::run()
{
    for (Link& link : links_)
        if (link.present)
            connect(link);
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopRequested_) {
        // The worker wakes at least every 5 s, every 250 ms while any link is connecting or
        // playing so that watch can run, and at each waiting link's retryAt.
        auto deadline = Clock::now() + std::chrono::seconds(5);
        for (const Link& link : links_) {
            if (!link.present)
                continue;
            if (link.phase == Phase::Waiting)
                deadline = std::min(deadline, link.retryAt);
            else if (link.phase != Phase::Idle)
                deadline = std::min(deadline, Clock::now() + std::chrono::milliseconds(250));
        }
        wake_.wait_until(lock, deadline, [this] { return stopRequested_ || !notes_.empty() || decodeChanged_; });
        if (stopRequested_)
            break;
        std::deque<QueuedNote> notes;
        // The queue is swapped out so pipelines can keep posting while the notes are handled
        // without the lock.
        notes.swap(notes_);
        const bool decodeChanged = decodeChanged_;
        lock.unlock();

        if (decodeChanged)
            updateDecodeGates();
        for (QueuedNote& queued : notes) {
            Link& link = links_[index(queued.role)];
            // Notes from an older generation, or for a link whose pipeline was torn down, are
            // skipped.
            if (queued.generation != link.generation || !link.pipeline)
                continue; // from a pipeline already gone
            handle(link, queued.note);
        }
        const auto now = Clock::now();
        for (Link& link : links_) {
            if (!link.present)
                continue;
            watch(link, now);
            // A waiting link reconnects once its retry time has come.
            if (link.phase == Phase::Waiting && now >= link.retryAt)
                connect(link);
        }
        lock.lock();
    }
    // Notes still queued are discarded; the pipelines are torn down outside the lock, and Stopped
    // is emitted last.
    notes_.clear();
    lock.unlock();
    for (Link& link : links_)
        teardown(link);
    SourceEvent event;
    event.kind = SourceEventKind::Stopped;
    emit(std::move(event));
}

NetworkSource::NetworkSource(SourceSettings settings, SourceCallbacks callbacks)
    : impl_(std::make_shared<Impl>(std::move(settings), std::move(callbacks)))
{
}

// The worker holds its own shared_ptr to Impl, so if join has to detach, Impl lives until the
// worker ends.
NetworkSource::~NetworkSource()
{
    impl_->stop();
    impl_->join();
}

bool NetworkSource::start()
{
    return impl_->start();
}

void NetworkSource::stop()
{
    impl_->stop();
}

void NetworkSource::setDecoding(bool on)
{
    impl_->setDecoding(on);
}

bool NetworkSource::decoding() const
{
    return impl_->decoding();
}

StreamInfo NetworkSource::info(StreamRole role) const
{
    return impl_->info(role);
}

std::string NetworkSource::redactedUrl(StreamRole role) const
{
    return impl_->redactedUrl(role);
}

} // namespace vantry::netcam
