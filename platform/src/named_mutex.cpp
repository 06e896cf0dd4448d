/*
 * Provides a mutex shared between processes, kept in a POSIX shared-memory object under the name
 * sharedObjectName derives. create makes the object exclusively, sizes it, builds a
 * process-shared, robust, error-checking mutex in it and only then publishes magic and state;
 * open, and a create that finds a leftover object, go through attach, which waits for that
 * publication. lock waits on a monotonic deadline and recovers a mutex whose holder died. The
 * destructor unmaps, and an instance that counts as creator also removes the name if it still
 * refers to its own object.
 */
#include "platform/named_mutex.h"

#include "platform/shared_memory.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace vantry::platform {

// The shared object's contents. `state` turns Ready only after the mutex is initialised, so
// an opener never uses a mutex that its creator was still making (or died making).
struct NamedMutex::Shared {
    std::atomic<std::uint32_t> magic;
    // Zero in a freshly sized object; set to kReady with release ordering after the mutex exists,
    // and read with acquire ordering by attach.
    std::atomic<std::uint32_t> state;
    pthread_mutex_t mutex;
};

namespace {

constexpr std::uint32_t kMagic = 0x5854554D; // "MUTX"
constexpr std::uint32_t kReady = 2;
// How long an opener waits for a creator that is still initialising the mutex.
constexpr auto kInitialisationWait = std::chrono::milliseconds(1000);

// A lock-free atomic keeps all its state in the shared word itself, so another process reading the
// mapping sees the same value.
static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "the state word is shared between processes");

std::string systemError(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

bool initialiseMutex(pthread_mutex_t* mutex)
{
    pthread_mutexattr_t attributes;
    if (pthread_mutexattr_init(&attributes) != 0)
        return false;
    // Process-shared lets other processes use it through the mapping; robust turns a dead holder
    // into EOWNERDEAD for the next locker; error-checking makes a relock by the holding thread
    // fail instead of hanging.
    const bool configured = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED) == 0
        && pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0
        && pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK) == 0;
    const bool initialised = configured && pthread_mutex_init(mutex, &attributes) == 0;
    pthread_mutexattr_destroy(&attributes);
    return initialised;
}

