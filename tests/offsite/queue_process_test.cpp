// The durable queue across a store that is away for a minute and a process killed with -9 in
// the middle of a multipart upload: once both are back, every object is in the store once and
// byte for byte as the local file.
#include "station/offsite/content_hash.h"
#include "station/offsite/offsite_objects.h"
#include "station/offsite/s3_client.h"

#include "s3_store_peer.h"
#include "test_support/child_process.h"
#include "test_support/temp_folder.h"
#include "test_support/wait.h"

#include <gtest/gtest.h>

#include <csignal>
#include <random>

namespace vantry::station::offsite {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Counts the jobs waiting in the queue folder as the files ending in ".upload". A folder that does
// not exist yet counts as zero, so a wait for "no jobs left" also ends when the queue never made
// its folder.
int waitingJobs(const std::string& folder)
{
    int count = 0;
    if (!std::filesystem::exists(folder))
        return 0;
    // The comparison adds 1 for each ".upload" entry and 0 for any other entry.
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        count += entry.path().extension() == ".upload";
    return count;
}

TEST(OffsiteQueueProcess, KilledAndStoreAwayEveryObjectArrivesOnce)
{
    vantry::test::TempFolder storeFolder, data, records;
    test::S3StorePeer peer(storeFolder.path(), { "vault" });
    ASSERT_GT(peer.port(), 0) << "s3rver is missing: run scripts/setup-deps";
    // A fixed seed gives the same file contents on every run, so a failure can be repeated.
    std::mt19937 random(7);
    std::vector<std::pair<std::string, std::string>> files; // path, bytes
    // The first record is large enough to go in parts, which gives the kill a multipart upload to
    // land in; the pictures are small and go whole.
    for (const auto& [name, size] :
         std::vector<std::pair<std::string, std::size_t>> { { "zt080000081000k.avi", 40u * 1024 * 1024 + 777 },
                                                            { "zt081000082000k.avi", 3u * 1024 * 1024 },
                                                            { "event1.jpg", 30000 },
                                                            { "event2.jpg", 31000 } }) {
        std::string bytes(size, '\0');
        for (char& c : bytes)
            c = static_cast<char>(random());
        const std::string path = records / name;
        std::ofstream(path, std::ios::binary) << bytes;
        files.emplace_back(path, bytes);
    }
    // The third argument is the runner's rate cap in KB/s, so the first process copies slowly
    // enough to be caught in the middle of the large record.
    std::vector<std::string> arguments { VANTRY_TEST_BIN_DIR "/offsite_queue_runner", data.path(), peer.endpoint(), "8192" };
    for (const auto& [path, bytes] : files)
        arguments.push_back(path);
    const std::string queueFolder = data / "Offsite";
    {
        // Both child processes live only inside this block, so the checks after it run once the
        // block has ended them.
        vantry::test::ChildProcess first(arguments, {}, data / "first.log");
        // Into the multipart upload of the large record: its first part is in the store.
        ASSERT_TRUE(vantry::test::waitFor(
            [&] {
                // The PUT of the first part has a query that begins with "partNumber=1&"; rfind at
                // position 0 tests for that prefix.
                for (const std::string& line : peer.requests())
                    if (test::jsonField(line, "query").rfind("partNumber=1&", 0) == 0)
                        return true;
                return false;
            },
            60s));
        // The store goes away before the kill, so no later request from the killed process can
        // finish the job and it must stay queued on disk.
        ASSERT_TRUE(peer.command("down"));
        const auto downAt = Clock::now();
        first.signal(SIGKILL);
        // A process ended by SIGKILL (9) is expected to report 128 + 9 = 137.
        EXPECT_EQ(first.wait(10s), 128 + SIGKILL);
        EXPECT_GT(waitingJobs(queueFolder), 0);
        // Started again while the store is still away: it waits and tries.
        vantry::test::ChildProcess second({ arguments[0], data.path(), peer.endpoint(), "0" }, {}, data / "second.log");
        // Keeps the store away a full minute from when it went down, so the second process must
        // retry with the runner's 500 ms, 1 s and 2 s delays before it can succeed.
        std::this_thread::sleep_until(downAt + 60s);
        ASSERT_TRUE(peer.command("up"));
        ASSERT_TRUE(vantry::test::waitFor([&] { return waitingJobs(queueFolder) == 0; }, 90s))
            << test::readFile(data / "second.log");
        // The second run's log has to show that it took up jobs left from the earlier process.
        EXPECT_NE(test::readFile(data / "second.log").find(" from before "), std::string::npos);
    }
    S3Client client(peer.store());
    std::vector<S3ObjectInfo> listed;
    ASSERT_TRUE(client.listObjects("shop/", listed).ok());
    // Exactly one object per local file: a resumed job that was also uploaded anew would add one
    // too many.
    EXPECT_EQ(listed.size(), files.size());
    for (const auto& [path, bytes] : files) {
        const std::string name = path.substr(path.rfind('/') + 1);
        const auto found = std::find_if(listed.begin(), listed.end(), [&](const S3ObjectInfo& o) {
            // The key must be longer than the bare name and end in "/name", so a key that is only
            // the name does not count.
            return o.key.size() > name.size() && o.key.ends_with("/" + name);
        });
        ASSERT_NE(found, listed.end()) << name;
        std::string stored;
        // The 64 MiB limit leaves room for the 40 MiB record.
        ASSERT_TRUE(client.getBytes(found->key, stored, 64 * 1024 * 1024).ok());
        EXPECT_EQ(sha256Of(stored).hex(), sha256Of(bytes).hex()) << name;
    }
    int completes = 0;
    for (const std::string& line : peer.requests()) {
        EXPECT_EQ(test::jsonField(line, "verified"), "true") << line;
        // Counts the POSTs with an "uploadId=" query on the large record's path, the requests that
        // join its parts; exactly one proves the resumed upload was put together once.
        completes += test::jsonField(line, "method") == "POST" && test::jsonField(line, "query").rfind("uploadId=", 0) == 0
            && test::jsonField(line, "path").ends_with("zt080000081000k.avi");
    }
    EXPECT_EQ(completes, 1) << "the large record was put together once";
}

} // namespace
} // namespace vantry::station::offsite
