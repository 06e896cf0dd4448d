// Replacing a whole file so that a reader (another program, a browser, the next start after a
// crash) sees either the old content or the new one, never half of it: the bytes go into a
// temporary file in the same folder, which is then renamed over the file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vantry::platform {

// Whether the new content must have reached the disk before the call returns.
enum class WriteDurability {
    // fsync of the file before the rename and of the folder after it: settings, logs, indexes
    // and queued mail survive a power cut.
    SyncedToDisk,
    // The rename alone: readers still never see half a file, but a power cut may lose the new
    // content. For pictures that are rewritten every few seconds.
    CacheOnly,
};

struct AtomicWriteOptions {
    mode_t mode = 0644; // set on the new file whatever the process's umask
    WriteDurability durability = WriteDurability::SyncedToDisk;
    // Where the bytes go before the rename. Empty: a fresh hidden name beside the file
    // (".name.XXXXXX"), which no directory listing of the program mistakes for its own files.
    // A file format that names its own temporary file (the record index's "rdb.ndx1") gives
    // that path instead; it is replaced when it is there.
    std::string temporaryPath;
};

// Writes bytes to path safely. On any failure the temporary file is removed, path is left as
// it was, and false comes back with the reason ("cannot write PATH: ...") in errorText.
// A symbolic link at path is followed, so the file it points at is the one replaced.
bool writeWholeFile(const std::string& path, std::string_view bytes, const AtomicWriteOptions& options,
                    std::string* errorText = nullptr);
bool writeWholeFile(const std::string& path, std::span<const uint8_t> bytes, const AtomicWriteOptions& options,
                    std::string* errorText = nullptr);
// The common case: the given mode, synced to disk.
bool writeWholeFile(const std::string& path, std::string_view bytes, mode_t mode, std::string* errorText = nullptr);

} // namespace vantry::platform
