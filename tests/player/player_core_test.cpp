/*
 * Tests the player's logic without its windows: camera lists built from settings text, the mode
 * chosen from the programs beside the player, parsing of tree selections, and jump targets between
 * events. It also covers display and volume rules, the record database, the login password and
 * foreign indexes. The PlayerDatabase fixture writes three synthetic record files for one camera
 * and opens them as the main database. FakeWriters stands in for the link to a running station or
 * viewer, so tests choose who runs and read what the database posts.
 */
#include "common/mask_data.h"
#include "common/record_files.h"
#include "common/record_info.h"
#include "common/station_messages.h"
#include "player/camera_list.h"
#include "player/playback_rules.h"
#include "player/player_texts.h"
#include "player/record_database.h"
#include "player/record_tree.h"
#include "record_fixtures.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace vantry;
using namespace vantry::player;
using vantry::test::TempFolder;

namespace {

// Builds a settings document from inline text, so each case shows its own settings.
platform::IniDocument Ini(const std::string& text)
{
    platform::IniDocument ini;
    ini.parse(text);
    return ini;
}

struct Posted {
    uint32_t message;
    uint32_t wParam;
    int32_t lParam;
};

// The station and viewer flags decide whom the database sees as running.
class FakeWriters final : public WriterLink {
public:
    bool station = false;
    bool viewer = false;
    std::vector<Posted> posted;
    bool stationRuns() const override { return station; }
    bool viewerRuns() const override { return viewer; }
    bool postToWriter(uint32_t message, uint32_t wParam, int32_t lParam) override
    {
        // With neither running the post fails and nothing is kept, so posted holds only what some
        // writer could have received.
        if (!station && !viewer)
            return false;
        posted.push_back({ message, wParam, lParam });
        return true;
    }
};

// A finished record file of a few synthetic frames, in its day folder, with its record
// information; returns its path.
std::string MakeRecord(const std::string& storage, int32_t start, int32_t end, uint32_t kind)
{
    test::StationFileSpec spec;
    spec.frames = test::SyntheticFrames(4, 60);
    spec.start = start;
    spec.end = end;
    spec.syncIntervalMs = 0;
    std::filesystem::create_directories(storage + "/" + common::DayFolderName(start));
    // The folder and name follow from start, end and kind alone.
    const std::string path = storage + "/" + common::DayFolderName(start) + "/" + common::RecordFileName(start, end, kind);
    EXPECT_EQ(test::WriteStationFile(path, spec), 0);
    common::RecordInfo info;
    info.start = start;
    info.end = end;
    // The appended record information repeats the start and end; both helpers are expected to
    // return 0.
    EXPECT_EQ(common::AppendRecordInfo(path, info), 0);
    return path;
}

} // namespace

