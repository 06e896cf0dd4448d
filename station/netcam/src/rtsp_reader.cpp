/*
 * Connects to a camera over TCP, runs the RTSP exchange OPTIONS, DESCRIBE, SETUP and PLAY, then
 * reads RTP interleaved on the same socket and hands video units and sound frames to the callbacks
 * and, when asked, to a decoding StreamPipeline. build() makes the wake eventfd, and play() starts
 * one thread that runs openConnection(), startSession(), receive() and finally sayGoodbye().
 * shutdown() raises stopping_, writes to the eventfd so any poll returns, joins that thread, and
 * only then takes the decoder out under decoderLock_. request() and handleBuffered() share the
 * bytes of in_ between inStart_ and inEnd_. CaptureClock turns RTP times into steady-clock
 * nanoseconds.
 */
#include "rtsp_reader.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <random>

namespace vantry::netcam::detail {

namespace {

// Big enough for many packets per read: fewer system calls is most of what this reader saves.
constexpr size_t kReceiveBufferBytes = 512 * 1024;
// Bytes of no recognisable framing after which the connection is taken as broken.
constexpr size_t kMaxUnframedBytes = 64 * 1024;
// The unit of every poll timeout, and also the most CaptureClock moves its offset in one call.
constexpr int64_t kNsPerMs = 1000000;

// The steady clock, so that deadlines and presentation times do not jump when the wall clock is
// set.
int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Sixteen hex digits from two random_device draws, plus the terminator in the seventeenth byte;
// request() makes a new one for every challenge it answers.
std::string randomNonce()
{
    std::random_device device;
    char text[17];
    std::snprintf(text, sizeof text, "%08x%08x", device(), device());
    return text;
}

// A host name is looked up on a thread of its own, so that stop() need not wait for a slow
// resolver: an abandoned lookup finishes on its own with the state it shares.
struct Lookup {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    int error = 0;
    // Owned by the Lookup; the destructor frees it once the last holder, either the reader or the
    // resolving thread, drops its shared_ptr.
    addrinfo* result = nullptr;
    ~Lookup()
    {
        if (result)
            ::freeaddrinfo(result);
    }
};

} // namespace

// Returns arrival-based nanoseconds that follow the camera's own spacing. Example: at 90000 Hz,
// rtpTime 180045 gives 2 × 1e9 + 45 × 1e9 / 90000 = 2,000,500,000 ns. The first call sets the
// offset so that its result equals its arrival time. After that the offset follows arrival minus
// media time by at most 1 ms per call, so jitter is smoothed away while slow drift is still
// followed.
int64_t CaptureClock::map(int64_t rtpTime, int clockRate, int64_t arrivalNs)
{
    // Without a clock rate the media time means nothing, so the arrival time is used as it stands.
    if (clockRate <= 0)
        return arrivalNs;
    // Whole seconds and the rest apart, so that a long-running stream's times never overflow.
    const int64_t mediaNs = rtpTime / clockRate * 1000000000 + rtpTime % clockRate * 1000000000 / clockRate;
    const int64_t target = arrivalNs - mediaNs;
    if (!anchored_) {
        anchored_ = true;
        offsetNs_ = target;
    } else {
        offsetNs_ += std::clamp<int64_t>(target - offsetNs_, -kNsPerMs, kNsPerMs);
    }
    return mediaNs + offsetNs_;
}

// Only stores its parts; nothing runs until build() and play() are called.
RtspReader::RtspReader(PipelineConfig config, const SourceCallbacks* callbacks, NoteSink notes)
    : config_(std::move(config))
    , callbacks_(callbacks)
    , notes_(std::move(notes))
{
}

RtspReader::~RtspReader()
{
    // Joins the reading thread before the members it uses are destroyed.
    shutdown();
}

bool RtspReader::build()
{
    // Non-blocking and never read, so once shutdown() writes to it, it stays readable and every
    // later waitFor() returns Stopped.
    wake_ = platform::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_) {
        fail(Problem::Failed, std::string("no event descriptor: ") + std::strerror(errno));
        return false;
    }
    return true;
}

