// The viewer's settings: one record read from and written to the viewer's vantry.ini through
// the schema's viewer table, with a default and a limit for every key.
#pragma once

#include "common/service_settings.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vantry::platform {
class IniDocument;
}

namespace vantry::viewer {

enum class RecordType : int32_t { RoundTheClock = 0, Event = 1 };

// The viewer's file as the schema reads it (common::ViewerProfile: recordType holds a
// RecordType), with the snapshot caption's font beside it.
struct ViewerSettings : common::ViewerProfile {
    // Snap: caption colour and font, shared in form with the station's snapshots
    common::SnapFontSettings snap;

    // Adds an entry to the connect history: present entries are not added again; a full list
    // drops its oldest entry.
    void addHistory(const std::string& entry);
};

// Reads every key (missing keys give their defaults); dataFolder fills the folder defaults.
ViewerSettings readViewerSettings(const platform::IniDocument& ini, const std::string& dataFolder);
// Writes every key into the document (other sections and keys stay as they are).
void writeViewerSettings(platform::IniDocument& ini, const ViewerSettings& settings, uint32_t nowSeconds);
// Whole file forms: read (a missing or unreadable file gives the defaults) and write (mode
// 0600: the file holds the lock password). write returns false with the reason.
ViewerSettings loadViewerSettings(const std::string& iniPath, const std::string& dataFolder);
bool saveViewerSettings(const std::string& iniPath, const ViewerSettings& settings, std::string* errorText = nullptr);

// Prepares the data folder and its records folder, and copies the program folder's
// vantry.ini when the data folder has none (never overwriting). Returns the settings path.
std::string prepareViewerDataFolder(const std::string& dataFolder, const std::string& programFolder);

} // namespace vantry::viewer
