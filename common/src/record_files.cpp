/*
 * Names, parses and renames the files of recorded segments. A record file name holds, in the 15
 * characters before ".avi", a two-letter prefix, the start and end clock times and a kind digit.
 * Each file sits in a day folder named YYYY-MM-DD under the camera's storage folder, and
 * RecordTimesFromName joins the two to rebuild absolute times. RenameRecordFile rewrites just
 * those 15 characters once a segment's real times and kind are known, refusing to replace an
 * existing file.
 */
#include "common/record_files.h"

#include "common/folder_prep.h"

#include "record_file_io.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace vantry::common {

namespace {

std::string FormatLocal(int32_t t, const char* format)
{
    const time_t value = t;
    struct tm local {};
    // Returns empty when the time cannot be converted, or when the text does not fit the buffer,
    // since strftime then returns 0.
    if (localtime_r(&value, &local) == nullptr)
        return {};
    char buffer[64];
    const size_t n = std::strftime(buffer, sizeof buffer, format, &local);
    return std::string(buffer, n);
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

int TwoDigits(const std::string& s, size_t pos)
{
    // Nothing is checked here, so callers verify first that both characters are digits.
    return (s[pos] - '0') * 10 + (s[pos + 1] - '0');
}

std::string FolderOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

} // namespace

std::string RecordFileName(int32_t start, int32_t end, uint32_t kind)
{
    // Example: start 09:05:00, end 09:10:30, an event, gives zt0905000910301.avi.
    return "zt" + FormatLocal(start, "%H%M%S") + FormatLocal(end, "%H%M%S") + (kind == kRecordKindEvent ? "1.avi" : "0.avi");
}

std::string DayFolderName(int32_t t)
{
    return FormatLocal(t, "%Y-%m-%d");
}

std::string DefaultStorageFolder(const std::string& dataFolder, int cameraIndex)
{
    char name[32];
    // Folders are numbered from one, so index 0 gives camera01.
    std::snprintf(name, sizeof name, "camera%02d", cameraIndex + 1);
    return dataFolder + "/records/" + name;
}

bool PrepareRecordFolder(const std::string& folder)
{
    return prepareFolder(folder);
}

std::string NewSegmentPath(const std::string& storageFolder, int32_t now)
{
    const std::string day = storageFolder + "/" + DayFolderName(now);
    // When the day folder cannot be prepared, the segment goes straight into the storage folder.
    // Start and end are both now until the file is renamed.
    const std::string folder = PrepareRecordFolder(day) ? day : storageFolder;
    return folder + "/" + RecordFileName(now, now, kRecordKindNormal);
}

bool ParseRecordFileName(const std::string& fileName, RecordName& out)
{
    if (fileName.find(".avi") == std::string::npos || fileName.size() < 15)
        return false;
    // Only positions 2 to 14 must be digits; the two-character prefix is not checked, and ".avi"
    // may appear anywhere.
    for (size_t i = 2; i <= 14; ++i)
        if (!IsDigit(fileName[i]))
            return false;
    RecordName name;
    name.startHour = TwoDigits(fileName, 2);
    name.startMinute = TwoDigits(fileName, 4);
    name.startSecond = TwoDigits(fileName, 6);
    name.endHour = TwoDigits(fileName, 8);
    name.endMinute = TwoDigits(fileName, 10);
    name.endSecond = TwoDigits(fileName, 12);
    const int kind = fileName[14] - '0';
    // Seconds up to 60 are accepted to allow a leap second, and the kind digit must be 0 or 1.
    if (kind > 1 || name.startHour > 23 || name.endHour > 23 || name.startMinute > 59 || name.endMinute > 59
        || name.startSecond > 60 || name.endSecond > 60)
        return false;
    name.kind = static_cast<uint32_t>(kind);
    // out is written only on success.
    out = name;
    return true;
}

bool ParseDayFolderName(const std::string& name, int& year, int& month, int& day)
{
    if (name.size() < 10)
        return false;
    // Only the digit positions are checked, so the characters at 4 and 7 may be anything.
    for (size_t i : { 0, 1, 2, 3, 5, 6, 8, 9 })
        if (!IsDigit(name[i]))
            return false;
    year = TwoDigits(name, 0) * 100 + TwoDigits(name, 2);
    month = TwoDigits(name, 5);
    day = TwoDigits(name, 8);
    return month >= 1 && month <= 12 && day >= 1 && day <= 31 && year >= 1970;
}

int32_t MakeLocalTime(int year, int month, int day, int hour, int minute, int second)
{
    struct tm local {};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    // -1 lets mktime decide whether daylight saving applies at that moment.
    local.tm_isdst = -1;
    return static_cast<int32_t>(mktime(&local));
}

void RecordTimesFromName(int year, int month, int day, const RecordName& name, int32_t& start, int32_t& end)
{
    start = MakeLocalTime(year, month, day, name.startHour, name.startMinute, name.startSecond);
    // An end hour below the start hour means the segment crossed midnight, so the end falls on the
    // next day. mktime carries day + 1 past the month's end, turning 31 January into 1 February.
    const int endDay = name.endHour < name.startHour ? day + 1 : day;
    end = MakeLocalTime(year, month, endDay, name.endHour, name.endMinute, name.endSecond);
}

std::string RenamedRecordPath(const std::string& path, int32_t start, int32_t end, uint32_t kind)
{
    const size_t extension = path.rfind(".avi");
    const size_t slash = path.find_last_of('/');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    // The name needs at least 15 characters before the last ".avi"; otherwise the empty string
    // signals failure.
    if (extension == std::string::npos || extension < nameStart + 15)
        return {};
    // Only the first 15 characters of the new name are spliced in, keeping the folder and
    // extension. With an end of 09:10:30, zt0905000905000.avi becomes zt0905000910300.avi.
    const std::string part = RecordFileName(start, end, kind).substr(0, 15);
    return path.substr(0, extension - 15) + part + path.substr(extension);
}

int RenameRecordFile(const std::string& path, int32_t start, int32_t end, uint32_t kind, std::string& finalPath, bool syncFolder)
{
    // finalPath stays the original path unless the rename succeeds. The result is 0 on success or
    // when nothing changes, and -1 otherwise.
    finalPath = path;
    const std::string target = RenamedRecordPath(path, start, end, kind);
    if (target.empty())
        return -1;
    if (target == path)
        return 0;
    struct stat st {};
    // The source must exist before any link is tried.
    if (::stat(path.c_str(), &st) != 0)
        return -1;
    // link + unlink refuses an existing target atomically, where rename would replace it.
    if (::link(path.c_str(), target.c_str()) != 0) {
        if (errno == EEXIST)
            return -1;
        if (::lstat(target.c_str(), &st) == 0 || ::rename(path.c_str(), target.c_str()) != 0)
            return -1; // file systems without hard links fall back to a checked rename
    } else {
        ::unlink(path.c_str());
    }
    // Syncing the folder, done only on request, makes the new name durable.
    if (syncFolder)
        detail::SyncFolder(FolderOf(target));
    finalPath = target;
    return 0;
}

} // namespace vantry::common
