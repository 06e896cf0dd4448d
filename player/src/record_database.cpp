/*
 * Manages the record lists of one selected camera, taken from the player's main settings or from a
 * foreign database folder, and carries out delete, copy, rebuild and update operations on its
 * record index. reload loads the index for the selected camera, and rebuildTree turns it into a
 * day and record tree whose file paths are found again below the camera folder. Each operation
 * works from that tree, saves the index, tells a running writer program through a WriterLink with
 * the camera number in the high word, and rebuilds the tree. Deleting and copying touch only
 * record files inside the camera's folder.
 */
#include "player/record_database.h"

#include "common/endpoint_names.h"
#include "common/mask_data.h"
#include "common/record_files.h"
#include "common/settings_schema.h"
#include "common/station_messages.h"
#include "platform/endpoint.h"
#include "platform/ini_profile.h"
#include "player/player_texts.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace vantry::player {

namespace fs = std::filesystem;

namespace {

class EndpointWriterLink final : public WriterLink {
public:
    bool stationRuns() const override { return platform::findWindow(common::endpoint::kStationClass) != platform::kNoWindow; }
    bool viewerRuns() const override { return platform::findWindow(common::endpoint::kViewerClass) != platform::kNoWindow; }
    // Prefers the station's window and falls back to the viewer's; returns false when neither runs
    // or the post fails.
    bool postToWriter(uint32_t message, uint32_t wParam, int32_t lParam) override
    {
        platform::WindowHandle writer = platform::findWindow(common::endpoint::kStationClass);
        if (writer == platform::kNoWindow)
            writer = platform::findWindow(common::endpoint::kViewerClass);
        return writer != platform::kNoWindow && platform::postMessage(writer, message, wParam, lParam);
    }
};

// An index names its files by full path. The player deletes and copies only record files inside
// the camera's folder: an index from elsewhere (a foreign database on a stick) must not make it
// delete or copy anything else.
bool IsRecordFileInside(const std::string& folder, const std::string& path)
{
    std::error_code error;
    const fs::path base = fs::weakly_canonical(folder, error);
    if (error)
        return false;
    const fs::path file = fs::weakly_canonical(path, error);
    if (error)
        return false;
    // weakly_canonical resolves '..' and existing symlinks before the prefix test. The trailing
    // '/' keeps a folder such as camera1 from matching camera10, and the file name must also parse
    // as a record name.
    const std::string baseText = base.string() + "/";
    common::RecordName name;
    return file.string().compare(0, baseText.size(), baseText) == 0
        && common::ParseRecordFileName(file.filename().string(), name);
}

// A database copied to another place (a stick mounted elsewhere) keeps the paths of where it was
// made; its files are found again below its folder by day folder and name.
void ResolvePaths(const std::string& folder, std::vector<DayItem>& tree)
{
    for (DayItem& day : tree)
        for (RecordItem& record : day.records) {
            std::error_code error;
            if (IsRecordFileInside(folder, record.path) && fs::exists(record.path, error))
                continue;
            const std::string moved =
                folder + "/" + common::DayFolderName(record.start) + "/" + fs::path(record.path).filename().string();
            if (fs::exists(moved, error))
                record.path = moved;
        }
}

std::string CameraFolderName(int number)
{
    char text[32];
    // Two-digit camera number: 3 gives camera03.
    std::snprintf(text, sizeof text, "camera%02d", number);
    return text;
}

} // namespace

std::unique_ptr<WriterLink> MakeEndpointWriterLink()
{
    return std::make_unique<EndpointWriterLink>();
}

RecordDatabase::RecordDatabase(WriterLink& writers)
    : writers_(writers)
{
}

void RecordDatabase::openMain(const std::string& settingsPath, PlayerMode mode, const std::string& dataFolder)
{
    platform::IniDocument ini;
    ini.loadFile(settingsPath);
    main_ = true;
    cameras_ = MainCameraList(ini, mode, dataFolder);
    // Selects the first listed camera, or none when the list is empty.
    selectCamera(cameras_.empty() ? -1 : 0);
}

int RecordDatabase::openForeign(const std::string& folder)
{
    const std::string path = folder + "/" + kForeignDatabaseFile;
    std::error_code error;
    if (!fs::is_regular_file(path, error)) {
        lastError_ = path + " does not exist";
        return 0;
    }
    platform::IniDocument ini;
    // A load failure leaves its reason in lastError_. The function returns 1 on success and 0
    // otherwise, and leaves the current camera list untouched on failure.
    if (!ini.loadFile(path, &lastError_))
        return 0;
    std::vector<CameraEntry> list = ForeignCameraList(ini, folder);
    if (list.empty()) {
        lastError_ = path + " lists no camera";
        return 0;
    }
    main_ = false;
    cameras_ = std::move(list);
    selectCamera(0);
    return 1;
}

const CameraEntry* RecordDatabase::camera() const
{
    if (selected_ < 0 || selected_ >= static_cast<int>(cameras_.size()))
        return nullptr;
    return &cameras_[static_cast<size_t>(selected_)];
}

