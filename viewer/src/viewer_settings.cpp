/*
 * Reads and writes the viewer's settings file and prepares its data folder. Loading reads the
 * profile and snapshot sections through the shared schema, then rebuilds the history without
 * duplicates. Saving writes both sections through an update of the file in private mode, stamped
 * with the current time. A settings file missing from the data folder is first seeded from the
 * copy in the program folder.
 */
#include "viewer/viewer_settings.h"

#include "common/folder_prep.h"
#include "common/settings_schema.h"
#include "platform/ini_profile.h"

#include <algorithm>
#include <ctime>
#include <filesystem>

namespace vantry::viewer {

void ViewerSettings::addHistory(const std::string& entry)
{
    // Empty and repeated entries are ignored, so the list keeps its order.
    if (entry.empty() || std::find(history.begin(), history.end(), entry) != history.end())
        return;
    // At the cap the oldest entry goes first: with kViewerHistoryMax of 3 and a history of a, b,
    // c, adding d gives b, c, d.
    if (static_cast<int>(history.size()) >= common::kViewerHistoryMax)
        history.erase(history.begin());
    history.push_back(entry);
}

ViewerSettings readViewerSettings(const platform::IniDocument& ini, const std::string& dataFolder)
{
    common::SettingsContext context;
    context.dataFolder = dataFolder;
    ViewerSettings s;
    common::ViewerProfile& profile = s;
    common::readSettings(ini, profile, 0, context);
    // A hand-edited history may repeat an entry: each is kept once, oldest first.
    std::vector<std::string> stored = std::move(s.history);
    s.history.clear();
    for (const std::string& entry : stored)
        s.addHistory(entry);
    common::readSettings(ini, s.snap, 0, context);
    return s;
}

void writeViewerSettings(platform::IniDocument& ini, const ViewerSettings& s, uint32_t nowSeconds)
{
    common::SettingsContext context;
    // One time is fixed for the whole write, so every field stamped by either section gets the
    // same value.
    context.nowSeconds = [nowSeconds] { return nowSeconds; };
    const common::ViewerProfile& profile = s;
    common::writeSettings(ini, profile, 0, context);
    common::writeSettings(ini, s.snap, 0, context);
}

ViewerSettings loadViewerSettings(const std::string& iniPath, const std::string& dataFolder)
{
    platform::IniDocument ini;
    ini.loadFile(iniPath);
    return readViewerSettings(ini, dataFolder);
}

bool saveViewerSettings(const std::string& iniPath, const ViewerSettings& settings, std::string* errorText)
{
    return platform::updateProfile(
        iniPath, platform::kPrivateFileMode,
        [&](platform::IniDocument& ini) { writeViewerSettings(ini, settings, static_cast<uint32_t>(std::time(nullptr))); },
        errorText);
}

std::string prepareViewerDataFolder(const std::string& dataFolder, const std::string& programFolder)
{
    common::prepareFolder(dataFolder);
    common::prepareFolder(dataFolder + "/records");
    const std::string iniPath = dataFolder + "/vantry.ini";
    const std::string shipped = programFolder + "/vantry.ini";
    std::error_code ec;
    // The shipped file is copied only when the data folder has none, so user edits are never
    // overwritten. Its permissions then become owner read and write only. Errors go into ec and
    // are not reported, and the path is returned regardless.
    if (!programFolder.empty() && std::filesystem::exists(shipped, ec) && !std::filesystem::exists(iniPath, ec)) {
        std::filesystem::copy_file(shipped, iniPath, std::filesystem::copy_options::skip_existing, ec);
        std::filesystem::permissions(iniPath, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::replace, ec);
    }
    return iniPath;
}

} // namespace vantry::viewer
