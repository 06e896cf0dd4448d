/*
 * Holds the station's settings and per-camera channel settings and moves them between memory and
 * an INI settings file. load reads the file, moves a non-text file aside and falls back to
 * defaults. It then fills the station from section index 0 and each camera from index camera + 1
 * through the schema readers. save, fingerprint and writePreference rely on a prior load, which
 * records the path and the context that later writes use. Failures are kept in lastError_ and
 * passed to the diagnostics callback when one is set.
 */
#include "common/station_settings.h"

#include "platform/system_info.h"
#include "common/settings_schema.h"
#include "platform/ini_profile.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace vantry::common {

// One 32-bit word per weekday, from Sunday as 0 through Saturday as 6; any other weekday reads as
// 0, an empty schedule.
uint32_t ChannelSettings::scheduleWord(int weekday) const
{
    switch (weekday) {
    case 0:
        return static_cast<uint32_t>(scheduleSunday);
    case 1:
        return static_cast<uint32_t>(scheduleMonday);
    case 2:
        return static_cast<uint32_t>(scheduleTuesday);
    case 3:
        return static_cast<uint32_t>(scheduleWednesday);
    case 4:
        return static_cast<uint32_t>(scheduleThursday);
    case 5:
        return static_cast<uint32_t>(scheduleFriday);
    case 6:
        return static_cast<uint32_t>(scheduleSaturday);
    default:
        return 0;
    }
}

void ChannelSettings::setScheduleWord(int weekday, uint32_t word)
{
    // Stored in a signed field; the cast keeps every bit, so scheduleWord returns the same word.
    const auto value = static_cast<int32_t>(word);
    switch (weekday) {
    case 0:
        scheduleSunday = value;
        break;
    case 1:
        scheduleMonday = value;
        break;
    case 2:
        scheduleTuesday = value;
        break;
    case 3:
        scheduleWednesday = value;
        break;
    case 4:
        scheduleThursday = value;
        break;
    case 5:
        scheduleFriday = value;
        break;
    case 6:
        scheduleSaturday = value;
        break;
    default:
        break;
    }
}

// Bit n of the day's word stands for hour n: isHourScheduled(1, 9) tests bit 9 of the Monday word,
// which is true for 0x200. Hours outside 0..23 are never scheduled.
bool ChannelSettings::isHourScheduled(int weekday, int hour) const
{
    return hour >= 0 && hour < 24 && ((scheduleWord(weekday) >> hour) & 1u) != 0;
}

// Indexes 0..3 map to the four preset names; other indexes give an empty name.
std::string ChannelSettings::presetName(int index) const
{
    switch (index) {
    case 0:
        return presetName1;
    case 1:
        return presetName2;
    case 2:
        return presetName3;
    case 3:
        return presetName4;
    default:
        return {};
    }
}

// Indexes outside 0..3 are ignored.
void ChannelSettings::setPresetName(int index, std::string name)
{
    switch (index) {
    case 0:
        presetName1 = std::move(name);
        break;
    case 1:
        presetName2 = std::move(name);
        break;
    case 2:
        presetName3 = std::move(name);
        break;
    case 3:
        presetName4 = std::move(name);
        break;
    default:
        break;
    }
}

StationSettings::StationSettings() = default;

namespace {

// A settings file is text: a NUL or another control character (beyond tab, line ends and the
// old end-of-file mark) means it was overwritten with something else.
bool looksLikeText(const std::string& bytes)
{
    // 0x7f counts as a control character too.
    for (const unsigned char ch : bytes)
        if ((ch < 0x20 && ch != '\t' && ch != '\n' && ch != '\r' && ch != 0x1a) || ch == 0x7f)
            return false;
    return true;
}

// Moves an unreadable settings file aside under the first free name "<path>.bad", "<path>.bad1",
// ...; a link never replaces an existing file, so an earlier copy is never lost.
std::string moveAside(const std::string& path, std::string& error)
{
    // link fails with EEXIST when the name is taken, so the loop tries the next suffix; any other
    // error stops it. After a link succeeds the original name is removed, leaving the content only
    // under the new name. The loop gives up after 100 names.
    for (int n = 0; n < 100; ++n) {
        const std::string target = path + ".bad" + (n == 0 ? std::string() : std::to_string(n));
        if (::link(path.c_str(), target.c_str()) == 0) {
            ::unlink(path.c_str());
            return target;
        }
        if (errno != EEXIST) {
            error = std::strerror(errno);
            return {};
        }
    }
    error = "no free name";
    return {};
}

} // namespace

// The data folder is the part of the path before the last slash, or "." when there is none:
// "conf/station.ini" gives "conf".
bool StationSettings::load(const std::string& path)
{
    SettingsContext context;
    const std::size_t slash = path.rfind('/');
    context.dataFolder = slash == std::string::npos ? "." : path.substr(0, slash);
    context.computerName = platform::computerName();
    return load(path, std::move(context));
}