void RecordDatabase::selectCamera(int listIndex)
{
    // An index outside the list selects no camera, which reload turns into an empty tree.
    selected_ = (listIndex >= 0 && listIndex < static_cast<int>(cameras_.size())) ? listIndex : -1;
    reload();
}

void RecordDatabase::reload()
{
    index_ = common::RecordIndex();
    tree_.clear();
    const CameraEntry* camera = this->camera();
    if (camera == nullptr)
        return;
    index_.setStorageFolder(camera->folder);
    // A missing or unreadable index shows as an empty tree; the player never rebuilds behind a
    // writer's back.
    if (!index_.load()) {
        // After a failed load the index is reset but keeps the camera's storage folder.
        index_ = common::RecordIndex();
        index_.setStorageFolder(camera->folder);
    }
    rebuildTree();
}

int32_t RecordDatabase::cameraWord() const
{
    const CameraEntry* camera = this->camera();
    // The camera number goes in the high 16 bits of the message parameter: camera 3 gives 0x30000,
    // and no camera gives 0.
    return camera == nullptr ? 0 : static_cast<int32_t>(static_cast<uint32_t>(camera->number) << 16);
}

void RecordDatabase::rebuildTree()
{
    tree_ = BuildRecordTree(index_);
    if (const CameraEntry* camera = this->camera())
        ResolvePaths(camera->folder, tree_);
}

bool RecordDatabase::deleteRecordFile(const std::string& path)
{
    const CameraEntry* camera = this->camera();
    if (camera == nullptr || !IsRecordFileInside(camera->folder, path)) {
        // Left on disk, but out of the index all the same: the user asked it gone from the list.
        refused_.push_back(path);
        return true;
    }
    std::error_code error;
    // fs::remove returns false without an error for a file that is already gone, and that counts
    // as deleted.
    if (!fs::remove(path, error) && error) {
        lastError_ = "cannot delete " + path + ": " + error.message();
        return false;
    }
    return true;
}

OperationResult RecordDatabase::saveIndex()
{
    if (!index_.save()) {
        lastError_ = "cannot write " + index_.indexPath();
        return OperationResult::Failed;
    }
    return OperationResult::Done;
}

OperationResult RecordDatabase::remove(const Selection& selection)
{
    refused_.clear();
    if (camera() == nullptr)
        return OperationResult::Nothing;
    const std::vector<RecordItem> records = RecordsOfSelection(tree_, selection);
    if (records.empty())
        return OperationResult::Nothing;
    // The index entry is removed by the start time of the selection's first record.
    const int32_t start = records.front().start;
    for (const RecordItem& record : records)
        deleteRecordFile(record.path);
    uint32_t message = common::msg::kPlayerDeletedRecord;
    if (selection.kind == SelectionKind::Day) {
        index_.removeDay(start, false);
        message = common::msg::kPlayerDeletedDay;
    } else {
        index_.removeRecord(start, false);
        // The last record of a day takes its day with it.
        for (const DayItem& day : tree_)
            if (day.records.size() == 1 && day.records.front().start == start)
                index_.removeDay(start, false);
    }
    const OperationResult saved = saveIndex();
    // The writer is told even when saving failed.
    writers_.postToWriter(message, static_cast<uint32_t>(start), cameraWord());
    rebuildTree();
    return saved;
}

OperationResult RecordDatabase::deleteAll(const ProgressFunction& progress)
{
    refused_.clear();
    if (camera() == nullptr)
        return OperationResult::Nothing;
    int deleted = 0;
    std::vector<RecordItem> records;
    for (const DayItem& day : tree_)
        records.insert(records.end(), day.records.begin(), day.records.end());
    OperationResult result = OperationResult::Done;
    for (const RecordItem& record : records) {
        if (!deleteRecordFile(record.path)) {
            result = OperationResult::Failed;
            break;
        }
        ++deleted;
        // The second value is a percentage (3 of 8 records gives 37), and false from progress
        // cancels.
        if (progress && !progress(deleted, static_cast<int>(deleted * 100 / records.size()))) {
            result = OperationResult::Cancelled;
            break;
        }
    }
    if (result == OperationResult::Done) {
        index_.removeAll(false);
        result = saveIndex();
    } else {
        // Keep the records that are still there; the deleted ones leave the index.
        for (size_t i = 0; i < static_cast<size_t>(deleted); ++i)
            index_.removeRecord(records[i].start, false);
        saveIndex();
    }
    // Sent whatever the result, with wParam 0.
    writers_.postToWriter(common::msg::kPlayerDeletedAll, 0, cameraWord());
    rebuildTree();
    return result;
}

