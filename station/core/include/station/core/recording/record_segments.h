#pragma once

#include "common/camera_word.h"
#include "common/record_info.h"
#include "station/core/hub/clock.h"
#include "station/core/motion/motion_tracker.h"
#include "station/core/recording/record_branch.h"

#include <QTimer>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vantry::station {

class HubAccess;
class RecordStorage;
class RecordCopies;

// The segment files of each camera's recording: the recording branch that writes them, the
// open file (its path, start and the file-change timer, timer 3), the motion periods and
// manual-trigger spans it keeps, opening, finishing (indexed into the camera's record index)
// and changing it, and the files a full disk kept from being finished.
class RecordSegments {
public:
    // What the segment writer asks of the recorder it belongs to.
    class Owner {
    public:
        // The camera's capture graph records (either mode).
        virtual bool isRecording(int cameraIndex) const = 0;
        virtual bool isEventMode(int cameraIndex) const = 0;
        // An event of the camera is going on.
        virtual bool isEventRaised(int cameraIndex) const = 0;

    protected:
        ~Owner() = default;
    };

    // fileLengthSecondsOverride: a file length in seconds instead of nFileLength (0: the settings).
    RecordSegments(HubAccess& hub, Owner& owner, RecordStorage& storage, const Clock& clock, int fileLengthSecondsOverride);
    ~RecordSegments();
    RecordSegments(const RecordSegments&) = delete;
    RecordSegments& operator=(const RecordSegments&) = delete;

    // Told of every record as soon as it is finished (null: nobody).
    void setCopies(RecordCopies* copies) { copies_ = copies; }

    RecordBranch& branch(int cameraIndex) { return cameras_[cameraIndex]->branch; }
    const RecordBranch& branch(int cameraIndex) const { return cameras_[cameraIndex]->branch; }

    // A new file in the camera's record folder (false, with the reason in the text log, when
    // it cannot be made). Its periods start empty; an activity going on continues in it.
    bool openSegment(int cameraIndex, int64_t now);
    // The open file is taken from the branch, finished with its periods and indexed.
    void finishSegment(int cameraIndex, int64_t now);
    // The open file holds nothing worth keeping: it is taken from the branch and deleted.
    void discardSegment(int cameraIndex);
    // The file-change timer's work: the open file is finished and the next one opened.
    void changeFile(int cameraIndex);
    std::string currentFile(int cameraIndex) const { return cameras_[cameraIndex]->filePath; }

    void armFileTimer(int cameraIndex);
    void stopFileTimer(int cameraIndex);
    int fileTimerMs(int cameraIndex) const;

    // Whether the open file holds event video; markEvent() says it does from now on (and
    // asks the branch to note it).
    void setEventRecorded(int cameraIndex, bool recorded);
    void markEvent(int cameraIndex);

    // The camera's activity, kept as the periods of the open file.
    void motionChanged(int cameraIndex, bool inMotion, uint32_t time);
    bool inMotion(int cameraIndex) const { return cameras_[cameraIndex]->inMotion; }
    // A manual trigger's span: begun once however often the trigger is pressed while it runs.
    void beginManualSpan(int cameraIndex, uint32_t now);
    void endManualSpan(int cameraIndex, uint32_t now);

    // The recycling timer's turn: files a full disk kept are repaired once there is room, and
    // a file that is full or cannot be written any more is changed.
    void roomChecked(int cameraIndex);

private:
    struct Camera {
        Camera(int cameraIndex, const Clock& clock)
            : branch(cameraIndex, clock)
        {
        }
        RecordBranch branch;
        int64_t fileStart = 0;
        std::string filePath;
        bool eventRecorded = false;
        // Motion as the hub reported it: the periods of the current file, an open one.
        std::vector<MotionPeriod> periods;
        bool inMotion = false;
        int64_t motionStart = 0;
        int64_t periodStart = 0;
        // A manual trigger's span is kept like a motion period, so that the player's timeline
        // and Forward/Backward find it; it starts again with each new file while the trigger runs.
        bool manualActive = false;
        int64_t manualPeriodStart = 0;
        // Segment files that could not be finished nor repaired yet (a full disk): repaired
        // again by the recycling timer once there is room.
        std::vector<std::string> keptForRepair;
        QTimer fileTimer; // timer 3
    };

    void repairKeptSegments(int cameraIndex);
    int fileLengthMs(int cameraIndex) const;
    void tellCopies(int cameraIndex, const std::string& path, int32_t start, int32_t end, uint32_t kind,
                    std::vector<common::MotionPeriod> periods);

    HubAccess& hub_;
    Owner& owner_;
    RecordStorage& storage_;
    const Clock& clock_;
    int fileLengthSecondsOverride_ = 0;
    RecordCopies* copies_ = nullptr;
    std::array<std::unique_ptr<Camera>, common::kStationCameraCount> cameras_;
};

} // namespace vantry::station