TEST(PlayerCameraList, StationViewerAndForeign)
{
    const auto station = MainCameraList(Ini("[Storage_ch01]\nsStoragePath=/srv/cam1\n"
                                            "[Preference_ch01]\nsCameraName=Door\n"
                                            "[Storage_ch02]\nsStoragePath=ab\n"
                                            "[Storage_ch06]\nsStoragePath=/srv/cam6\n"),
                                        PlayerMode::Station, "/data");
    ASSERT_EQ(station.size(), 4u); // 1, 3 and 4 (default folders), 6; 2 is too short
    EXPECT_EQ(station[0].label, "C1:Door");
    // The combo text gives the channel two digits, while the label joins C<n> and the camera name.
    EXPECT_EQ(station[0].comboText, "Camera 01");
    EXPECT_EQ(station[0].folder, "/srv/cam1");
    EXPECT_EQ(station[1].number, 3);
    EXPECT_EQ(station[1].folder, "/data/records/camera03");
    // Channel 3 has no section, so it gets the default folder under the data folder and the name
    // Camera 3.
    EXPECT_EQ(station[1].label, "C3:Camera 3");
    EXPECT_EQ(station[3].number, 6);

    const auto viewer = MainCameraList(Ini("[Storage_ch01]\nsStoragePath=/v/rec\n[Storage_ch02]\nsStoragePath=/v/two\n"),
                                       PlayerMode::Viewer, "/vdata");
    // Viewer mode lists one camera, from channel 1; channel 2's folder is ignored.
    ASSERT_EQ(viewer.size(), 1u);
    EXPECT_EQ(viewer[0].folder, "/v/rec");
    // Without settings the viewer still has its camera, in the records folder under the data
    // folder.
    ASSERT_EQ(MainCameraList(Ini(""), PlayerMode::Viewer, "/vdata").size(), 1u);
    EXPECT_EQ(MainCameraList(Ini(""), PlayerMode::Viewer, "/vdata")[0].folder, "/vdata/records");

    const auto foreign = ForeignCameraList(Ini("[Storage_ch02]\nsStoragePath=camera02\n"
                                               "[Storage_ch03]\nsStoragePath=../../etc\n"
                                               "[Storage_ch04]\nsStoragePath=/abs/cam\n"),
                                           "/media/usb");
    // A foreign list has only the channels the settings name. Relative paths join the medium's
    // root, ../../etc is refused, and an absolute path is placed under the root too, so no entry
    // points off the medium.
    ASSERT_EQ(foreign.size(), 2u);
    EXPECT_EQ(foreign[0].folder, "/media/usb/camera02");
    EXPECT_EQ(foreign[1].folder, "/media/usb/abs/cam");
}

TEST(PlayerCameraList, ModeFollowsTheProgramsBesideThePlayer)
{
    TempFolder folder;
    auto makeProgram = [&](const std::string& name) {
        std::ofstream(folder / name) << "#!/bin/sh\n";
        std::filesystem::permissions(folder / name, std::filesystem::perms::owner_all);
    };
    EXPECT_EQ(DetectPlayerMode(folder.path(), false), PlayerMode::Station);
    makeProgram("vyremote");
    // An executable vyremote alone means viewer mode. Once vantry is there too it is station mode
    // again, and true as the second argument gives viewer mode whatever is present.
    EXPECT_EQ(DetectPlayerMode(folder.path(), false), PlayerMode::Viewer);
    makeProgram("vantry");
    EXPECT_EQ(DetectPlayerMode(folder.path(), false), PlayerMode::Station);
    EXPECT_EQ(DetectPlayerMode(folder.path(), true), PlayerMode::Viewer);
}

TEST(PlayerSelection, DayAndRecordItems)
{
    // A fixed zone makes MakeLocalTime give the same instant on any host.
    test::ScopedTimeZone zone("UTC0");
    const auto day = SelectDayItem("2024-03-07", "10:15:00");
    ASSERT_TRUE(day);
    EXPECT_EQ(day->kind, SelectionKind::Day);
    EXPECT_EQ(day->time, common::MakeLocalTime(2024, 3, 7, 10, 15, 0));
    const auto record = SelectRecordItem("2024-03-07", "23:59:58");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->kind, SelectionKind::Record);
    EXPECT_EQ(record->time, common::MakeLocalTime(2024, 3, 7, 23, 59, 58));
    // Each rejected case breaks one rule: a one-digit month, month 13, a one-digit hour, empty
    // text, hour 25.
    for (const auto& [dayText, timeText] : std::vector<std::pair<std::string, std::string>> { { "2024-3-07", "10:15:00" },
                                                                                              { "2024-13-07", "10:15:00" },
                                                                                              { "2024-03-07", "1:15:00" },
                                                                                              { "", "" },
                                                                                              { "2024-03-07", "25:00:00" } })
        EXPECT_FALSE(SelectRecordItem(dayText, timeText)) << dayText << " " << timeText;
}

