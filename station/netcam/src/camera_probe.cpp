/*
 * Opens a camera once on a background thread to learn what it sends, and reports a single
 * ProbeResult through the done callback. Impl runs a NetworkSource with reconnection turned off,
 * and the source's callbacks set flags under mutex_ and signal wake_. Meanwhile run waits until
 * the stream plays and its picture rate is known (with a short extra wait for sound), until the
 * stream is lost, until the probe is cancelled, or until the deadline passes. The destructor
 * cancels the probe and waits for the thread, and a cancelled probe never calls done.
 */
#include "netcam/camera_probe.h"

#include "netcam/camera_url.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace vantry::netcam {

using Clock = std::chrono::steady_clock;

// Example: "H.264 1920x1080 at 25 pictures/s, sound AAC"; %.3g prints 29.97 as 30. A failed probe
// gives only the problem's text.
std::string ProbeResult::summary() const
{
    if (!ok)
        return problemText(problem);
    char text[160];
    if (info.rate > 0)
        std::snprintf(text, sizeof text, "%s %dx%d at %.3g pictures/s", codecName(info.codec), info.width, info.height,
                      info.rate);
    else
        std::snprintf(text, sizeof text, "%s %dx%d", codecName(info.codec), info.width, info.height);
    std::string line = text;
    if (info.sound != SoundCodec::None)
        line += std::string(", sound ") + soundCodecName(info.sound);
    return line;
}

class CameraProbe::Impl {
public:
    // limitMs is floored at 2000 so the derived times stay positive: at 2000 the connect timeout
    // is 500 ms and the deadline falls at 1300 ms.
    Impl(std::string url, Transport transport, std::function<void(const ProbeResult&)> done, int limitMs)
        : url_(std::move(url))
        , transport_(transport)
        , done_(std::move(done))
        , limitMs_(std::max(limitMs, 2000))
    {
    }

    void run();
    void cancel()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            cancelled_ = true;
        }
        wake_.notify_all();
    }

    // mutex_ guards cancelled_ and finished_, which CameraProbe reads, and also the flags that the
    // source's callback threads write.
    std::mutex mutex_;
    std::condition_variable wake_;
    bool cancelled_ = false;
    bool finished_ = false;
    std::thread thread_;

private:
    std::string url_;
    Transport transport_;
    std::function<void(const ProbeResult&)> done_;
    int limitMs_;
    bool playing_ = false;
    bool lost_ = false;
    bool soundSeen_ = false;
    // Holds the first Lost event; later ones are ignored.
    SourceEvent lostEvent_;
};

void CameraProbe::Impl::run()
{
    const auto started = Clock::now();
    // Leave room within the limit for tearing the connection down and answering.
    const auto deadline = started + std::chrono::milliseconds(limitMs_ - 700);
    SourceSettings settings;
    settings.url = url_;
    settings.transport = transport_;
    settings.timing.reconnect = false;
    settings.timing.connectTimeoutMs = limitMs_ - 1500;
    settings.timing.keyFrameTimeoutMs = limitMs_ - 1500;
    SourceCallbacks callbacks;
    // Even an empty callback makes the source produce coded output.
    callbacks.coded = [](const CodedPicture&) {}; // the rate is measured on the coded pictures
    callbacks.sound = [this](const SoundPacket&) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!soundSeen_) {
            soundSeen_ = true;
            wake_.notify_all();
        }
    };
    callbacks.event = [this](const SourceEvent& event) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (event.kind == SourceEventKind::Playing)
            playing_ = true;
        if (event.kind == SourceEventKind::Lost && !lost_) {
            lost_ = true;
            lostEvent_ = event;
        }
        wake_.notify_all();
    };

    ProbeResult result;
    {
        NetworkSource source(settings, callbacks);
        source.start();
        std::unique_lock<std::mutex> lock(mutex_);
        Clock::time_point playingAt {};
        while (!cancelled_ && !lost_ && Clock::now() < deadline) {
            if (playing_) {
                if (playingAt == Clock::time_point {})
                    playingAt = Clock::now();
                // The lock is released while info() is read, so the source's callbacks, which take
                // mutex_, are not held up.
                lock.unlock();
                const StreamInfo info = source.info();
                lock.lock();
                // The rate and a camera's sound may follow the first picture by a moment. The
                // sound counts once the source's information names it: its first packet may
                // reach us before the source has taken note of its codec.
                const bool soundWait =
                    info.sound == SoundCodec::None && Clock::now() - playingAt < std::chrono::milliseconds(1000);
                // Example: if the rate is known 300 ms after playing starts and no sound has been
                // named, the loop keeps waiting until 1000 ms have passed or sound appears.
                if (info.rate > 0 && !soundWait)
                    break;
            }
            // The 50 ms wake-up is needed because a rate update arrives without any event that
            // would notify wake_.
            wake_.wait_for(lock, std::chrono::milliseconds(50));
        }
        // Returning here releases the lock and then destroys the source, whose destructor stops
        // it; done_ is never called.
        if (cancelled_)
            return;
        result.info = source.info();
        // Having played counts as success even if the rate was still unknown at the deadline, or
        // if the stream was lost afterwards.
        if (playing_) {
            result.ok = true;
        } else if (lost_) {
            result.problem = lostEvent_.problem;
            result.detail = lostEvent_.detail;
        } else {
            result.problem = Problem::NoAnswer;
        }
        // The lock is released before stop so that callbacks still arriving from the source can
        // take mutex_.
        lock.unlock();
        source.stop();
    }
    result.elapsedMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A cancel that arrives after the source has gone still suppresses the answer; finished_
        // is set only when an answer is given.
        if (cancelled_)
            return;
        finished_ = true;
    }
    if (done_)
        done_(result);
}

CameraProbe::CameraProbe(std::string url, Transport transport, std::function<void(const ProbeResult&)> done, int limitMs)
    : impl_(std::make_shared<Impl>(std::move(url), transport, std::move(done), limitMs))
{
    // The thread holds its own shared_ptr, so Impl outlives a detached thread.
    impl_->thread_ = std::thread([impl = impl_] { impl->run(); });
}

CameraProbe::~CameraProbe()
{
    impl_->cancel();
    if (impl_->thread_.joinable()) {
        if (impl_->thread_.get_id() == std::this_thread::get_id())
            impl_->thread_.detach(); // dropped from its own callback: the thread is ending
        else
            impl_->thread_.join();
    }
}

bool CameraProbe::finished() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    return impl_->finished_;
}

} // namespace vantry::netcam
