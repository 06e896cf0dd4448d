// A camera's records in the station's off-site storage, as the player reaches them: the
// records of a day listed beside the local ones, and one fetched (a signed GET) into a folder
// of the player's own, to play or export, so that the footage is reachable when the station's
// computer is gone - from a second computer with the same off-site settings.
#pragma once

#include "player/record_tree.h"

#include <chrono>
#include <cstdint>
#include <ctime>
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

// Fetched copies are a cache of what the store keeps: they go some days after they were
// fetched, and the oldest first once they take more room than a records folder should lose.
struct FetchedLimits {
    std::chrono::seconds keepFor { std::chrono::hours(24 * 7) };
    uint64_t maxBytes = 10ull * 1024 * 1024 * 1024;
};
// Deletes, below fetchFolder, the copies fetched (last written) longer than keepFor before now,
// then the oldest while the rest hold more than maxBytes, and what an unfinished fetch left an
// hour or more ago; never a file of inUse (the one playing, the one just fetched). Folders left
// empty go too. Returns a line for the player's log for each deletion and each failure.
std::vector<std::string> CleanFetchedRecords(const std::string& fetchFolder, std::time_t now,
                                             const std::vector<std::string>& inUse, const FetchedLimits& limits = {});
// "10 GiB", "500 MiB", "7 days": the limits as the log and the README say them.
std::string FetchedLimitText(const FetchedLimits& limits);

} // namespace vantry::player
