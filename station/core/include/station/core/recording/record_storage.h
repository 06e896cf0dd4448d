#pragma once

#include "common/camera_word.h"
#include "common/record_index.h"
#include "station/core/recording/recording_control.h"

#include <QTimer>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vantry::station {

class HubAccess;
class RecordCopies;

// Where the records go and what keeps room for them: each camera's record folder and record
// index, the free space on its drive, the recycling of old records (the recycling timer, once
// a minute) and the cameras that wait with their recording switched on, for room or for a
// folder that can be written.
class RecordStorage {
public:
    // What storage asks of the recorder it belongs to.
    class Owner {
    public:
        // The camera's capture graph records (either mode).
        virtual bool isRecording(int cameraIndex) const = 0;
        // Stops the camera's recording for lack of room (its segment is finished) and tells in
        // which type it recorded, to resume it in later.
        virtual RecordingType stopRecordingForRoom(int cameraIndex) = 0;
        // Shows the camera's recording light as short of room.
        virtual void showStorageShort(int cameraIndex) = 0;
        // Switches the camera's recording on again after a wait (quietly: the wait's end is
        // logged here).
        virtual void resumeRecording(int cameraIndex, RecordingType type) = 0;
        // The recycling timer has looked after the camera's room: what waited for it goes on.
        virtual void roomChecked(int cameraIndex) = 0;

    protected:
        ~Owner() = default;
    };

    static constexpr int kRecycleIntervalMs = 60000; // timer 1 of each channel
    static constexpr int kMaxRecycleSteps = 168;     // at most a week of hours per pass
    static constexpr int kMsgStorageShort = 61216;
    static constexpr int64_t kMegabyte = 1048576;

    // freeBytes: the free bytes for the user on a folder's drive, negative when unknown.
    RecordStorage(HubAccess& hub, Owner& owner, std::function<int64_t(const std::string&)> freeBytes, int recycleIntervalMs);
    RecordStorage(const RecordStorage&) = delete;
    RecordStorage& operator=(const RecordStorage&) = delete;

    // What is emptied before records when free space runs short (see RecorderOptions).
    void setSpareRelease(std::function<uint64_t(const std::string& folder, uint64_t bytes)> release)
    {
        releaseSpare_ = std::move(release);
    }
    // Recycling prefers records already copied off-site and tells what it deleted (null: nobody).
    void setCopies(RecordCopies* copies) { copies_ = copies; }

    // Opens every camera's record index and starts the recycling timer; returns how many opened.
    int open();
    bool isOpen() const { return open_; }
    // The station closes: the recycling stops first, each index is saved after its camera
    // stopped, and nothing is judged any more.
    void stopRecycling();
    void saveIndex(int cameraIndex);
    void close();

    std::string storageFolder(int cameraIndex) const;
    int64_t freeMegabytes(int cameraIndex) const;
    common::RecordIndex& index(int cameraIndex) { return cameras_[cameraIndex].index; }
    bool isIndexOpen(int cameraIndex) const { return cameras_[cameraIndex].indexOpen; }
    // Before a segment opens: a storage path changed while the station runs moves the index
    // (and every record from now on) to the new folder.
    void followStorageFolder(int cameraIndex);
    // A segment was indexed: an open record player sees it at once.
    void recordAdded(int cameraIndex);

    // Room. True when the free space is (or was made) larger than nMinFreeSpace, or the records
    // (or what is left of them) smaller than nMaxStorageSpace; both true until
    // setStartupCompleted(). Without room a recording camera is stopped and waits for room.
    bool minRecycle(int cameraIndex);
    bool maxRecycle(int cameraIndex);
    // Before a start: room, or the user is told there is none.
    bool hasRoomToStart(int cameraIndex);
    void recycleTick();
    void setStartupCompleted();

    // The waits with the recording switched on.
    bool isWaitingForRoom(int cameraIndex) const { return cameras_[cameraIndex].waitingForRoom; }
    bool isWaitingForFolder(int cameraIndex) const { return cameras_[cameraIndex].waitingForFolder; }
    std::string storageShortReason(int cameraIndex) const;
    // Whatever the user or the schedule asks replaces a wait; true when the camera waited.
    bool endWaits(int cameraIndex);
    // The record folder cannot be written (why: the writer's error): the camera waits for it and
    // records in the type set by setResumeType() once it can; the user is told once.
    void waitForFolder(int cameraIndex, const std::string& why);
    void setResumeType(int cameraIndex, RecordingType type) { cameras_[cameraIndex].resumeType = type; }
    // A segment opened: a folder wait told to the user is told to be over.
    void folderWritable(int cameraIndex);

    // The record indexes as the hub and the record player reach them.
    bool saveIndexes();
    void reloadIndexes();
    int32_t playerIndexEvent(PlayerIndexEvent event, int cameraIndex, uint32_t time);
    void removeRecord(int cameraIndex, uint32_t recordStartTime);
    void removeDay(int cameraIndex, uint32_t timeInDay);
    void removeAll(int cameraIndex);

private:
    struct Camera {
        common::RecordIndex index;
        bool indexOpen = false;
        // Stopped for lack of room with the recording switched on: records again once there is.
        bool waitingForRoom = false;
        RecordingType resumeType = RecordingType::RoundTheClock;
        bool shortLogged = false; // the lack of room was told; told again after room came back
        std::string shortReason;
        // Switched on while the record folder cannot be written: a state of the camera, not the
        // user's choice, so the flag stays and the start is tried again every minute.
        bool waitingForFolder = false;
        bool folderLogged = false;
    };

    bool recycle(int cameraIndex, bool byFreeSpace);
    std::function<uint64_t(const std::string& folder, uint64_t bytes)> releaseSpare_;
    // The records that opening the index repaired from a crash's leftovers go to the copies.
    void handRepairedToCopies(int cameraIndex, const std::vector<int32_t>& leftoverStarts);
    void resumeWhenRoom(int cameraIndex);
    void retryFolder(int cameraIndex);
    std::vector<int> camerasSharingDrive(int cameraIndex) const;
    void tell(int cameraIndex, const std::string& text);

    HubAccess& hub_;
    Owner& owner_;
    std::function<int64_t(const std::string&)> freeBytes_;
    std::array<Camera, common::kStationCameraCount> cameras_;
    QTimer recycleTimer_;
    bool open_ = false;
    bool startupCompleted_ = false;
    RecordCopies* copies_ = nullptr;
};

} // namespace vantry::station