TEST(PlayerJumps, ForwardAndBackwardBetweenEvents)
{
    RecordTimes times;
    times.hasInfo = true;
    times.start = 1000;
    times.end = 1300;
    // From the start at 1000, the events run 50–80, 100–120 and 200–210, and the record lasts 300
    // seconds.
    times.events = { { 1050, 1080 }, { 1100, 1120 }, { 1200, 1210 } };
    struct Case {
        double position;
        double forward;
        double backward;
    };
    // Positions are seconds from the record's start (1000).
    const Case cases[] = {
        { 0, 50, 0 },     // before the first event
        { 50, 80, 0 },    // exactly at the first event's start: forward to its end, backward to the start
        { 60, 80, 50 },   // inside an event
        { 80, 100, 50 },  // at an event's end: on to the next event / back to its start
        { 90, 100, 80 },  // between events
        { 100, 120, 80 }, // exactly at an event's start after the previous end: back to that end
        { 150, 200, 120 }, { 205, 210, 200 }, { 250, 300, 210 }, // after the last event: forward to the record's end
        { 60.9, 80, 50 },                                        // whole seconds count
    };
    for (const Case& c : cases) {
        // The third argument is the length, which caps forward jumps. At 90, forward finds the
        // next start, 100, and backward the previous end, 80.
        EXPECT_EQ(ForwardTarget(times, c.position, 300), c.forward) << c.position;
        EXPECT_EQ(BackwardTarget(times, c.position), c.backward) << c.position;
    }
}

TEST(PlayerJumps, FileWithoutRecordInformationMovesFiveSeconds)
{
    const RecordTimes none;
    // Without information each jump is five seconds, clamped to the file: 58 + 5 becomes 60, and 3
    // − 5 becomes 0.
    EXPECT_EQ(ForwardTarget(none, 10, 60), 15);
    EXPECT_EQ(ForwardTarget(none, 58, 60), 60);
    EXPECT_EQ(BackwardTarget(none, 10), 5);
    EXPECT_EQ(BackwardTarget(none, 3), 0);
}

TEST(PlayerJumps, EventTimesAreClippedToTheRecord)
{
    common::RecordInfo info;
    info.start = 1000;
    info.end = 1100;
    // The first period straddles the start and is cut to 1000–1010. The second lies wholly before
    // it and becomes the one-second event 1000–1001 instead of being dropped.
    info.periods = { { 0, 990, 1010 }, { 0, 980, 990 } };
    const RecordTimes times = RecordTimesFromInfo(info);
    ASSERT_EQ(times.events.size(), 2u);
    EXPECT_EQ(times.events[0].start, 1000);
    EXPECT_EQ(times.events[0].end, 1010);
    EXPECT_EQ(times.events[1].start, 1000);
    EXPECT_EQ(times.events[1].end, 1001);
    const auto marks = EventMarks(times);
    // Marks count 100 ns units from the record's start: 1010 − 1000 = 10 s, or 100,000,000.
    EXPECT_EQ(marks[0].end100ns, 10 * 10'000'000LL);
    EXPECT_EQ(SliderPositionOf(marks[0].end100ns, 1'000'000), 101);
    EXPECT_EQ(MediaTimeOf(101, 1'000'000), marks[0].end100ns);
}