bool RtspReader::play()
{
    // False when build() failed or a thread is already running.
    if (!wake_ || thread_.joinable())
        return false;
    thread_ = std::thread([this] { run(); });
    return true;
}

void RtspReader::shutdown()
{
    // The flag is set before the write, so a waitFor() that is entering poll sees either the flag
    // or a readable eventfd.
    stopping_.store(true);
    if (wake_) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wake_.get(), &one, sizeof one);
    }
    if (thread_.joinable())
        thread_.join();
    // Taken out only after the join, since deliverVideo() uses decoder_ unlocked on that thread;
    // it is shut down outside the lock so that setDecoding() and decoderName() do not wait on it.
    std::unique_ptr<StreamPipeline> decoder;
    {
        std::lock_guard<std::mutex> lock(decoderLock_);
        decoder = std::move(decoder_);
    }
    if (decoder)
        decoder->shutdown();
}

void RtspReader::setDecoding(bool on)
{
    // Stored first, so that a decoder set up later reads the current wish even if none exists yet.
    decodeWanted_.store(on);
    std::lock_guard<std::mutex> lock(decoderLock_);
    if (decoder_)
        decoder_->setDecoding(on);
}

std::string RtspReader::decoderName() const
{
    std::lock_guard<std::mutex> lock(decoderLock_);
    return decoder_ ? decoder_->decoderName() : std::string();
}

void RtspReader::fail(Problem problem, const std::string& detail)
{
    // Only the first error is reported, and none once a stop has been asked for.
    if (stopping_.load() || failed_.exchange(true))
        return;
    PipelineNote message;
    message.kind = PipelineNote::Kind::Error;
    message.problem = problem;
    message.detail = redactText(detail, config_.url.password);
    notes_(std::move(message));
}

void RtspReader::note(PipelineNote::Kind kind, StreamInfo info)
{
    PipelineNote message;
    message.kind = kind;
    message.info = std::move(info);
    notes_(std::move(message));
}

void RtspReader::run()
{
    if (openConnection() && startSession())
        receive();
    // Runs after a failure too; sayGoodbye() decides for itself whether there is a session to end.
    sayGoodbye();
    socket_.reset();
}

RtspReader::Wait RtspReader::waitFor(short events, int64_t deadlineNs)
{
    for (;;) {
        if (stopping_.load())
            return Wait::Stopped;
        const int64_t left = deadlineNs - nowNs();
        if (left <= 0)
            return Wait::TimedOut;
        pollfd entries[2] = { { socket_.get(), events, 0 }, { wake_.get(), POLLIN, 0 } };
        // Rounded up by one millisecond so that a remaining fraction does not turn into a zero
        // timeout and spin; e.g. 2,400,000 ns left gives 3 ms. The cap of 60 s is harmless because
        // the loop checks the deadline again.
        const int ready = ::poll(entries, 2, static_cast<int>(std::min<int64_t>(left / kNsPerMs + 1, 60000)));
        if (ready < 0 && errno != EINTR)
            return Wait::Failed;
        // The wake descriptor is checked first, so a stop wins over a ready socket.
        if (entries[1].revents)
            return Wait::Stopped;
        if (entries[0].revents)
            return Wait::Ready;
    }
}

