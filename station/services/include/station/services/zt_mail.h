// The station's mail sender: a queue of mail jobs (event reports with snapshots, address
// reports), a worker thread that sends them over one SMTP connection, and snapshot threads
// that add a job's pictures one second apart while it waits in the queue.
//
// A mail must survive a short outage of the server or of the station: a job whose server
// cannot be reached, or that gets a temporary (4xx) reply, stays queued and the worker tries
// again on its own after 1, 2, 5, 10 and then every 15 minutes. A login the server refuses is
// the station's settings, not the mail's: every mail waits until the settings change or the
// next try. Every job waiting is kept as a file in the Mail folder, beside its pictures, from
// the moment it is queued, and is read back when the station starts; so is a job whose
// pictures were still being taken.
#pragma once

#include "station/services/smtp_client.h"
#include "common/picture.h"
#include "common/snapshot.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vantry::station::services {

inline constexpr size_t kMaxQueuedMails = 48;
inline constexpr int kMaxMailPictures = 5;

struct MailJob {
    std::string senderName;
    std::string senderMailbox;
    bool enabled = true;
    std::string receiverName;
    std::string receiverMailbox;
    std::string subject;
    std::string body;
    int pictureCount = 0;                  // asked for (0-5); after the snapshots: taken
    std::vector<std::string> pictureNames; // inside pictureFolder
    std::string pictureFolder;             // set when queued
    int sizeCode = 0;                      // 0 captured size, 1 320x240, 2 160x120, 3 80x60
    int camera = -1;                       // 0-3, or -1 for a mail about no camera

    // Kept by the sender.
    uint64_t sequence = 0; // order of queuing; also names the job's file
    int64_t queuedAtSeconds = 0;
    bool overdueReported = false;
    bool picturesPending = false; // its snapshot thread still takes pictures: not sent yet
};

// The receiver's display name: the mailbox up to its '@' (all of it when it has none).
std::string receiverNameOf(const std::string& mailbox);
// Width and height of a snapshot size code; nothing for the captured size or an unknown code.
std::optional<std::pair<int, int>> snapshotSizeOf(int sizeCode);

// The current frame of a camera as a JPEG of the size asked for, for the snapshot threads
// (called on those threads, each with its own encoder).
using CameraFrameSource = common::CameraJpegSource;

class CZtMail {
public:
    struct Config {
        std::string dataFolder;
        CameraFrameSource frames;
        // A line in the text log; an entry in the Operation log (failures once per cause).
        std::function<void(const std::string&)> textLog;
        std::function<void(const std::string&)> operationLog;
        // The event mail for pictures of camera (0-3) that a station which ended unexpectedly
        // left without a job, taken at `taken`; none (or a job that is not enabled): such
        // pictures are removed.
        std::function<std::optional<MailJob>(int camera, std::time_t taken)> jobForPictures;
        // Subject and sender name as Japanese encoded-words (Japanese user interface).
        bool japaneseHeaders = false;
        // Pause after each picture of a job, also after a try that found no frame.
        std::chrono::milliseconds pictureInterval { 1000 };
        // Tries without a frame a job may spend, beyond its pictures, before it goes with
        // fewer: a camera's short outage still gives the pictures asked for.
        int missedPictureTries = 5;
        // Waits before the next try after 1, 2, ... failed tries; the last repeats.
        std::vector<std::chrono::milliseconds> retryDelays { std::chrono::minutes(1), std::chrono::minutes(2),
                                                             std::chrono::minutes(5), std::chrono::minutes(10),
                                                             std::chrono::minutes(15) };
        // A job waiting this long is reported once in the Operation log.
        std::chrono::seconds overdueAfter { 3600 };
        SmtpOptions smtp;
    };

    explicit CZtMail(Config config);
    ~CZtMail();
    CZtMail(const CZtMail&) = delete;
    CZtMail& operator=(const CZtMail&) = delete;

    // Server "host" or "host:port", user name and password; at start and after every change.
    void setServer(const std::string& server, const std::string& userName, const std::string& password);
    void setSmtpOptions(const SmtpOptions& options);
    // How far a job's pictures are: called after each picture attached, and once more with
    // `complete` when no more will come (all taken, the camera gave no more frames, the job
    // was dropped or the sender stops). On a snapshot thread, or at once inside queueMailJob.
    using PictureReport = std::function<void(int attached, bool complete)>;

    // Takes the job: drops it when not enabled or without sender or receiver. The job is
    // queued (and kept on disk) at once; when it names a camera and asks for pictures, a
    // snapshot thread adds them one by one and the job is sent once they are all there.
    // False when the job was dropped at once.
    bool queueMailJob(MailJob job, PictureReport report = {});
    // Stops the threads, waiting at most limit in total; jobs still waiting stay on disk.
    void stop(std::chrono::milliseconds limit = std::chrono::seconds(5));

    size_t queuedCount() const;
    // Seconds the oldest queued mail has waited (by the wall clock it was queued by); 0 when
    // none waits.
    int64_t oldestWaitingSeconds() const;
    std::string mailFolder() const { return mailFolder_; }
    // Mails delivered since start (tests, diagnostics).
    uint64_t deliveredCount() const { return delivered_; }

private:
    // The job's sequence, 0 when it was dropped.
    uint64_t addToQueue(MailJob job);
    void takePictures(uint64_t sequence, int camera, int count, int sizeCode, std::string folder, const PictureReport& report);
    // Adds a picture written for the job; false when the job is gone (the picture is then
    // the caller's to remove).
    bool attachPicture(uint64_t sequence, const std::string& name);
    void picturesDone(uint64_t sequence);
    bool hasReadyJob() const;
    void workerLoop();
    SmtpVerdict sendJob(SmtpClient& client, MailJob& job);
    // A failure in the text log as it comes; in the Operation log once per cause. True when
    // the cause is new.
    bool reportFailure(const std::string& cause, const std::string& text);
    void forget(const MailJob& job, bool deletePictures);
    void loadQueue();
    void collectLeftoverPictures();
    bool storeJob(const MailJob& job);
    std::string jobPath(const MailJob& job) const;
    void log(const std::string& text) const;
    bool sleepUnlessStopped(std::chrono::milliseconds duration);

    Config config_;
    std::string mailFolder_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<MailJob> queue_; // oldest first; the newest is sent first
    std::string server_, userName_, password_;
    SmtpOptions smtpOptions_;
    uint64_t nextSequence_ = 1;
    int failedTries_ = 0;
    uint64_t settingsGeneration_ = 0;         // counts SetServer calls
    bool protocolRetried_ = false;            // one new connection at once after a 503
    std::vector<std::string> reportedCauses_; // failures in the Operation log since they last cleared
    std::chrono::steady_clock::time_point nextTry_ {};
    std::atomic<bool> stop_ { false };
    std::atomic<uint64_t> delivered_ { 0 };
    std::mutex clientMutex_;
    SmtpClient* activeClient_ = nullptr; // the worker's, while it talks to the server
    std::mutex threadsMutex_;
    struct SnapshotThread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<SnapshotThread> snapshotThreads_;
    std::atomic<int> runningSnapshots_ { 0 };
    std::thread worker_;
};

} // namespace vantry::station::services
