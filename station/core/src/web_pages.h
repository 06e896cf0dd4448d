// The pages the station puts into its web folder when they are missing: the start page, its
// script and style, and the placeholder picture. A page the user edited is never replaced; one
// that is still exactly what an earlier version of the station wrote is brought up to date.
#pragma once

#include <string>
#include <vector>

namespace vantry::station::detail {

// Writes each missing file; names the files it could not write in errors. Returns how many
// files it wrote.
int writeMissingWebPages(const std::string& webFolder, std::vector<std::string>* errors);

// The placeholder picture (JPEG) shown for a camera that is not served or has no video.
std::vector<uint8_t> placeholderJpeg(int width, int height);

// Writes bytes to path through a temporary file and a rename, so that a reader never sees a
// half-written file. False with the reason.
bool writeFileAtomically(const std::string& path, const void* data, size_t size, std::string* error);

} // namespace vantry::station::detail
