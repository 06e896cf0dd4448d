// The folder where the footage service keeps what it made for browsers (MP4 files of records,
// pictures, downloads with their sum files), bounded in size: the files used longest ago go
// first. The station's recycling empties it before it deletes any record.
//
// An entry is a file name relative to the folder ("c1-1765620000-0123abcd.mp4"), or a file in
// a sub-folder of its own ("d0123abcd/Camera01 2026-12-13 10-15-00.mp4") whose companions
// (".sha256") and sub-folder go with it. Files being made carry ".part" and are no entries;
// the ones a crash left are removed when the folder is prepared.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace vantry::footage {

class CacheFolder {
public:
    using Clock = std::chrono::steady_clock;

    // Entries used within keepRecent stay in the stock whatever the bound says.
    CacheFolder(std::string folder, uint64_t limitBytes, std::chrono::milliseconds keepRecent = std::chrono::seconds(60));

    // Creates the folder (mode 0700), removes unfinished files, takes stock of what is there.
    bool prepare();
    const std::string& folder() const { return folder_; }
    std::string pathOf(const std::string& name) const { return folder_ + "/" + name; }

    // True when the entry is there (and marks it used now).
    bool use(const std::string& name);
    // Takes a file just made into the stock, then keeps the bound with the others.
    void add(const std::string& name);
    // Deletes the least recently used entries until the stock is within the bound. Entries used
    // recently stay (a browser fetches one in several requests), and so does `keep`; the bound
    // can be exceeded by those for a while.
    uint64_t trim(const std::string& keep = {});
    // Deletes entries, least recently used first and those in use too, until at least
    // bytesWanted are freed or the folder is empty. For the station's recycling: its records
    // matter more than anything here. Returns the bytes freed.
    uint64_t release(uint64_t bytesWanted);

    uint64_t totalBytes() const;
    uint64_t limitBytes() const { return limitBytes_; }
    size_t entries() const;

private:
    struct Entry {
        uint64_t bytes = 0;
        Clock::time_point used;
    };
    uint64_t remove(const std::string& name);
    uint64_t measureEntry(const std::string& name) const;

    std::string folder_;
    uint64_t limitBytes_ = 0;
    std::chrono::milliseconds keepRecent_;
    mutable std::mutex mutex_;
    std::map<std::string, Entry> entries_;
    uint64_t total_ = 0;
};

} // namespace vantry::footage
