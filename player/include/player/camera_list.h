// Which record databases the player shows: the cameras of the station's or the viewer's
// settings file (the main record database), or those of a foreign database, a folder that
// holds "recorddb.ini" (written by Resave and Backup, or by hand).
#pragma once

#include "platform/ini_profile.h"

#include <string>
#include <vector>

namespace vantry::player {

enum class PlayerMode {
    Station, // the station's record databases, up to 16 cameras
    Viewer   // the remote viewer's single record database
};

inline constexpr int kStationCameraSlots = 16;
inline constexpr int kViewerCameraSlots = 1;
inline constexpr const char* kForeignDatabaseFile = "recorddb.ini";

struct CameraEntry {
    int number = 1;        // 1-based
    std::string name;      // sCameraName
    std::string label;     // "C%d:%s", the tree's root text
    std::string comboText; // "Camera %02d"
    std::string folder;    // the record folder
};

// Viewer mode when asked for (the viewer starts the player that way), or when the viewer
// stands beside the player and the station does not: on an installation with both programs
// the station's records are the ones users look for.
PlayerMode DetectPlayerMode(const std::string& programFolder, bool viewerRequested);

// The main record database from the settings file. A camera whose sStoragePath is present but
// shorter than 3 characters is hidden; in station mode a missing key of cameras 1 to 4 means
// the station's default folder, as the station itself would use it.
std::vector<CameraEntry> MainCameraList(const platform::IniDocument& settings, PlayerMode mode, const std::string& dataFolder);

// A foreign database: the same sections and keys, each storage path taken relative to
// folder. Paths that climb out of the folder ("..") are refused: the file comes from
// elsewhere.
std::vector<CameraEntry> ForeignCameraList(const platform::IniDocument& recordDb, const std::string& folder);

// Adds or replaces camera `number` in folder/recorddb.ini with the relative storage path
// relativePath. 1 / 0.
int WriteForeignDatabaseEntry(const std::string& folder, int number, const std::string& cameraName,
                              const std::string& relativePath);

} // namespace vantry::player
