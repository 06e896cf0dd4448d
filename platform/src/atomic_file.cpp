#include "platform/atomic_file.h"

#include "platform/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vantry::platform {

namespace {

void setError(std::string* errorText, std::string text)
{
    if (errorText)
        *errorText = std::move(text);
}

std::string errnoText(const std::string& what, const std::string& path, int error)
{
    return what + " " + path + ": " + std::strerror(error);
}

bool writeAll(int fd, std::string_view bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The file a write replaces: path itself, or what a symbolic link at path points at.
std::string replacedFile(const std::string& path)
{
    struct stat linkInfo {};
    if (::lstat(path.c_str(), &linkInfo) == 0 && S_ISLNK(linkInfo.st_mode)) {
        if (char* resolved = ::realpath(path.c_str(), nullptr)) {
            std::string target = resolved;
            std::free(resolved);
            return target;
        }
    }
    return path;
}

std::string folderOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

std::string nameOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A temporary file of the caller's choosing: whatever a crash left there (even a link) goes
// first, so that the bytes never land anywhere but in a fresh file of ours.
UniqueFd createNamedTemporary(const std::string& temporary)
{
    ::unlink(temporary.c_str());
    return UniqueFd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
}

} // namespace

bool writeWholeFile(const std::string& path, std::string_view bytes, const AtomicWriteOptions& options, std::string* errorText)
{
    // A file format with its own temporary name keeps its two names side by side; a link is
    // then replaced itself, as a plain rename would.
    const std::string target = options.temporaryPath.empty() ? replacedFile(path) : path;
    const std::string folder = folderOf(target);
    const std::string name = nameOf(target);
    if (name.empty()) {
        setError(errorText, "cannot write " + path + ": not a file name");
        return false;
    }

    std::string temporary = options.temporaryPath;
    UniqueFd fd;
    if (temporary.empty()) {
        temporary = folder + "/." + name + ".XXXXXX";
        fd.reset(::mkostemp(temporary.data(), O_CLOEXEC));
    } else {
        fd = createNamedTemporary(temporary);
    }
    if (!fd) {
        setError(errorText, errnoText("cannot create a temporary file for", path, errno));
        return false;
    }
    const bool synced = options.durability == WriteDurability::SyncedToDisk;
    auto fail = [&](const char* what) {
        const int error = errno;
        fd.reset();
        ::unlink(temporary.c_str());
        setError(errorText, errnoText(what, path, error));
        return false;
    };
    if (::fchmod(fd.get(), options.mode) != 0)
        return fail("cannot set the mode of");
    if (!writeAll(fd.get(), bytes))
        return fail("cannot write");
    if (synced && ::fsync(fd.get()) != 0)
        return fail("cannot flush");
    if (fd.reset() != 0)
        return fail("cannot write");
    if (::rename(temporary.c_str(), target.c_str()) != 0)
        return fail("cannot replace");
    if (synced) {
        // The rename is durable only once the folder itself is on disk.
        const UniqueFd folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (folderFd)
            ::fsync(folderFd.get());
    }
    return true;
}

bool writeWholeFile(const std::string& path, std::span<const uint8_t> bytes, const AtomicWriteOptions& options,
                    std::string* errorText)
{
    return writeWholeFile(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), options, errorText);
}

bool writeWholeFile(const std::string& path, std::string_view bytes, mode_t mode, std::string* errorText)
{
    AtomicWriteOptions options;
    options.mode = mode;
    return writeWholeFile(path, bytes, options, errorText);
}

} // namespace vantry::platform
