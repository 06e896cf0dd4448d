#pragma once

#include "platform/main_thread_relay.h"
#include "station/core/capture/capture_device.h"
#include "station/core/capture/capture_plan.h"
#include "station/core/capture/channel_messages.h"
#include "station/core/hub/clock.h"
#include "station/core/capture/frame_store.h"
#include "station/core/motion/motion_monitor.h"
#include "station/core/capture/video_format.h"

#include "netcam/network_source.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

typedef struct _GstElement GstElement;
typedef struct _GstObject GstObject;
typedef struct _GstPad GstPad;
typedef struct _GstBus GstBus;
typedef struct _GstMessage GstMessage;
typedef struct _GstSample GstSample;

class QObject;

namespace vantry::station {

namespace detail {
class NetworkFeed;
class SampleCopier;
} // namespace detail

enum class GraphMode { Preview, Capture };

// What a network camera needs besides its address (ZtCAP%02d/sTransport, sSubstreamURL).
struct NetworkOptions {
    std::string transport = "tcp"; // "tcp" or "udp"
    std::string substreamUrl;      // low-resolution stream for detection and display, may be empty
    friend bool operator==(const NetworkOptions&, const NetworkOptions&) = default;
};

// The camera's capture settings (ZtCAP%02d, VideoSize_ch%02d, AudioFormat_ch%02d and the
// flags that shape the graph); the hub fills it from the channel settings.
struct ChannelConfig {
    std::string videoDevice; // a device's display name, or a network camera's address
    std::string audioDevice; // kCameraSound: the network camera's own sound
    NetworkOptions network;
    std::string videoCodec; // VCodec: empty or "camera" records a network camera's own pictures
    PixelFormat subtype = PixelFormat::I420;
    CaptureSettings capture;
    bool captureAudio = true;
    bool recordAudio = true;
    bool playLiveSound = false;
    int audioChannels = 1;
    int audioBytesPerSample = 2;
    int audioRate = 11025;
    std::string devicesIniPath; // devices.ini in the data folder; may not exist
};

// What the channel reports to the hub. Called on the hub's thread.
class ChannelListener {
public:
    virtual ~ChannelListener() = default;
    // A graph step failed: the step name and text go to the text log, the code with 61304.
    virtual void onGraphFailure(int cameraIndex, const std::string& step, const GraphFailure& failure) = 0;
    // The camera lost its video device (graph torn down, detection stopped), or got its
    // configured device back: the hub re-applies the camera's saved state.
    virtual void onVideoDeviceLost(int /*cameraIndex*/) {}
    virtual void onVideoDeviceReturned(int /*cameraIndex*/) {}
    // The picture format of the new graph (for the frame link and the display).
    virtual void onFrameFormat(int /*cameraIndex*/, const FrameFormat& /*format*/) {}
    // A network camera stopped sending (once per loss; reason as "cannot reach the host",
    // detail what the network library said, passwords hidden), came back, or changed what it
    // sends (the graph is built anew; a record of the old size is closed).
    virtual void onNetworkCameraLost(int /*cameraIndex*/, const std::string& /*reason*/, const std::string& /*detail*/) {}
    virtual void onNetworkCameraBack(int /*cameraIndex*/) {}
    virtual void onNetworkCameraChanged(int /*cameraIndex*/) {}
};

// A network camera's own coded pictures, recorded as they come.
struct CodedFormat {
    bool hevc = false; // H.265, else H.264; byte-stream access units, parameter sets before key frames
    int width = 0;
    int height = 0;
    int frameRate = 0; // 0 when the camera did not say
    friend bool operator==(const CodedFormat&, const CodedFormat&) = default;
};

// The recording side of the capture graph (encoder, frame-rate control and the record file
// writer), plugged in by the recorder. Each call returns a new bin (floating) with one sink
// pad named "sink", or nullptr when it cannot be made.
class RecordingBranch {
public:
    virtual ~RecordingBranch() = default;
    virtual GstElement* createVideoBranch(const FrameFormat& format) = 0;
    // Recording without re-encoding: the camera's coded pictures go into the record as they
    // come. nullptr when the branch cannot take them.
    virtual GstElement* createCodedBranch(const CodedFormat& format)
    {
        (void)format;
        return nullptr;
    }
    // Audio recording is optional: nullptr here with an audio device means "no audio".
    virtual GstElement* createAudioBranch(int channels, int bytesPerSample, int rate) = 0;
    // A network camera's own sound recorded as it comes (AAC frames or G.711 samples, the
    // format in the caps of what arrives); nullptr when the branch cannot take it.
    virtual GstElement* createKeptSoundBranch() { return nullptr; }
    // An element of the graph reported an error (on a streaming thread): a branch whose own
    // element failed may build itself differently next time.
    virtual void streamingFailed(GstObject* source) { (void)source; }
};

// One camera: its devices, its GStreamer graph, its frame store and its motion analysis.
// Graph operations run on the hub's thread; the sample callback on GStreamer's streaming
// thread touches only the frame store.
class CameraChannel final : public DeviceListener {
public:
    CameraChannel(int cameraIndex, DeviceProvider& provider, ChannelListener* listener, MotionListener* motionListener,
                  const Clock& clock = SystemClock::instance());
    ~CameraChannel() override;

