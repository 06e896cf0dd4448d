#pragma once

#include "station/core/capture/camera_channel.h"
#include "station/core/hub/clock.h"
#include "station/core/recording/record_codecs.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vantry::common {
class AviWriter;
class GsmEncoder;
} // namespace vantry::common

namespace vantry::station {

// The recording side of one camera's capture graph: the frame-rate controllers ("VXFRC Video",
// "VXFRC Audio"), the video compressor named by VCodec (VX01 by default, or an H.264 encoder),
// the sound compressor named by ACodec (GSM 6.10 by default; PCM, A-law, mu-law, MP3), and the
// record file they feed.
//
// A compressor that cannot be built, or that fails while recording, gives way to the defaults
// for this camera: recording never stops for a compressor. Each such change is told through
// the notice handler on the hub's thread.
//
// The graph keeps running across file changes: the recorder swaps the file under the branch's
// lock, and the next file begins with a key frame that the encoder is asked for. The appsinks
// call in on GStreamer's streaming threads; everything else comes on the hub's thread.
class RecordBranch final : public RecordingBranch {
public:
    RecordBranch(int cameraIndex, const Clock& clock);
    ~RecordBranch() override;
    RecordBranch(const RecordBranch&) = delete;
    RecordBranch& operator=(const RecordBranch&) = delete;

    GstElement* createVideoBranch(const FrameFormat& format) override;
    GstElement* createCodedBranch(const CodedFormat& format) override;
    GstElement* createAudioBranch(int channels, int bytesPerSample, int rate) override;
    GstElement* createKeptSoundBranch() override;
    void streamingFailed(GstObject* source) override;

    // The compressors as the settings name them (long or factory names; empty = default).
    // They apply from the next graph on.
    void setCompressors(const std::string& videoCodec, const std::string& audioCodec);
    // Encoder quality 0..100 (nVQuality) and the rate written into new files when the caps
    // carry none.
    void setQuality(int quality);
    void setFallbackFrameRate(int framesPerSecond);
    // Receives the reasons for falling back to the default compressors (hub's thread).
    void setNoticeHandler(std::function<void(const std::string&)> handler);
    // The compressors of the graph built last (their long names).
    std::string videoCompressorInUse() const;
    std::string audioCompressorInUse() const;

    // Starts a new record file at path; frames go into it from the next key frame on.
    // 0, or -1 when the file cannot be created (the reason is in lastError()).
    int openFile(const std::string& path);
    // Takes the current file away from the streaming threads (nullptr when there is none).
    std::unique_ptr<common::AviWriter> takeFile();
    // The frame-rate controllers' gate (bit 0 of their mode; rate limiting stays off).
    // Opening it asks the encoder for a key frame.
    void setGate(bool open);
    bool isGateOpen() const { return gateOpen_.load(); }
    // An event was recorded into the current file (kept in its time marks for a repair).
    void markEvent();

    uint32_t framesWritten() const;
    // The open file holds nothing but the pictures it began with from the previous file (the
    // camera went quiet right after the change): it repeats what is kept already.
    bool holdsOnlyRepeatedPictures() const;
    // The camera stopped: the pictures since its last key frame begin no further file.
    void forgetKeptPictures();
    uint64_t fileBytes() const;
    // Set by a streaming thread when the file nears the AVI size limit; the recorder changes
    // the file then.
    bool fileFull() const { return fileFull_.load(); }
    // A write into the current file failed (a full or vanished disk): the rest of the file is
    // lost, so the recorder starts a new one once there is room again.
    bool writeFailed() const { return writeFailed_.load(); }
    std::string lastError() const;

private:
    struct Elements;

    void writeVideo(GstElement* sink);
    void writeAudio(GstElement* sink);
    void writeKeptSound(GstElement* sink);
    bool waitingForSoundLocked() const;
    bool writeHeadersLocked(GstElement* videoSink);
    void writeFrameLocked(const uint8_t* data, size_t size, bool keyFrame, int32_t second);
    void keepForNextFile(const uint8_t* data, size_t size, bool keyFrame, int32_t second);
    void replayKeptLocked(GstElement* videoSink);
    void applyGate(GstElement* frc);
    void requestKeyFrameLocked();
    void notice(const std::string& text);
    GstElement* buildVideoBin(const VideoCompressor& compressor, const FrameFormat& format, std::string& why);
    GstElement* buildAudioBin(const AudioCompressor& compressor, int channels, int rate, std::string& why);

    [[maybe_unused]] const int cameraIndex_;
    const Clock& clock_;
    std::function<void(const std::string&)> noticeHandler_;
    mutable std::mutex lock_; // the writer, the encoder state and the element pointers
    std::unique_ptr<Elements> elements_;
    std::unique_ptr<common::AviWriter> writer_;
    std::unique_ptr<common::GsmEncoder> gsm_;
    std::string videoCodec_;
    std::string audioCodec_;
    std::string videoInUse_;
    std::string audioInUse_;
    VideoCoding videoCoding_ = VideoCoding::Vx01;
    common::RecordAudioFormat audioFormat_;
    // A compressor that failed while streaming: the next graph uses the default instead.
    std::string videoFailure_;
    std::string audioFailure_;
    // Recording a camera's own pictures: no key frame can be asked for, so the pictures since
    // the last key frame are kept, and a new file starts with them (it overlaps the old one by
    // less than a group of pictures instead of losing it).
    struct KeptFrame {
        std::vector<uint8_t> data;
        bool keyFrame = false;
        int32_t second = 0;
    };
    static constexpr size_t kMaxKeptBytes = 32u << 20;
    bool passThrough_ = false;
    bool formatChanged_ = false; // the camera's pictures no longer fit the open file
    int codedRate_ = 0;
    std::vector<KeptFrame> kept_;
    size_t keptBytes_ = 0;
    // A picture came since the kept ones last began a file: a camera that has gone quiet must
    // not fill file after file with the same pictures.
    bool keptFresh_ = false;
    uint32_t repeatedFrames_ = 0; // how many pictures the open file began with from the last
    bool headersWritten_ = false;
    bool waitingForKeyFrame_ = true;
    bool keyFrameAsked_ = false;
    bool audioBranch_ = false;
    // The camera's own sound: its format is known from its first packet; a file whose headers
    // came before that has no sound stream.
    bool keptSound_ = false;
    bool keptSoundKnown_ = false;
    bool fileHasSound_ = false;
    int width_ = 0;
    int height_ = 0;
    int fallbackRate_ = 30;
    int quality_ = 75;
    std::string lastError_;
    std::atomic<bool> gateOpen_ { true };
    std::atomic<bool> fileFull_ { false };
    std::atomic<bool> writeFailed_ { false };
};

} // namespace vantry::station
