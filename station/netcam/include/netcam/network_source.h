// A network camera as a source of pictures: RTSP (H.264, H.265, MJPEG; AAC or G.711 sound),
// HTTP(S) MJPEG, or a clip file played in a loop at its own rate.
//
// It hands over, on streaming threads (GStreamer's, or the thread of our own RTSP reader, which
// takes RTSP over TCP with H.264/H.265 and leaves the rest to GStreamer's RTSP source):
//  - the camera's own coded pictures, one access unit each, in byte-stream form, with the
//    parameter sets before every key frame, for recording without re-encoding;
//  - the camera's sound packets as they come;
//  - decoded I420 pictures for detection and live display, taken from the substream when there
//    is one (else the main stream), scaled to the asked size and thinned to the asked rate
//    before anything is copied; the decoder runs only while decoding is switched on.
// Connecting, losing the camera and reconnecting (back-off 1, 2, 4, ... 30 s) happen on the
// source's own thread; no call of this class waits for the network.
#pragma once

#include "netcam/access_unit.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vantry::netcam {

enum class Transport { Tcp, Udp };
enum class SoundCodec { None, Aac, Alaw, Mulaw };
enum class StreamRole { Main, Substream };

const char* soundCodecName(SoundCodec codec); // "AAC", "G.711 A-law", "G.711 mu-law", "none"
const char* streamRoleName(StreamRole role);  // "main stream", "substream"

// Why a camera is not (or no longer) delivering. The texts complete "... stopped sending (TEXT)".
enum class Problem {
    None,
    BadAddress,       // "the address is not a camera address"
    CannotReach,      // "cannot reach the host"
    Refused,          // "the camera refused the user name or password"
    NotFound,         // "not found"
    NoAnswer,         // "the camera does not answer"
    NoVideo,          // "no video in the stream"
    UnsupportedCodec, // "a codec the station cannot read"
    BadData,          // "truncated or garbage data"
    NoKeyFrame,       // "no key frame"
    SizeChanged,      // "the picture size changed"
    ConnectionLost,   // "the connection was lost"
    Stalled,          // "nothing arrived for a while"
    StreamEnded,      // "the stream ended"
    Failed,           // "the stream could not be played"
};

const char* problemText(Problem problem);

struct CodedPicture {
    VideoCodec codec = VideoCodec::Unknown;
    const uint8_t* data = nullptr; // one access unit; valid during the call only
    size_t size = 0;
    int64_t ptsNs = 0;       // capture time on the monotonic clock (steady_clock's), continuous across reconnects
    int64_t durationNs = -1; // -1 when unknown
    bool keyFrame = false;   // a key frame always carries its parameter sets
    int width = 0;
    int height = 0;
    uint64_t connection = 0; // counts connections: a new value means the stream started again
};

struct SoundPacket {
    SoundCodec codec = SoundCodec::None;
    const uint8_t* data = nullptr; // AAC: one raw frame; G.711: samples; valid during the call only
    size_t size = 0;
    int64_t ptsNs = 0;
    int rate = 0;
    int channels = 0;
    const uint8_t* config = nullptr; // AAC: the AudioSpecificConfig
    size_t configSize = 0;
    uint64_t connection = 0;
};

struct Picture {
    int width = 0;
    int height = 0;
    const uint8_t* planes[3] = {}; // I420: Y, U, V; valid during the call only
    int strides[3] = {};
    int64_t ptsNs = 0;
    StreamRole from = StreamRole::Main;
};

struct StreamInfo {
    VideoCodec codec = VideoCodec::Unknown;
    int width = 0;
    int height = 0;
    double rate = 0; // pictures per second, 0 while unknown
    SoundCodec sound = SoundCodec::None;
    int soundRate = 0;
    int soundChannels = 0;
    std::string decoder; // the decoder element in use, empty while none runs
};

enum class SourceEventKind {
    Connecting, // an attempt starts (attempt counts from 1)
    Playing,    // pictures come (info filled)
    Lost,       // it stopped, with its problem; retryInMs until the next attempt (-1: none)
    Changed,    // while playing: the picture size or codec changed (info filled)
    Stopped,    // stop() is done: no callback follows
};

struct SourceEvent {
    SourceEventKind kind = SourceEventKind::Connecting;
    StreamRole role = StreamRole::Main;
    Problem problem = Problem::None;
    std::string detail; // what the library said, for the text log; passwords already hidden
    StreamInfo info;
    int attempt = 0;
    int retryInMs = -1;
};

struct SourceTiming {
    int firstRetryMs = 1000;
    int maxRetryMs = 30000;
    int connectTimeoutMs = 10000;  // no answer at all within this: NoAnswer
    int keyFrameTimeoutMs = 15000; // data but no key frame within this: NoKeyFrame
    int stallTimeoutMs = 5000;     // while playing, nothing within this: Stalled
    int playingForResetMs = 10000; // playing this long sets the back-off back to its first step
    bool reconnect = true;
};

struct SourceSettings {
    std::string url;          // main stream, with credentials when the camera needs them
    std::string substreamUrl; // optional low-resolution stream for decoded pictures
    Transport transport = Transport::Tcp;
    int pictureWidth = 0; // decoded picture size; 0 = the stream's own
    int pictureHeight = 0;
    double pictureRate = 0; // at most this many decoded pictures per second; 0 = every one
    bool decode = false;    // decoding at start (setDecoding switches it)
    bool softwareDecoderOnly = false;
    SourceTiming timing;
};

struct SourceCallbacks {
    std::function<void(const CodedPicture&)> coded; // streaming thread; keep it short
    // The substream's own coded pictures (when there is a substream), for passing it on as it
    // comes; the substream's sound is not taken.
    std::function<void(const CodedPicture&)> codedSubstream;
    std::function<void(const SoundPacket&)> sound; // streaming thread
    std::function<void(const Picture&)> picture;   // streaming thread
    std::function<void(const SourceEvent&)> event; // the source's own thread
};

class NetworkSource {
public:
    NetworkSource(SourceSettings settings, SourceCallbacks callbacks);
    // Stops and waits for the source's thread, which has nothing left to wait for once
    // stop() was called (the pipelines' own waits are bounded to a fraction of a second).
    ~NetworkSource();
    NetworkSource(const NetworkSource&) = delete;
    NetworkSource& operator=(const NetworkSource&) = delete;

    // Starts connecting; false (and a Lost event with BadAddress) when an address is unusable.
    bool start();
    // Returns at once; the Stopped event follows from the source's thread.
    void stop();
    void setDecoding(bool on);
    bool decoding() const;
    // The newest information of the main stream (of the substream for the decoded pictures).
    StreamInfo info(StreamRole role = StreamRole::Main) const;
    // The address as it may be shown.
    std::string redactedUrl(StreamRole role = StreamRole::Main) const;

    class Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// Reconnection back-off: 1, 2, 4, ... up to the maximum (attempt counts failures from 1).
int retryDelayMs(const SourceTiming& timing, int failures);

} // namespace vantry::netcam