TEST(PlayerRules, ZoomSizesRatesAndVolume)
{
    struct Case {
        VideoSize native;
        bool zoomed;
        VideoSize shown;
    };
    // 256×240 is shown at 320×240, or at 640×480 zoomed; 360×288 keeps its size; 640×480 is halved
    // unless zoomed.
    const Case cases[] = {
        { { 256, 240 }, false, { 320, 240 } }, { { 256, 240 }, true, { 640, 480 } },  { { 320, 240 }, true, { 640, 480 } },
        { { 360, 288 }, false, { 360, 288 } }, { { 640, 480 }, false, { 320, 240 } }, { { 640, 480 }, true, { 640, 480 } },
    };
    for (const Case& c : cases)
        EXPECT_EQ(DisplaySize(c.native, c.zoomed), c.shown) << c.native.width << "x" << c.native.height;

    // Command 32771 gives a rate of 1/16 and 32779 the label x16; 32780 has no rate.
    ASSERT_NE(RateForCommand(32771), nullptr);
    EXPECT_EQ(RateForCommand(32771)->value(), 1.0 / 16);
    EXPECT_STREQ(RateForCommand(32779)->text, " (x16)");
    EXPECT_EQ(RateForCommand(32780), nullptr);

    // Toggling 0 gives −10000, and toggling any other level, −10000 or −300, gives 0.
    EXPECT_EQ(ToggledVolume(0), -10000);
    EXPECT_EQ(ToggledVolume(-10000), 0);
    EXPECT_EQ(ToggledVolume(-300), 0);
    // −10000 maps to linear 0.0 and 0 to 1.0, and VolumeFromLinear gives back −2000 exactly.
    EXPECT_EQ(LinearVolume(-10000), 0.0);
    EXPECT_EQ(LinearVolume(0), 1.0);
    EXPECT_EQ(VolumeFromLinear(LinearVolume(-2000)), -2000);
}

class PlayerDatabase : public ::testing::Test {
protected:
    void SetUp() override
    {
        storage = root.path() + "/cam1";
        std::ofstream(root / "vantry.ini") << "[Storage_ch01]\nsStoragePath=" << storage
                                           << "\n[Preference_ch01]\nsCameraName=Yard\n";
        // Two records fall on 1 May, with kinds 0 and 1, and one on 2 May, all in cam1, which the
        // settings name Yard.
        day1a = MakeRecord(storage, common::MakeLocalTime(2024, 5, 1, 10, 0, 0), common::MakeLocalTime(2024, 5, 1, 10, 5, 0), 0);
        day1b = MakeRecord(storage, common::MakeLocalTime(2024, 5, 1, 11, 0, 0), common::MakeLocalTime(2024, 5, 1, 11, 5, 0), 1);
        day2 = MakeRecord(storage, common::MakeLocalTime(2024, 5, 2, 9, 0, 0), common::MakeLocalTime(2024, 5, 2, 9, 5, 0), 0);
        common::RecordIndex index;
        // The index over the storage is opened, and must report 1, before the database opens the
        // settings.
        ASSERT_EQ(index.open(storage), 1);
        database.openMain(root / "vantry.ini", PlayerMode::Station, root.path());
        ASSERT_EQ(database.tree().size(), 2u);
    }

    // Members are built in declaration order: the zone is in force during SetUp, and writers
    // exists before the database that takes it.
    test::ScopedTimeZone zone { "UTC0" };
    TempFolder root;
    std::string storage, day1a, day1b, day2;
    FakeWriters writers;
    RecordDatabase database { writers };
};

TEST_F(PlayerDatabase, TreeShowsDaysAndStartTimes)
{
    const auto& tree = database.tree();
    // Days and records are listed by start time, and each record keeps the kind its file name was
    // made with.
    EXPECT_EQ(tree[0].text, "2024-05-01");
    ASSERT_EQ(tree[0].records.size(), 2u);
    EXPECT_EQ(tree[0].records[0].text, "10:00:00");
    EXPECT_EQ(tree[0].records[1].kind, 1u);
    EXPECT_EQ(database.camera()->label, "C1:Yard");
}

TEST_F(PlayerDatabase, DeletingTheLastRecordOfADayRemovesTheDay)
{
    // With the station running, the deletion is posted to it.
    writers.station = true;
    const auto selection = SelectRecordItem("2024-05-02", "09:00:00");
    ASSERT_TRUE(selection);
    EXPECT_EQ(database.remove(*selection), OperationResult::Done);
    EXPECT_FALSE(test::FileExists(day2));
    ASSERT_EQ(database.tree().size(), 1u);
    EXPECT_EQ(database.tree()[0].text, "2024-05-01");
    ASSERT_EQ(writers.posted.size(), 1u);
    EXPECT_EQ(writers.posted[0].message, common::msg::kPlayerDeletedRecord);
    // The message names the deleted record by its start time.
    EXPECT_EQ(writers.posted[0].wParam, static_cast<uint32_t>(common::MakeLocalTime(2024, 5, 2, 9, 0, 0)));
    EXPECT_EQ(writers.posted[0].lParam, 1 << 16);
    // The saved index agrees.
    database.reload();
    EXPECT_EQ(database.tree().size(), 1u);
}

