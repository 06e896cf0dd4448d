/*
 * Lists, fetches and cleans up off-site copies of recordings kept in an S3 object store.
 * OffsiteRecords reads the station's off-site settings once. If they are unreadable or incomplete
 * it keeps only a reason text, and listDay and fetch return that text as their error. listDay
 * turns one camera's day folder into finished RecordItems, and fetch downloads one of them under
 * fetchFolder/cameraNN/day. OffsiteOnly hides items a local day already has, and
 * CleanFetchedRecords later deletes fetched copies by age, then by total size.
 */
#include "player/offsite_records.h"

#include "common/record_files.h"
#include "common/settings_schema.h"
#include "common/station_settings.h"
#include "station/offsite/offsite_objects.h"
#include "station/offsite/s3_client.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>

namespace vantry::player {

namespace {

// With no slash the whole path is returned, so "clip.mp4" stays "clip.mp4" and "a/b/clip.mp4"
// gives "clip.mp4".
std::string fileNameOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string dayText(int year, int month, int day)
{
    char text[16];
    // The zero padding makes the text compare equal to the day part parsed from object keys; year
    // 7, month 3, day 9 gives "0007-03-09".
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, day);
    return text;
}

std::string clockText(int32_t time)
{
    const std::time_t moment = time;
    // localtime_r fills this local struct rather than a shared static one.
    std::tm local {};
    ::localtime_r(&moment, &local);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

} // namespace

OffsiteRecords::OffsiteRecords(const std::string& settingsPath, const std::string& dataFolder, std::string fetchFolder)
    : fetchFolder_(std::move(fetchFolder))
{
    common::SettingsContext context;
    context.dataFolder = dataFolder;
    common::OffsiteSettings settings;
    std::string error;
    if (!common::loadSettingsFile(settingsPath, settings, 0, context, &error)) {
        reason_ = "The off-site settings cannot be read: " + error;
        return;
    }
    // Any of these leaves client_ null, and that is the first thing listDay and fetch check.
    if (settings.enabled == 0 || settings.endpoint.empty() || settings.bucket.empty()) {
        reason_ = "Off-site copies are not set up (Settings menu, Off-site Copies... in the station).";
        return;
    }
    prefix_ = settings.prefix;
    client_ = std::make_unique<station::offsite::S3Client>(station::offsite::endpointFromSettings(settings));
}

OffsiteRecords::~OffsiteRecords() = default;

OffsiteListing OffsiteRecords::listDay(int camera, int year, int month, int day) const
{
    OffsiteListing listing;
    if (!client_) {
        listing.error = reason_;
        return listing;
    }
    const std::string date = dayText(year, month, day);
    // The folder of the day: the key of any name, less the name.
    std::string folder = station::offsite::objectKeyFor(prefix_, camera, date, "x");
    // Building the key of a one-letter name and dropping that letter leaves exactly the day's key
    // prefix to list under.
    folder.pop_back();
    std::vector<station::offsite::S3ObjectInfo> objects;
    const station::offsite::S3Result result = client_->listObjects(folder, objects);
    if (!result.ok()) {
        listing.error = "The off-site records cannot be listed: " + result.reason;
        return listing;
    }
    for (const station::offsite::S3ObjectInfo& object : objects) {
        const auto parts = station::offsite::parseObjectKey(prefix_, object.key);
        common::RecordName name;
        // Pictures and anything not named like a finished record stay out.
        if (!parts || parts->camera != camera || parts->day != date || !common::ParseRecordFileName(parts->name, name)
            || name.isWorkingName())
            continue;
        RecordItem item;
        item.start = common::MakeLocalTime(year, month, day, name.startHour, name.startMinute, name.startSecond);
        item.end = common::MakeLocalTime(year, month, day, name.endHour, name.endMinute, name.endSecond);
        // A record that runs past midnight has an end clock before its start, e.g. 23:50:00 to
        // 00:10:00, so its end is rebuilt with day + 1.
        if (item.end < item.start)
            item.end = common::MakeLocalTime(year, month, day + 1, name.endHour, name.endMinute, name.endSecond);
        item.kind = name.kind;
        item.text = clockText(item.start);
        item.path = object.key;
        item.size = object.size;
        listing.records.push_back(std::move(item));
    }
    // Sorted by start so the list is in time order whatever order the store returned the keys in.
    std::sort(listing.records.begin(), listing.records.end(),
              [](const RecordItem& a, const RecordItem& b) { return a.start < b.start; });
    listing.ok = true;
    return listing;
}

std::string OffsiteRecords::fetch(int camera, const RecordItem& record, std::string* error) const
{
    // An empty returned path is the failure signal; the text goes to error only when a pointer was
    // given.
    const auto fail = [error](std::string text) {
        if (error)
            *error = std::move(text);
        return std::string();
    };
    if (!client_)
        return fail(reason_);
    const auto parts = station::offsite::parseObjectKey(prefix_, record.path);
    common::RecordName name;
    // The key came from the store: only a record name of this camera becomes a local file name.
    if (!parts || parts->camera != camera || !common::ParseRecordFileName(parts->name, name)
        || parts->name.find('/') != std::string::npos || parts->name.find("..") != std::string::npos)
        return fail("Not an off-site record of this camera: " + record.path);
    char cameraFolder[16];
    // Camera 3 gives "camera03".
    std::snprintf(cameraFolder, sizeof cameraFolder, "camera%02d", camera);
    // The copy lands in fetchFolder_/camera03/<day>/<name>, the tree CleanFetchedRecords walks.
    const std::filesystem::path folder = std::filesystem::path(fetchFolder_) / cameraFolder / parts->day;
    std::error_code ec;
    // Folders that already exist are not an error, and the error_code form reports failures
    // instead of throwing.
    std::filesystem::create_directories(folder, ec);
    if (ec)
        return fail("Cannot make the folder " + folder.string() + ": " + ec.message());
    const std::string path = (folder / parts->name).string();
    const station::offsite::S3Result result = client_->getToFile(record.path, path);
    if (!result.ok())
        return fail("The off-site record " + fileNameOf(record.path) + " cannot be fetched: " + result.reason);
    // The copy's time is when it was fetched: the cleaning counts its days from then.
    ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
    return path;
}

// Matching is by file name alone, so a local record with the same name hides the off-site one. A
// null localDay keeps every off-site item, and the off-site order is kept.
std::vector<RecordItem> OffsiteOnly(const DayItem* localDay, const std::vector<RecordItem>& offsite)
{
    std::set<std::string> local;
    if (localDay)
        for (const RecordItem& record : localDay->records)
            local.insert(fileNameOf(record.path));
    std::vector<RecordItem> only;
    for (const RecordItem& record : offsite)
        if (!local.count(fileNameOf(record.path)))
            only.push_back(record);
    return only;
}

} // namespace vantry::player

