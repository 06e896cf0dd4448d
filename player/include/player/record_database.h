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
    virtual bool StationRuns() const = 0;
    virtual bool ViewerRuns() const = 0;
    // Posts to the station, or when it does not run, to the viewer. False when none runs.
    virtual bool PostToWriter(uint32_t message, uint32_t wParam, int32_t lParam) = 0;
};
std::unique_ptr<WriterLink> MakeEndpointWriterLink();

// Called after each file; count: files done, percent: of all. False cancels before the next.
using ProgressFunction = std::function<bool(int count, int percent)>;

enum class OperationResult {
    Done,
    Nothing,    // no camera, or nothing selected
    Cancelled,  // the user cancelled between files
    Failed,     // a copy, delete or save failed; `LastError()` names the file
    StationRuns,
    ViewerRuns,
    AskedWriter // Update: the writer was asked to save; its answer brings the reload
};

class RecordDatabase {
public:
    explicit RecordDatabase(WriterLink& writers);

    // The main record database from the settings file.
    void OpenMain(const std::string& settingsPath, PlayerMode mode, const std::string& dataFolder);
    // A foreign database: folder holds recorddb.ini. 0 when it does not or lists no camera.
    int OpenForeign(const std::string& folder);
    bool IsMain() const { return main_; }
    const std::vector<CameraEntry>& Cameras() const { return cameras_; }
    // Index into Cameras(); -1 when there is none.
    int SelectedCamera() const { return selected_; }
    const CameraEntry* Camera() const;
    // Selects a camera and loads its index (an empty tree when the index is missing or unreadable).
    void SelectCamera(int listIndex);
    // Loads the selected camera's index again from disk.
    void Reload();
    const std::vector<DayItem>& Tree() const { return tree_; }
    const common::RecordIndex& Index() const { return index_; }

    // Deletes the selected record or day (its files too), saves the index and tells the writer.
    OperationResult Delete(const Selection& selection);
    OperationResult DeleteAll(const ProgressFunction& progress);
    // Copies the selected record or day into destination/camera%02d/<day>/ and makes the
    // destination a foreign database (recorddb.ini and an index) that opens and plays.
    OperationResult Resave(const Selection& selection, const std::string& destination, const ProgressFunction& progress);
    // Copies every record file of the camera the same way.
    OperationResult Backup(const std::string& destination, const ProgressFunction& progress);
    OperationResult Update();
    // The writer answered (33782): reload.
    void OnIndexSaved() { Reload(); }
    // Refused while the station or the viewer runs (they keep the index in memory and would
    // write their copy over the rebuilt one). progress gets the number of files scanned.
    OperationResult Rebuild(const ProgressFunction& progress);

    const std::string& LastError() const { return lastError_; }
    // Files the last delete left alone because they are not record files of the camera's folder
    // (their records left the index all the same).
    const std::vector<std::string>& RefusedFiles() const { return refused_; }

private:
    int32_t CameraWord() const;
    OperationResult CopyRecords(const std::vector<RecordItem>& records, const std::string& destination,
                                const ProgressFunction& progress, bool countPercent);
    OperationResult SaveIndex();
    void RebuildTree();
    // Deletes a record file inside the camera's folder; anything else is left alone (true).
    bool DeleteRecordFile(const std::string& path);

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
