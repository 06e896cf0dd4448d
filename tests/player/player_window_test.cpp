// The player's window on records of its own making (no station): what it shows after a record
// is deleted, where the jumps between events land, and how its fetched off-site copies are kept.
#include "common/record_index.h"
#include "player/player_texts.h"
#include "player_fixtures.h"
#include "player_ui/day_timeline.h"
#include "player_ui/event_slider.h"
#include "player_ui/player_window.h"
#include "player_ui/video_view.h"
#include "station/offsite/s3_client.h"
#include "station/offsite/upload_queue.h"
#include "test_support/private_folders.h"
#include "test_support/temp_folder.h"
#include "test_support/wait.h"

#include "../offsite/s3_store_peer.h"

#include <QApplication>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>

namespace vantry::player {
namespace {

using test::waitFor;

QApplication& widgetApplication()
{
    static int argc = 1;
    static char name[] = "player_window_test";
    static char* argv[] = { name, nullptr };
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

// "  %Y-%m-%d %H:%M:%S" of a moment, as the status line shows it.
std::string StatusOf(int32_t moment)
{
    const time_t value = moment;
    struct tm local {};
    localtime_r(&value, &local);
    char text[64];
    std::strftime(text, sizeof text, text::kStatusTime, &local);
    return text;
}

class PlayerWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        widgetApplication();
        storage_ = folders_.data() + "/records/camera01";
        folders_.write("vantry.ini", "[Storage_ch01]\nsStoragePath=" + storage_ + "\n[Preference_ch01]\nsCameraName=Yard\n");
    }
    // Writes the records and indexes them, then opens the window on them, auto-play off.
    void open(const std::vector<test::PlayerRecordSpec>& records)
    {
        for (const test::PlayerRecordSpec& spec : records)
            ASSERT_FALSE(test::WritePlayerRecord(storage_, spec).empty());
        common::RecordIndex index;
        ASSERT_EQ(index.open(storage_), 1);
        player_ui::PlayerOptions options;
        options.programFolder = VANTRY_TEST_BIN_DIR;
        options.dataFolder = folders_.data();
        options.fetchedLimits = fetchedLimits_;
        options.startFile = startFile_;
        window_ = std::make_unique<player_ui::PlayerWindow>(options);
        window_->setUnattended(true, {});
        window_->show();
        window_->runCommand(command::kAutoPlay);
        ASSERT_FALSE(window_->autoPlay());
    }
    // Selects a record and waits until its picture and its time show.
    void show(int32_t start)
    {
        ASSERT_TRUE(window_->selectRecord(start));
        ASSERT_TRUE(waitFor([&] { return !window_->video()->picture().isNull() && !window_->statusText().isEmpty(); },
                            std::chrono::seconds(10)))
            << window_->lastError();
    }
    std::string status() const { return window_->statusText().toStdString(); }

