/*
 * Works out the program's folder paths. The executable's own directory comes from /proc. The
 * per-user data folder comes from an override variable, XDG_DATA_HOME, HOME or the password entry,
 * falling back to the executable's directory. The private runtime folder goes under
 * XDG_RUNTIME_DIR or, failing that, /tmp. Any path that cannot be determined comes back as an
 * empty string.
 */
#include "platform/folders.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vantry::platform {
namespace {

std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

std::string homeFolder()
{
    // Only an absolute HOME is accepted; a relative or empty one falls through to the password
    // entry.
    std::string home = environment("HOME");
    if (!home.empty() && home.front() == '/')
        return home;
    // Services started without HOME still have a password entry.
    std::vector<char> buffer(16384);
    passwd entry {};
    passwd* result = nullptr;
    // If the call fails or the entry does not fit the 16384-byte buffer, the result is an empty
    // string.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr && result->pw_dir != nullptr
        && result->pw_dir[0] == '/')
        return result->pw_dir;
    return {};
}

std::string withoutTrailingSlashes(std::string path)
{
    // A lone "/" is kept: "///" becomes "/", and "/a//" becomes "/a".
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// Creates `path` (one level) with mode 0700 when missing and checks that it is a private
// directory of this user. A directory of ours with wider permissions is narrowed.
bool preparePrivateFolder(const std::string& path)
{
    // EEXIST is tolerated because an existing entry is then checked below.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat info {};
    // lstat does not follow a symbolic link, so a link at this path fails the directory check
    // instead of being trusted.
    if (lstat(path.c_str(), &info) != 0)
        return false;
    if (!S_ISDIR(info.st_mode) || info.st_uid != getuid())
        return false;
    if ((info.st_mode & 077) != 0 && chmod(path.c_str(), 0700) != 0)
        return false;
    return true;
}

} // namespace

std::string programFolder()
{
    std::vector<char> buffer(PATH_MAX + 1);
    // readlink does not append a terminator; one byte is held back and the returned length is used
    // instead.
    const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (length <= 0)
        return {};
    std::string path(buffer.data(), static_cast<std::size_t>(length));
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return {};
    // An executable at "/prog" gives "/" rather than an empty string.
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string dataFolder(DataFolderOwner owner)
{
    const std::string overridden = environment("VANTRY_DATA_DIR");
    // The override is used as given, even when relative; only trailing slashes are removed.
    if (!overridden.empty())
        return withoutTrailingSlashes(overridden);
    const char* leaf = owner == DataFolderOwner::Viewer ? "/vyremote" : "/vantry";
    std::string base = environment("XDG_DATA_HOME");
    if (base.empty() || base.front() != '/') {
        const std::string home = homeFolder();
        if (home.empty())
            return programFolder();
        // For example, with XDG_DATA_HOME unset and HOME "/home/u/", this gives
        // "/home/u/.local/share/vantry", or ".../vyremote" for the viewer.
        base = withoutTrailingSlashes(home) + "/.local/share";
    }
    return withoutTrailingSlashes(base) + leaf;
}

std::string runtimeFolder()
{
    const std::string xdg = environment("XDG_RUNTIME_DIR");
    if (!xdg.empty() && xdg.front() == '/') {
        const std::string path = withoutTrailingSlashes(xdg) + "/vantry";
        if (preparePrivateFolder(path))
            return path;
    }
    // For user id 1000 this is "/tmp/vantry-1000".
    const std::string fallback = "/tmp/vantry-" + std::to_string(getuid());
    if (preparePrivateFolder(fallback))
        return fallback;
    return {};
}

} // namespace vantry::platform
