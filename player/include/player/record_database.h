// The record browser's model: the camera list of the main or a foreign record database, the
// selected camera's index and its calendar tree, and the database commands (delete, delete
// all, resave, backup, update, rebuild). Every change the player makes to an index that a
// running writer (the station, else the viewer) also keeps in memory is announced to that
// writer, which then saves its own copy.
#pragma once

#include "common/record_index.h"
#include "player/camera_list.h"
#include "player/record_tree.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vantry::player {

// The running writers, as the player reaches them (the programs' message endpoints; tests give
// their own).
class WriterLink {
public:
    virtual ~WriterLink() = default;
    virtual bool stationRuns() const = 0;
    virtual bool viewerRuns() const = 0;
    // Posts to the station, or when it does not run, to the viewer. False when none runs.
    virtual bool postToWriter(uint32_t message, uint32_t wParam, int32_t lParam) = 0;
};
std::unique_ptr<WriterLink> MakeEndpointWriterLink();

// Called after each file; count: files done, percent: of all. False cancels before the next.
using ProgressFunction = std::function<bool(int count, int percent)>;

enum class OperationResult {
    Done,
    Nothing,   // no camera, or nothing selected
    Cancelled, // the user cancelled between files
    Failed,    // a copy, delete or save failed; `lastError()` names the file
    StationRuns,
    ViewerRuns,
    AskedWriter // Update: the writer was asked to save; its answer brings the reload
};

class RecordDatabase {
public:
    explicit RecordDatabase(WriterLink& writers);

    // The main record database from the settings file.
    void openMain(const std::string& settingsPath, PlayerMode mode, const std::string& dataFolder);
    // A foreign database: folder holds recorddb.ini. 0 when it does not or lists no camera.
    int openForeign(const std::string& folder);
    bool isMain() const { return main_; }
    const std::vector<CameraEntry>& cameras() const { return cameras_; }
    // Index into cameras(); -1 when there is none.
    int selectedCamera() const { return selected_; }
    const CameraEntry* camera() const;
    // Selects a camera and loads its index (an empty tree when the index is missing or unreadable).
    void selectCamera(int listIndex);
    // Loads the selected camera's index again from disk.
    void reload();
    const std::vector<DayItem>& tree() const { return tree_; }
    const common::RecordIndex& index() const { return index_; }

    // Deletes the selected record or day (its files too), saves the index and tells the writer.
    OperationResult remove(const Selection& selection);
    OperationResult deleteAll(const ProgressFunction& progress);
    // Copies the selected record or day into destination/camera%02d/<day>/ and makes the
    // destination a foreign database (recorddb.ini and an index) that opens and plays.
    OperationResult resave(const Selection& selection, const std::string& destination, const ProgressFunction& progress);
    // Copies every record file of the camera the same way.
    OperationResult backup(const std::string& destination, const ProgressFunction& progress);
    OperationResult update();
    // The writer answered (33782): reload.
    void onIndexSaved() { reload(); }
    // Refused while the station or the viewer runs (they keep the index in memory and would
    // write their copy over the rebuilt one). progress gets the number of files scanned.
    OperationResult rebuild(const ProgressFunction& progress);

    const std::string& lastError() const { return lastError_; }
    // Files the last delete left alone because they are not record files of the camera's folder
    // (their records left the index all the same).
    const std::vector<std::string>& refusedFiles() const { return refused_; }

private:
    int32_t cameraWord() const;
    OperationResult copyRecords(const std::vector<RecordItem>& records, const std::string& destination,
                                const ProgressFunction& progress, bool countPercent);
    OperationResult saveIndex();
    void rebuildTree();
    // Deletes a record file inside the camera's folder; anything else is left alone (true).
    bool deleteRecordFile(const std::string& path);

    WriterLink& writers_;
    bool main_ = true;
    std::vector<CameraEntry> cameras_;
    int selected_ = -1;
    common::RecordIndex index_;
    std::vector<DayItem> tree_;
    std::string lastError_;
    std::vector<std::string> refused_;
};

// Whether the login password is needed (fHasMask) and, when it is, whether `typed` is the one
// stored in MaskData.
bool LoginRequired(const std::string& settingsPath);
bool PasswordMatches(const std::string& settingsPath, const std::string& typed);

} // namespace vantry::player