    test::PrivateFolders folders_;
    std::string storage_;
    player::FetchedLimits fetchedLimits_;
    std::string startFile_;
    std::unique_ptr<player_ui::PlayerWindow> window_;
};

constexpr int32_t kDayStart = 1'700'000'000; // 2023-11-14 22:13:20 UTC

TEST_F(PlayerWindowTest, DeletingThePlayingRecordTakesItOffTheScreen)
{
    test::PlayerRecordSpec first;
    first.start = kDayStart;
    first.events = { { 0, kDayStart + 2, kDayStart + 4 } };
    test::PlayerRecordSpec second = first;
    second.start = kDayStart + 10;
    second.events = { { 0, second.start + 1, second.start + 3 } };
    open({ first, second });
    show(first.start);
    EXPECT_EQ(status(), StatusOf(first.start));
    EXPECT_FALSE(window_->slider()->marks().empty());
    EXPECT_EQ(window_->timeline()->records().size(), 2u);
    EXPECT_EQ(window_->timeline()->cursor(), first.start);

    window_->runCommand(command::kDelete);
    test::pumpEvents(std::chrono::milliseconds(400)); // a few of the window's ticks
    EXPECT_TRUE(window_->video()->picture().isNull());
    EXPECT_EQ(status(), "");
    EXPECT_TRUE(window_->slider()->marks().empty());
    EXPECT_EQ(window_->slider()->maximum(), 1);
    EXPECT_EQ(window_->timeline()->cursor(), 0);
    // The day's line keeps the day's other record only.
    ASSERT_EQ(window_->timeline()->records().size(), 1u);
    EXPECT_EQ(window_->timeline()->records()[0].start, second.start);
    EXPECT_EQ(window_->windowTitle().toStdString().find(".avi"), std::string::npos);

    // The day's last record: the day leaves the line too.
    show(second.start);
    window_->runCommand(command::kDelete);
    test::pumpEvents(std::chrono::milliseconds(400));
    EXPECT_EQ(status(), "");
    EXPECT_TRUE(window_->timeline()->records().empty());
    EXPECT_EQ(window_->tree()->topLevelItemCount(), 0);
}

// An event's start is where its mark on the slider begins, where Backward lands and where
// stepping back picture by picture reaches it: each time the status line shows the event's own
// second. A station's records seldom hold a whole number of pictures a second (the rate is what
// the camera gave over the file's span), so the event's second begins between two pictures.
TEST_F(PlayerWindowTest, TheEventStartIsItsFirstPicture)
{
    struct Case {
        const char* name;
        int frames; // in 20 s
        bool playing;
    };
    const Case cases[] = {
        { "paused, 5 pictures a second", 100, false },
        { "playing, 5 pictures a second", 100, true },
        { "paused, 7.15 pictures a second", 143, false },
        { "playing, 7.15 pictures a second", 143, true },
    };
    int32_t start = kDayStart;
    std::vector<test::PlayerRecordSpec> records;
    for (const Case& c : cases) {
        test::PlayerRecordSpec spec;
        spec.start = start;
        spec.seconds = 20;
        spec.frames = c.frames;
        spec.withAudio = true;
        spec.events = { { 0, start + 3, start + 6 }, { 0, start + 11, start + 17 } };
        records.push_back(spec);
        start += 60;
    }
    open(records);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const int32_t recordStart = records[i].start;
        const int32_t eventStart = recordStart + 11;
        show(recordStart);
        ASSERT_EQ(window_->slider()->marks().size(), 2u);
        const int mark = window_->slider()->marks()[1].first;

        // Backward from inside the event.
        window_->playMoment(recordStart + 15);
        ASSERT_TRUE(waitFor([&] { return window_->playback().position100ns() >= 150'000'000; }, std::chrono::seconds(5)));
        if (!c.playing)
            window_->runCommand(command::kPause);
        window_->runCommand(command::kBackward);
        if (c.playing)
            window_->runCommand(command::kPause);
        test::pumpEvents(std::chrono::milliseconds(250));
        const int64_t landed = window_->playback().position100ns();
        EXPECT_GE(landed, 110'000'000) << "landed before the event's start";
        EXPECT_LT(landed, 115'000'000);
        if (!c.playing) {
            EXPECT_EQ(window_->slider()->value(), mark);
            EXPECT_EQ(status(), StatusOf(eventStart));
        }
        // Forward from the event's start goes to its end, not to the same start again.
        window_->runCommand(command::kForward);
        test::pumpEvents(std::chrono::milliseconds(250));
        EXPECT_GE(window_->playback().position100ns(), 170'000'000);
        EXPECT_EQ(status(), StatusOf(recordStart + 17));
        if (c.playing)
            continue;

        // Stepping back picture by picture from inside the event: the mark's picture is the
        // event's first, the one before it lies in the second before.
        window_->playMoment(eventStart + 1);
        window_->runCommand(command::kPause);
        test::pumpEvents(std::chrono::milliseconds(250));
        for (int steps = 0; window_->slider()->value() > mark && steps < 20; ++steps)
            window_->runCommand(command::kPreviousFrame);
        ASSERT_EQ(window_->slider()->value(), mark);
        test::pumpEvents(std::chrono::milliseconds(250));
        EXPECT_EQ(status(), StatusOf(eventStart));
        window_->runCommand(command::kPreviousFrame);
        test::pumpEvents(std::chrono::milliseconds(250));
        EXPECT_EQ(status(), StatusOf(eventStart - 1));
    }
}

// A file of `size` bytes written `age` seconds ago.
std::string WriteAged(const std::filesystem::path& path, std::size_t size, std::time_t age)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(size, 'v');
    const timespec times[2] = { { std::time(nullptr) - age, 0 }, { std::time(nullptr) - age, 0 } };
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    return path.string();
}