    CameraChannel(const CameraChannel&) = delete;
    CameraChannel& operator=(const CameraChannel&) = delete;

    int cameraIndex() const { return cameraIndex_; }

    // Takes the settings and chooses the stored devices; a stored device that is not
    // present leaves the camera without a device (it is taken up when it appears). 1/0.
    int init(const ChannelConfig& config);

    // Chooses devices by display name (empty = none). A name that is not present leaves
    // that device unchosen. When the choice changes the graph is rebuilt and started again
    // as capture when it was capturing, else as preview. 1, or 0 when a graph step failed.
    int ChooseDevices(const std::string& videoDevice, const std::string& audioDevice, const NetworkOptions& network = {});

    int GraphCreate();
    int GraphStart(GraphMode mode);
    int GraphStop();

    // Set picture format: 0 when accepted (the graph is rebuilt when the size or the colour
    // format changed), else the message id to show (61340, 61345).
    int setPictureFormat(int width, int height, PixelFormat subtype);
    // Frame-rate plan result and the user's rate; the graph is rebuilt when the rate in use
    // changes. 1/0.
    int setFrameRatePlan(int maxFrameRate, bool useFrameRateControl);
    int setFrameRate(int frameRate);
    int setLiveSound(bool on);

    void setRecordingBranch(RecordingBranch* branch) { recordingBranch_ = branch; }

    // Pause before a graph that failed to run, or stopped on a streaming error, is started
    // again (for as long as it is wanted and its device is present).
    static constexpr std::chrono::milliseconds kDefaultRestartDelay { 5000 };
    void setRestartDelay(std::chrono::milliseconds delay) { restartDelay_ = delay; }

    bool hasVideoDevice() const { return chosenVideo_.has_value(); }
    // Why a network camera does not send now ("cannot reach the host", ...); empty while it
    // sends, before its first answer, and for a local camera.
    std::string networkProblem() const { return feed_ && networkLossTold_ ? networkProblem_ : std::string(); }
    bool hasAudioDevice() const { return chosenAudio_.has_value(); }
    std::string videoDevice() const { return chosenVideo_ ? chosenVideo_->displayName : std::string(); }
    std::string audioDevice() const { return chosenAudio_ ? chosenAudio_->displayName : std::string(); }
    // The devices the user assigned, kept while they are unplugged (what the settings store).
    const std::string& configuredVideoDevice() const { return config_.videoDevice; }
    const std::string& configuredAudioDevice() const { return config_.audioDevice; }
    const ChannelConfig& config() const { return config_; }

    bool isPreviewRunning() const { return previewRunning_; }
    bool isCaptureRunning() const { return captureRunning_; }
    // The capture graph is built (it may be waiting to be started again after a failure).
    bool isCaptureBuilt() const { return captureBuilt_; }
    bool isGraphBuilt() const { return pipeline_ != nullptr; }
    // The rate the graph asks for, or the device's own rate when it is not set.
    int frameRateInUse() const;
    FrameFormat requestedFormat() const;

    // A microphone's sound as the graph captures it: interleaved samples, unsigned 8-bit or
    // signed 16-bit little-endian.
    struct RawSound {
        const uint8_t* data = nullptr; // valid during the call only
        size_t size = 0;
        int rate = 0;
        int channels = 0;
        int bytesPerSample = 0;
        int64_t ptsNs = -1; // the graph's running time, -1 when unknown
    };

