/*
 * Runs the child's shm-writer against SharedMemory and NamedMutex. The writer puts down records
 * with growing stamps under the named mutex, then makes a ready file while keeping the mutex. The
 * tests read records while it writes, then kill it while it holds the lock. They check that the
 * lock reports the dead owner, that a new creator takes over leftover names and a half-made mutex
 * object, and that bad names and sizes are refused.
 */
#include "child_protocol.h"
#include "platform/named_mutex.h"
#include "platform/shared_memory.h"
#include "test_support.h"

#include <fcntl.h>
#include <sys/mman.h>

namespace vantry::platform {
namespace {

namespace protocol = test::protocol;
using test::Child;
using test::waitUntil;

using SharedMemoryTest = test::PlatformTest;

TEST_F(SharedMemoryTest, WriterAndReaderShareRecordsAndAWriterKilledHoldingTheMutexDoesNotBlock)
{
    const std::string ready = (root() / "held").string();
    Child writer({ "shm-writer", "400", ready });

    std::unique_ptr<NamedMutex> mutex;
    std::unique_ptr<SharedMemory> memory;
    // The writer makes both names after it starts, so opening is retried until each succeeds.
    ASSERT_TRUE(waitUntil([&] {
        if (!mutex)
            mutex = NamedMutex::open(protocol::kMutexName);
        if (!memory)
            memory = SharedMemory::open(protocol::kMemoryName, protocol::kMemorySize);
        return mutex && memory;
    }));
    EXPECT_GE(memory->size(), protocol::kMemorySize);

    // Every record read under the mutex is whole, and the stamps only grow.
    std::uint32_t last = 0;
    int reads = 0;
    while (!std::filesystem::exists(ready) && reads < 100000) {
        // Leave the writer room between reads, as the stream server's pace does.
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        // The lock waits at most 1000 ms, so a writer that never lets go cannot stall the loop.
        NamedMutexLock lock(*mutex, 1000);
        if (!lock.ownsLock())
            continue; // the writer now holds it for good
        const std::uint32_t header = *reinterpret_cast<const std::uint32_t*>(memory->data());
        if (header == 0)
            continue;
        const std::uint32_t stamp = protocol::readRecord(memory->data(), memory->size());
        // readRecord answers 0 for a record that is not whole.
        ASSERT_NE(stamp, 0u) << "torn record after " << last;
        // Equal stamps are allowed, since the same record may be read twice between writes.
        ASSERT_GE(stamp, last);
        last = stamp;
        ++reads;
    }
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(ready); }));
    EXPECT_GT(reads, 0);

    EXPECT_EQ(mutex->lock(100), LockResult::TimedOut);
    writer.killHard();
    const auto start = std::chrono::steady_clock::now();
    // The owner's death hands the mutex over at once with AcquiredOwnerDied, well before the 5000
    // ms wait runs out.
    EXPECT_EQ(mutex->lock(5000), LockResult::AcquiredOwnerDied);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5000));
    // The record left behind is the writer's last, stamped with the 400 it was started with.
    EXPECT_EQ(protocol::readRecord(memory->data(), memory->size()), 400u);
    mutex->unlock();
    // After recovery and unlock the mutex is plain again, and the next lock reports Acquired
    // rather than a dead owner.
    EXPECT_EQ(mutex->lock(0), LockResult::Acquired);
    mutex->unlock();
}

TEST_F(SharedMemoryTest, ANewWriterTakesOverNamesLeftByACrashedOne)
{
    const std::string ready = (root() / "held").string();
    {
        Child writer({ "shm-writer", "3", ready });
        ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(ready); }));
        writer.killHard(); // dies holding the mutex, leaving both names behind
    }
    auto reader = SharedMemory::open(protocol::kMemoryName);
    ASSERT_TRUE(reader);

    auto mutex = NamedMutex::create(protocol::kMutexName);
    ASSERT_TRUE(mutex);
    // Creating over the dead writer's name keeps its mutex, so the first lock still learns of the
    // dead owner.
    EXPECT_EQ(mutex->lock(1000), LockResult::AcquiredOwnerDied);
    mutex->unlock();

    // A smaller request keeps the larger object: the old reader mapped all of it.
    auto memory = SharedMemory::create(protocol::kMemoryName, 4096);
    ASSERT_TRUE(memory);
    EXPECT_EQ(memory->size(), reader->size());
    EXPECT_FALSE(reader->isReplaced());
    memory->data()[100] = 0x5A;
    // A byte written through the new handle shows in the old reader's mapping, so both map one
    // object.
    EXPECT_EQ(reader->data()[100], 0x5A);

    // Growing keeps the object; the writer's end removes the names.
    auto larger = SharedMemory::create(protocol::kMemoryName, 2 * protocol::kMemorySize);
    ASSERT_TRUE(larger);
    EXPECT_EQ(larger->size(), 2 * protocol::kMemorySize);
    memory.reset();
    larger.reset();
    mutex.reset();
    // Once every writer handle is gone the names are removed, and the still-mapped reader can
    // tell.
    EXPECT_TRUE(reader->isReplaced());
    EXPECT_FALSE(SharedMemory::open(protocol::kMemoryName));
    EXPECT_FALSE(NamedMutex::open(protocol::kMutexName));
}

TEST_F(SharedMemoryTest, AMutexObjectLeftHalfMadeIsReplaced)
{
    // A creator that died between creating the object and initialising the mutex.
    const std::string name = sharedObjectName(protocol::kMutexName);
    const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    // The object gets a size, but its bytes stay zero, so no mutex was ever set up in it.
    ASSERT_EQ(::ftruncate(fd, 128), 0);
    ::close(fd);

    std::string error;
    EXPECT_FALSE(NamedMutex::open(protocol::kMutexName, &error));
    EXPECT_FALSE(error.empty());
    auto mutex = NamedMutex::create(protocol::kMutexName, &error);
    ASSERT_TRUE(mutex) << error;
    auto other = NamedMutex::open(protocol::kMutexName);
    ASSERT_TRUE(other);
    ASSERT_EQ(mutex->lock(0), LockResult::Acquired);
    // A second handle times out while the first holds the lock, so both reach the same working
    // mutex.
    std::thread([&] { EXPECT_EQ(other->lock(50), LockResult::TimedOut); }).join();
    mutex->unlock();
}

TEST_F(SharedMemoryTest, RefusesMissingUndersizedAndBadlyNamedObjects)
{
    EXPECT_FALSE(SharedMemory::open("ZtMemMapFile04"));
    auto memory = SharedMemory::create("ZtMemMapFile04", 1000);
    ASSERT_TRUE(memory);
    // Asking for more than the object holds fails; asking for exactly its size works.
    EXPECT_FALSE(SharedMemory::open("ZtMemMapFile04", 1001));
    EXPECT_TRUE(SharedMemory::open("ZtMemMapFile04", 1000));
    EXPECT_FALSE(SharedMemory::create("../etc", 1000));
    EXPECT_FALSE(SharedMemory::create("ZtMemMapFile05", 0));
    EXPECT_FALSE(NamedMutex::create("a/b"));
    EXPECT_TRUE(sharedObjectName("x/y").empty());

    // The runtime folder is part of the name, so sessions (and tests) never share objects.
    const std::string before = sharedObjectName("ZtMemMapFile04");
    ::setenv("XDG_RUNTIME_DIR", (root() / "data").c_str(), 1);
    // The object made before is not found under the new runtime folder.
    EXPECT_NE(sharedObjectName("ZtMemMapFile04"), before);
    EXPECT_FALSE(SharedMemory::open("ZtMemMapFile04"));
}

} // namespace
} // namespace vantry::platform