// Fetched copies are cleaned when the player starts and after each fetch; the one fetched to
// play stays, and each deletion is in the player's log.
TEST_F(PlayerWindowTest, FetchedOffsiteCopiesAreCleanedAtStartAndAfterEachFetch)
{
    test::TempFolder storeFolder, elsewhere;
    station::offsite::test::S3StorePeer peer(storeFolder.path(), { "vault" });
    ASSERT_GT(peer.port(), 0) << "s3rver is missing: run scripts/setup-deps";
    folders_.write("vantry.ini",
                   "[Storage_ch01]\nsStoragePath=" + storage_
                       + "\n[Preference_ch01]\nsCameraName=Yard\n[Offsite]\nfEnable=1\nsEndpoint=" + peer.endpoint()
                       + "\nsBucket=vault\nsPrefix=shop\nsAccessKey=S3RVER\nsSecretKey=S3RVER\n");
    // In the store only: a record of the day whose local copy is gone.
    test::PlayerRecordSpec stored;
    stored.start = kDayStart + 60;
    const std::string storedPath = test::WritePlayerRecord(elsewhere.path(), stored);
    ASSERT_FALSE(storedPath.empty());
    const station::offsite::UploadItem item = station::offsite::makeUpload(
        station::offsite::UploadKind::Record, storedPath, "shop", 1, stored.start, stored.start + stored.seconds);
    const station::offsite::S3Endpoint endpoint = peer.store();
    station::offsite::S3UploadState state;
    ASSERT_TRUE(
        station::offsite::S3Client(endpoint).putFile(item.objectKey, storedPath, item.contentType, item.metadata, state).ok());

    const std::filesystem::path fetched = folders_.data() + "/Offsite/Fetched/camera01";
    const std::string stale = WriteAged(fetched / "2023-11-01" / "zt0900000905001.avi", 100, 8 * 24 * 3600);
    // As old, but the command line opens it.
    startFile_ = WriteAged(fetched / "2023-11-02" / "zt0900000905001.avi", 100, 8 * 24 * 3600);
    fetchedLimits_.maxBytes = 1; // after the start: nothing but what plays may stay
    test::PlayerRecordSpec local;
    local.start = kDayStart;
    open({ local });
    EXPECT_FALSE(std::filesystem::exists(stale)) << "cleaned at the start";
    EXPECT_TRUE(std::filesystem::exists(startFile_)) << "the record the command line opens stays";
    const std::string earlier = WriteAged(fetched / "2023-11-14" / "zt2200002205001.avi", 100, 60);

    show(local.start);
    bool listed = false;
    window_->listOffsiteRecords([&](bool ok) { listed = ok; });
    ASSERT_TRUE(waitFor([&] { return listed; }, std::chrono::seconds(20))) << window_->lastMessage().toStdString();
    QTreeWidgetItem* offsiteItem = nullptr;
    for (int i = 0; i < window_->tree()->topLevelItemCount(); ++i)
        for (int j = 0; j < window_->tree()->topLevelItem(i)->childCount(); ++j)
            if (window_->tree()->topLevelItem(i)->child(j)->text(0).endsWith("(off-site)"))
                offsiteItem = window_->tree()->topLevelItem(i)->child(j);
    ASSERT_NE(offsiteItem, nullptr);
    window_->tree()->setCurrentItem(offsiteItem);
    ASSERT_TRUE(waitFor(
        [&] { return window_->playback().isOpen() && window_->playback().path().find("/Offsite/Fetched/") != std::string::npos; },
        std::chrono::seconds(20)))
        << window_->lastMessage().toStdString();
    const std::string playing = window_->playback().path();
    EXPECT_TRUE(std::filesystem::exists(playing)) << "the copy fetched to play stays";
    EXPECT_FALSE(std::filesystem::exists(earlier)) << "cleaned after the fetch";

    const std::string log = station::offsite::test::readFile(folders_.data() + "/VYPlayer.Log");
    EXPECT_NE(log.find("Deleted the fetched off-site copy " + stale + ": fetched more than 7 days ago."), std::string::npos)
        << log;
    EXPECT_NE(log.find("Deleted the fetched off-site copy " + earlier + ": the fetched copies held more than 1 MiB."),
              std::string::npos)
        << log;
}

} // namespace
} // namespace vantry::player