bool RtspReader::openConnection()
{
    // One deadline covers the name lookup and every connect attempt together; the port is 554 when
    // the URL names none.
    const int64_t deadline = nowNs() + static_cast<int64_t>(config_.connectTimeoutMs) * kNsPerMs;
    const std::string port = std::to_string(config_.url.port ? config_.url.port : 554);
    auto lookup = std::make_shared<Lookup>();
    {
        addrinfo hints {};
        hints.ai_socktype = SOCK_STREAM;
        // Numeric addresses resolve at once on this thread, and only a real name goes to the
        // detached resolver.
        hints.ai_flags = AI_NUMERICHOST;
        if (::getaddrinfo(config_.url.host.c_str(), port.c_str(), &hints, &lookup->result) == 0) {
            lookup->finished = true;
        } else {
            // Cleared so that the Lookup holds and frees only what the resolving thread stores.
            lookup->result = nullptr;
            // The thread holds its own shared_ptr and copies of host and port, so it may finish
            // long after this reader is gone.
            std::thread([lookup, host = config_.url.host, port] {
                addrinfo wanted {};
                wanted.ai_socktype = SOCK_STREAM;
                addrinfo* result = nullptr;
                const int error = ::getaddrinfo(host.c_str(), port.c_str(), &wanted, &result);
                std::lock_guard<std::mutex> lock(lookup->lock);
                lookup->error = error;
                lookup->result = result;
                lookup->finished = true;
                lookup->done.notify_all();
            }).detach();
        }
    }
    {
        std::unique_lock<std::mutex> lock(lookup->lock);
        while (!lookup->finished) {
            if (stopping_.load())
                return false;
            if (nowNs() > deadline) {
                fail(Problem::CannotReach, "the host name could not be looked up in time");
                return false;
            }
            // Waits in 50 ms slices so that a stop or the deadline is noticed while the resolver
            // is still busy.
            lookup->done.wait_for(lock, std::chrono::milliseconds(50));
        }
        if (!lookup->result) {
            fail(Problem::CannotReach, std::string("unknown host: ") + ::gai_strerror(lookup->error));
            return false;
        }
    }
    std::string lastError = "no address";
    for (addrinfo* address = lookup->result; address; address = address->ai_next) {
        socket_ = platform::UniqueFd(::socket(address->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!socket_)
            continue;
        // TCP_NODELAY, so short RTSP requests leave at once instead of waiting to be merged.
        const int one = 1;
        ::setsockopt(socket_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(socket_.get(), address->ai_addr, address->ai_addrlen) == 0)
            return true;
        // A non-blocking connect usually reports EINPROGRESS; any other error moves on to the next
        // address.
        if (errno != EINPROGRESS) {
            lastError = std::strerror(errno);
            continue;
        }
        const Wait wait = waitFor(POLLOUT, deadline);
        if (wait == Wait::Stopped)
            return false;
        if (wait == Wait::TimedOut) {
            lastError = "no answer to the connection";
            continue;
        }
        // After POLLOUT, SO_ERROR tells whether the connect worked; a non-zero value tries the
        // next address.
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(socket_.get(), SOL_SOCKET, SO_ERROR, &error, &length);
        if (error == 0)
            return true;
        lastError = std::strerror(error);
    }
    socket_.reset();
    fail(Problem::CannotReach, "cannot connect to " + config_.url.host + ":" + port + ": " + lastError);
    return false;
}

bool RtspReader::sendText(const std::string& text, int64_t deadlineNs)
{
    size_t sent = 0;
    while (sent < text.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; partial sends
        // simply continue from `sent`.
        const ssize_t count = ::send(socket_.get(), text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (count > 0) {
            sent += static_cast<size_t>(count);
            continue;
        }
        if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            // Before the camera has answered anything the failure reads as unreachable, and
            // afterwards as a lost connection.
            fail(answered_ ? Problem::ConnectionLost : Problem::CannotReach, std::string("sending failed: ") + std::strerror(errno));
            return false;
        }
        const Wait wait = waitFor(POLLOUT, deadlineNs);
        if (wait == Wait::Stopped)
            return false;
        if (wait != Wait::Ready) {
            fail(Problem::NoAnswer, "the camera takes nothing more");
            return false;
        }
    }
    return true;
}

bool RtspReader::readMore(int64_t deadlineNs, bool& closed)
{
    closed = false;
    // When the buffer is empty it is rewound. Otherwise unread bytes move to the front once less
    // than one largest interleaved frame (4 + 65535) fits behind them; e.g. with 524288 bytes,
    // inStart_ 500000 and inEnd_ 510000, only 14288 are left, so 10000 bytes move and inEnd_
    // becomes 10000.
    if (inStart_ == inEnd_) {
        inStart_ = inEnd_ = 0;
    } else if (in_.size() - inEnd_ < 65536 + 4) {
        // Room for at least one more whole interleaved packet.
        std::memmove(in_.data(), in_.data() + inStart_, inEnd_ - inStart_);
        inEnd_ -= inStart_;
        inStart_ = 0;
    }
    for (;;) {
        const ssize_t count = ::recv(socket_.get(), in_.data() + inEnd_, in_.size() - inEnd_, 0);
        if (count > 0) {
            inEnd_ += static_cast<size_t>(count);
            // One arrival time for everything this read brought in, used by the clocks as the
            // arrival of each packet in the batch.
            batchArrivalNs_ = nowNs();
            lastDataNs_.store(batchArrivalNs_);
            return true;
        }
        // Both end-of-stream and a hard error set `closed`; a plain false without it means a
        // timeout, a stop or a failed poll.
        if (count == 0) {
            closed = true;
            return false;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            closed = true;
            return false;
        }
        const Wait wait = waitFor(POLLIN, deadlineNs);
        if (wait != Wait::Ready)
            return false;
    }
}

std::string RtspReader::requestText(const std::string& method, const std::string& url, const std::string& extraHeaders)
{
    // Each request takes the next CSeq; once the camera has set a session its id is sent, and once
    // a challenge is held a new Authorization with the next nonce count is added.
    std::string text = method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq_) + "\r\nUser-Agent: Vantry\r\n";
    if (!session_.empty())
        text += "Session: " + session_ + "\r\n";
    if (challenge_.scheme != AuthChallenge::Scheme::None)
        text += "Authorization: "
            + authorization(challenge_, config_.url.user, config_.url.password, method, url, ++nonceCount_, clientNonce_) + "\r\n";
    return text + extraHeaders + "\r\n";
}