namespace vantry::player {

namespace {

std::string bytesText(uint64_t bytes)
{
    constexpr uint64_t kMiB = 1024ull * 1024;
    // Whole GiB are shown only for exact multiples; anything else is rounded up to MiB, so 1.5 GiB
    // gives "1536 MiB" and one byte gives "1 MiB".
    if (bytes >= 1024 * kMiB && bytes % (1024 * kMiB) == 0)
        return std::to_string(bytes / (1024 * kMiB)) + " GiB";
    return std::to_string((bytes + kMiB - 1) / kMiB) + " MiB";
}

std::string daysText(std::chrono::seconds keepFor)
{
    // Hours are truncated: 48 h gives "2 days", 24 h "1 day", 36 h "36 hours".
    const auto hours = std::chrono::duration_cast<std::chrono::hours>(keepFor).count();
    if (hours % 24 == 0)
        return std::to_string(hours / 24) + (hours == 24 ? " day" : " days");
    return std::to_string(hours) + (hours == 1 ? " hour" : " hours");
}

} // namespace

std::string FetchedLimitText(const FetchedLimits& limits)
{
    // A keepFor of 168 h with maxBytes of 2 GiB reads "7 days, 2 GiB".
    return daysText(limits.keepFor) + ", " + bytesText(limits.maxBytes);
}

std::vector<std::string> CleanFetchedRecords(const std::string& fetchFolder, std::time_t now,
                                             const std::vector<std::string>& inUse, const FetchedLimits& limits)
{
    namespace fs = std::filesystem;
    std::vector<std::string> lines;
    std::error_code ec;
    // An empty or missing folder yields an empty report and deletes nothing.
    if (fetchFolder.empty() || !fs::is_directory(fetchFolder, ec))
        return lines;
    // fs::equivalent matches the same file under different spellings of its path; a comparison
    // error counts as not in use.
    const auto used = [&](const fs::path& path) {
        for (const std::string& busy : inUse) {
            std::error_code same;
            if (!busy.empty() && fs::equivalent(path, busy, same))
                return true;
        }
        return false;
    };
    struct Copy {
        fs::path path;
        std::time_t fetched = 0;
        uint64_t size = 0;
    };
    std::vector<Copy> copies;
    std::vector<fs::path> folders;
    // Returns true when no error occurred. That includes a file already gone, so the caller drops
    // it from the size total.
    const auto remove = [&](const fs::path& path, const std::string& why) {
        std::error_code removed;
        if (fs::remove(path, removed))
            lines.push_back("Deleted the fetched off-site copy " + path.string() + ": " + why);
        else
            lines.push_back("Cannot delete the fetched off-site copy " + path.string() + ": "
                            + (removed ? removed.message() : std::string("it is gone")));
        return !removed;
    };
    // Symbolic links are neither followed nor deleted: only what the player wrote is its own.
    for (fs::recursive_directory_iterator it(fetchFolder, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        std::error_code kind;
        if (entry.is_symlink(kind))
            continue;
        if (entry.is_directory(kind)) {
            folders.push_back(entry.path());
            continue;
        }
        if (!entry.is_regular_file(kind))
            continue;
        struct stat info {};
        // stat supplies the modification seconds and the size; fetch set that time when the copy
        // arrived.
        if (::stat(entry.path().c_str(), &info) != 0)
            continue;
        const std::time_t written = info.st_mtim.tv_sec;
        if (entry.path().extension() == ".part") {
            // A fetch ends within its stall time-out; one that has not written for an hour
            // ended with its program.
            if (now - written >= 3600 && !used(entry.path()))
                remove(entry.path(), "a fetch that did not finish.");
            continue;
        }
        copies.push_back({ entry.path(), written, static_cast<uint64_t>(info.st_size) });
    }
    // Oldest fetch first, so the size pass below deletes the oldest copies first.
    std::sort(copies.begin(), copies.end(), [](const Copy& a, const Copy& b) { return a.fetched < b.fetched; });
    const std::time_t keepSeconds = static_cast<std::time_t>(limits.keepFor.count());
    uint64_t total = 0;
    std::vector<Copy> kept;
    for (const Copy& copy : copies) {
        // The age must exceed keepFor strictly. Copies in use, or whose deletion fails, are kept
        // and counted in total.
        if (now - copy.fetched > keepSeconds && !used(copy.path)) {
            if (remove(copy.path, "fetched more than " + daysText(limits.keepFor) + " ago."))
                continue;
        }
        total += copy.size;
        kept.push_back(copy);
    }
    // The oldest first; the copies in use count, but stay.
    for (const Copy& copy : kept) {
        if (total <= limits.maxBytes)
            break;
        if (used(copy.path))
            continue;
        // With maxBytes of 100 MiB and copies of 60, 50 and 40 MiB from oldest to newest, total is
        // 150. Deleting the 60 leaves 90, and the loop stops. A failed deletion leaves total
        // unchanged.
        if (remove(copy.path, "the fetched copies held more than " + bytesText(limits.maxBytes) + "."))
            total -= copy.size;
    }
    // Day folders, then camera folders, that nothing is left in.
    std::sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) { return a.string() > b.string(); });
    for (const fs::path& folder : folders) {
        std::error_code empty;
        // A folder that cannot be tested is left alone.
        if (fs::is_empty(folder, empty) && !empty)
            fs::remove(folder, empty);
    }
    return lines;
}

} // namespace vantry::player
