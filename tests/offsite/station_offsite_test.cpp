// The station as a program with off-site copies on, against s3rver behind the signature
// checking proxy: an event's pictures and its record arrive byte for byte under their names,
// a wrong secret key is told once while the copies wait, and a store that is away for a
// minute while the station is killed with -9 still gets every object once.
#include "station/offsite/content_hash.h"
#include "station/offsite/s3_client.h"

#include "common/record_files.h"
#include "s3_store_peer.h"
#include "test_support/child_process.h"
#include "test_support/private_folders.h"
#include "test_support/temp_folder.h"
#include "test_support/wait.h"

#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <fstream>
#include <map>
#include <set>

namespace vantry::station::offsite {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kBin = VANTRY_TEST_BIN_DIR;

int run(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str());
}

std::string dayOf(const fs::path& file)
{
    return file.parent_path().filename().string();
}

class StationOffsite : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("VANTRY_TEST_FILE_SECONDS", "3", 1);
        ::setenv("VANTRY_TEST_OFFSITE_RETRY_MS", "500", 1);
        ASSERT_GT(peer_.port(), 0) << "s3rver is missing: run scripts/setup-deps";
    }
    void TearDown() override
    {
        ::unsetenv("VANTRY_TEST_FILE_SECONDS");
        ::unsetenv("VANTRY_TEST_OFFSITE_RETRY_MS");
    }

    // Camera 1 records round the clock; the manual trigger makes its events.
    void writeSettings(const std::string& secret = "S3RVER")
    {
        folders_.write("vantry.ini", "[ZtCAP01]\nVideoDevice=demo:camera:1\n"
                                     "[State_ch01]\nfEnableRecording=1\nfEnableManualTrigger=1\nnManualTriggerLength=2\n"
                                     "[Storage_ch01]\nnMinFreeSpace=1\n"
                                     "[Offsite]\nfEnable=1\nsEndpoint="
                           + peer_.endpoint() + "\nsBucket=vault\nsPrefix=shop\nsAccessKey=S3RVER\nsSecretKey=" + secret + "\n");
    }
    std::unique_ptr<vantry::test::ChildProcess> startStation(const std::string& log)
    {
        auto station = std::make_unique<vantry::test::ChildProcess>(
            std::vector<std::string> { kBin + "/vantry", "--headless", "--demo" }, std::vector<std::string> {},
            folders_.root() + "/" + log);
        return station;
    }
    // Fires the manual trigger once the station answers and records.
    bool trigger()
    {
        return vantry::test::waitFor([&] { return !finishedRecords().empty() && run(kBin + "/vantry --send trigger") == 0; }, 40s);
    }
    std::vector<fs::path> files(const std::string& extension) const
    {
        std::vector<fs::path> found;
        for (const auto& entry : fs::recursive_directory_iterator(folders_.data()))
            if (entry.is_regular_file() && entry.path().extension() == extension)
                found.push_back(entry.path());
        std::sort(found.begin(), found.end());
        return found;
    }
    std::vector<fs::path> finishedRecords(bool eventsOnly = false) const
    {
        std::vector<fs::path> found;
        for (const fs::path& path : files(".avi")) {
            common::RecordName name;
            if (common::ParseRecordFileName(path.filename().string(), name) && !name.isWorkingName()
                && (!eventsOnly || name.kind == common::kRecordKindEvent))
                found.push_back(path);
        }
        return found;
    }
    std::vector<fs::path> waitingPictures() const
    {
        const fs::path folder = folders_.data() + "/Offsite/Pictures";
        std::vector<fs::path> found;
        if (fs::exists(folder))
            for (const auto& entry : fs::directory_iterator(folder))
                if (entry.path().extension() == ".jpg")
                    found.push_back(entry.path());
        std::sort(found.begin(), found.end());
        return found;
    }
    // The files the waiting uploads copy.
    std::set<fs::path> queuedSources() const
    {
        std::set<fs::path> sources;
        const fs::path folder = folders_.data() + "/Offsite";
        if (!fs::exists(folder))
            return sources;
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (entry.path().extension() != ".upload")
                continue;
            std::ifstream in(entry.path());
            for (std::string line; std::getline(in, line);)
                if (line.rfind("source=", 0) == 0)
                    sources.insert(line.substr(7));
        }
        return sources;
    }
    // The event is over (a record without it was finished after its records), and every file
    // it made waits in the queue: the store is away, so nothing left yet.
    bool eventQueued(size_t pictures) const
    {
        const std::vector<fs::path> records = finishedRecords();
        const std::vector<fs::path> events = finishedRecords(true);
        if (events.empty() || records.back() == events.back() || waitingPictures().size() < pictures)
            return false;
        const std::set<fs::path> queued = queuedSources();
        for (const fs::path& file : events)
            if (!queued.count(file))
                return false;
        for (const fs::path& file : waitingPictures())
            if (!queued.count(file))
                return false;
        return true;
    }
    int waitingJobs() const
    {
        const fs::path folder = folders_.data() + "/Offsite";
        int count = 0;
        if (fs::exists(folder))
            for (const auto& entry : fs::directory_iterator(folder))
                count += entry.path().extension() == ".upload";
        return count;
    }
    S3Client client() const { return S3Client(peer_.store()); }
    std::map<std::string, S3ObjectInfo> objects() const
    {
        std::vector<S3ObjectInfo> listed;
        std::map<std::string, S3ObjectInfo> byKey;
        if (client().listObjects("shop/", listed).ok())
            for (const S3ObjectInfo& object : listed)
                byKey[object.key] = object;
        return byKey;
    }
    // A record's day is its day folder; a picture's is in its name (C1-YYYYMMDD-HHMMSS.jpg).
    static std::string keyFor(const fs::path& file)
    {
        const std::string name = file.filename().string();
        std::string day = dayOf(file);
        if (file.extension() == ".jpg")
            day = name.substr(3, 4) + "-" + name.substr(7, 2) + "-" + name.substr(9, 2);
        return "shop/camera01/" + day + "/" + name;
    }
    // Every file is in the bucket under its name, byte for byte.
    void expectStored(const std::map<fs::path, std::string>& expected)
    {
        S3Client store = client();
        for (const auto& [path, hash] : expected) {
            SCOPED_TRACE(path.string());
            std::string stored;
            ASSERT_TRUE(store.getBytes(keyFor(path), stored, 64 * 1024 * 1024).ok());
            EXPECT_EQ(sha256Of(stored).hex(), hash);
        }
    }
    std::string textLog() const { return folders_.read("vantry.log1") + folders_.read("vantry.log"); }
    static std::string hashOf(const fs::path& path) { return sha256Of(test::readFile(path)).hex(); }

    vantry::test::PrivateFolders folders_;
    vantry::test::TempFolder storeFolder_;
    test::S3StorePeer peer_ { storeFolder_.path(), { "vault" } };
};

