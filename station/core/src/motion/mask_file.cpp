/*
 * Names, reads and writes the per-camera motion mask file. Reading trusts a size recorded in the
 * settings: it reads exactly that many bytes and hands them to GreyBitmap for parsing, reporting
 * whether the file was missing, short or invalid. Saving builds the path from the data folder and
 * camera index and replaces the whole file in one step. It returns the path and byte count that a
 * later load expects.
 */
#include "station/core/motion/mask_file.h"

#include "platform/atomic_file.h"
#include "platform/unique_fd.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vantry::station {

namespace {

// Settings written by hand sometimes carry a stray short value; a real path is longer.
inline constexpr size_t kMinMaskPathLength = 8;

} // namespace

std::string maskFileName(int cameraIndex)
{
    char name[32];
    // Camera index 0 gives "mask01.dat".
    std::snprintf(name, sizeof name, "mask%02d.dat", cameraIndex + 1);
    return name;
}

MaskFileResult loadMaskFile(const std::string& path, int64_t declaredSize)
{
    MaskFileResult result;
    // A recorded size of 0 means no mask was saved. Both this case and a too-short path return the
    // default result without touching the disk.
    if (declaredSize == 0 || path.size() < kMinMaskPathLength)
        return result;
    if (declaredSize < 0 || declaredSize > kMaxMaskFileBytes) {
        result.status = MaskFileStatus::Invalid;
        result.error = "mask size out of range";
        return result;
    }
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        result.status = MaskFileStatus::Missing;
        result.error = std::strerror(errno);
        return result;
    }
    // Only the recorded size is read, so bytes past it in the file are ignored.
    std::vector<uint8_t> bytes(static_cast<size_t>(declaredSize));
    size_t got = 0;
    // A read interrupted by a signal is retried. End of file or any other error stops the loop,
    // and the shortfall is reported as Short below.
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    if (got < bytes.size()) {
        result.status = MaskFileStatus::Short;
        result.error = "mask file shorter than its recorded size";
        return result;
    }
    result.mask = GreyBitmap::fromFileBytes(bytes, &result.error);
    // Parse failures leave result.error as set by fromFileBytes.
    result.status = result.mask ? MaskFileStatus::Loaded : MaskFileStatus::Invalid;
    return result;
}

MaskSaveResult saveMaskFile(const std::string& dataFolder, int cameraIndex, const GreyBitmap& mask)
{
    MaskSaveResult result;
    if (mask.isNull()) {
        result.error = "no mask";
        return result;
    }
    // Appends a '/' only when the folder is non-empty and lacks one. An empty folder gives a bare
    // file name.
    std::string path = dataFolder;
    if (!path.empty() && path.back() != '/')
        path += '/';
    path += maskFileName(cameraIndex);
    const std::vector<uint8_t> bytes = mask.fileBytes();
    // The detector reads the mask at every start: it is the old one or the new one, never half.
    platform::AtomicWriteOptions options; // 0644, on the disk before it counts as saved
    if (!platform::writeWholeFile(path, std::span<const uint8_t>(bytes), options, &result.error))
        return result;
    result.ok = true;
    result.path = path;
    // The returned path and size are what loadMaskFile needs to read this file back.
    result.size = static_cast<int64_t>(bytes.size());
    return result;
}

} // namespace vantry::station