bool RtspReader::request(const std::string& method, const std::string& url, const std::string& extraHeaders, RtspMessage& answer,
                         AnyStatus anyStatus)
{
    bool retried = false;
    bool renewed = false;
    for (;;) {
        // A fresh deadline for each attempt, including the retries after a 401.
        const int64_t deadline = nowNs() + static_cast<int64_t>(config_.connectTimeoutMs) * kNsPerMs;
        if (!sendText(requestText(method, url, extraHeaders), deadline))
            return false;
        const int wanted = cseq_;
        bool got = false;
        while (!got) {
            // Before PLAY nothing else should come; whatever does is read past.
            while (inStart_ < inEnd_ && !got) {
                const std::string_view buffered(reinterpret_cast<const char*>(in_.data() + inStart_), inEnd_ - inStart_);
                if (buffered.front() == '$') {
                    if (buffered.size() < 4)
                        break;
                    // The interleaved length is big-endian in bytes 2 and 3; e.g. '$', 0, 0x05,
                    // 0xDC skips 4 + 1500 = 1504 bytes.
                    const size_t length = 4 + (static_cast<uint8_t>(buffered[2]) << 8 | static_cast<uint8_t>(buffered[3]));
                    if (buffered.size() < length)
                        break;
                    inStart_ += length;
                    continue;
                }
                size_t consumed = 0;
                const ParseOutcome outcome = parseRtspMessage(buffered, answer, consumed);
                if (outcome == ParseOutcome::NeedMore)
                    break;
                if (outcome == ParseOutcome::Bad) {
                    fail(Problem::BadData, method + ": the camera's answer cannot be read");
                    return false;
                }
                inStart_ += consumed;
                answered_ = true;
                // Requests from the camera and answers with another CSeq are read and dropped; an
                // answer with no readable CSeq is taken as the one awaited.
                got = answer.isResponse && (answer.cseq() == wanted || answer.cseq() < 0);
            }
            if (got)
                break;
            bool closed = false;
            if (!readMore(deadline, closed)) {
                if (stopping_.load())
                    return false;
                if (closed)
                    fail(answered_ ? Problem::ConnectionLost : Problem::NoAnswer, method + ": the camera closed the connection");
                else
                    fail(Problem::NoAnswer, method + ": no answer from the camera");
                return false;
            }
        }
        if (answer.status == 401) {
            const AuthChallenge challenge = chooseChallenge(answer.allHeaders("WWW-Authenticate"));
            // One more try with the credentials, or with a fresh nonce when the old one ran out;
            // a second refusal is final, so that a wrong password never hammers the camera.
            const bool staleNonce = challenge.stale && challenge_.scheme == AuthChallenge::Scheme::Digest && !renewed;
            // Trace: the first 401 sets retried. A second 401 marked stale under Digest is allowed
            // once and sets renewed, so a third 401 fails. At most three sends are made, and only
            // when the URL has a user and the challenge names a scheme.
            if ((!retried || staleNonce) && config_.url.hasUser && challenge.scheme != AuthChallenge::Scheme::None) {
                renewed = renewed || retried;
                retried = true;
                challenge_ = challenge;
                nonceCount_ = 0;
                clientNonce_ = randomNonce();
                continue;
            }
            fail(Problem::Refused, method + ": " + std::to_string(answer.status) + " " + answer.reason);
            return false;
        }
        // With AnyStatus::Accepted, every status except 401 goes back to the caller to judge.
        if ((answer.status < 200 || answer.status >= 300) && anyStatus == AnyStatus::Refused) {
            fail(problemOfStatus(answer.status), method + ": " + std::to_string(answer.status) + " " + answer.reason);
            return false;
        }
        return true;
    }
}

