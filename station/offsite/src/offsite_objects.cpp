/*
 * Builds and parses the store keys of the station's uploads, shaped
 * PREFIX/cameraNN/YYYY-MM-DD/NAME, and picks from a listing the objects older than the kept days.
 * Days are local-calendar "YYYY-MM-DD" strings, whose fixed width lets plain string comparison and
 * sorting order them by date.
 */
#include "station/offsite/offsite_objects.h"

#include <algorithm>
#include <cstdio>

namespace vantry::station::offsite {

namespace {

bool isDay(std::string_view day)
{
    // Checks the shape only, digits and dashes in place, so "2024-13-40" passes.
    if (day.size() != 10 || day[4] != '-' || day[7] != '-')
        return false;
    for (const std::size_t i : { 0, 1, 2, 3, 5, 6, 8, 9 })
        if (day[i] < '0' || day[i] > '9')
            return false;
    return true;
}

// The day keepDays days before today, by the calendar (a day of 23 or 25 hours included).
std::string dayBefore(std::string_view today, int days)
{
    std::tm date {};
    date.tm_year = std::stoi(std::string(today.substr(0, 4))) - 1900;
    date.tm_mon = std::stoi(std::string(today.substr(5, 2))) - 1;
    // mktime carries a day of month at or below zero into earlier months: "2024-03-05" minus 10
    // gives mday -5, normalized to 2024-02-24; noon keeps a daylight-saving shift from moving the
    // date.
    date.tm_mday = std::stoi(std::string(today.substr(8, 2))) - days;
    date.tm_hour = 12;
    date.tm_isdst = -1;
    const std::time_t moment = std::mktime(&date);
    return localDay(moment);
}

} // namespace

std::string objectKeyFor(std::string_view prefix, int camera, std::string_view day, std::string_view name)
{
    char folder[16];
    // Prefix "backups/", camera 3, day "2024-05-01" and name "a.mp4" give
    // "backups/camera03/2024-05-01/a.mp4"; the prefix's trailing slashes go, and an empty prefix
    // adds no slash.
    std::snprintf(folder, sizeof folder, "camera%02d", camera);
    std::string key(prefix);
    while (!key.empty() && key.back() == '/')
        key.pop_back();
    if (!key.empty())
        key += "/";
    return key + folder + "/" + std::string(day) + "/" + std::string(name);
}

std::optional<ObjectKeyParts> parseObjectKey(std::string_view prefix, std::string_view key)
{
    std::string head(prefix);
    while (!head.empty() && head.back() == '/')
        head.pop_back();
    if (!head.empty())
        head += "/";
    if (key.substr(0, head.size()) != head)
        return std::nullopt;
    std::string_view rest = key.substr(head.size());
    // cameraNN/YYYY-MM-DD/NAME
    if (rest.size() < 20 || rest.substr(0, 6) != "camera" || rest[8] != '/' || rest[19] != '/')
        return std::nullopt;
    if (rest[6] < '0' || rest[6] > '9' || rest[7] < '0' || rest[7] > '9')
        return std::nullopt;
    // Fixed offsets: the digits at 6 and 7, the day at 9 to 18, the name from 20; camera 00, a
    // malformed day, an empty name or a deeper path rejects the key.
    ObjectKeyParts parts;
    parts.camera = (rest[6] - '0') * 10 + (rest[7] - '0');
    parts.day = std::string(rest.substr(9, 10));
    parts.name = std::string(rest.substr(20));
    if (parts.camera == 0 || !isDay(parts.day) || parts.name.empty() || parts.name.find('/') != std::string::npos)
        return std::nullopt;
    return parts;
}

std::vector<std::string> planExpiredObjects(std::string_view prefix, const std::vector<S3ObjectInfo>& objects,
                                            std::string_view today, int keepDays)
{
    std::vector<std::string> expired;
    // No expiry when keepDays is zero or less or today is malformed.
    if (keepDays <= 0 || !isDay(today))
        return expired;
    const std::string oldestKept = dayBefore(today, keepDays);
    std::vector<std::pair<std::string, std::string>> found; // day, key
    for (const S3ObjectInfo& object : objects) {
        const auto parts = parseObjectKey(prefix, object.key);
        // Keys outside the layout are ignored, and objects of oldestKept itself stay, not being
        // less.
        if (parts && parts->day < oldestKept)
            found.emplace_back(parts->day, object.key);
    }
    // By day, then key: the oldest come first.
    std::sort(found.begin(), found.end());
    for (auto& [day, key] : found)
        expired.push_back(std::move(key));
    return expired;
}

std::string localDay(std::time_t moment)
{
    std::tm local {};
    ::localtime_r(&moment, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}

std::string localIsoTime(std::time_t moment)
{
    std::tm local {};
    ::localtime_r(&moment, &local);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local);
    std::string out = text;
    // +hhmm -> +hh:mm, as ISO 8601 writes it in full.
    if (out.size() >= 5)
        out.insert(out.size() - 2, ":");
    return out;
}

std::string recycledBeforeCopyText(int camera, std::string_view recordName)
{
    return "Camera " + std::to_string(camera) + ": " + std::string(recordName) + " was recycled before its off-site copy.";
}

} // namespace vantry::station::offsite