    // What a camera sends, as it comes, for the live video: a network camera's coded pictures
    // (H.264 or H.265 access units), its substream's, and its sound (AAC or G.711), on the
    // connection's threads, recorded or not; a microphone's sound (a local audio device) on the
    // graph's thread while the graph runs. Empty members to stop; when this returns, the listeners before are not
    // called any more.
    struct StreamListener {
        std::function<void(const netcam::CodedPicture&)> coded;
        std::function<void(const netcam::CodedPicture&)> codedSubstream;
        std::function<void(const netcam::SoundPacket&)> sound;
        std::function<void(const RawSound&)> rawSound;
    };
    void setStreamListener(StreamListener listener);

    FrameStore& frameStore() { return store_; }
    MotionMonitor& motion() { return motion_; }

    void onDeviceChanged(DeviceChange change, const CaptureDevice& device) override;

private:
    struct Branch {
        GstPad* teePad = nullptr;
        GstElement* queue = nullptr;
        GstElement* sink = nullptr;
    };

    int applyDevices(const std::string& videoDevice, const std::string& audioDevice);
    int restartGraph();
    int GraphBuildPreview();
    int GraphBuildCapture();
    int GraphBreak();
    int GraphClose();
    int runPipeline(const GraphFailure& failure);
    GstElement* addBranch(GstElement* tee, GstElement* sinkBin, bool coded = false);
    bool makeVideoChain(const CaptureRequest& request);
    bool makeAudioChain();
    bool makeCodedChain();
    bool wantsCameraPictures() const;
    bool picturesSkipGraph() const;
    void setDirectPictures(bool on);
    void startFeed();
    void onFeedEvent(uint64_t serial, const netcam::SourceEvent& event);
    void fail(const std::string& step, const GraphFailure& failure);
    void handleBusError(uint64_t generation, const std::string& detail);
    void removeBranch(GstElement* tee, Branch& branch);
    void scheduleRestart();
    static int onBusMessage(GstBus* bus, GstMessage* message, void* self);

    const int cameraIndex_;
    DeviceProvider& provider_;
    ChannelListener* listener_;
    std::atomic<RecordingBranch*> recordingBranch_ { nullptr }; // read by the bus handler too
    std::chrono::milliseconds restartDelay_ = kDefaultRestartDelay;
    ChannelConfig config_;
    FrameStore store_;
    MotionMonitor motion_;
    std::unique_ptr<detail::SampleCopier> copier_;
    std::unique_ptr<QObject> context_;
    // Streaming threads hand bus errors to the hub's thread; dropped once the channel is gone.
    platform::MainThreadRelay relay_;
    std::recursive_mutex graphLock_;

    std::optional<CaptureDevice> chosenVideo_;
    std::optional<CaptureDevice> chosenAudio_;
    NetworkOptions chosenNetwork_;
    // A network camera's connection, alive while it is the chosen device (graphs come and go).
    std::unique_ptr<detail::NetworkFeed> feed_;
    StreamListener streamListener_; // handed to each feed
    uint64_t feedSerial_ = 0;
    bool networkLossTold_ = false;
    std::string networkProblem_;
    netcam::VideoCodec graphCodec_ = netcam::VideoCodec::Unknown; // what the graph was built for
    std::optional<CodedFormat> codedInGraph_;
    GstElement* codedTee_ = nullptr;
    GstElement* soundTee_ = nullptr; // a network camera's coded sound
    bool directPictures_ = false;    // the camera's decoded pictures go to the store without the graph
    CaptureRequest request_;
    GraphFailure lastFailure_;
    std::optional<GraphMode> wanted_; // what the hub last started, until it stops it

    GstElement* pipeline_ = nullptr;
    GstElement* videoTee_ = nullptr;
    GstElement* audioTee_ = nullptr;
    std::vector<Branch> branches_;
    Branch liveSound_;
    // The microphone's sound for the live video: lives as long as the graph, as liveSound_.
    Branch rawSoundOut_;
    void addRawSoundBranch();
    void takeRawSound(GstSample* sample); // the graph's thread
    std::mutex rawSoundLock_;             // held while the listener is called
    std::function<void(const RawSound&)> rawSoundListener_;
    std::atomic<uint64_t> generation_ { 0 };
    bool previewBuilt_ = false;
    bool captureBuilt_ = false;
    bool previewRunning_ = false;
    bool captureRunning_ = false;
};

} // namespace vantry::station