OperationResult RecordDatabase::copyRecords(const std::vector<RecordItem>& records, const std::string& destination,
                                            const ProgressFunction& progress, bool countPercent)
{
    const CameraEntry* camera = this->camera();
    if (camera == nullptr || records.empty())
        return OperationResult::Nothing;
    const std::string cameraFolderName = CameraFolderName(camera->number);
    const std::string cameraFolder = destination + "/" + cameraFolderName;
    OperationResult result = OperationResult::Done;
    int copied = 0;
    for (const RecordItem& record : records) {
        // A record outside the camera's folder stops the whole copy as failed.
        if (!IsRecordFileInside(camera->folder, record.path)) {
            lastError_ = "not copied: " + record.path + " is not a record file of " + camera->folder;
            result = OperationResult::Failed;
            break;
        }
        const std::string dayFolder = cameraFolder + "/" + common::DayFolderName(record.start);
        std::error_code error;
        fs::create_directories(dayFolder, error);
        const std::string target = dayFolder + "/" + fs::path(record.path).filename().string();
        if (error || !fs::copy_file(record.path, target, fs::copy_options::overwrite_existing, error)) {
            lastError_ = "cannot copy " + record.path + " to " + target + ": " + error.message();
            result = OperationResult::Failed;
            break;
        }
        ++copied;
        const int percent = static_cast<int>(copied * 100 / records.size());
        // countPercent chooses whether progress gets a percentage (resave) or the running count
        // again (backup) as its second value; 1 of 4 gives 25.
        if (progress && !progress(copied, countPercent ? percent : copied)) {
            result = OperationResult::Cancelled;
            break;
        }
    }
    // When nothing was copied, no index or database entry is written; after a cancel or failure
    // that comes after at least one copy, both are still written for what arrived.
    if (copied == 0)
        return result;
    // What was copied opens as a foreign database: its own index and recorddb.ini.
    common::RecordIndex copyIndex;
    if (!copyIndex.open(cameraFolder) || !copyIndex.save()) {
        lastError_ = "cannot write the record index of " + cameraFolder;
        return OperationResult::Failed;
    }
    if (!WriteForeignDatabaseEntry(destination, camera->number, camera->name, cameraFolderName)) {
        lastError_ = "cannot write " + destination + "/" + kForeignDatabaseFile;
        return OperationResult::Failed;
    }
    return result;
}

OperationResult RecordDatabase::resave(const Selection& selection, const std::string& destination,
                                       const ProgressFunction& progress)
{
    return copyRecords(RecordsOfSelection(tree_, selection), destination, progress, true);
}

OperationResult RecordDatabase::backup(const std::string& destination, const ProgressFunction& progress)
{
    std::vector<RecordItem> records;
    for (const DayItem& day : tree_)
        records.insert(records.end(), day.records.begin(), day.records.end());
    return copyRecords(records, destination, progress, false);
}

OperationResult RecordDatabase::update()
{
    // For the main database, a running writer is asked to save its index and nothing is reloaded
    // here; a foreign database, or a main one with no writer to ask, reloads at once.
    if (main_ && writers_.postToWriter(common::msg::kPlayerSaveIndex, 0, cameraWord()))
        return OperationResult::AskedWriter;
    reload();
    return OperationResult::Done;
}

OperationResult RecordDatabase::rebuild(const ProgressFunction& progress)
{
    const CameraEntry* camera = this->camera();
    if (camera == nullptr)
        return OperationResult::Nothing;
    // Refused while either writer program runs, and the result names which one.
    if (writers_.stationRuns())
        return OperationResult::StationRuns;
    if (writers_.viewerRuns())
        return OperationResult::ViewerRuns;
    common::RecordIndex rebuilt;
    rebuilt.setStorageFolder(camera->folder);
    if (!rebuilt.rebuild()) {
        lastError_ = "cannot read the folder " + camera->folder;
        return OperationResult::Failed;
    }
    if (progress) {
        const common::FolderScanStats& scan = rebuilt.lastScan();
        // Progress gets the number of files the scan added, deleted and skipped, with 100 as the
        // second value.
        progress(static_cast<int>(scan.added + scan.deleted + scan.skipped), 100);
    }
    if (!rebuilt.save()) {
        lastError_ = "cannot write " + rebuilt.indexPath();
        return OperationResult::Failed;
    }
    // The saved index is loaded back through reload, so the tree is rebuilt from it.
    reload();
    return OperationResult::Done;
}

// The station's login and the viewer's lock are the same two keys in either program's file.
bool LoginRequired(const std::string& settingsPath)
{
    platform::IniDocument ini;
    ini.loadFile(settingsPath);
    // A missing key reads as 0, so no login is required.
    return common::readNumberSetting(ini, *common::settingKeyFor(&common::StationSettings::loginRequired), 0) != 0;
}

bool PasswordMatches(const std::string& settingsPath, const std::string& typed)
{
    platform::IniDocument ini;
    ini.loadFile(settingsPath);
    const common::SettingKey& maskKey = *common::settingKeyFor(&common::StationSettings::loginPassword);
    const std::optional<std::string> stored =
        common::unmaskPassword(ini.readString(common::sectionName(maskKey, 0), maskKey.key, ""));
    // A stored text that cannot be read admits nobody rather than everybody.
    if (!stored)
        return false;
    // Trailing spaces are dropped, and the typed text is cut to the masked length before an exact
    // comparison.
    std::string trimmed = typed;
    while (!trimmed.empty() && trimmed.back() == ' ')
        trimmed.pop_back();
    return *stored == trimmed.substr(0, common::kMaskedPasswordLength);
}

} // namespace vantry::player
