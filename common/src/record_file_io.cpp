/*
 * Implements the POSIX wrappers of FileHandle and the helpers built on it. open, flock, write,
 * pwrite and pread are retried on EINTR. Reads and writes loop until all bytes have moved, so
 * callers see complete success, a short read at end of file, or failure with errno left by the
 * last system call.
 */
#include "record_file_io.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantry::common::detail {

bool FileHandle::open(const std::string& path, int flags)
{
    // Any descriptor already held is closed first, so a failed open leaves the handle closed.
    // O_CLOEXEC keeps the descriptor out of child processes.
    close();
    int fd = -1;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    fd_.reset(fd);
    return fd_.valid();
}

int FileHandle::close()
{
    return fd_.reset();
}

bool FileHandle::writeAll(const void* data, size_t size)
{
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        // write may move fewer bytes than asked, so the loop continues from where it stopped.
        const ssize_t n = ::write(fd_.get(), p, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool FileHandle::pwriteAll(const void* data, size_t size, uint64_t offset)
{
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::pwrite(fd_.get(), p, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
        // The offset advances with each partial write, and the file position is never used.
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

long long FileHandle::pread(void* data, size_t size, uint64_t offset) const
{
    auto* p = static_cast<uint8_t*>(data);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd_.get(), p + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        // Zero means end of file, so the count so far is returned, short of size.
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<long long>(done);
}

bool FileHandle::preadExact(void* data, size_t size, uint64_t offset) const
{
    return pread(data, size, offset) == static_cast<long long>(size);
}

bool FileHandle::syncData()
{
    return ::fdatasync(fd_.get()) == 0;
}

bool FileHandle::truncate(uint64_t size)
{
    return ::ftruncate(fd_.get(), static_cast<off_t>(size)) == 0;
}

int64_t FileHandle::size() const
{
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0)
        return -1;
    return static_cast<int64_t>(st.st_size);
}

bool FileHandle::tryLockExclusive()
{
    int rc;
    do {
        // flock locks belong to the open file description, so a second open of the same file
        // within this process is refused too.
        rc = ::flock(fd_.get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

bool IsLockedByWriter(const std::string& path)
{
    FileHandle probe;
    // A file that cannot be opened, such as a missing one, counts as unlocked.
    if (!probe.open(path, O_RDONLY))
        return false;
    return !probe.tryLockExclusive();
}

void SyncFolder(const std::string& folder)
{
    FileHandle dir;
    // An empty folder means the current directory, matching what FolderOf returns for a bare file
    // name.
    if (dir.open(folder.empty() ? std::string(".") : folder, O_RDONLY | O_DIRECTORY))
        ::fsync(dir.fd());
}

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& out, uint64_t maxBytes)
{
    FileHandle file;
    if (!file.open(path, O_RDONLY))
        return false;
    const int64_t size = file.size();
    // The size is read once. A file that shrinks before the read gives a short count and fails,
    // and bytes added after the fstat are not read.
    if (size < 0 || static_cast<uint64_t>(size) > maxBytes)
        return false;
    out.resize(static_cast<size_t>(size));
    return file.pread(out.data(), out.size(), 0) == size;
}

} // namespace vantry::common::detail
