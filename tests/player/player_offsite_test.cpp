// The player on the station's off-site storage: a day's records listed beside the local ones,
// and one fetched and played while its local copy is gone.
#include "player/offsite_records.h"
#include "player/playback.h"
#include "player_fixtures.h"
#include "station/offsite/content_hash.h"
#include "station/offsite/offsite_objects.h"
#include "station/offsite/s3_client.h"
#include "station/offsite/upload_queue.h"

#include "../offsite/s3_store_peer.h"
#include "test_support/temp_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace vantry::player {
namespace {

namespace fs = std::filesystem;
using station::offsite::S3Client;
using station::offsite::S3Endpoint;

// Three temporary folders: the store's own files, the player's data (settings and fetched copies),
// and the local records. Each test gets its own S3 store peer that serves the bucket "vault".
class PlayerOffsite : public ::testing::Test {
protected:
    // A port of zero or less means the peer did not start, and every later step would fail anyway.
    void SetUp() override { ASSERT_GT(peer_.port(), 0) << "s3rver is missing: run scripts/setup-deps"; }

    // A new client on each call, built from the peer's store description.
    S3Client client() const { return S3Client(peer_.store()); }
    // Puts a file as the station does: named and described by makeUpload.
    void put(const std::string& path, int camera, int32_t start, int32_t end)
    {
        // makeUpload gives the object key, content type and metadata for a record of camera
        // `camera` under the prefix "shop". These must match what the player lists and fetches.
        station::offsite::UploadItem item =
            station::offsite::makeUpload(station::offsite::UploadKind::Record, path, "shop", camera, start, end);
        station::offsite::S3UploadState state;
        // An ASSERT inside this void helper only leaves put. The calling test keeps running and
        // fails later.
        ASSERT_TRUE(client().putFile(item.objectKey, path, item.contentType, item.metadata, state).ok()) << item.objectKey;
    }
    std::string settings(bool enabled = true) const
    {
        const std::string path = data_ / "vantry.ini";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before its path is returned. Bucket, prefix and keys must match the peer and put; a
        // second call overwrites the same file.
        std::ofstream(path) << "[Offsite]\nfEnable=" << (enabled ? 1 : 0) << "\nsEndpoint=" << peer_.endpoint()
                            << "\nsBucket=vault\nsPrefix=shop\nsAccessKey=S3RVER\nsSecretKey=S3RVER\n";
        return path;
    }

