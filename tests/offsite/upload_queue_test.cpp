// The durable upload queue against the checking store: what goes, in which order, what waits
// and why, what is left behind by a restart, and which old objects go.
#include "station/offsite/content_hash.h"
#include "station/offsite/offsite_objects.h"
#include "station/offsite/upload_queue.h"

#include "s3_store_peer.h"
#include "test_support/temp_folder.h"
#include "test_support/wait.h"

#include <gtest/gtest.h>

#include <mutex>
#include <random>

namespace vantry::station::offsite {
namespace {

using namespace std::chrono_literals;
using test::S3StorePeer;

// Gives the same bytes for the same size and seed, so payloads are repeatable and seeds pick
// distinct contents whose hashes can be compared.
std::string randomBytes(std::size_t size, uint32_t seed)
{
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    // Each char keeps only the low byte of one mt19937 draw.
    for (char& c : bytes)
        c = static_cast<char>(random());
    return bytes;
}

// Collects the queue's log lines. The queue's thread calls add while the test thread calls count,
// so both take the mutex.
struct Lines {
    std::mutex mutex;
    std::vector<std::string> lines;
    void add(const std::string& line)
    {
        std::lock_guard lock(mutex);
        lines.push_back(line);
    }
    // Counts the lines that contain part anywhere. The tests use it to check that a message was
    // logged exactly once.
    int count(const std::string& part)
    {
        std::lock_guard lock(mutex);
        return static_cast<int>(
            std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
    }
};

// Each test gets fresh folders for the store, the queue's data and the record files, plus a store
// peer serving one bucket, vault, from the store folder.
class UploadQueue : public ::testing::Test {
protected:
    vantry::test::TempFolder storeFolder;
    vantry::test::TempFolder data;
    vantry::test::TempFolder records;
    // Declared after storeFolder, because members are built in declaration order and the peer
    // needs that folder's path.
    S3StorePeer peer { storeFolder.path(), { "vault" } };
    Lines log;

