#include "player/offsite_records.h"

#include "common/record_files.h"
#include "common/settings_schema.h"
#include "common/station_settings.h"
#include "station/offsite/offsite_objects.h"
#include "station/offsite/s3_client.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>

namespace vantry::player {

namespace {

std::string fileNameOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string dayText(int year, int month, int day)
{
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, day);
    return text;
}

std::string clockText(int32_t time)
{
    const std::time_t moment = time;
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
        if (item.end < item.start)
            item.end = common::MakeLocalTime(year, month, day + 1, name.endHour, name.endMinute, name.endSecond);
        item.kind = name.kind;
        item.text = clockText(item.start);
        item.path = object.key;
        item.size = object.size;
        listing.records.push_back(std::move(item));
    }
    std::sort(listing.records.begin(), listing.records.end(),
              [](const RecordItem& a, const RecordItem& b) { return a.start < b.start; });
    listing.ok = true;
    return listing;
}

std::string OffsiteRecords::fetch(int camera, const RecordItem& record, std::string* error) const
{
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
    std::snprintf(cameraFolder, sizeof cameraFolder, "camera%02d", camera);
    const std::filesystem::path folder = std::filesystem::path(fetchFolder_) / cameraFolder / parts->day;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec)
        return fail("Cannot make the folder " + folder.string() + ": " + ec.message());
    const std::string path = (folder / parts->name).string();
    const station::offsite::S3Result result = client_->getToFile(record.path, path);
    if (!result.ok())
        return fail("The off-site record " + fileNameOf(record.path) + " cannot be fetched: " + result.reason);
    return path;
}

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