    test::TempFolder storeFolder_, data_, local_;
    // Members are built in the order they are declared, so storeFolder_ already exists when the
    // peer is given its path.
    station::offsite::test::S3StorePeer peer_ { storeFolder_.path(), { "vault" } };
};

TEST_F(PlayerOffsite, ARecordWhoseLocalCopyIsGoneIsListedFetchedAndPlayed)
{
    test::PlayerRecordSpec spec;
    spec.start = 1'700'000'000;
    spec.kind = common::kRecordKindEvent;
    // The event period lies 2 s to 5 s into the record.
    spec.events = { { 0, spec.start + 2, spec.start + 5 } };
    const std::string record = test::WritePlayerRecord(local_.path(), spec);
    ASSERT_FALSE(record.empty());
    // A second record 600 s later, of kind 0. The listing below expects both on the same day.
    spec.start += 600;
    spec.kind = 0;
    const std::string kept = test::WritePlayerRecord(local_.path(), spec);
    // The bytes are kept before the local file is removed, for the size and hash checks after the
    // fetch.
    const std::string original = station::offsite::test::readFile(record);
    // The 10 s end is the spec's default length.
    put(record, 1, 1'700'000'000, 1'700'000'010);
    put(kept, 1, spec.start, spec.start + 10);
    // Beside them in the store: a picture of the event, and another camera's record of the day.
    const std::string picture = local_ / "C1-20231114-221322.jpg";
    // A picture under camera 1 whose start equals its end: it is in the store, but the listing
    // must leave it out.
    std::ofstream(picture) << "jpeg";
    put(picture, 1, 1'700'000'002, 1'700'000'002);
    // The same record under camera 2, which must not show in camera 1's listing.
    put(kept, 2, spec.start, spec.start + 10);
    fs::remove(record);

    OffsiteRecords offsite(settings(), data_.path(), data_ / "fetched");
    ASSERT_TRUE(offsite.configured()) << offsite.notConfiguredReason();
    const std::string day = common::DayFolderName(1'700'000'000);
    // The day folder name is read by position as four digits of year, then month at offset 5 and
    // day at offset 8.
    const int year = std::stoi(day.substr(0, 4)), month = std::stoi(day.substr(5, 2)), dayOfMonth = std::stoi(day.substr(8, 2));
    const OffsiteListing listing = offsite.listDay(1, year, month, dayOfMonth);
    ASSERT_TRUE(listing.ok) << listing.error;
    ASSERT_EQ(listing.records.size(), 2u) << "camera 1's records only, no pictures";
    // The test relies on the listing putting the earlier record first.
    const RecordItem& gone = listing.records[0];
    EXPECT_EQ(gone.start, 1'700'000'000);
    EXPECT_EQ(gone.end, 1'700'000'010);
    EXPECT_EQ(gone.kind, common::kRecordKindEvent);
    EXPECT_EQ(gone.size, original.size());

    // Beside the local day only what it does not hold.
    DayItem localDay;
    // The local day holds the kept record with the same times, so OffsiteOnly must drop the
    // store's copy of it and leave only the one whose local copy is gone.
    localDay.records.push_back({ "", spec.start, spec.start + 10, 0, kept, 1 });
    const std::vector<RecordItem> only = OffsiteOnly(&localDay, listing.records);
    ASSERT_EQ(only.size(), 1u);
    EXPECT_EQ(only[0].path, gone.path);

    std::string error;
    // fetch returns the local path of the copy, or an empty string with the reason in error.
    const std::string fetched = offsite.fetch(1, gone, &error);
    ASSERT_FALSE(fetched.empty()) << error;
    // Equal hashes show that the fetched copy has the same bytes as the deleted original.
    EXPECT_EQ(station::offsite::sha256Of(station::offsite::test::readFile(fetched)).hex(), station::offsite::sha256Of(original).hex());
    Playback playback;
    ASSERT_TRUE(playback.open(fetched, false, 1.0)) << playback.lastError();
    VideoFrame frame;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!playback.currentFrame(frame) && std::chrono::steady_clock::now() < until) {
        playback.pollBus();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(playback.currentFrame(frame)) << "a picture shows";
    // 352x288 is the size of the fixture's H.263 pictures.
    EXPECT_EQ(playback.nativeSize(), (VideoSize { 352, 288 }));
    // The record information is appended after the AVI data, so this shows the fetched copy kept
    // those trailing bytes.
    EXPECT_TRUE(playback.times().hasInfo) << "the record information came along";
    EXPECT_EQ(playback.times().start, 1'700'000'000);

    // Another camera's key, or no record name, is never written as a local file.
    RecordItem foreign = gone;
    // A real record's name, but under camera02, fetched for camera 1.
    foreign.path = "shop/camera02/" + day + "/" + fs::path(kept).filename().string();
    EXPECT_TRUE(offsite.fetch(1, foreign, &error).empty());
    // Under the right camera, but a picture's name rather than a record's.
    foreign.path = "shop/camera01/" + day + "/C1-20231114-221322.jpg";
    EXPECT_TRUE(offsite.fetch(1, foreign, &error).empty());
}

TEST_F(PlayerOffsite, AStoreThatCannotBeReachedOrCopiesSwitchedOffAreSaid)
{
    {
        // With fEnable=0 the store is not configured, and listing fails without being tried.
        OffsiteRecords off(settings(false), data_.path(), data_ / "fetched");
        EXPECT_FALSE(off.configured());
        EXPECT_FALSE(off.listDay(1, 2026, 12, 14).ok);
    }
    OffsiteRecords offsite(settings(), data_.path(), data_ / "fetched");
    // The peer stops answering, so listing and fetching both fail with their reasons.
    ASSERT_TRUE(peer_.command("down"));
    const OffsiteListing listing = offsite.listDay(1, 2026, 12, 14);
    EXPECT_FALSE(listing.ok);
    EXPECT_NE(listing.error.find("cannot be listed"), std::string::npos) << listing.error;
    std::string error;
    EXPECT_TRUE(offsite.fetch(1, { "", 0, 0, 0, "shop/camera01/2026-12-14/zt0900000905001.avi", 0 }, &error).empty());
    EXPECT_FALSE(error.empty());
    // Brings the peer back up before the fixture is torn down.
    ASSERT_TRUE(peer_.command("up"));
}

} // namespace
} // namespace vantry::player
