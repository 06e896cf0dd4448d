// The player beside a running station (vantry --headless --demo): the writer messages, and the
// window playing the station's own records.
#include "../station_hub/hub_test_support.h"

#include "common/endpoint_names.h"
#include "common/record_info.h"
#include "common/station_messages.h"
#include "platform/endpoint.h"
#include "platform/ini_profile.h"
#include "player/player_texts.h"
#include "player/record_database.h"
#include "player_ui/day_timeline.h"
#include "player_ui/event_slider.h"
#include "player_ui/player_window.h"
#include "player_ui/video_view.h"

#include <QApplication>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vantry::player {
namespace {

namespace fs = std::filesystem;
using station::test::waitFor;

const std::string kBin = VANTRY_TEST_BIN_DIR;

QApplication& widgetApplication()
{
    static int argc = 1;
    static char name[] = "player_station_test";
    static char* argv[] = { name, nullptr };
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

class Station {
public:
    Station()
    {
        std::string program = kBin + "/vantry";
        std::string headless = "--headless";
        std::string demo = "--demo";
        char* argv[] = { program.data(), headless.data(), demo.data(), nullptr };
        if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv, environ) != 0)
            pid_ = -1;
    }
    ~Station() { stop(); }
    bool started() const { return pid_ > 0; }
    int stop()
    {
        if (pid_ <= 0)
            return -1;
        ::kill(pid_, SIGTERM);
        int status = -1;
        if (!waitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(20))) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
};

bool TreeHas(const RecordDatabase& database, int32_t start)
{
    for (const DayItem& day : database.tree())
        for (const RecordItem& record : day.records)
            if (record.start == start)
                return true;
    return false;
}

size_t RecordCount(const RecordDatabase& database)
{
    size_t count = 0;
    for (const DayItem& day : database.tree())
        count += day.records.size();
    return count;
}

} // namespace