// Maps an existing object and waits until it holds a ready mutex. Null when it is not ours,
// too small, or never became ready.
NamedMutex::Shared* attach(int fd, std::string& reason)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        reason = systemError("fstat");
        return nullptr;
    }
    // An object made by another user is refused before it is mapped.
    if (info.st_uid != ::getuid()) {
        reason = "mutex object belongs to another user";
        return nullptr;
    }
    // One deadline covers both waits below, so attach gives up within about kInitialisationWait in
    // all, polling every 5 ms.
    const auto deadline = std::chrono::steady_clock::now() + kInitialisationWait;
    // A creator sizes the object right after making it; allow it that moment.
    while (static_cast<std::size_t>(info.st_size) < sizeof(NamedMutex::Shared)) {
        if (std::chrono::steady_clock::now() >= deadline || ::fstat(fd, &info) != 0) {
            reason = "mutex object has the wrong size";
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    void* address = ::mmap(nullptr, sizeof(NamedMutex::Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (address == MAP_FAILED) {
        reason = systemError("mmap");
        return nullptr;
    }
    auto* shared = static_cast<NamedMutex::Shared*>(address);
    // Magic is checked besides state, so an object of the right size that never held this
    // structure is not taken for a mutex.
    while (shared->state.load(std::memory_order_acquire) != kReady || shared->magic.load() != kMagic) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::munmap(address, sizeof(NamedMutex::Shared));
            reason = "mutex object was never initialised";
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return shared;
}

} // namespace

std::unique_ptr<NamedMutex> NamedMutex::create(std::string_view name, std::string* error)
{
    auto fail = [error](const std::string& reason) -> std::unique_ptr<NamedMutex> {
        if (error != nullptr)
            *error = reason;
        return nullptr;
    };
    const std::string systemName = sharedObjectName(name);
    if (systemName.empty())
        return fail("invalid mutex name");
    std::string reason;
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::unique_ptr<NamedMutex> result(new NamedMutex());
        result->systemName_ = systemName;
        // O_EXCL lets only one process make the object; the others get EEXIST and go on to attach
        // instead.
        result->fd_.reset(::shm_open(systemName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (result->fd_.valid()) {
            // creator_ is set before sizing, so if a step below fails, the destructor of result
            // still removes the half-made object's name.
            result->creator_ = true;
            if (::ftruncate(result->fd_.get(), sizeof(Shared)) != 0)
                return fail(systemError("ftruncate"));
            void* address = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, result->fd_.get(), 0);
            if (address == MAP_FAILED)
                return fail(systemError("mmap"));
            result->shared_ = static_cast<Shared*>(address); // zero-filled by ftruncate
            if (!initialiseMutex(&result->shared_->mutex))
                return fail("cannot initialise the mutex");
            result->shared_->magic.store(kMagic);
            result->shared_->state.store(kReady, std::memory_order_release);
            return result;
        }
        if (errno != EEXIST)
            return fail(systemError("shm_open"));
        // Left by a creator that ended without removing it (a crash): take it over when it
        // is sound, else remove it and make a new one.
        result->fd_.reset(::shm_open(systemName.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0));
        if (!result->fd_.valid())
            continue; // removed in the meantime
        result->shared_ = attach(result->fd_.get(), reason);
        // A sound leftover is adopted as if made here: creator_ makes this instance remove the
        // name when it ends.
        if (result->shared_ != nullptr) {
            result->creator_ = true;
            return result;
        }
        // Another user's object is left in place; any other failure unlinks it and the next of the
        // three attempts tries to create it again.
        if (reason == "mutex object belongs to another user")
            return fail(reason);
        ::shm_unlink(systemName.c_str());
    }
    return fail(reason.empty() ? std::string("cannot create the mutex") : reason);
}

std::unique_ptr<NamedMutex> NamedMutex::open(std::string_view name, std::string* error)
{
    auto fail = [error](const std::string& reason) -> std::unique_ptr<NamedMutex> {
        if (error != nullptr)
            *error = reason;
        return nullptr;
    };
    const std::string systemName = sharedObjectName(name);
    if (systemName.empty())
        return fail("invalid mutex name");
    std::unique_ptr<NamedMutex> result(new NamedMutex());
    result->systemName_ = systemName;
    result->fd_.reset(::shm_open(systemName.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0));
    if (!result->fd_.valid())
        return fail(systemError("shm_open"));
    std::string reason;
    result->shared_ = attach(result->fd_.get(), reason);
    if (result->shared_ == nullptr)
        return fail(reason);
    return result;
}

NamedMutex::~NamedMutex()
{
    if (shared_ != nullptr)
        ::munmap(shared_, sizeof(Shared));
    if (creator_ && fd_.valid()) {
        // Remove the name only while it still names our object.
        const UniqueFd current(::shm_open(systemName_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0));
        if (current) {
            struct stat named {};
            struct stat mine {};
            // Comparing device and inode tells whether the name was meanwhile removed and reused
            // for another object, which must not be unlinked.
            if (::fstat(current.get(), &named) == 0 && ::fstat(fd_.get(), &mine) == 0 && named.st_dev == mine.st_dev
                && named.st_ino == mine.st_ino)
                ::shm_unlink(systemName_.c_str());
        }
    }
}

LockResult NamedMutex::lock(int timeoutMs)
{
    if (shared_ == nullptr)
        return LockResult::Failed;
    timespec deadline {};
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    // The timeout is added in nanoseconds and carried into seconds: 1500 ms with tv_nsec at
    // 700000000 gives 2200000000 ns, so 2 s are added and tv_nsec becomes 200000000. A negative
    // timeout counts as 0.
    const long long totalNs = static_cast<long long>(timeoutMs > 0 ? timeoutMs : 0) * 1000000LL + deadline.tv_nsec;
    deadline.tv_sec += static_cast<time_t>(totalNs / 1000000000LL);
    deadline.tv_nsec = static_cast<long>(totalNs % 1000000000LL);
    int result = 0;
    do {
        result = pthread_mutex_clocklock(&shared_->mutex, CLOCK_MONOTONIC, &deadline);
    } while (result == EINTR);
    // A relock by the holding thread ends as Failed, since the error-checking mutex reports it
    // rather than blocking.
    switch (result) {
    case 0:
        return LockResult::Acquired;
    case EOWNERDEAD:
        // The holder died inside its critical section; the mutex is ours and usable again.
        pthread_mutex_consistent(&shared_->mutex);
        return LockResult::AcquiredOwnerDied;
    case ETIMEDOUT:
        return LockResult::TimedOut;
    default:
        return LockResult::Failed;
    }
}

void NamedMutex::unlock()
{
    if (shared_ != nullptr)
        pthread_mutex_unlock(&shared_->mutex);
}

} // namespace vantry::platform
