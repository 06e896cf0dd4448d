/*
 * Keeps a folder-based directory of windows. Each window has a socket named "ep-" plus its handle
 * as eight hex digits, and marker files named after a class or a hex-encoded title, ending in the
 * same handle. Lookups read the sorted folder entries, probe each handle by connecting to its
 * socket, return the first live one and delete the marker and socket of dead ones. sweepStale
 * applies the same probe to every marker and socket in the folder, and also removes temporary
 * sockets older than a minute.
 */
#include "window_directory.h"

#include "socket_io.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vantry::platform::detail {
namespace {

std::string handleText(WindowHandle handle)
{
    char text[9] = {};
    // Zero-padded lower-case hex, such as 0x2a giving "0000002a". parseHandle accepts exactly this
    // form and nothing else.
    std::snprintf(text, sizeof text, "%08x", handle);
    return text;
}

bool parseHandle(std::string_view text, WindowHandle& handle)
{
    if (text.size() != 8)
        return false;
    WindowHandle value = 0;
    for (char c : text) {
        int digit = 0;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else
            return false;
        value = value << 4 | static_cast<WindowHandle>(digit);
    }
    // The same range that probe accepts: kNoWindow and values above 0x7FFFFFFF are refused.
    if (value == kNoWindow || value > 0x7FFFFFFF)
        return false;
    handle = value;
    return true;
}

std::vector<std::string> folderEntries(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* directory = ::opendir(folder.c_str());
    if (directory == nullptr)
        return names;
    // "." and ".." are included as well; markerHandle and the prefix checks in sweepStale skip
    // them.
    while (const dirent* entry = ::readdir(directory))
        names.emplace_back(entry->d_name);
    ::closedir(directory);
    // Markers sharing a prefix differ only in fixed-width hex, so sorting puts them in ascending
    // handle order and findByMarker finds the lowest live handle first.
    std::sort(names.begin(), names.end());
    return names;
}

// The handle at the end of a marker name "<prefix>XXXXXXXX".
bool markerHandle(const std::string& name, const std::string& prefix, WindowHandle& handle)
{
    if (name.size() != prefix.size() + 8 || name.compare(0, prefix.size(), prefix) != 0)
        return false;
    return parseHandle(std::string_view(name).substr(prefix.size()), handle);
}

void removeDead(const std::string& folder, const std::string& marker, WindowHandle handle)
{
    ::unlink((folder + "/" + marker).c_str());
    ::unlink(socketPath(folder, handle).c_str());
}

} // namespace

std::string socketPath(const std::string& folder, WindowHandle handle)
{
    return folder + "/ep-" + handleText(handle);
}

std::string classMarkerPrefix(std::string_view className)
{
    return "class." + std::string(className) + ".";
}

std::string titleMarkerPrefix(std::string_view title)
{
    // Each byte becomes two hex digits, so "Ab" gives "title.4162.". Slashes, dots and non-ASCII
    // bytes therefore cannot break the file name or the last-dot split in sweepStale.
    static const char digits[] = "0123456789abcdef";
    std::string prefix = "title.";
    for (char c : title) {
        const auto byte = static_cast<unsigned char>(c);
        prefix += digits[byte >> 4];
        prefix += digits[byte & 15];
    }
    return prefix + ".";
}

std::string classMarkerPath(const std::string& folder, std::string_view className, WindowHandle handle)
{
    return folder + "/" + classMarkerPrefix(className) + handleText(handle);
}

std::string titleMarkerPath(const std::string& folder, std::string_view title, WindowHandle handle)
{
    // An empty or over-long title gives an empty path, which callers must check for.
    if (title.empty() || title.size() > kMaxTitleBytes)
        return {};
    return folder + "/" + titleMarkerPrefix(title) + handleText(handle);
}

bool isValidClassName(std::string_view className)
{
    if (className.empty() || className.size() > kMaxClassNameLength)
        return false;
    return std::all_of(className.begin(), className.end(), [](char c) {
        // Letters, digits, '_' and '-' only. With no dots or slashes allowed, the class name stays
        // one path component and the marker's last dot stays the handle separator.
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

Liveness probe(const std::string& folder, WindowHandle handle)
{
    if (handle == kNoWindow || handle > 0x7FFFFFFF || folder.empty())
        return Liveness::Dead;
    UniqueFd fd = connectUnix(socketPath(folder, handle));
    if (fd.valid())
        return Liveness::Alive;
    // ENOENT means no socket file, and ECONNREFUSED means a file with no listener; both mean the
    // owner is gone. Any other error is Unknown, so callers keep the entries.
    switch (errno) {
    case EAGAIN:
        return Liveness::Alive; // listening, only busy
    case ENOENT:
    case ECONNREFUSED:
        return Liveness::Dead;
    default:
        return Liveness::Unknown;
    }
}

WindowHandle findByMarker(const std::string& folder, const std::string& markerPrefix)
{
    if (folder.empty())
        return kNoWindow;
    for (const std::string& name : folderEntries(folder)) {
        WindowHandle handle = kNoWindow;
        if (!markerHandle(name, markerPrefix, handle))
            continue;
        // An Unknown handle is neither returned nor removed; the scan moves on.
        const Liveness state = probe(folder, handle);
        if (state == Liveness::Alive)
            return handle;
        if (state == Liveness::Dead)
            removeDead(folder, name, handle);
    }
    return kNoWindow;
}

void sweepStale(const std::string& folder)
{
    for (const std::string& name : folderEntries(folder)) {
        WindowHandle handle = kNoWindow;
        const std::size_t lastDot = name.rfind('.');
        // The handle is whatever follows the last dot, which works because the class and title
        // parts cannot contain a dot.
        const bool isMarker = (name.rfind("class.", 0) == 0 || name.rfind("title.", 0) == 0) && lastDot != std::string::npos
            && parseHandle(std::string_view(name).substr(lastDot + 1), handle);
        const bool isSocket = name.rfind("ep-", 0) == 0 && parseHandle(std::string_view(name).substr(3), handle);
        if (name.rfind("tmp-ep-", 0) == 0) {
            // A socket bound but never published: its creator died in between.
            struct stat info {};
            // Only entries whose mtime is more than 60 seconds old are removed; younger ones may
            // still be on their way to publication.
            if (::lstat((folder + "/" + name).c_str(), &info) == 0 && info.st_mtime + 60 < std::time(nullptr))
                ::unlink((folder + "/" + name).c_str());
            continue;
        }
        if (!isMarker && !isSocket)
            continue;
        // Alive and Unknown entries are both kept.
        if (probe(folder, handle) != Liveness::Dead)
            continue;
        ::unlink((folder + "/" + name).c_str());
        // A dead socket's markers are removed when the scan reaches them: their probe then finds
        // no socket (ENOENT) and counts them as dead.
        if (isMarker)
            ::unlink(socketPath(folder, handle).c_str());
    }
}

} // namespace vantry::platform::detail
