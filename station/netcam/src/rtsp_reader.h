// Our own RTSP client for the common camera: RTSP over TCP with the RTP packets interleaved in
// the same connection, H.264 or H.265 video, G.711 or AAC sound. It replaces the general
// GStreamer pipeline there because that pipeline (session manager, jitter buffer, depayloader,
// parser) costs about twice the processor time of reading the same bytes directly, and over
// TCP none of that machinery has anything to do: nothing arrives late, twice or out of order.
//
// One thread of its own per stream does everything network: connecting, the requests, the
// keep-alive and reading; it waits only in poll(), which stop() wakes. Coded pictures go
// straight to the coded callback; decoding, when asked, is a small fed pipeline behind it.
#pragma once

#include "rtp_depacketizer.h"
#include "rtsp_protocol.h"
#include "stream_pipeline.h"

#include "platform/unique_fd.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantry::netcam::detail {

// Maps a stream's RTP times onto the monotonic clock: anchored at the arrival of its first
// packet, then following the arrival times by at most a millisecond per step, so that a camera
// clock running fast or slow neither drifts away from ours nor makes times jump.
class CaptureClock {
public:
    int64_t map(int64_t rtpTime, int clockRate, int64_t arrivalNs);

private:
    bool anchored_ = false;
    int64_t offsetNs_ = 0;
};

class RtspReader : public StreamInput {
public:
    RtspReader(PipelineConfig config, const SourceCallbacks* callbacks, NoteSink notes);
    ~RtspReader() override;

    bool build() override;
    bool play() override;
    void shutdown() override;
    void setDecoding(bool on) override;
    int64_t lastDataNs() const override { return lastDataNs_.load(); }
    bool sawVideo() const override { return sawVideo_.load(); }
    std::string decoderName() const override;

private:
    enum class Wait { Ready, Stopped, TimedOut, Failed };

    void run();
    bool openConnection();
    bool startSession();
    void receive();
    void sayGoodbye();

    Wait waitFor(short events, int64_t deadlineNs);
    bool sendText(const std::string& text, int64_t deadlineNs);
    bool readMore(int64_t deadlineNs, bool& closed);
    // An answer other than 2xx fails the session unless `anyStatus` accepts it (a refusal of
    // the credentials always fails it).
    enum class AnyStatus { Refused, Accepted };
    bool request(const std::string& method, const std::string& url, const std::string& extraHeaders, RtspMessage& answer,
                 AnyStatus anyStatus = AnyStatus::Refused);
    std::string requestText(const std::string& method, const std::string& url, const std::string& extraHeaders);
    bool handleBuffered();
    void dispatch(int channel, const uint8_t* data, size_t size);
    void deliverVideo(const VideoUnit& unit);
    void deliverSound(const SoundFrame& frame);
    void setUpDecoder(VideoCodec codec);
    void fail(Problem problem, const std::string& detail);
    void note(PipelineNote::Kind kind, StreamInfo info = {});

    PipelineConfig config_;
    const SourceCallbacks* callbacks_;
    NoteSink notes_;
    std::thread thread_;
    platform::UniqueFd socket_;
    platform::UniqueFd wake_;
    std::atomic<bool> stopping_ { false };
    std::atomic<bool> failed_ { false };
    std::atomic<int64_t> lastDataNs_ { 0 };
    std::atomic<bool> sawVideo_ { false };
    std::atomic<bool> decodeWanted_ { false };

    mutable std::mutex decoderLock_; // the decoder is made on the reader's thread
    std::unique_ptr<StreamPipeline> decoder_;

    // The reader thread's own state.
    std::vector<uint8_t> in_;
    size_t inStart_ = 0;
    size_t inEnd_ = 0;
    int cseq_ = 0;
    std::string session_;
    int sessionTimeoutSeconds_ = 60;
    bool keepAliveWithGetParameter_ = false;
    AuthChallenge challenge_;
    uint32_t nonceCount_ = 0;
    std::string clientNonce_;
    bool answered_ = false; // the camera answered anything at all
    bool ended_ = false;    // the camera said goodbye
    int64_t batchArrivalNs_ = 0;

    VideoCodec codec_ = VideoCodec::Unknown;
    int videoChannel_ = 0;
    int soundChannel_ = -1;
    int videoClockRate_ = 90000;
    std::unique_ptr<VideoDepacketizer> video_;
    std::unique_ptr<SoundDepacketizer> sound_;
    SoundChoice soundChoice_;
    CaptureClock videoClock_;
    CaptureClock soundClock_;
    std::unique_ptr<ParameterSetCache> parameterSets_;
    std::vector<uint8_t> completed_;
    bool codedStarted_ = false;
    int width_ = 0;
    int height_ = 0;
    int64_t firstRtpTime_ = 0;
    int countedPictures_ = 0;
    bool soundNoted_ = false;
};

} // namespace vantry::netcam::detail