TEST(PlayerWithStation, WriterMessagesAndPlaybackOfStationRecords)
{
    widgetApplication();
    station::test::PrivateFolders folders;
    ::setenv("VANTRY_TEST_FILE_SECONDS", "3", 1);
    folders.write("vantry.ini",
                  "[Preference]\nsSiteName=Depot\n"
                  "[ZtCAP01]\nVideoDevice=demo:camera:1\nAudioDevice=demo:microphone:1\n"
                  "[Preference_ch01]\nbRecordAudio=1\nsCameraName=Gate\nnRecordingType=0\n"
                  "[State_ch01]\nfEnableRecording=1\nfEnableMotionDetection=1\n"
                  "[Storage_ch01]\nnMinFreeSpace=1\n");
    const std::string settings = folders.file("vantry.ini");

    auto writers = MakeEndpointWriterLink();
    RecordDatabase database(*writers);
    int answers = 0;
    auto endpoint =
        platform::Endpoint::create(common::endpoint::kPlayerClass, "vyplayer", [&](const platform::Message& message) -> int32_t {
            if (message.msg == common::msg::kIndexSaved) {
                ++answers;
                database.onIndexSaved();
            }
            return 1;
        });
    ASSERT_TRUE(endpoint);

    Station station;
    ASSERT_TRUE(station.started());
    ASSERT_TRUE(waitFor([&] { return writers->stationRuns(); }, std::chrono::seconds(30)));
    database.openMain(settings, PlayerMode::Station, folders.data());
    ASSERT_EQ(database.cameras().size(), 4u);
    EXPECT_EQ(database.camera()->label, "C1:Gate");

    // Update asks the station, whose answer brings the records it has finished since.
    auto update = [&] {
        const int before = answers;
        EXPECT_EQ(database.update(), OperationResult::AskedWriter);
        return waitFor([&] { return answers > before; }, std::chrono::seconds(10));
    };
    ASSERT_TRUE(waitFor([&] { return update() && RecordCount(database) >= 3; }, std::chrono::seconds(60)))
        << RecordCount(database) << " records";

    // Rebuilding behind the running station's back is refused and changes nothing.
    const auto indexBytes = fs::file_size(database.index().indexPath());
    EXPECT_EQ(database.rebuild({}), OperationResult::StationRuns);
    EXPECT_EQ(fs::file_size(database.index().indexPath()), indexBytes);

    // A record deleted in the player leaves the station's own index too: the station's next
    // save would otherwise bring it back.
    const RecordItem victim = database.tree().front().records.front();
    const auto selection = SelectRecordItem(database.tree().front().text, victim.text);
    ASSERT_TRUE(selection);
    ASSERT_EQ(database.remove(*selection), OperationResult::Done);
    EXPECT_FALSE(fs::exists(victim.path));
    // The station also reloads the player by itself as it finishes records; one of its saves
    // may cross the delete, the next one holds it.
    EXPECT_TRUE(waitFor([&] { return update() && !TreeHas(database, victim.start); }, std::chrono::seconds(20)));
    EXPECT_GE(RecordCount(database), 2u);
    ASSERT_EQ(station.stop(), 0);
    database.reload();
    EXPECT_FALSE(TreeHas(database, victim.start));
    endpoint.reset();

    // The window plays a station record: a picture, Forward to where the events say, frame steps.
    player_ui::PlayerOptions options;
    options.programFolder = kBin;
    options.dataFolder = folders.data();
    player_ui::PlayerWindow window(options);
    window.setUnattended(true, {});
    window.show();
    const RecordItem record = database.tree().back().records.front();
    window.runCommand(command::kAutoPlay); // off: the test moves the position itself
    ASSERT_TRUE(window.selectRecord(record.start));
    ASSERT_TRUE(waitFor([&] { return !window.video()->picture().isNull(); }, std::chrono::seconds(10))) << window.lastError();
    ASSERT_TRUE(window.playback().times().hasInfo);
    EXPECT_EQ(window.playback().times().start, record.start);

    const double expected = ForwardTarget(window.playback().times(), 0, window.playback().duration100ns() / 1e7);
    window.runCommand(command::kForward);
    EXPECT_TRUE(
        waitFor([&] { return std::abs(window.playback().position100ns() / 1e7 - expected) < 0.25; }, std::chrono::seconds(5)))
        << "expected " << expected << " s, at " << window.playback().position100ns() / 1e7;

    window.runCommand(command::kStop);
    const int before = window.slider()->value();
    window.runCommand(command::kNextFrame);
    EXPECT_EQ(window.slider()->value(), before + 1);
    const int64_t frame = window.playback().frameDuration100ns();
    EXPECT_TRUE(waitFor([&] { return window.playback().position100ns() == frame; }, std::chrono::seconds(5)));
    window.runCommand(command::kPreviousFrame);
    EXPECT_EQ(window.slider()->value(), before);

    // Snapshot: the picture of the record's first moment, named after that moment, as JPEG,
    // with the moment stamped at its top left.
    {
        const std::string snaps = folders.data() + "/snaps";
        window.setUnattended(true, [&](const QString&) { return QString::fromStdString(snaps); });
        ASSERT_TRUE(waitFor([&] { return window.playback().position100ns() == 0; }, std::chrono::seconds(5)));
        const QImage shown = window.video()->picture();
        // A white caption: the demo picture's corner is dark.
        ASSERT_TRUE(
            platform::updateProfile(settings, 0600, [](platform::IniDocument& ini) { ini.writeInt("Snap", "color", 0xFFFFFF); }));
        window.runCommand(command::kSnapshot);
        const time_t moment = record.start;
        struct tm local {};
        localtime_r(&moment, &local);
        char name[64];
        std::strftime(name, sizeof name, "%Y%m%d-%H%M%S.jpg", &local);
        QImage saved(QString::fromStdString(snaps + "/" + name));
        ASSERT_FALSE(saved.isNull()) << name << " in " << snaps;
        EXPECT_EQ(saved.size(), shown.size());
        auto brightPixels = [](const QImage& image, const QRect& area) {
            int bright = 0;
            for (int y = area.top(); y <= area.bottom(); ++y)
                for (int x = area.left(); x <= area.right(); ++x)
                    bright += qGray(image.pixel(x, y)) > 200;
            return bright;
        };
        const QRect corner(0, 0, 120, 14);
        EXPECT_GT(brightPixels(saved, corner), brightPixels(shown, corner) + 50);
        window.setUnattended(true, {});
    }

    // A click on the day timeline plays the record that holds that moment, from that moment.
    const RecordItem other = database.tree().back().records.back();
    window.playMoment(other.start + 1);
    EXPECT_EQ(window.playback().path(), other.path);
    EXPECT_TRUE(waitFor([&] { return window.playback().position100ns() >= 10'000'000; }, std::chrono::seconds(5)));
    EXPECT_LE(window.timeline()->dayStart(), other.start);

    // Playing on from the end of one record goes into the next, and the tree follows.
    const auto& records = database.tree().back().records;
    ASSERT_GE(records.size(), 2u);
    const RecordItem& near = records[records.size() - 2];
    const RecordItem& next = records.back();
    EXPECT_LE(next.start, near.end + 1) << "round-the-clock records follow each other";
    {
        // Without a gap: the longest wait between two pictures the window shows around the
        // crossing stays near one picture's duration.
        std::vector<std::chrono::steady_clock::time_point> shown;
        const auto connection = QObject::connect(&window, &player_ui::PlayerWindow::pictureShown,
                                                 [&] { shown.push_back(std::chrono::steady_clock::now()); });
        window.playMoment(near.end - 1);
        const int64_t frame100ns = window.playback().frameDuration100ns();
        EXPECT_TRUE(waitFor([&] { return window.playback().path() == next.path; }, std::chrono::seconds(15)))
            << window.playback().path();
        const auto crossed = std::chrono::steady_clock::now();
        EXPECT_TRUE(waitFor(
            [&] {
                return window.tree()->currentItem() != nullptr
                    && window.tree()->currentItem()->text(0).toStdString() == next.text;
            },
            std::chrono::seconds(5)));
        waitFor([&] { return std::chrono::steady_clock::now() > crossed + std::chrono::seconds(1); }, std::chrono::seconds(2));
        QObject::disconnect(connection);
        std::chrono::steady_clock::duration longest {};
        for (size_t i = 1; i < shown.size(); ++i)
            if (shown[i] > crossed - std::chrono::milliseconds(500) && shown[i - 1] < crossed + std::chrono::milliseconds(500))
                longest = std::max(longest, shown[i] - shown[i - 1]);
        const auto frameMs = frame100ns / 10'000;
        const auto longestMs = std::chrono::duration_cast<std::chrono::milliseconds>(longest).count();
        std::printf("window crossing: longest wait between pictures %lld ms (a picture lasts %lld ms)\n",
                    static_cast<long long>(longestMs), static_cast<long long>(frameMs));
        EXPECT_LT(longestMs, frameMs + 150);
    }

    // Rebuild once the station is gone: allowed (the test answers yes), and it finds every record.
    const size_t count = RecordCount(window.database());
    window.runCommand(command::kRebuild);
    EXPECT_EQ(window.lastMessage().toStdString().find("Rebuilding the record database for camera 1"), 0u);
    EXPECT_EQ(RecordCount(window.database()), count);
}