bool RtspReader::startSession()
{
    // Allocated here, on the reading thread, before the first request can read into it.
    in_.resize(kReceiveBufferBytes);
    const std::string url = config_.url.withoutCredentials();
    RtspMessage answer;
    // OPTIONS tells whether the camera keeps a session alive on GET_PARAMETER; some cameras
    // refuse it without credentials, which DESCRIBE sorts out, so its refusal is no failure.
    if (!request("OPTIONS", url, {}, answer, AnyStatus::Accepted))
        return false;
    // Trusted only from a 2xx answer; otherwise keep-alives stay on OPTIONS.
    if (const std::string* methods = answer.header("Public"); methods && answer.status / 100 == 2)
        keepAliveWithGetParameter_ = methods->find("GET_PARAMETER") != std::string::npos;

    if (!request("DESCRIBE", url, "Accept: application/sdp\r\n", answer))
        return false;
    SessionDescription description;
    if (!parseSdp(answer.body, description)) {
        fail(Problem::BadData, "the camera's session description cannot be read");
        return false;
    }
    size_t videoIndex = 0;
    switch (chooseVideo(description, videoIndex, codec_)) {
    case VideoChoice::Found:
        break;
    case VideoChoice::NoVideo:
        fail(Problem::NoVideo, "the stream has no video");
        return false;
    case VideoChoice::Unsupported:
        fail(Problem::UnsupportedCodec, "the camera's video is in a codec the station cannot read");
        return false;
    case VideoChoice::OtherReader:
        note(PipelineNote::Kind::Handover);
        return false;
    }
    sawVideo_.store(true);
    const SdpMedia& videoMedia = description.media[videoIndex];
    // 90000 Hz when the rtpmap gives no rate.
    videoClockRate_ = videoMedia.clockRate > 0 ? videoMedia.clockRate : 90000;
    std::optional<SoundChoice> sound;
    if (config_.soundOut) {
        bool otherSound = false;
        sound = chooseSound(description, otherSound);
        if (!sound && otherSound) {
            // Sound in a form we do not unpack (LATM, a low bit-rate AAC mode): the general
            // pipeline reads it, so that the recording keeps its sound.
            note(PipelineNote::Kind::Handover);
            return false;
        }
    }

    // Seeded with the description's parameter sets, so that key frames arriving without them can
    // still be completed.
    parameterSets_ = std::make_unique<ParameterSetCache>(codec_);
    parameterSets_->remember(describedParameterSets(codec_, videoMedia));
    bool decodingOrder = false;
    if (const std::string* don = videoMedia.parameter("sprop-max-don-diff"))
        decodingOrder = *don != "0";
    video_ = std::make_unique<VideoDepacketizer>(codec_, [this](const VideoUnit& unit) { deliverVideo(unit); }, decodingOrder);
    // Set up before SETUP and PLAY, so that decoder_ exists before the first packet and never
    // changes while deliverVideo() runs.
    if (config_.decodeBranch)
        setUpDecoder(codec_);

    // Taken from the DESCRIBE answer now, because each SETUP below overwrites `answer`.
    const std::string base = controlBase(answer, url);
    const std::string sessionControl = resolveControl(base, description.control);
    auto setUp = [&](const SdpMedia& media, int channel) -> std::optional<int> {
        // Media controls resolve against the session's own control when it has one, otherwise
        // against the base.
        const std::string target = resolveControl(description.control.empty() ? base : sessionControl, media.control);
        if (!request("SETUP", target,
                     "Transport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(channel) + "-" + std::to_string(channel + 1) + "\r\n",
                     answer))
            return std::nullopt;
        if (const std::string* header = answer.header("Session")) {
            if (const auto parsed = parseSessionHeader(*header)) {
                session_ = parsed->id;
                sessionTimeoutSeconds_ = parsed->timeoutSeconds;
            }
        }
        const std::string* transport = answer.header("Transport");
        const auto channels = transport ? interleavedChannels(*transport) : std::nullopt;
        // The camera may pick other channels than those asked for; the first of its pair carries
        // RTP, and the one after it is read as RTCP. With no Transport header the requested
        // channel is assumed.
        return channels ? channels->first : channel;
    };
    // Video asks for channels 0-1 and sound for 2-3, so the two pairs never overlap.
    const auto videoChannel = setUp(videoMedia, 0);
    if (!videoChannel)
        return false;
    videoChannel_ = *videoChannel;
    if (sound) {
        const auto soundChannel = setUp(description.media[sound->index], 2);
        if (!soundChannel)
            return false;
        soundChannel_ = *soundChannel;
        soundChoice_ = *sound;
        SoundFormat format;
        format.codec = sound->codec;
        format.sizeLength = sound->sizeLength;
        format.indexLength = sound->indexLength;
        sound_ = std::make_unique<SoundDepacketizer>(format, [this](const SoundFrame& frame) { deliverSound(frame); });
    }
    // Each SETUP may replace the session id; without any, PLAY and keep-alives could not name the
    // session.
    if (session_.empty()) {
        fail(Problem::Failed, "SETUP: the camera gave no session");
        return false;
    }
    // PLAY goes to the same address SETUP resolved against, asking for the stream from its start.
    return request("PLAY", description.control.empty() ? base : sessionControl, "Range: npt=0.000-\r\n", answer);
}

