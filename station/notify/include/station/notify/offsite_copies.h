// The station's off-site copies: while section Offsite says fEnable=1 the station keeps an
// upload queue that copies each event record as soon as it is finished (every record with
// nWhat=1) and the pictures of each event as soon as they are taken, so that evidence leaves
// the box while the event happens. The queue lives on disk; its threads do the network, and
// nothing here waits for it on the hub's thread.
#pragma once

#include "common/picture.h"
#include "common/service_settings.h"
#include "station/core/hub/offsite_link.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantry::station {
class StationHub;
namespace offsite {
class OffsiteQueue;
}
} // namespace vantry::station

namespace vantry::station::notify {

class OffsiteCopies final : public OffsiteLink {
public:
    struct Options {
        // Waits after failed tries; empty: the queue's own (15 s up to 15 minutes).
        std::vector<std::chrono::milliseconds> retryDelays;
        // Pictures of each event, one every pictureInterval from its start.
        int pictureCount = 3;
        std::chrono::milliseconds pictureInterval { 1000 };
    };

    OffsiteCopies(StationHub& hub, Options options);
    ~OffsiteCopies() override;
    OffsiteCopies(const OffsiteCopies&) = delete;
    OffsiteCopies& operator=(const OffsiteCopies&) = delete;

    // StationEventListener
    void eventBegan(int cameraIndex, EventKind kind) override;
    void offsiteSettingsChanged() override { apply(); }
    void stationClosing() override;

    // RecordCopies
    bool copying() const override { return isCopying(); }
    void recordFinished(const FinishedRecord& record) override;
    bool awaitsCopy(const std::string& path) const override;
    void recordRecycled(int cameraIndex, const std::string& path) override;

    // OffsiteLink
    int64_t oldestWaitingUploadSeconds() const override;
    std::string uploadProblem() const override;
    common::OffsiteQueueState offsiteState() const override;

    bool isCopying() const;
    // Where the event pictures wait for their upload.
    std::string pictureFolder() const;

private:
    // Reads section Offsite and starts, reconfigures or stops the queue.
    void apply();
    void stopPictures();
    void takePictures(int cameraIndex);
    bool sleepUnlessClosing(std::chrono::milliseconds duration);
    std::shared_ptr<offsite::OffsiteQueue> queue() const;
    std::shared_ptr<offsite::OffsiteQueue> stopped() const;
    std::shared_ptr<offsite::OffsiteQueue> makeQueue(const common::OffsiteSettings& settings, const std::string& prefix,
                                                     int workers);
    // Event pictures a crash or a stop left behind go out now.
    void queueLeftoverPictures();

    StationHub& hub_;
    Options options_;
    std::string dataFolder_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::shared_ptr<offsite::OffsiteQueue> queue_;
    // While copies are off: the queue's files, without workers (withdrawals, the state).
    std::shared_ptr<offsite::OffsiteQueue> stopped_;
    common::OffsiteSettings settings_;
    std::string prefix_;
    common::CameraJpegSource frames_;
    std::atomic<bool> closing_ { false };
    std::atomic<bool> haltPictures_ { false };
    struct PictureRun {
        std::thread thread;
        std::atomic<bool> running { false };
    };
    std::array<PictureRun, 4> pictureRuns_;
};

} // namespace vantry::station::notify