TEST_F(StationOffsite, AnEventPutsItsPicturesAndItsRecordIntoTheBucketByteForByte)
{
    writeSettings();
    // The store is away while the event happens, so that the pictures, which go once they are
    // copied, can be compared with what the station wrote.
    ASSERT_TRUE(peer_.command("down"));
    auto station = startStation("station.log");
    ASSERT_TRUE(trigger());
    ASSERT_TRUE(vantry::test::waitFor([&] { return eventQueued(3); }, 30s)) << textLog();
    std::map<fs::path, std::string> expected;
    for (const fs::path& picture : waitingPictures())
        expected[picture] = hashOf(picture);
    for (const fs::path& event : finishedRecords(true))
        expected[event] = hashOf(event);
    const fs::path record = finishedRecords(true).front();
    ASSERT_TRUE(peer_.command("up"));

    const auto allStored = [&] {
        const auto stored = objects();
        for (const auto& [path, hash] : expected)
            if (!stored.count(keyFor(path)))
                return false;
        return waitingPictures().empty();
    };
    ASSERT_TRUE(vantry::test::waitFor(allStored, 60s))
        << textLog();
    expectStored(expected);
    EXPECT_EQ(hashOf(record), expected[record]) << "the local record stays as it was";
    EXPECT_EQ(waitingJobs(), 0);

    // Only event records go with nWhat=0; the metadata says what the record is.
    const auto stored = objects();
    for (const fs::path& other : finishedRecords()) {
        if (!expected.count(other)) {
            EXPECT_EQ(stored.count(keyFor(other)), 0u) << other;
        }
    }
    uint64_t size = 0;
    S3Metadata metadata;
    ASSERT_TRUE(client().headObject(keyFor(record), &size, &metadata).ok());
    std::map<std::string, std::string> meta(metadata.begin(), metadata.end());
    EXPECT_EQ(meta["camera"], "1");
    EXPECT_EQ(meta["start"].substr(0, 10), dayOf(record));
    EXPECT_FALSE(meta["end"].empty());
    EXPECT_FALSE(meta["motion"].empty()) << "the trigger's span";
    for (const std::string& line : peer_.requests())
        EXPECT_EQ(test::jsonField(line, "verified"), "true") << line;
    EXPECT_EQ(station->stop(SIGTERM), 0);
}