void RtspReader::setUpDecoder(VideoCodec codec)
{
    // A copy that is only fed coded pictures: its own coded and sound outputs are off, so nothing
    // is reported twice.
    PipelineConfig config = config_;
    config.fedCodec = codec;
    config.codedOut = false;
    config.soundOut = false;
    auto decoder = std::make_unique<StreamPipeline>(config, callbacks_, notes_);
    decoder->setDecoding(decodeWanted_.load());
    if (!decoder->build() || !decoder->play())
        return; // its own note says why
    std::lock_guard<std::mutex> lock(decoderLock_);
    decoder_ = std::move(decoder);
    decoder_->setDecoding(decodeWanted_.load());
}

void RtspReader::receive()
{
    // Half the session's timeout between keep-alives, as the camera expects something
    // well before it would drop the session.
    const int64_t keepAliveNs = std::max<int64_t>(1, sessionTimeoutSeconds_ / 2) * 1000 * kNsPerMs;
    int64_t nextKeepAlive = nowNs() + keepAliveNs;
    const std::string url = config_.url.withoutCredentials();
    for (;;) {
        if (!handleBuffered())
            return;
        if (ended_) {
            note(PipelineNote::Kind::Ended);
            return;
        }
        // Due also while pictures pour in: a camera may count only requests as signs of life.
        if (nowNs() >= nextKeepAlive) {
            // Sent without waiting for the answer; handleBuffered() later reads it and drops it.
            if (!sendText(requestText(keepAliveWithGetParameter_ ? "GET_PARAMETER" : "OPTIONS", url, {}),
                          nowNs() + static_cast<int64_t>(config_.connectTimeoutMs) * kNsPerMs))
                return;
            nextKeepAlive = nowNs() + keepAliveNs;
        }
        bool closed = false;
        // The keep-alive time is the read deadline, so a quiet stream still wakes up in time to
        // send one.
        if (!readMore(nextKeepAlive, closed)) {
            if (stopping_.load() || failed_.load())
                return;
            if (closed) {
                // Bytes read before the close are still handled, so that a final RTCP goodbye ends
                // the stream instead of being reported as a loss.
                handleBuffered();
                if (ended_)
                    note(PipelineNote::Kind::Ended);
                else
                    fail(Problem::ConnectionLost, "the camera closed the connection");
                return;
            }
        }
    }
}

