/*
 * Keeps a size-limited folder of made media files (.mp4 or .jpg, either at the top or one per
 * subfolder, each with an optional .sha256 beside it) and evicts entries by their last use.
 * prepare must run first: it deletes leftovers and rebuilds the entries_ map and total_ from disk.
 * After that, add records a finished entry and then trims, use marks an entry as touched, and trim
 * and release evict the entries used longest ago. One mutex guards entries_ and total_; remove
 * relies on its caller holding it.
 */
#include "footage/cache_folder.h"

#include <filesystem>
#include <system_error>
#include <vector>

namespace vantry::footage {

namespace fs = std::filesystem;

namespace {

bool EndsWith(const std::string& text, const std::string& tail)
{
    // True when text ends with tail: "a.mp4" against ".mp4" compares from index 1; a tail longer
    // than the text is false.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// What a finished entry's main file is called: the made kinds only.
bool IsEntryFile(const std::string& name)
{
    return EndsWith(name, ".mp4") || EndsWith(name, ".jpg");
}

} // namespace

// keepRecent spares an entry from trim for that long after its last use; release ignores it.
CacheFolder::CacheFolder(std::string folder, uint64_t limitBytes, std::chrono::milliseconds keepRecent)
    : folder_(std::move(folder))
    , limitBytes_(limitBytes)
    , keepRecent_(keepRecent)
{
}

bool CacheFolder::prepare()
{
    std::error_code ec;
    // Errors go into ec and are not checked here; an existing folder is fine, and only the
    // is_directory test decides success.
    fs::create_directories(folder_, ec);
    if (!fs::is_directory(folder_, ec))
        return false;
    // Replaces the mode with owner read, write and execute only; a failure here is ignored.
    fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::replace, ec);
    // A second call rebuilds the map from disk, so nothing from an earlier call survives.
    std::lock_guard lock(mutex_);
    entries_.clear();
    total_ = 0;
    std::vector<fs::path> leftovers;
    std::vector<std::string> found;
    for (const fs::directory_entry& item : fs::directory_iterator(folder_, ec)) {
        const std::string name = item.path().filename().string();
        // A subfolder is one entry keyed "folder/file", taking the first main file the iterator
        // yields. Later main files are neither counted nor removed. .part files inside are
        // deleted, and a subfolder with no main file is deleted whole.
        if (item.is_directory(ec)) {
            bool hasMain = false;
            for (const fs::directory_entry& inner : fs::directory_iterator(item.path(), ec)) {
                const std::string innerName = inner.path().filename().string();
                if (EndsWith(innerName, ".part"))
                    leftovers.push_back(inner.path());
                else if (IsEntryFile(innerName) && !hasMain) {
                    found.push_back(name + "/" + innerName);
                    hasMain = true;
                }
            }
            if (!hasMain)
                leftovers.push_back(item.path());
        } else if (IsEntryFile(name)) {
            found.push_back(name);
        } else if (!EndsWith(name, ".sha256")) {
            // Unfinished files of a producer that did not end in order, and anything else
            // that is no entry of ours.
            leftovers.push_back(item.path());
        }
    }
    // Deletion waits until the scan is done, so the folders being iterated do not change under the
    // iterators.
    for (const fs::path& path : leftovers)
        fs::remove_all(path, ec);
    for (const std::string& name : found) {
        Entry entry;
        entry.bytes = measureEntry(name);
        // Taken as used at start-up, oldest file first: their order is all that is known.
        std::error_code timeError;
        const auto written = fs::last_write_time(pathOf(name), timeError);
        // Age comes from the main file's write time, and an unreadable time counts as 24 hours.
        // The age is raised to at least keepRecent plus one second, so every found entry can be
        // trimmed at once. For example, with keepRecent at 10 min, a file written 2 min ago is
        // dated 10 min 1 s back, while older files keep older dates and go first.
        const auto age = timeError ? std::chrono::hours(24)
                                   : std::chrono::duration_cast<std::chrono::seconds>(fs::file_time_type::clock::now() - written);
        entry.used = Clock::now() - std::max<Clock::duration>(age, keepRecent_ + std::chrono::seconds(1));
        entries_[name] = entry;
        total_ += entry.bytes;
    }
    return true;
}

// Adds the main file's size and its ".sha256" sibling's size; a file that cannot be read adds 0,
// so a vanished entry measures 0.
uint64_t CacheFolder::measureEntry(const std::string& name) const
{
    std::error_code ec;
    uint64_t bytes = 0;
    const fs::path main = pathOf(name);
    const auto size = fs::file_size(main, ec);
    if (!ec)
        bytes += size;
    const auto sumSize = fs::file_size(main.string() + ".sha256", ec);
    if (!ec)
        bytes += sumSize;
    return bytes;
}

// Returns false for an unknown name, or when the main file is gone, in which case the entry also
// leaves the map and total_.
bool CacheFolder::use(const std::string& name)
{
    std::lock_guard lock(mutex_);
    auto it = entries_.find(name);
    if (it == entries_.end())
        return false;
    std::error_code ec;
    if (!fs::exists(pathOf(name), ec)) {
        // Removed behind our back (by hand, or a full clean-up of the data folder).
        total_ -= it->second.bytes;
        entries_.erase(it);
        return false;
    }
    it->second.used = Clock::now();
    return true;
}

// Re-adding a known name swaps its old size out of total_ instead of counting it twice. trim runs
// after the lock is let go because it takes the same mutex itself.
void CacheFolder::add(const std::string& name)
{
    {
        std::lock_guard lock(mutex_);
        Entry& entry = entries_[name];
        total_ -= entry.bytes;
        entry.bytes = measureEntry(name);
        entry.used = Clock::now();
        total_ += entry.bytes;
    }
    // The new entry is kept, so it survives even if it alone is over the limit.
    trim(name);
}

// The caller must hold mutex_, as trim and release do. Returns the size as recorded, not what the
// disk held. For "dir/file" names, fs::remove on the folder succeeds only when nothing else is
// left in it.
uint64_t CacheFolder::remove(const std::string& name)
{
    auto it = entries_.find(name);
    if (it == entries_.end())
        return 0;
    const uint64_t bytes = it->second.bytes;
    std::error_code ec;
    const fs::path main = pathOf(name);
    fs::remove(main, ec);
    fs::remove(main.string() + ".sha256", ec);
    if (name.find('/') != std::string::npos)
        fs::remove(main.parent_path(), ec); // only when empty
    total_ -= bytes;
    entries_.erase(it);
    return bytes;
}

// Each round scans every entry for the oldest use that is not keep and not used within keepRecent.
// When nothing qualifies it stops, so total_ can stay above limitBytes_.
uint64_t CacheFolder::trim(const std::string& keep)
{
    std::lock_guard lock(mutex_);
    uint64_t freed = 0;
    const auto now = Clock::now();
    while (total_ > limitBytes_) {
        auto oldest = entries_.end();
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (it->first != keep && now - it->second.used >= keepRecent_
                && (oldest == entries_.end() || it->second.used < oldest->second.used))
                oldest = it;
        if (oldest == entries_.end())
            break;
        freed += remove(oldest->first);
    }
    return freed;
}

// Removes whole entries, oldest use first, ignoring keepRecent and the limit, until at least
// bytesWanted is freed or nothing is left. Asking for 1 byte removes one whole entry, so the
// result can exceed the request; 0 removes nothing.
uint64_t CacheFolder::release(uint64_t bytesWanted)
{
    std::lock_guard lock(mutex_);
    uint64_t freed = 0;
    while (freed < bytesWanted && !entries_.empty()) {
        auto oldest = entries_.begin();
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (it->second.used < oldest->second.used)
                oldest = it;
        freed += remove(oldest->first);
    }
    return freed;
}

uint64_t CacheFolder::totalBytes() const
{
    std::lock_guard lock(mutex_);
    return total_;
}

size_t CacheFolder::entries() const
{
    std::lock_guard lock(mutex_);
    return entries_.size();
}

} // namespace vantry::footage