    // Passing another secret gives an endpoint whose signatures the store refuses.
    S3Endpoint endpoint(const std::string& secret = "S3RVER") const { return peer.store("vault", secret); }
    OffsiteQueue::Config config(const std::string& secret = "S3RVER")
    {
        OffsiteQueue::Config c;
        c.dataFolder = data.path();
        c.endpoint = endpoint(secret);
        c.prefix = "shop";
        // Short delays let several tries pass within the tests' waits. The wrong-key test counts
        // at least three requests.
        c.retryDelays = { 200ms, 400ms, 800ms };
        // Captures this, so a queue must not outlive the fixture. Every queue here is a local
        // destroyed before it.
        c.textLog = [this](const std::string& line) { log.add(line); };
        return c;
    }
    // A file in a record folder, and its upload.
    UploadItem file(UploadKind kind, const std::string& name, const std::string& bytes, int camera = 1)
    {
        // The bytes are on disk before makeUpload sees the path. Every item shares the prefix, the
        // start and end seconds and the motion text given here.
        const std::string path = records / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return makeUpload(kind, path, "shop", camera, 1714558500, 1714558800, "12:15:03-12:15:20");
    }
    std::string stored(const std::string& key)
    {
        S3Client client(endpoint());
        std::string bytes;
        // Reads at most 64 MiB. A failed read returns the store's reason in angle brackets, so it
        // shows in the assertion message instead of passing for empty bytes.
        const S3Result result = client.getBytes(key, bytes, 64 * 1024 * 1024);
        return result.ok() ? bytes : "<" + result.reason + ">";
    }
    // The one job file of the queue's folder, once it holds `part`.
    std::string jobText()
    {
        // Returns the first .upload file in the queue's Offsite folder, or empty when there is
        // none. Callers poll it until it shows a part line.
        for (const auto& entry : std::filesystem::directory_iterator(data / "Offsite"))
            if (entry.path().extension() == ".upload")
                return test::readFile(entry.path());
        return {};
    }
    int jobCount()
    {
        // Counts by extension only, so names ending in .upload.bad or .upload.part are not counted
        // as jobs.
        int jobs = 0;
        for (const auto& entry : std::filesystem::directory_iterator(data / "Offsite"))
            jobs += entry.path().extension() == ".upload";
        return jobs;
    }
    // The requests of one method whose query holds `part`, and how the store answered them.
    std::vector<std::string> requestsWith(const std::string& method, const std::string& part)
    {
        // Filters the peer's request log, one JSON line per request, by exact method and by a
        // substring of the query. For example, DELETE with uploadId= finds multipart aborts.
        std::vector<std::string> found;
        for (const std::string& line : peer.requests())
            if (test::jsonField(line, "method") == method && test::jsonField(line, "query").find(part) != std::string::npos)
                found.push_back(line);
        return found;
    }
    // Only PUTs the peer marked verified count, so refused tries do not make an object look sent
    // twice.
    std::vector<std::string> putPaths()
    {
        std::vector<std::string> paths;
        for (const std::string& line : peer.requests())
            if (test::jsonField(line, "method") == "PUT" && test::jsonField(line, "verified") == "true")
                paths.push_back(test::jsonField(line, "path"));
        return paths;
    }
};

TEST_F(UploadQueue, EverythingArrivesWholePicturesFirst)
{
    // Port 0 means the test store did not start. Every test that talks to the store stops here
    // first.
    ASSERT_GT(peer.port(), 0) << "s3rver is missing: run scripts/setup-deps";
    std::vector<std::pair<UploadItem, std::string>> items;
    const std::string record = randomBytes(2 * 1024 * 1024, 3);
    items.emplace_back(file(UploadKind::Record, "zt121500122000k.avi", record), record);
    for (int i = 0; i < 3; ++i) {
        const std::string picture = randomBytes(20000 + i, 10 + i);
        items.emplace_back(file(UploadKind::Picture, "pic" + std::to_string(i) + ".jpg", picture, 2), picture);
    }
    {
        // Queued while the store is away, so that the order is the queue's, not the arrival's.
        ASSERT_TRUE(peer.command("down"));
        // Built while the store is down, so nothing can leave before all four items are queued.
        OffsiteQueue queue(config());
        for (const auto& [item, bytes] : items)
            ASSERT_TRUE(queue.enqueue(item));
        // Enqueueing an item that is already waiting succeeds but adds no entry, as the count on
        // the next line shows.
        EXPECT_TRUE(queue.enqueue(items[0].first)) << "the same upload twice is one upload";
        EXPECT_EQ(queue.waitingCount(), items.size());
        EXPECT_TRUE(queue.isWaiting(items[0].first.sourcePath));
        // Exactly one "cannot reach" line proves a try failed while the store was away before it
        // returns.
        ASSERT_TRUE(vantry::test::waitFor([&] { return log.count("cannot reach") == 1; }, 10s));
        ASSERT_TRUE(peer.command("up"));
        // On a timeout, lastProblem explains why the queue stalled.
        ASSERT_TRUE(vantry::test::waitFor([&] { return queue.waitingCount() == 0; }, 30s)) << queue.lastProblem();
        EXPECT_EQ(queue.uploadedCount(), items.size());
        EXPECT_EQ(queue.oldestWaitingSeconds(), 0);
    }
    // Checked after the queue is destroyed, when its thread can no longer add lines.
    EXPECT_EQ(log.count("cannot reach"), 1) << "a store that is away is said once, not at every try";
    EXPECT_EQ(log.count("Off-site copies go out again."), 1);
    for (const auto& [item, bytes] : items)
        EXPECT_EQ(sha256Of(stored(item.objectKey)).hex(), sha256Of(bytes).hex()) << item.objectKey;
    // The key is the prefix, a two-digit camera folder, the local day of the start second, and the
    // file name.
    EXPECT_EQ(items[0].first.objectKey, "shop/camera01/" + localDay(1714558500) + "/zt121500122000k.avi");
    const auto paths = putPaths();
    ASSERT_EQ(paths.size(), items.size()) << "each object once";
    // The record was enqueued first, yet its PUT is last: the pictures went before it.
    EXPECT_NE(paths.back().find("zt121500122000k.avi"), std::string::npos) << "the record after the pictures";
    // The metadata the player lists by.
    S3Client client(endpoint());
    S3Metadata metadata;
    // Null skips the first output of headObject. Only the user metadata, a list of name and value
    // pairs, is checked.
    ASSERT_TRUE(client.headObject(items[0].first.objectKey, nullptr, &metadata).ok());
    const auto has = [&](const char* name, const std::string& value) {
        return std::find(metadata.begin(), metadata.end(), std::pair<std::string, std::string>(name, value)) != metadata.end();
    };
    EXPECT_TRUE(has("camera", "1"));
    // start and end are local ISO times of the seconds given to makeUpload. motion is that text
    // unchanged.
    EXPECT_TRUE(has("start", localIsoTime(1714558500)));
    EXPECT_TRUE(has("end", localIsoTime(1714558800)));
    EXPECT_TRUE(has("motion", "12:15:03-12:15:20"));
}

TEST_F(UploadQueue, AWrongSecretKeyIsSaidOnceAndTheUploadsWait)
{
    ASSERT_GT(peer.port(), 0) << "s3rver is missing: run scripts/setup-deps";
    const std::string bytes = randomBytes(50000, 4);
    const UploadItem item = file(UploadKind::Record, "zt130000130500k.avi", bytes);
    {
        // Every signed request of this queue is refused.
        OffsiteQueue queue(config("WRONG"));
        ASSERT_TRUE(queue.enqueue(item));
        // Several tries go by (200, 400, 800 ms apart) ...
        ASSERT_TRUE(vantry::test::waitFor([&] { return peer.requests().size() >= 3; }, 10s));
        EXPECT_EQ(queue.waitingCount(), 1u);
        EXPECT_NE(queue.lastProblem().find("secret key is wrong"), std::string::npos) << queue.lastProblem();
    }
    // ... with one line in the log, and the upload kept for the next start.
    EXPECT_EQ(log.count("secret key is wrong"), 1);
    // The full line shows the log wording: the waiting prefix, then the problem.
    EXPECT_EQ(log.count("Off-site copies wait: the store refused the signature: the secret key is wrong"), 1);
    // A new queue with the right key and the same data folder finds the job left by the first one
    // and sends it.
    OffsiteQueue queue(config());
    ASSERT_TRUE(vantry::test::waitFor([&] { return queue.waitingCount() == 0; }, 20s)) << queue.lastProblem();
    EXPECT_EQ(stored(item.objectKey), bytes);
    // The job found at start is announced once.
    EXPECT_EQ(log.count("1 upload from before is waiting"), 1);
}

TEST_F(UploadQueue, AFileRecycledBeforeItsCopyIsReported)
{
    ASSERT_GT(peer.port(), 0) << "s3rver is missing: run scripts/setup-deps";
    // Down first, so the first try comes only after the file is deleted.
    ASSERT_TRUE(peer.command("down"));
    std::vector<std::pair<int, std::string>> reported;
    std::mutex mutex;
    OffsiteQueue::Config c = config();
    // Runs on the queue's thread, hence the mutex here and again before reading.
    c.recycledBeforeCopy = [&](int camera, const std::string& name) {
        std::lock_guard lock(mutex);
        reported.emplace_back(camera, name);
    };
    OffsiteQueue queue(c);
    const UploadItem item = file(UploadKind::Record, "zt140000140500k.avi", "video", 3);
    ASSERT_TRUE(queue.enqueue(item));
    // Deleted after enqueue, so the queue meets a missing source rather than refusing the item.
    std::filesystem::remove(item.sourcePath);
    ASSERT_TRUE(peer.command("up"));
    ASSERT_TRUE(vantry::test::waitFor([&] { return queue.waitingCount() == 0; }, 20s));
    std::lock_guard lock(mutex);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0], std::make_pair(3, std::string("zt140000140500k.avi")));
    // Neither the job file nor anything else of the upload stays in the queue's folder.
    EXPECT_TRUE(std::filesystem::is_empty(queue.folder())) << "nothing of it is kept";
}

// Recycling tells the queue at once: the waiting upload and its file on disk go, and the file
// is reported once, by the caller or by a try that met it missing, never twice.
TEST_F(UploadQueue, AWithdrawnFileLeavesTheQueueAtOnce)
{
    ASSERT_GT(peer.port(), 0) << "s3rver is missing: run scripts/setup-deps";
    ASSERT_TRUE(peer.command("down"));
    int reported = 0;
    OffsiteQueue::Config c = config();
    c.recycledBeforeCopy = [&](int, const std::string&) { ++reported; };
    OffsiteQueue queue(c);
    // Two records of one camera, of which only the first loses its file.
    const UploadItem gone = file(UploadKind::Record, "zt140000140500k.avi", "video", 1);
    const UploadItem kept = file(UploadKind::Record, "zt140500141000k.avi", "more video", 1);
    ASSERT_TRUE(queue.enqueue(gone));
    ASSERT_TRUE(queue.enqueue(kept));
    std::filesystem::remove(gone.sourcePath);
    // A try that was running may meet the missing file first and report it itself; either
    // way it is told once.
    const bool withdrawn = queue.withdraw(gone.sourcePath);
    // A second withdraw of the same path finds nothing.
    EXPECT_FALSE(queue.withdraw(gone.sourcePath)) << "once";
    EXPECT_FALSE(queue.isWaiting(gone.sourcePath));
    EXPECT_TRUE(queue.isWaiting(kept.sourcePath));
    int jobs = 0;
    // Only the kept item's job file is left on disk, so a new queue would load just that one.
    for (const auto& entry : std::filesystem::directory_iterator(queue.folder()))
        jobs += entry.path().extension() == ".upload";
    EXPECT_EQ(jobs, 1) << "a restart would not bring it back";
    ASSERT_TRUE(peer.command("up"));
    ASSERT_TRUE(vantry::test::waitFor([&] { return queue.waitingCount() == 0; }, 20s));
    // Stopped before reading reported, so no late callback can change it.
    queue.stop();
    // Exactly one report: either the callback counted 1 and withdraw returned false, or the
    // callback counted 0 and withdraw returned true.
    EXPECT_EQ(reported + (withdrawn ? 1 : 0), 1);
    std::string stored;
    S3Client client(endpoint());
    EXPECT_TRUE(client.getBytes(kept.objectKey, stored).ok());
    EXPECT_EQ(client.getBytes(gone.objectKey, stored).problem, S3Problem::NoSuchKey);
}

TEST_F(UploadQueue, AQueueFileThatCannotBeReadIsSetAside)
{
    const std::string folder = data / "Offsite";
    std::filesystem::create_directories(folder);
    // A job whose source path is relative must be renamed to .upload.bad, not loaded.
    std::ofstream(folder + "/job-000000000007.upload") << "source=relative/path.avi\nkey=shop/x\n";
    // A half-written .part job file is removed at start without being loaded.
    std::ofstream(folder + "/job-000000000008.upload.part") << "half";
    ASSERT_TRUE(peer.command("down"));
    OffsiteQueue queue(config());
    EXPECT_EQ(queue.waitingCount(), 0u);
    EXPECT_TRUE(std::filesystem::exists(folder + "/job-000000000007.upload.bad"));
    EXPECT_FALSE(std::filesystem::exists(folder + "/job-000000000008.upload.part"));
    // Only the bad job is logged; the removed .part file adds no "could not be read" line.
    EXPECT_EQ(log.count("could not be read"), 1);
}

TEST_F(UploadQueue, TheBandwidthLimitHolds)
{
    ASSERT_GT(peer.port(), 0) << "s3rver is missing: run scripts/setup-deps";
    OffsiteQueue::Config c = config();
    // 512 KiB/s over three 1 MiB files gives the 6 s worked out below.
    c.maxKBps = 512;
    OffsiteQueue queue(c);
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(
            queue.enqueue(file(UploadKind::Record, "zt15000" + std::to_string(i) + ".avi", randomBytes(1024 * 1024, 20 + i))));
    ASSERT_TRUE(vantry::test::waitFor([&] { return queue.waitingCount() == 0; }, 30s));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // 3 MiB at 512 KiB/s: 6 s, less the quarter second that may go ahead.
    EXPECT_GE(seconds, 5.5);
    EXPECT_LT(seconds, 15.0);
}

TEST_F(UploadQueue, OnlyTheStationsOwnOldObjectsAreDeleted)
{
    ASSERT_GT(peer.port(), 0) << "s3rver is missing: run scripts/setup-deps";
    S3Client client(endpoint());
    const std::vector<std::string> keys = {
        "shop/camera01/2024-04-01/old.avi",        "shop/camera02/2024-04-20/old.jpg", "shop/camera01/2024-04-28/new.avi",
        "shop2/camera01/2024-04-01/neighbour.avi", "shop/archive/2024-04-01/mine.avi", "shop/readme.txt",
        "elsewhere/camera01/2024-04-01/x.avi",
    };
    // Objects written directly, before the queue exists, so that expiry meets them at its first
    // pass.
    for (const std::string& key : keys)
        ASSERT_TRUE(client.putBytes(key, "x", "text/plain").ok());
    OffsiteQueue::Config c = config();
    c.keepDays = 7;
    c.expiryInterval = 200ms;
    // A fixed today makes the ages of the day folders exact.
    c.today = [] { return std::string("2024-05-01"); };
    OffsiteQueue queue(c);
    // Only old.avi and old.jpg go: they sit under shop/cameraNN in day folders more than 7 days
    // back. new.avi is younger, and keys under other prefixes or outside camera folders are never
    // touched.
    ASSERT_TRUE(vantry::test::waitFor([&] { return log.count("2 objects older than 7 days deleted") == 1; }, 20s));
    std::vector<S3ObjectInfo> left;
    // An empty prefix lists the whole bucket, showing that nothing else was deleted.
    ASSERT_TRUE(client.listObjects("", left).ok());
    std::vector<std::string> leftKeys;
    for (const S3ObjectInfo& object : left)
        leftKeys.push_back(object.key);
    std::sort(leftKeys.begin(), leftKeys.end());
    EXPECT_EQ(leftKeys,
              (std::vector<std::string> { "elsewhere/camera01/2024-04-01/x.avi", "shop/archive/2024-04-01/mine.avi",
                                          "shop/camera01/2024-04-28/new.avi", "shop/readme.txt",
                                          "shop2/camera01/2024-04-01/neighbour.avi" }));
}

// A record recycled between the tries of its multipart upload: its parts are aborted on the
// store. While the store refuses (its clock is off) the abort stays in the queue's files, and
// it goes after a restart.
TEST_F(UploadQueue, AWithdrawnMultipartUploadIsAbortedOnTheStoreAlsoAfterARestart)
{
    ASSERT_GT(peer.port(), 0) << "s3rver is missing: run scripts/setup-deps";
    // 20 MiB forces a multipart upload. At 4096 KiB/s and two seconds a part, the parts are 8 MiB,
    // three of them.
    const UploadItem item = file(UploadKind::Record, "zt160000161000k.avi", randomBytes(20 * 1024 * 1024, 30));
    {
        OffsiteQueue::Config c = config();
        c.maxKBps = 4096; // two seconds a part
        OffsiteQueue queue(c);
        ASSERT_TRUE(queue.enqueue(item));
        // The job file gains a line beginning part=1 and a tab once the first part is on the
        // store, so the multipart upload exists there.
        ASSERT_TRUE(vantry::test::waitFor([&] { return jobText().find("\npart=1\t") != std::string::npos; }, 30s));
        // The peer's clock is set an hour off, so every signed request is refused as
        // RequestTimeTooSkewed.
        ASSERT_TRUE(peer.command("skew 3600"));
        ASSERT_TRUE(vantry::test::waitFor([&] { return log.count("Off-site copies wait") == 1; }, 20s));
        EXPECT_TRUE(queue.withdraw(item.sourcePath));
        EXPECT_FALSE(queue.isWaiting(item.sourcePath));
        EXPECT_EQ(queue.waitingCount(), 0u);
        // The withdrawn item no longer waits, but one abort is left to do.
        EXPECT_EQ(queue.abortingCount(), 1u);
        // The abort is tried, and refused like everything else.
        ASSERT_TRUE(vantry::test::waitFor([&] { return !requestsWith("DELETE", "uploadId=").empty(); }, 20s));
        EXPECT_EQ(test::jsonField(requestsWith("DELETE", "uploadId=").front(), "problem"), "RequestTimeTooSkewed");
    }
    // Taken after the first queue is gone: the upload id follows the 9 characters of "uploadId="
    // in the refused abort's query.
    const std::string query = test::jsonField(requestsWith("DELETE", "uploadId=").front(), "query");
    const std::string uploadId = query.substr(query.find("uploadId=") + 9);
    // Where s3rver keeps the upload's parts.
    const std::filesystem::path parts =
        std::filesystem::path(storeFolder.path()) / "s3rver-data/vault/._S3rver_uploads" / uploadId;
    // Part 1 is still on the store because its abort was refused.
    EXPECT_TRUE(std::filesystem::exists(parts / "1")) << parts;
    EXPECT_EQ(jobCount(), 1) << "the abort is kept for the next start";
    ASSERT_TRUE(peer.command("skew 0"));
    {
        OffsiteQueue queue(config());
        // The restarted queue announces the abort it found on disk.
        EXPECT_EQ(log.count("1 unfinished upload from before is still to be aborted on the store"), 1);
        ASSERT_TRUE(vantry::test::waitFor([&] { return queue.abortingCount() == 0; }, 20s)) << queue.lastProblem();
        EXPECT_EQ(queue.waitingCount(), 0u);
    }
    EXPECT_EQ(jobCount(), 0);
    EXPECT_EQ(log.count("Off-site copies: the unfinished upload of " + item.objectKey + " was aborted on the store."), 1);
    const auto aborts = requestsWith("DELETE", "uploadId=");
    ASSERT_FALSE(aborts.empty());
    EXPECT_EQ(test::jsonField(aborts.back(), "verified"), "true");
    // The accepted abort carries the same query, and so the same upload id, as the refused one.
    EXPECT_EQ(test::jsonField(aborts.back(), "query"), query) << "the same upload";
    // The store no longer has the upload: its parts are gone, no part joins it, and no object
    // came of it.
    EXPECT_FALSE(std::filesystem::exists(parts)) << parts;
    S3Client client(endpoint());
    S3Part part;
    // Sending part 2 into that id fails, so the upload itself is gone, not just its files.
    EXPECT_EQ(client.uploadPart(item.objectKey, uploadId, 2, item.sourcePath, 0, 1024, part).problem, S3Problem::NoSuchUpload);
    std::string bytes;
    EXPECT_EQ(client.getBytes(item.objectKey, bytes).problem, S3Problem::NoSuchKey);
    // Fewer than three verified PUTs: not all three parts were sent.
    EXPECT_LT(putPaths().size(), 3u) << "the upload did not go on";
}

// Withdrawn while a part is on its way: the transfer is cancelled and what it began aborted at
// once, not sent to its end.
TEST_F(UploadQueue, AMultipartUploadWithdrawnWhileItGoesIsCancelledAndAborted)
{
    ASSERT_GT(peer.port(), 0) << "s3rver is missing: run scripts/setup-deps";
    const UploadItem item = file(UploadKind::Record, "zt170000171000k.avi", randomBytes(20 * 1024 * 1024, 31));
    OffsiteQueue::Config c = config();
    // 2048 KiB/s and four seconds a part gives 8 MiB parts.
    c.maxKBps = 2048; // four seconds a part
    OffsiteQueue queue(c);
    ASSERT_TRUE(queue.enqueue(item));
    ASSERT_TRUE(vantry::test::waitFor([&] { return jobText().find("\npart=1\t") != std::string::npos; }, 30s));
    const auto withdrawnAt = std::chrono::steady_clock::now();
    EXPECT_TRUE(queue.withdraw(item.sourcePath));
    // Waits until there is no abort pending and no job file left.
    ASSERT_TRUE(vantry::test::waitFor([&] { return queue.abortingCount() == 0 && jobCount() == 0; }, 20s));
    // Part 2 alone would take about four seconds at this rate, so under three seconds means it was
    // cut off.
    EXPECT_LT(std::chrono::steady_clock::now() - withdrawnAt, 3s) << "the part on its way was not waited for";
    const auto aborts = requestsWith("DELETE", "uploadId=");
    // One DELETE, accepted at its first try.
    ASSERT_EQ(aborts.size(), 1u);
    EXPECT_EQ(test::jsonField(aborts[0], "verified"), "true");
    EXPECT_EQ(log.count("was aborted on the store."), 1);
    // No POST with uploadId was sent, so the upload was never completed.
    EXPECT_EQ(requestsWith("POST", "uploadId=").size(), 0u) << "never completed";
    EXPECT_EQ(queue.uploadedCount(), 0u);
}

// A record that changed between the tries of its upload begins again, and the parts of the
// first upload are aborted: later, from a job of their own, when the store refuses at first.
TEST_F(UploadQueue, TheFirstUploadOfAFileThatChangedIsAbortedEvenWhenTheStoreRefusedAtFirst)
{
    ASSERT_GT(peer.port(), 0) << "s3rver is missing: run scripts/setup-deps";
    // Kept in sync with the file so the final hash compares against the grown record.
    std::string bytes = randomBytes(20 * 1024 * 1024, 32);
    const UploadItem item = file(UploadKind::Record, "zt190000191000k.avi", bytes);
    OffsiteQueue::Config c = config();
    c.maxKBps = 4096;
    OffsiteQueue queue(c);
    ASSERT_TRUE(queue.enqueue(item));
    ASSERT_TRUE(vantry::test::waitFor([&] { return jobText().find("\npart=1\t") != std::string::npos; }, 30s));
    ASSERT_TRUE(peer.command("skew 3600"));
    ASSERT_TRUE(vantry::test::waitFor([&] { return log.count("Off-site copies wait") == 1; }, 20s));
    // The record grows (a repair after a crash, say): the first upload's parts are of other bytes.
    const std::string more = randomBytes(1000, 33);
    // Appending changes the file, so the parts already on the store no longer match it, and the
    // first upload must be aborted.
    std::ofstream(item.sourcePath, std::ios::binary | std::ios::app) << more;
    bytes += more;
    // While the clock is skewed, the abort is refused and stays counted.
    ASSERT_TRUE(vantry::test::waitFor([&] { return queue.abortingCount() == 1; }, 20s)) << "kept while refused";
    const std::string query = test::jsonField(requestsWith("DELETE", "uploadId=").front(), "query");
    const std::filesystem::path parts = std::filesystem::path(storeFolder.path()) / "s3rver-data/vault/._S3rver_uploads"
        / query.substr(query.find("uploadId=") + 9);
    EXPECT_TRUE(std::filesystem::exists(parts / "1"));

    ASSERT_TRUE(peer.command("skew 0"));
    // 60 s because the record is sent again from its start and the abort runs too.
    ASSERT_TRUE(vantry::test::waitFor([&] { return queue.waitingCount() == 0 && queue.abortingCount() == 0; }, 60s))
        << queue.lastProblem();
    EXPECT_FALSE(std::filesystem::exists(parts)) << "the first upload's parts are gone";
    // The stored object must hash like the grown file, not the first 20 MiB.
    EXPECT_EQ(sha256Of(stored(item.objectKey)).hex(), sha256Of(bytes).hex()) << "the object is the file as it is now";
    EXPECT_EQ(log.count("Off-site copies: the unfinished upload of " + item.objectKey + " was aborted on the store."), 1);
}

// What the settings dialog shows: the waiting copies, since when, the problem and since when.
TEST_F(UploadQueue, ItsStateSaysWhatWaitsAndWhy)
{
    ASSERT_GT(peer.port(), 0) << "s3rver is missing: run scripts/setup-deps";
    const UploadItem item = file(UploadKind::Record, "zt180000180500k.avi", randomBytes(1000, 5));
    // Wall-clock seconds taken before the queue starts; the state's times must not be earlier.
    const int64_t before = std::time(nullptr);
    {
        OffsiteQueue queue(config("WRONG"));
        // With nothing enqueued the queue is on, nothing waits and there is no problem.
        common::OffsiteQueueState state = queue.state();
        EXPECT_TRUE(state.on);
        EXPECT_EQ(state.waiting, 0u);
        EXPECT_TRUE(state.problem.empty());
        ASSERT_TRUE(queue.enqueue(item));
        ASSERT_TRUE(vantry::test::waitFor([&] { return !queue.state().problem.empty(); }, 10s));
        state = queue.state();
        EXPECT_EQ(state.waiting, 1u);
        EXPECT_GE(state.oldestQueuedAt, before);
        EXPECT_GE(state.problemSince, before);
        // The state holds the bare reason, without the log's prefix.
        EXPECT_EQ(state.problem, "the store refused the signature: the secret key is wrong");
        EXPECT_EQ(state.copied, 0u);
    }
    // Restarted with the right key, the kept job is copied.
    OffsiteQueue queue(config());
    ASSERT_TRUE(vantry::test::waitFor([&] { return queue.state().copied == 1; }, 20s));
    const common::OffsiteQueueState state = queue.state();
    EXPECT_EQ(state.waiting, 0u);
    // Zero stands for none: no waiting item, no problem and no time since.
    EXPECT_EQ(state.oldestQueuedAt, 0);
    EXPECT_TRUE(state.problem.empty());
    EXPECT_EQ(state.problemSince, 0);
    EXPECT_GE(state.lastCopiedAt, before);
}

} // namespace
} // namespace vantry::station::offsite
