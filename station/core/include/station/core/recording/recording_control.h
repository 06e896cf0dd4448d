#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vantry::station {

// A camera's recording type (nRecordingType).
enum class RecordingType : int32_t { RoundTheClock = 0, Event = 1, Scheduled = 2, ScheduledEvent = 3 };

// The stored number, checked: nothing for a number that names no type.
constexpr std::optional<RecordingType> recordingTypeFrom(int32_t stored)
{
    return stored >= 0 && stored <= 3 ? std::optional(static_cast<RecordingType>(stored)) : std::nullopt;
}
// Event types live on motion detection; scheduled types follow the weekly hours.
constexpr bool isEventType(RecordingType type)
{
    return type == RecordingType::Event || type == RecordingType::ScheduledEvent;
}
constexpr bool isScheduledType(RecordingType type)
{
    return type == RecordingType::Scheduled || type == RecordingType::ScheduledEvent;
}
constexpr bool isEventType(int32_t stored)
{
    return recordingTypeFrom(stored) && isEventType(*recordingTypeFrom(stored));
}
constexpr bool isScheduledType(int32_t stored)
{
    return recordingTypeFrom(stored) && isScheduledType(*recordingTypeFrom(stored));
}

enum class RecordingSwitch { Stop, Start };
// Quiet leaves out the operation-log lines of round-the-clock and event recording (the
// schedule writes its own).
enum class RecordingLog { Normal, Quiet };
// Why a camera does not record: after a refused start, or while it waits with its recording
// switched on.
enum class RecordingHold {
    None,
    NoDevice,          // refused: the camera has no video device
    StorageShort,      // refused, or waiting: not enough free storage
    FolderNotWritable, // waiting: the record folder cannot be written (tried again every minute)
    CannotStart,       // refused: the capture graph could not be built
};

// The recording side of the station as the hub drives it: recording modes, the schedule and
// event recording. Implemented by the recorder; until one is attached the hub leaves the
// stored recording flags as they are. Every call comes on the hub's thread.
class RecordingControl {
public:
    virtual ~RecordingControl() = default;

    // Starts or stops recording of that type. False when a start failed (the hub then clears
    // the recording flag).
    virtual bool setRecording(int cameraIndex, RecordingType type, RecordingSwitch action, RecordingLog log) = 0;
    // Commands 32794 and 32795: the schedule's own start and stop.
    virtual void scheduledStart(int cameraIndex) = 0;
    virtual void scheduledStop(int cameraIndex) = 0;
    // The camera's motion began (time of its first motion frame, 32780) or went idle (time of
    // its last motion frame, 32782): the record files keep these periods.
    virtual void motionChanged(int /*cameraIndex*/, bool /*inMotion*/, uint32_t /*time*/) {}
    // An event of the camera began or ended (32787, 32788).
    virtual void eventBegin(int cameraIndex, uint32_t eventTime) = 0;
    virtual void eventEnd(int cameraIndex, uint32_t eventEndTime) = 0;
    // The system clock was set: scheduled cameras check their hours at once.
    virtual void timeChanged() = 0;
    // The manual trigger (the Enter key, or a headless command): how many cameras it started.
    virtual int manualTrigger() { return 0; }
    // The manual trigger of one camera alone (a home-automation button): 1 when it started.
    virtual int manualTriggerCamera(int /*cameraIndex*/) { return 0; }
    virtual bool isManualTriggerRunning() const { return false; }
    // The camera's video device is gone: capture stops (what was recorded is finished); the
    // recording flag stays, and the camera records again when its device returns.
    virtual void deviceLost(int) {}
    // A network camera changed what it sends: a recording camera goes on in a new file (the
    // open one is finished with what it holds).
    virtual void startNewFile(int) {}
    // A network camera stopped sending: the open file ends with its last picture, and what
    // comes after its return goes into a file of its own.
    virtual void cameraStoppedSending(int) {}
    // What keeps the camera from recording (None while it records or was never asked to).
    virtual RecordingHold recordingHold(int) const { return RecordingHold::None; }
    // The record file the camera writes now, empty when none is open.
    virtual std::string currentRecordFile(int) const { return {}; }
};

// What the record player tells the station about the records (33781, 33783 to 33785). The hub
// checks the message and its camera and hands it on as one of these.
enum class PlayerIndexEvent {
    SaveRequested, // save every index, and say so to the player (33782) when one was written
    RecordDeleted, // the player deleted a record (the time: its start)
    DayDeleted,    // ... a day of records (the time: any second of that day)
    AllDeleted,    // ... every record of the camera
};

// The four cameras' record indexes, as the record player asks for them and as the hub needs
// them (32786, Search Records). Every call comes on the hub's thread.
class RecordIndexControl {
public:
    virtual ~RecordIndexControl() = default;

    // Every camera saves its index; true when at least one index was written.
    virtual bool saveIndexes() = 0;
    // Every camera reads its index again from disk.
    virtual void reloadIndexes() = 0;
    // The record player's word, answered by the index's owner. For a deletion the index forgets
    // the records, without touching files (the player deleted them), and is saved. cameraIndex
    // is 0..3 for the deletions and -1 for a save. 1 when done.
    virtual int32_t playerIndexEvent(PlayerIndexEvent event, int cameraIndex, uint32_t time) = 0;
};

} // namespace vantry::station