bool StationSettings::load(const std::string& path, SettingsContext context)
{
    context_ = std::move(context);
    loadedPath_ = path;
    lastError_.clear();

    platform::IniDocument document;
    std::string error;
    // The file is read again as raw bytes below, because the INI reader alone does not show
    // whether the content was text.
    bool readable = document.loadFile(path, &error);
    if (readable) {
        std::ifstream in(path, std::ios::binary);
        const std::string bytes { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
        if (!looksLikeText(bytes)) {
            // Defaults are better than keys read out of garbage; the garbage itself is kept for
            // the user and never written back into the new file.
            document = platform::IniDocument();
            std::string moveError;
            const std::string aside = moveAside(path, moveError);
            if (aside.empty()) {
                readable = false;
                error = "the file is not text and cannot be moved aside (" + moveError + ")";
            } else if (diagnostics_) {
                diagnostics_("Settings file " + path + " is not text; kept as " + aside + ", defaults used");
            }
        }
    }

    // Runs even when the file was unreadable, so every field gets its default. loaded_ is set
    // either way, which lets a later save write a fresh file.
    readSettings(document, *this, 0, context_);
    for (int camera = 0; camera < kStationCameraCount; ++camera)
        readSettings(document, channels[static_cast<std::size_t>(camera)], camera + 1, context_);
    // Overlong passwords are cut to kMaxLoginPasswordLength.
    if (loginPassword.size() > static_cast<std::size_t>(kMaxLoginPasswordLength))
        loginPassword.resize(kMaxLoginPasswordLength);
    loaded_ = true;

    if (!readable) {
        reportFailure("Settings not read, defaults used: " + error);
        return false;
    }
    return true;
}

// Rereads the file at the loaded path. The web password goes to the sink only when the check flag
// is set and a sink was given, while connectionLimit is updated every time.
bool StationSettings::loadServerLimits(const WebAccessPasswordSink& webPassword)
{
    if (!loaded_)
        return false;
    platform::IniDocument document;
    document.loadFile(loadedPath_);
    const SettingKey* check = findSettingKey("VideoServer", "fEnablePWCheck");
    const SettingKey* password = findSettingKey("VideoServer", "sPW");
    const SettingKey* limit = findSettingKey("VideoServer", "nConnectionLimit");
    if (readNumberSetting(document, *check, 0) != 0 && webPassword)
        webPassword(readTextSetting(document, *password, 0, context_));
    connectionLimit = readNumberSetting(document, *limit, 0);
    return true;
}

bool StationSettings::save(const std::string& path)
{
    if (!loaded_)
        return false;
    // An empty path saves back to the file that was loaded.
    const std::string target = path.empty() ? loadedPath_ : path;
    std::string error;
    // The station is written in two phases around the cameras; fingerprint repeats this exact
    // order.
    const bool saved = platform::updateProfile(
        target, platform::kPrivateFileMode,
        [this](platform::IniDocument& document) {
            writeSettings(document, *this, 0, context_, SavePhase::Normal);
            for (int camera = 0; camera < kStationCameraCount; ++camera)
                writeSettings(document, channels[static_cast<std::size_t>(camera)], camera + 1, context_);
            writeSettings(document, *this, 0, context_, SavePhase::AfterCameras);
        },
        &error);
    if (!saved) {
        reportFailure("Settings not saved: " + error);
        return false;
    }
    lastError_.clear();
    return true;
}

// Produces the settings text as the writers would put it into a fresh document, so comparing two
// results tells whether the written settings differ.
std::string StationSettings::fingerprint() const
{
    platform::IniDocument document;
    writeSettings(document, *this, 0, context_, SavePhase::Normal);
    for (int camera = 0; camera < kStationCameraCount; ++camera)
        writeSettings(document, channels[static_cast<std::size_t>(camera)], camera + 1, context_);
    writeSettings(document, *this, 0, context_, SavePhase::AfterCameras);
    return document.serialize();
}

// Writes one key into the Preference section of the loaded file only; unlike save, it leaves
// lastError_ as it was on success.
bool StationSettings::writePreference(std::string_view key, std::string_view value)
{
    if (!loaded_)
        return false;
    std::string error;
    if (!platform::writeProfileString(loadedPath_, "Preference", key, value, platform::kPrivateFileMode, &error)) {
        reportFailure("Settings not saved: " + error);
        return false;
    }
    return true;
}

// Cameras 0..15 map to bits 0..15 of servedCameraMask.
bool StationSettings::isCameraServed(int cameraIndex) const
{
    if (cameraIndex < 0 || cameraIndex > 15)
        return false;
    return ((static_cast<uint32_t>(servedCameraMask) >> cameraIndex) & 1u) != 0;
}

void StationSettings::reportFailure(const std::string& text)
{
    lastError_ = text;
    if (diagnostics_)
        diagnostics_(text);
}

} // namespace vantry::common