TEST_F(PlayerDatabase, DeleteADayAndDeleteAll)
{
    writers.station = true;
    const auto day = SelectDayItem("2024-05-01", "10:00:00");
    EXPECT_EQ(database.remove(*day), OperationResult::Done);
    EXPECT_FALSE(test::FileExists(day1a));
    EXPECT_FALSE(test::FileExists(day1b));
    EXPECT_TRUE(test::FileExists(day2));
    EXPECT_EQ(writers.posted.back().message, common::msg::kPlayerDeletedDay);

    std::vector<int> counts;
    // The progress callback is called once, with 1 as its first value, for the one record left;
    // answering true lets it go on.
    EXPECT_EQ(database.deleteAll([&](int count, int) {
        counts.push_back(count);
        return true;
    }),
              OperationResult::Done);
    EXPECT_EQ(counts, std::vector<int> { 1 });
    EXPECT_FALSE(test::FileExists(day2));
    EXPECT_TRUE(database.tree().empty());
    EXPECT_EQ(writers.posted.back().message, common::msg::kPlayerDeletedAll);
}

TEST_F(PlayerDatabase, RebuildIsRefusedWhileAWriterRuns)
{
    // Without the index file, any rebuild that ran would leave one behind.
    std::filesystem::remove(storage + "/rdb.ndx");
    writers.station = true;
    EXPECT_EQ(database.rebuild({}), OperationResult::StationRuns);
    writers.station = false;
    writers.viewer = true;
    EXPECT_EQ(database.rebuild({}), OperationResult::ViewerRuns);
    EXPECT_FALSE(test::FileExists(storage + "/rdb.ndx")); // nothing changed
    writers.viewer = false;
    EXPECT_EQ(database.rebuild({}), OperationResult::Done);
    EXPECT_EQ(database.tree().size(), 2u);
}

TEST_F(PlayerDatabase, UpdateAsksTheWriterOnlyForTheMainDatabase)
{
    EXPECT_EQ(database.update(), OperationResult::Done); // nobody runs: reloaded from disk
    writers.station = true;
    // With the station running, update asks it to save its index instead of reading the disk
    // itself.
    EXPECT_EQ(database.update(), OperationResult::AskedWriter);
    ASSERT_EQ(writers.posted.size(), 1u);
    EXPECT_EQ(writers.posted[0].message, common::msg::kPlayerSaveIndex);
}

TEST_F(PlayerDatabase, ResaveAndBackupOpenAsForeignDatabases)
{
    TempFolder destination;
    std::vector<int> percents;
    const auto day = SelectDayItem("2024-05-01", "10:00:00");
    // The day's two files are copied under camera01/<day>/, with a callback after each: 50, then
    // 100 percent.
    EXPECT_EQ(database.resave(*day, destination.path(),
                              [&](int, int percent) {
                                  percents.push_back(percent);
                                  return true;
                              }),
              OperationResult::Done);
    EXPECT_EQ(percents, (std::vector<int> { 50, 100 }));
    EXPECT_TRUE(
        test::FileExists(destination.path() + "/camera01/2024-05-01/" + std::filesystem::path(day1b).filename().string()));

    FakeWriters otherWriters;
    otherWriters.station = true;
    RecordDatabase copy(otherWriters);
    ASSERT_EQ(copy.openForeign(destination.path()), 1);
    EXPECT_FALSE(copy.isMain());
    // The resave also carries the camera's name, which the foreign database shows in its label.
    EXPECT_EQ(copy.camera()->label, "C1:Yard");
    ASSERT_EQ(copy.tree().size(), 1u);
    EXPECT_EQ(copy.tree()[0].records.size(), 2u);
    EXPECT_EQ(copy.update(), OperationResult::Done); // a foreign database has no writer to ask
    EXPECT_TRUE(otherWriters.posted.empty());

    // Backup cancelled after the first file keeps what was copied, openable.
    TempFolder backup;
    EXPECT_EQ(database.backup(backup.path(), [](int, int) { return false; }), OperationResult::Cancelled);
    RecordDatabase partial(otherWriters);
    ASSERT_EQ(partial.openForeign(backup.path()), 1);
    EXPECT_EQ(partial.tree().size(), 1u);

    TempFolder full;
    EXPECT_EQ(database.backup(full.path(), {}), OperationResult::Done);
    RecordDatabase all(otherWriters);
    ASSERT_EQ(all.openForeign(full.path()), 1);
    // A full backup holds all three records; an empty folder gives 0 from openForeign.
    EXPECT_EQ(all.index().recordCount(), 3u);

    TempFolder empty;
    EXPECT_EQ(all.openForeign(empty.path()), 0);
}

