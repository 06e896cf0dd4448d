// Small POSIX file helpers for record files: whole writes that survive EINTR, positioned reads
// and writes, and the advisory lock that a writer holds while a record is being written so that
// a rebuild or repair running at the same time leaves that file alone.
#pragma once

#include "platform/unique_fd.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vantry::common::detail {

class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(int fd)
        : fd_(fd)
    {
    }

    // flags as for open(2); mode 0644 for created files.
    bool open(const std::string& path, int flags);
    int close();
    bool isOpen() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }

    bool writeAll(const void* data, size_t size);
    bool pwriteAll(const void* data, size_t size, uint64_t offset);
    // Reads up to size bytes at offset; returns the count read (short at the end), -1 on error.
    long long pread(void* data, size_t size, uint64_t offset) const;
    bool preadExact(void* data, size_t size, uint64_t offset) const;
    bool syncData();
    bool truncate(uint64_t size);
    int64_t size() const; // -1 on error
    // Exclusive advisory lock without waiting; false when another writer holds it.
    bool tryLockExclusive();

private:
    platform::UniqueFd fd_;
};

// True when some open file description holds the writer's lock on path.
bool IsLockedByWriter(const std::string& path);

// Makes a rename or creation in folder durable.
void SyncFolder(const std::string& folder);

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& out, uint64_t maxBytes);

} // namespace vantry::common::detail
