// A camera's records in the station's off-site storage, as the player reaches them: the
// records of a day listed beside the local ones, and one fetched (a signed GET) into a folder
// of the player's own, to play or export, so that the footage is reachable when the station's
// computer is gone - from a second computer with the same off-site settings.
#pragma once

#include "player/record_tree.h"

#include <memory>
#include <string>
#include <vector>

namespace vantry::station::offsite {
class S3Client;
}

namespace vantry::player {

struct OffsiteListing {
    bool ok = false;
    std::string error; // for the user, when !ok
    // In time order; each record's path is its object key, its size the stored size.
    std::vector<RecordItem> records;
};

class OffsiteRecords {
public:
    // Section Offsite of the settings file at settingsPath. Fetched records go below
    // fetchFolder/cameraNN/YYYY-MM-DD/.
    OffsiteRecords(const std::string& settingsPath, const std::string& dataFolder, std::string fetchFolder);
    ~OffsiteRecords();
    OffsiteRecords(const OffsiteRecords&) = delete;
    OffsiteRecords& operator=(const OffsiteRecords&) = delete;

    // Copies are on and the store is named; otherwise why not.
    bool configured() const { return client_ != nullptr; }
    const std::string& notConfiguredReason() const { return reason_; }

    // The records of camera (1-based) on that day, as the station named them. May take as long
    // as the network does: not on a window's thread.
    OffsiteListing listDay(int camera, int year, int month, int day) const;
    // The record (an item of listDay) as a local file; its path, or empty with the reason.
    std::string fetch(int camera, const RecordItem& record, std::string* error) const;

private:
    std::unique_ptr<station::offsite::S3Client> client_;
    std::string prefix_;
    std::string fetchFolder_;
    std::string reason_;
};

// The off-site records of a day that the local day does not hold (by file name), in time order.
std::vector<RecordItem> OffsiteOnly(const DayItem* localDay, const std::vector<RecordItem>& offsite);

} // namespace vantry::player