// The window beside a recording station follows it by itself: each record the station finishes
// shows in the tree and on the day's line without Update (F5), and what the user selected and
// plays stays as it was.
TEST(PlayerWithStation, TreeFollowsTheStationByItself)
{
    widgetApplication();
    station::test::PrivateFolders folders;
    ::setenv("VANTRY_TEST_FILE_SECONDS", "2", 1);
    folders.write("vantry.ini",
                  "[ZtCAP01]\nVideoDevice=demo:camera:1\n"
                  "[Preference_ch01]\nsCameraName=Gate\nnRecordingType=0\n"
                  "[State_ch01]\nfEnableRecording=1\n"
                  "[Storage_ch01]\nnMinFreeSpace=1\n");
    player_ui::PlayerOptions options;
    options.programFolder = kBin;
    options.dataFolder = folders.data();
    player_ui::PlayerWindow window(options);
    window.setUnattended(true, {});
    window.show();
    window.runCommand(command::kAutoPlay); // off: the test plays nothing by itself
    // The player's endpoint, as the program opens it.
    auto endpoint =
        platform::Endpoint::create(common::endpoint::kPlayerClass, "vyplayer", [&](const platform::Message& message) -> int32_t {
            if (message.msg != common::msg::kIndexSaved)
                return 0;
            window.onIndexSaved();
            return 1;
        });
    ASSERT_TRUE(endpoint);
    const auto records = [&] { return RecordCount(window.database()); };
    EXPECT_EQ(records(), 0u);

    Station station;
    ASSERT_TRUE(station.started());
    ASSERT_TRUE(waitFor([&] { return records() >= 2; }, std::chrono::seconds(60))) << records() << " records";
    QTreeWidgetItem* day = window.tree()->topLevelItem(window.tree()->topLevelItemCount() - 1);
    ASSERT_NE(day, nullptr);
    EXPECT_EQ(static_cast<size_t>(day->childCount()), window.database().tree().back().records.size());

    // A record selected and shown stays so while more records come.
    const RecordItem chosen = window.database().tree().back().records.front();
    ASSERT_TRUE(window.selectRecord(chosen.start));
    ASSERT_TRUE(waitFor([&] { return !window.video()->picture().isNull(); }, std::chrono::seconds(10))) << window.lastError();
    const size_t before = records();
    const size_t bars = window.timeline()->records().size();
    ASSERT_TRUE(waitFor([&] { return records() > before; }, std::chrono::seconds(30)));
    ASSERT_NE(window.tree()->currentItem(), nullptr);
    EXPECT_EQ(window.tree()->currentItem()->text(0).toStdString(), chosen.text);
    EXPECT_TRUE(window.tree()->currentItem()->parent()->isExpanded());
    EXPECT_TRUE(window.playback().isOpen());
    EXPECT_EQ(window.playback().path(), chosen.path);
    EXPECT_GT(window.timeline()->records().size(), bars);
    ASSERT_EQ(station.stop(), 0);
}

} // namespace vantry::player
