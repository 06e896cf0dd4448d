#pragma once

#include "common/camera_word.h"
#include "common/record_index.h"
#include "station/core/hub/clock.h"
#include "station/core/hub/indicator.h"
#include "station/core/recording/record_segments.h"
#include "station/core/recording/record_storage.h"
#include "station/core/recording/recording_control.h"
#include "station/core/recording/recording_schedule.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vantry::station {

class HubAccess;
class RecordCopies;

struct RecorderOptions {
    // The clock that names, dates and times the segments and the schedule.
    const Clock* clock = &SystemClock::instance();
    // Free bytes available to the user on the drive that holds a folder; negative when it
    // cannot be measured (counts as 0 MB). Empty: statvfs.
    std::function<int64_t(const std::string& folder)> freeBytes;
    // Test hook: the file length in seconds instead of nFileLength minutes (0 = the settings).
    int fileLengthSecondsOverride = 0;
    // Test hook: the recycling timer's period in seconds (0 = kRecycleIntervalMs).
    int recycleIntervalSecondsOverride = 0;
    // Frees up to `bytes` of what can be made again (the browsers' footage cache) on the drive
    // of `folder` before any record is recycled for free space; returns the bytes freed.
    std::function<uint64_t(const std::string& folder, uint64_t bytes)> releaseSpare;
};