TEST_F(StationOffsite, AWrongSecretKeyIsToldOnceAndTheCopiesWait)
{
    writeSettings("NOT-THE-SECRET");
    auto station = startStation("station.log");
    ASSERT_TRUE(trigger());
    ASSERT_TRUE(vantry::test::waitFor([&] { return textLog().find("Off-site copies wait: ") != std::string::npos; }, 30s)) << textLog();
    // Many tries later (every half second here) the log still holds the one line.
    std::this_thread::sleep_for(5s);
    const std::string log = textLog();
    size_t lines = 0;
    for (size_t at = log.find("Off-site copies wait: "); at != std::string::npos; at = log.find("Off-site copies wait: ", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << log;
    EXPECT_NE(log.find("secret key"), std::string::npos) << log;
    EXPECT_GE(waitingJobs(), 4) << "three pictures and the record wait";
    EXPECT_TRUE(objects().empty());
    EXPECT_EQ(station->stop(SIGTERM), 0);
    EXPECT_GE(waitingJobs(), 4) << "and stay for the next start";
}

TEST_F(StationOffsite, StoreAwayAndStationKilledEveryObjectArrivesOnce)
{
    writeSettings();
    std::map<fs::path, std::string> expected;
    ASSERT_TRUE(peer_.command("down"));
    const auto downAt = Clock::now();
    std::string cutShortStart;
    {
        // Killed in the middle of the event: its record is repaired at the next start, and
        // copied like any other.
        auto first = startStation("first.log");
        ASSERT_TRUE(trigger());
        ASSERT_TRUE(vantry::test::waitFor([&] { return waitingPictures().size() >= 2; }, 30s));
        first->signal(SIGKILL);
        EXPECT_EQ(first->wait(10s), 128 + SIGKILL);
        for (const fs::path& file : files(".avi")) {
            common::RecordName name;
            // A segment opened just before the kill holds no picture yet and is no record.
            if (common::ParseRecordFileName(file.filename().string(), name) && name.isWorkingName()
                && fs::file_size(file) > 20000)
                cutShortStart = file.filename().string().substr(0, 8); // "ztHHMMSS"
        }
    }
    {
        auto second = startStation("second.log");
        // A second event while the store is still away.
        std::this_thread::sleep_for(4s);
        const size_t eventsBefore = finishedRecords(true).size();
        ASSERT_TRUE(trigger());
        ASSERT_TRUE(vantry::test::waitFor([&] { return finishedRecords(true).size() > eventsBefore && eventQueued(5); }, 30s));
        // The record the kill cut short was repaired at the start and waits with the others,
        // whether or not its event mark reached the disk before the kill.
        // It is the segment the kill left under its working name, now finished.
        if (!cutShortStart.empty()) {
            fs::path cutShort;
            for (const fs::path& record : finishedRecords())
                if (record.filename().string().rfind(cutShortStart, 0) == 0)
                    cutShort = record;
            ASSERT_FALSE(cutShort.empty()) << cutShortStart;
            EXPECT_TRUE(queuedSources().count(cutShort)) << cutShort;
            expected[cutShort] = hashOf(cutShort);
        }
        for (const fs::path& picture : waitingPictures())
            expected[picture] = hashOf(picture);
        for (const fs::path& record : finishedRecords(true))
            expected[record] = hashOf(record);
        std::this_thread::sleep_until(downAt + 60s);
        ASSERT_TRUE(peer_.command("up"));
        ASSERT_TRUE(vantry::test::waitFor([&] { return waitingJobs() == 0 && waitingPictures().empty(); }, 90s)) << textLog();
        EXPECT_EQ(second->stop(SIGTERM), 0);
    }
    expectStored(expected);
    std::set<std::string> keys;
    for (const auto& [path, hash] : expected)
        keys.insert(keyFor(path));
    std::set<std::string> storedKeys;
    for (const auto& [key, object] : objects())
        storedKeys.insert(key);
    EXPECT_EQ(storedKeys, keys) << "nothing twice under another name, nothing left out";
    std::map<std::string, int> puts;
    for (const std::string& line : peer_.requests())
        if (test::jsonField(line, "method") == "PUT")
            ++puts[test::jsonField(line, "path")];
    for (const auto& [path, count] : puts)
        EXPECT_EQ(count, 1) << path;
}

} // namespace
} // namespace vantry::station::offsite