bool RtspReader::handleBuffered()
{
    size_t unframed = 0;
    while (inStart_ < inEnd_) {
        const uint8_t* data = in_.data() + inStart_;
        const size_t available = inEnd_ - inStart_;
        // An interleaved frame: '$', channel, then a 16-bit length; an incomplete one waits for
        // more bytes.
        if (data[0] == '$') {
            if (available < 4)
                return true;
            const size_t length = static_cast<size_t>(data[2]) << 8 | data[3];
            if (available < 4 + length)
                return true;
            dispatch(data[1], data + 4, length);
            inStart_ += 4 + length;
            unframed = 0;
            continue;
        }
        // Text that starts with an upper-case letter is tried as an RTSP message; if it cannot be
        // parsed it falls through to the resync below.
        if (data[0] == 'R' || (data[0] >= 'A' && data[0] <= 'Z')) {
            // An answer to a keep-alive, or a request of the camera's own.
            RtspMessage message;
            size_t consumed = 0;
            const std::string_view text(reinterpret_cast<const char*>(data), available);
            const ParseOutcome outcome = parseRtspMessage(text, message, consumed);
            if (outcome == ParseOutcome::NeedMore)
                return true;
            if (outcome == ParseOutcome::Done) {
                inStart_ += consumed;
                if (!message.isResponse) {
                    // Requests of the camera's own are refused, echoing their CSeq, or 0 when they
                    // have none.
                    const std::string reply = "RTSP/1.0 501 Not Implemented\r\nCSeq: " + std::to_string(std::max(0, message.cseq())) + "\r\n\r\n";
                    if (!sendText(reply, nowNs() + static_cast<int64_t>(config_.connectTimeoutMs) * kNsPerMs))
                        return false;
                }
                continue;
            }
        }
        // Bytes that belong to nothing: find the next packet's start.
        const void* next = std::memchr(data + 1, '$', available - 1);
        // Skips to the next '$' after the first byte, or past everything; e.g. 10 stray bytes with
        // a '$' at offset 6 skip 6.
        const size_t skipped = next ? static_cast<size_t>(static_cast<const uint8_t*>(next) - data) : available;
        inStart_ += skipped;
        unframed += skipped;
        // Counts stray bytes in a row since the last good frame, so only a long run of them fails.
        if (unframed > kMaxUnframedBytes) {
            fail(Problem::BadData, "the camera sends bytes that are neither packets nor answers");
            return false;
        }
    }
    return true;
}

void RtspReader::dispatch(int channel, const uint8_t* data, size_t size)
{
    // RTP that cannot be parsed is dropped without a note.
    if (channel == videoChannel_ || channel == soundChannel_) {
        RtpPacket packet;
        if (!parseRtp(data, size, packet))
            return;
        if (channel == videoChannel_)
            video_->push(packet);
        else if (sound_)
            sound_->push(packet);
        return;
    }
    // RTCP: its reports say nothing we need over TCP, but a goodbye ends the stream.
    if (channel == videoChannel_ + 1 && rtcpSaysGoodbye(data, size))
        ended_ = true;
}