// The station's recorder: turns each camera's recording flag and type into its channel's
// capture graph in normal or event mode, and runs the events and the manual trigger. Lives on
// the hub's thread; the hub drives it through RecordingControl and RecordIndexControl.
// It owns three parts that reach it back through narrow interfaces: the segment writing
// (RecordSegments), the weekly schedule (RecordingSchedule) and storage: folders, room,
// recycling, the waits and the record indexes (RecordStorage).
class Recorder final : public RecordingControl,
                       public RecordIndexControl,
                       private RecordSegments::Owner,
                       private RecordingSchedule::Owner,
                       private RecordStorage::Owner {
public:
    static constexpr int kRecycleIntervalMs = RecordStorage::kRecycleIntervalMs;
    static constexpr int kMaxRecycleSteps = RecordStorage::kMaxRecycleSteps;
    static constexpr int kMsgStorageShort = RecordStorage::kMsgStorageShort;
    static constexpr int kMsgCannotRecordEvent = 61209;

    explicit Recorder(HubAccess& hub, RecorderOptions options = {});
    ~Recorder() override;
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // The off-site copies: told of finished and recycled records, asked by recycling (null:
    // none). Set before open().
    void setRecordCopies(RecordCopies* copies)
    {
        storage_.setCopies(copies);
        segments_.setCopies(copies);
    }

    // Opens every camera's record index (loaded, or rebuilt; files a crash left unfinished are
    // repaired and indexed) and arms the recycling timer. Call once the settings are read and
    // before the cameras' saved states are applied. Returns how many indexes opened.
    int open();
    // Stops every recording (the segments are finished and indexed) and saves the indexes.
    void close();

    // RecordingControl
    bool setRecording(int cameraIndex, RecordingType type, RecordingSwitch action, RecordingLog log) override;
    void scheduledStart(int cameraIndex) override;
    void scheduledStop(int cameraIndex) override;
    void eventBegin(int cameraIndex, uint32_t eventTime) override;
    void eventEnd(int cameraIndex, uint32_t eventEndTime) override;
    void motionChanged(int cameraIndex, bool inMotion, uint32_t time) override;
    void timeChanged() override;

    // RecordIndexControl
    bool saveIndexes() override;
    void reloadIndexes() override;
    int32_t playerIndexEvent(PlayerIndexEvent event, int cameraIndex, uint32_t time) override;
    // What the player's deletions do to a camera's index.
    void removeRecord(int cameraIndex, uint32_t recordStartTime);
    void removeDay(int cameraIndex, uint32_t timeInDay);
    void removeAll(int cameraIndex);

    // The manual trigger: an event for every camera with a device and the trigger enabled,
    // ended after the trigger length of the highest-numbered camera with a device. Returns
    // how many cameras were triggered.
    int manualTrigger() override;
    int manualTriggerCamera(int cameraIndex) override;
    std::string currentRecordFile(int cameraIndex) const override { return currentFile(cameraIndex); }
    bool isManualTriggerRunning() const override { return manualTimerMs() > 0; }
    RecordingHold recordingHold(int cameraIndex) const override;
    void deviceLost(int cameraIndex) override;
    void startNewFile(int cameraIndex) override;
    void cameraStoppedSending(int cameraIndex) override;
    void endManualTrigger();

    // Storage: true when the free space is (or was made) larger than nMinFreeSpace, or the
    // records (or what is left of them) smaller than nMaxStorageSpace.
    // Both answer true until setStartupCompleted().
    bool minRecycle(int cameraIndex);
    bool maxRecycle(int cameraIndex);
    void recycleTick();
    // The station has taken up its saved states: recycling and the storage check start to judge.
    void setStartupCompleted();
    // Stopped for lack of room while switched on (records again when room returns).
    bool isWaitingForRoom(int cameraIndex) const;
    // Switched on, but its record folder cannot be written; tried again by the recycling timer.
    bool isWaitingForFolder(int cameraIndex) const;
    // Why the last storage check failed ("" when it did not).
    std::string storageShortReason(int cameraIndex) const;

    // What the timers run; tests that drive the clock call them directly.
    void changeFile(int cameraIndex);
    void scheduleCheck(int cameraIndex);

    // State.
    bool isRecording(int cameraIndex) const override; // the capture graph records (either mode)
    bool isEventMode(int cameraIndex) const override;
    bool isScheduleArmed(int cameraIndex) const;
    bool isGateOpen(int cameraIndex) const;
    int recordingLight(int cameraIndex) const; // the last recording light shown
    std::string currentFile(int cameraIndex) const;
    // Intervals of the armed timers in ms, 0 when not armed.
    int fileTimerMs(int cameraIndex) const;
    int scheduleTimerMs(int cameraIndex) const;
    int manualTimerMs() const;
    common::RecordIndex& index(int cameraIndex);
    std::string storageFolder(int cameraIndex) const;
    int64_t freeMegabytes(int cameraIndex) const;

private:
    // A camera's recording mode as the recorder runs it.
    struct Camera {
        bool capturing = false;
        bool eventMode = false;
        int activeType = -1; // 0 or 1 while the capture graph records
        bool eventRaised = false;
        RecordingHold hold = RecordingHold::None;
        IndicatorState light = IndicatorState::Off;
    };

    static RecorderOptions withDefaults(RecorderOptions options);

    // RecordSegments::Owner (isRecording and isEventMode above)
    bool isEventRaised(int cameraIndex) const override;
    // RecordingSchedule::Owner
    void startScheduledRecording(int cameraIndex) override;
    void stopScheduledRecording(int cameraIndex) override;
    // RecordStorage::Owner (isRecording above)
    RecordingType stopRecordingForRoom(int cameraIndex) override;
    void showStorageShort(int cameraIndex) override;
    void resumeRecording(int cameraIndex, RecordingType type) override;
    void roomChecked(int cameraIndex) override;

    bool startCapture(int cameraIndex, bool eventMode);
    void stopCapture(int cameraIndex);
    void runScheduledCommand(int cameraIndex, bool start);
    // Starts the trigger's event on one camera; false when it has no device or no trigger.
    bool triggerCamera(int cameraIndex, uint32_t now);
    void setLight(int cameraIndex, IndicatorState state);
    void switchDetection(int cameraIndex, bool on);
    void logOperation(int cameraIndex, std::string_view text);

    HubAccess& hub_;
    RecorderOptions options_;
    // Storage first: the segments write into its indexes.
    RecordStorage storage_;
    RecordSegments segments_;
    RecordingSchedule schedule_;
    std::array<Camera, common::kStationCameraCount> cameras_ {};
    QTimer manualTimer_; // timer 15
    // The cameras the running trigger started: only their events end with it.
    std::array<bool, common::kStationCameraCount> triggered_ {};
    bool closing_ = false;
};

} // namespace vantry::station
