/*
 * Maps POSIX shared memory objects whose names are scoped to the current user and the runtime
 * folder. create opens the object, creating it if needed, then checks its owner, tightens its
 * mode, grows it to the requested size and maps all of it. open attaches to an existing object of
 * at least the given size. The destructor unmaps the object. If this instance was made by create,
 * it also unlinks the name, but only when that name still refers to the same object (same device
 * and inode), so an object that replaced it under the same name survives.
 */
#include "platform/shared_memory.h"

#include "platform/folders.h"
#include "window_directory.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantry::platform {
namespace {

std::uint32_t fnv1a(std::string_view text)
{
    // 32-bit FNV-1a over the bytes, used only to fold the runtime folder path into eight hex
    // digits.
    std::uint32_t hash = 2166136261u;
    for (char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
    }
    return hash;
}

bool sameObject(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string systemError(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

} // namespace

std::string sharedObjectName(std::string_view name)
{
    if (!detail::isValidClassName(name))
        return {};
    char prefix[64] = {};
    // For uid 1000 this gives "/vantry.1000.<8 hex digits>." (at most 28 characters, well inside
    // 64). Different runtime folders give different hashes, so their names normally do not
    // collide.
    std::snprintf(prefix, sizeof prefix, "/vantry.%u.%08x.", static_cast<unsigned>(::getuid()), fnv1a(runtimeFolder()));
    return prefix + std::string(name);
}

std::unique_ptr<SharedMemory> SharedMemory::create(std::string_view name, std::size_t size, std::string* error)
{
    auto fail = [error](const std::string& reason) -> std::unique_ptr<SharedMemory> {
        if (error != nullptr)
            *error = reason;
        return nullptr;
    };
    const std::string systemName = sharedObjectName(name);
    if (systemName.empty())
        return fail("invalid shared memory name");
    // Zero is refused, and so is anything above 1 << 40 bytes (1 TiB).
    if (size == 0 || size > static_cast<std::size_t>(1) << 40)
        return fail("invalid shared memory size");
    std::unique_ptr<SharedMemory> memory(new SharedMemory());
    memory->systemName_ = systemName;
    // There is no O_EXCL, so an existing object of that name is reused. O_NOFOLLOW and mode 0600
    // apply only when the object is created.
    memory->fd_.reset(::shm_open(systemName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!memory->fd_.valid())
        return fail(systemError("shm_open"));
    struct stat info {};
    if (::fstat(memory->fd_.get(), &info) != 0)
        return fail(systemError("fstat"));
    // A reused object must belong to this user; a foreign one is refused rather than mapped.
    if (info.st_uid != ::getuid())
        return fail("shared memory object belongs to another user");
    // Any group or other permission bits on a reused object are cleared back to 0600.
    if ((info.st_mode & 077) != 0 && ::fchmod(memory->fd_.get(), 0600) != 0)
        return fail(systemError("fchmod"));
    // Set before ftruncate and mmap. If either fails, the destructor of memory then unlinks the
    // name, while failures above this line leave the name in place.
    memory->creator_ = true; // from here on the name is ours to remove
    // A larger existing object keeps its size and is mapped whole, so size_ can exceed the
    // requested size.
    std::size_t mappedSize = static_cast<std::size_t>(info.st_size);
    if (mappedSize < size) {
        if (::ftruncate(memory->fd_.get(), static_cast<off_t>(size)) != 0)
            return fail(systemError("ftruncate"));
        mappedSize = size;
    }
    void* address = ::mmap(nullptr, mappedSize, PROT_READ | PROT_WRITE, MAP_SHARED, memory->fd_.get(), 0);
    if (address == MAP_FAILED)
        return fail(systemError("mmap"));
    memory->data_ = static_cast<std::uint8_t*>(address);
    memory->size_ = mappedSize;
    return memory;
}

std::unique_ptr<SharedMemory> SharedMemory::open(std::string_view name, std::size_t minimumSize, std::string* error)
{
    auto fail = [error](const std::string& reason) -> std::unique_ptr<SharedMemory> {
        if (error != nullptr)
            *error = reason;
        return nullptr;
    };
    const std::string systemName = sharedObjectName(name);
    if (systemName.empty())
        return fail("invalid shared memory name");
    std::unique_ptr<SharedMemory> memory(new SharedMemory());
    memory->systemName_ = systemName;
    memory->fd_.reset(::shm_open(systemName.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0));
    if (!memory->fd_.valid())
        return fail(systemError("shm_open"));
    struct stat info {};
    if (::fstat(memory->fd_.get(), &info) != 0)
        return fail(systemError("fstat"));
    if (info.st_uid != ::getuid())
        return fail("shared memory object belongs to another user");
    const auto objectSize = static_cast<std::size_t>(info.st_size);
    // An empty object is refused even with minimumSize 0, because mmap cannot map zero bytes.
    if (objectSize == 0 || objectSize < minimumSize)
        return fail("shared memory object too small");
    void* address = ::mmap(nullptr, objectSize, PROT_READ | PROT_WRITE, MAP_SHARED, memory->fd_.get(), 0);
    if (address == MAP_FAILED)
        return fail(systemError("mmap"));
    memory->data_ = static_cast<std::uint8_t*>(address);
    memory->size_ = objectSize;
    return memory;
}

bool SharedMemory::isReplaced() const
{
    // A name that no longer opens counts as replaced, and so does any fstat failure. In both cases
    // the destructor then leaves the name alone.
    const UniqueFd named(::shm_open(systemName_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0));
    if (!named)
        return true;
    struct stat namedInfo {};
    struct stat mine {};
    return ::fstat(named.get(), &namedInfo) != 0 || ::fstat(fd_.get(), &mine) != 0 || !sameObject(namedInfo, mine);
}

SharedMemory::~SharedMemory()
{
    // data_ stays null when construction failed before the mapping.
    if (data_ != nullptr)
        ::munmap(data_, size_);
    if (creator_ && !isReplaced())
        ::shm_unlink(systemName_.c_str());
}

} // namespace vantry::platform