void RtspReader::deliverVideo(const VideoUnit& unit)
{
    std::span<const uint8_t> bytes = unit.bytes;
    // A unit counts as a key frame only when it also carries its parameter sets; the cache below
    // may complete it into completed_.
    bool key = unit.keyFrame && unit.hasParameterSets;
    if (unit.keyFrame || unit.hasParameterSets) {
        if (parameterSets_->complete(bytes, completed_)) {
            bytes = completed_;
            key = true;
        }
    }
    if (!codedStarted_ && !key)
        return; // before the first complete key frame nothing can be decoded
    // Kept after the first key frame, so the clock anchors to a picture that is actually
    // delivered.
    const int64_t ptsNs = videoClock_.map(unit.rtpTime, videoClockRate_, batchArrivalNs_);
    bool sizeChanged = false;
    if (key) {
        int width = 0, height = 0;
        // The size is read only from key frames, and a change is noted only after the first one.
        if (unitPictureSize(codec_, bytes, width, height) && (width != width_ || height != height_)) {
            sizeChanged = codedStarted_;
            width_ = width;
            height_ = height;
        }
    }
    auto info = [&] {
        StreamInfo out;
        out.codec = codec_;
        out.width = width_;
        out.height = height_;
        return out;
    };
    if (!codedStarted_) {
        codedStarted_ = true;
        firstRtpTime_ = unit.rtpTime;
        note(PipelineNote::Kind::FirstKeyFrame, info());
    } else if (sizeChanged) {
        note(PipelineNote::Kind::SizeChanged, info());
    }
    // The rate from the camera's own times, which arrival jitter does not blur (cameras
    // rarely say it in the description).
    if (countedPictures_ >= 0 && ++countedPictures_ >= 11 && unit.rtpTime > firstRtpTime_) {
        // Counting starts at the first key frame, and the rate is taken once. E.g. eleven pictures
        // spanning 30000 ticks at 90000 Hz give 10 × 90000 / 30000 = 30; setting the count to -1
        // stops further counting.
        StreamInfo rated = info();
        rated.rate = (countedPictures_ - 1) * static_cast<double>(videoClockRate_) / static_cast<double>(unit.rtpTime - firstRtpTime_);
        countedPictures_ = -1;
        note(PipelineNote::Kind::InfoUpdated, rated);
    }
    if (config_.codedOut && callbacks_->coded) {
        CodedPicture picture;
        picture.codec = codec_;
        // Points into completed_ or the unit's own bytes, which belong to the reader or the
        // depacketizer.
        picture.data = bytes.data();
        picture.size = bytes.size();
        picture.ptsNs = ptsNs;
        picture.keyFrame = key;
        picture.width = width_;
        picture.height = height_;
        picture.connection = config_.connection;
        callbacks_->coded(picture);
    }
    if (decoder_) // made before the first packet, on this thread; only shutdown() takes it
        decoder_->pushCoded(bytes, ptsNs, key);
}

void RtspReader::deliverSound(const SoundFrame& frame)
{
    // Noted once, on the first frame, whether or not a sound callback exists.
    if (!soundNoted_) {
        soundNoted_ = true;
        StreamInfo info;
        info.sound = soundChoice_.codec;
        info.soundRate = soundChoice_.rate;
        info.soundChannels = soundChoice_.channels;
        note(PipelineNote::Kind::SoundFound, info);
    }
    if (!callbacks_->sound)
        return;
    SoundPacket packet;
    packet.codec = soundChoice_.codec;
    packet.data = frame.bytes.data();
    packet.size = frame.bytes.size();
    // A clock separate from the video clock, running at the chosen sound rate.
    packet.ptsNs = soundClock_.map(frame.rtpTime, soundChoice_.rate, batchArrivalNs_);
    packet.rate = soundChoice_.rate;
    packet.channels = soundChoice_.channels;
    // Passed only when the description gave a decoder configuration (AAC), so the pointer is left
    // unset otherwise.
    if (!soundChoice_.config.empty()) {
        packet.config = soundChoice_.config.data();
        packet.configSize = soundChoice_.config.size();
    }
    packet.connection = config_.connection;
    callbacks_->sound(packet);
}

void RtspReader::sayGoodbye()
{
    // Only once the camera has answered and given a session, and while the socket is still open.
    if (!socket_ || session_.empty() || !answered_)
        return;
    // Best effort and without waiting for the answer: the camera frees the session at once
    // instead of after its timeout, and a camera with a limit on sessions lets us back in.
    const std::string text = requestText("TEARDOWN", config_.url.withoutCredentials(), {});
    // MSG_DONTWAIT so a full socket never holds up the stop; run() closes the socket right after.
    [[maybe_unused]] const ssize_t sent = ::send(socket_.get(), text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

} // namespace vantry::netcam::detail