TEST(PlayerLogin, PasswordFromMaskData)
{
    TempFolder folder;
    const std::string settings = folder / "vantry.ini";
    std::ofstream(settings) << "[Preference]\nfHasMask=1\nMaskData=" << common::maskPassword("secret", 1700000000) << "\n";
    EXPECT_TRUE(LoginRequired(settings));
    EXPECT_TRUE(PasswordMatches(settings, "secret"));
    // The match is exact: changing a letter's case fails, and so does an empty password.
    EXPECT_FALSE(PasswordMatches(settings, "secreT"));
    EXPECT_FALSE(PasswordMatches(settings, ""));
    // Writing anew truncates the file, so only fHasMask=0 remains and no login is needed.
    std::ofstream(settings) << "[Preference]\nfHasMask=0\n";
    EXPECT_FALSE(LoginRequired(settings));
}

TEST_F(PlayerDatabase, AForeignIndexNeverDeletesOutsideItsFolderAndFollowsAMove)
{
    TempFolder made;
    ASSERT_EQ(database.backup(made.path(), {}), OperationResult::Done);
    // The backup is carried elsewhere: its index still names the old place.
    TempFolder carried;
    const std::string moved = carried.path() + "/stick";
    std::filesystem::rename(made.path(), moved);
    std::filesystem::create_directories(made.path()); // for TempFolder's clean-up

    FakeWriters none;
    RecordDatabase copy(none);
    ASSERT_EQ(copy.openForeign(moved), 1);
    ASSERT_EQ(copy.tree().size(), 2u);
    // Each listed path must exist, so the records are found at the new place.
    for (const DayItem& day : copy.tree())
        for (const RecordItem& record : day.records)
            EXPECT_TRUE(test::FileExists(record.path)) << record.path;

    // An index that names a file outside its folder: the record leaves the list, the file stays.
    common::RecordIndex hostile;
    hostile.setStorageFolder(moved + "/camera01");
    ASSERT_EQ(hostile.load(), 1);
    const int32_t start = common::MakeLocalTime(2024, 6, 1, 8, 0, 0);
    // day2 lies in the main storage, outside moved, and this entry for it is saved in the carried
    // index.
    ASSERT_EQ(hostile.add({ day2, 0, start, start + 60, 1000 }), 1);
    ASSERT_EQ(hostile.save(), 1);
    ASSERT_EQ(copy.openForeign(moved), 1);
    // The index drops such an entry as it loads; whichever guard catches it, the list never
    // offers it and the file stays.
    for (const DayItem& day : copy.tree())
        for (const RecordItem& record : day.records)
            EXPECT_NE(record.path, day2);
    EXPECT_EQ(copy.deleteAll({}), OperationResult::Done);
    EXPECT_TRUE(test::FileExists(day2)) << "a file of another folder is never deleted";
    EXPECT_TRUE(copy.tree().empty());
}
