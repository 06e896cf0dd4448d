// The pages the station puts into its web folder when they are missing: the start page, its
// script and style, and the placeholder picture. A page the user edited is never replaced; one
// that is still exactly what an earlier version of the station wrote is brought up to date.
#pragma once

#include "platform/atomic_file.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantry::station::detail {

// Writes each missing file; names the files it could not write in errors. Returns how many
// files it wrote.
int writeMissingWebPages(const std::string& webFolder, std::vector<std::string>* errors);

// The placeholder picture (JPEG) shown for a camera that is not served or has no video.
std::vector<uint8_t> placeholderJpeg(int width, int height);

// Replaces a file of the web folder whole, so that a browser never sees half of it. Pictures and
// the status are rewritten every few seconds, so the rename is enough: no wait for the disk.
inline bool writeFileAtomically(const std::string& path, const void* data, size_t size, std::string* error)
{
    platform::AtomicWriteOptions options;
    options.mode = 0644;
    options.durability = platform::WriteDurability::CacheOnly;
    return platform::writeWholeFile(path, std::string_view(static_cast<const char*>(data), size), options, error);
}

} // namespace vantry::station::detail
