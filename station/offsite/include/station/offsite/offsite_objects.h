// How the station names what it keeps off-site, and which of its objects are old enough to go.
// Objects are PREFIX/cameraNN/YYYY-MM-DD/NAME, NAME being the local file's own name, so that a
// second machine with the same settings finds a camera's records of a day by listing one folder.
#pragma once

#include "station/offsite/s3_client.h"

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantry::station::offsite {

// camera 1..99, day "YYYY-MM-DD".
std::string objectKeyFor(std::string_view prefix, int camera, std::string_view day, std::string_view name);

struct ObjectKeyParts {
    int camera = 0;
    std::string day;
    std::string name;
};
// The parts of a key the station made under prefix; nothing for any other key.
std::optional<ObjectKeyParts> parseObjectKey(std::string_view prefix, std::string_view key);

// The keys among objects that the station made under prefix for a day more than keepDays days
// before today ("YYYY-MM-DD"); none when keepDays is 0 or less. Keys of anyone else, also
// under a prefix that only begins like this one, are never among them.
std::vector<std::string> planExpiredObjects(std::string_view prefix, const std::vector<S3ObjectInfo>& objects,
                                            std::string_view today, int keepDays);

// "YYYY-MM-DD" and "YYYY-MM-DDTHH:MM:SS+hh:mm" of a moment in local time.
std::string localDay(std::time_t moment);
std::string localIsoTime(std::time_t moment);

// The operation log's line for a record that recycling took before it was copied.
std::string recycledBeforeCopyText(int camera, std::string_view recordName);

} // namespace vantry::station::offsite
