/*
 * Builds the record browser's camera lists from settings files. For the main database it walks
 * each camera slot of the station or the viewer and takes the stored record folder, else a
 * default; for a foreign database it reads the same keys and puts relative folders under the
 * database's folder, skipping any path with a ".." step. It also picks the player's mode from the
 * executables beside it, and writes one camera's entry into a foreign database's file so that
 * ForeignCameraList reads it back.
 */
#include "player/camera_list.h"

#include "common/camera_word.h"
#include "common/record_files.h"
#include "common/settings_schema.h"

#include <cstdio>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace vantry::player {

namespace {

// A stored folder shorter than this counts as none, so an empty setting gives no camera: "/a" (2
// characters) is skipped.
constexpr size_t kShortestStoragePath = 3;

// The station's keys for a camera's record folder and name; the viewer's file and a foreign
// database use the same ones for their cameras.
const common::SettingKey& StorageKey()
{
    return *common::settingKeyFor(&common::ChannelSettings::storagePath);
}

const common::SettingKey& NameKey()
{
    return *common::settingKeyFor(&common::ChannelSettings::cameraName);
}

// Camera 3 named "Front" gives the label "C3:Front" and the combo text "Camera 03"; snprintf cuts
// a longer text at 319 characters instead of overflowing.
CameraEntry MakeEntry(int number, const std::string& name, const std::string& folder)
{
    CameraEntry entry;
    entry.number = number;
    entry.name = name;
    char text[320];
    std::snprintf(text, sizeof text, "C%d:%s", number, name.c_str());
    entry.label = text;
    std::snprintf(text, sizeof text, "Camera %02d", number);
    entry.comboText = text;
    entry.folder = folder;
    return entry;
}

// The name the station shows for the camera: its own default where none is stored.
std::string CameraName(const platform::IniDocument& ini, int number)
{
    return common::readTextSetting(ini, NameKey(), number, common::SettingsContext {});
}

// The stored folder as it stands (no default), or nothing when the key is missing.
std::optional<std::string> StoredFolder(const platform::IniDocument& ini, int number)
{
    const common::SettingKey& key = StorageKey();
    const std::string section = common::sectionName(key, number);
    if (!ini.hasKey(section, key.key))
        return std::nullopt;
    return ini.readString(section, key.key, "");
}

bool Executable(const std::string& path)
{
    return ::access(path.c_str(), X_OK) == 0;
}

// True when any '/'-separated step is exactly "..": "rec/../x" and ".." are, "a..b" is not.
bool ClimbsOut(const std::string& path)
{
    size_t begin = 0;
    while (begin <= path.size()) {
        size_t end = path.find('/', begin);
        if (end == std::string::npos)
            end = path.size();
        if (path.compare(begin, end - begin, "..") == 0)
            return true;
        begin = end + 1;
    }
    return false;
}

} // namespace

// Viewer when asked for, or when vyremote is executable in the program folder and vantry is not;
// otherwise Station.
PlayerMode DetectPlayerMode(const std::string& programFolder, bool viewerRequested)
{
    if (viewerRequested)
        return PlayerMode::Viewer;
    if (Executable(programFolder + "/vyremote") && !Executable(programFolder + "/vantry"))
        return PlayerMode::Viewer;
    return PlayerMode::Station;
}

// Slots count from 1 and the default helpers take a 0-based index, hence number - 1. Viewer
// cameras without a stored folder share dataFolder/records, and station slots get a default only
// where isStationCamera allows one.
std::vector<CameraEntry> MainCameraList(const platform::IniDocument& settings, PlayerMode mode, const std::string& dataFolder)
{
    std::vector<CameraEntry> list;
    const int slots = mode == PlayerMode::Viewer ? kViewerCameraSlots : kStationCameraSlots;
    for (int number = 1; number <= slots; ++number) {
        std::string path;
        if (const std::optional<std::string> stored = StoredFolder(settings, number)) {
            path = *stored;
        } else if (mode == PlayerMode::Viewer) {
            path = dataFolder + "/records";
        } else if (common::isStationCamera(number - 1)) {
            path = common::DefaultStorageFolder(dataFolder, number - 1);
        }
        if (path.size() < kShortestStoragePath)
            continue;
        list.push_back(MakeEntry(number, CameraName(settings, number), path));
    }
    return list;
}

std::vector<CameraEntry> ForeignCameraList(const platform::IniDocument& recordDb, const std::string& folder)
{
    std::vector<CameraEntry> list;
    for (int number = 1; number <= kStationCameraSlots; ++number) {
        std::string path = StoredFolder(recordDb, number).value_or("");
        if (path.size() < kShortestStoragePath || ClimbsOut(path))
            continue;
        // Slashes are stripped at both ends so that the path joins under folder: "/cam01/" gives
        // folder + "/cam01", and "///" gives folder itself.
        while (!path.empty() && path.front() == '/')
            path.erase(path.begin());
        while (!path.empty() && path.back() == '/')
            path.pop_back();
        list.push_back(MakeEntry(number, CameraName(recordDb, number), path.empty() ? folder : folder + "/" + path));
    }
    return list;
}

// Returns 1 when saved and 0 when the file does not load or save; it writes the keys
// ForeignCameraList reads back.
int WriteForeignDatabaseEntry(const std::string& folder, int number, const std::string& cameraName,
                              const std::string& relativePath)
{
    const std::string path = folder + "/" + kForeignDatabaseFile;
    platform::IniDocument ini;
    if (!ini.loadFile(path))
        return 0;
    ini.writeString(common::sectionName(StorageKey(), number), StorageKey().key, relativePath);
    ini.writeString(common::sectionName(NameKey(), number), NameKey().key, cameraName);
    return ini.saveFile(path) ? 1 : 0;
}

} // namespace vantry::player
