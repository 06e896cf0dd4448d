// The alarm on a real playbin with a sound output that keeps time but makes no sound: a loop
// runs until stopped, a new alarm replaces the one playing, a sound that does not loop ends.
#include "station/services/alarm_player.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace vantry::station::services {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class Alarm : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder_ = fs::temp_directory_path() / ("vantry-alarm-" + std::to_string(::getpid()));
        sound_ = (folder_ / "sound" / "alarm.wav").string();
        ASSERT_TRUE(ensureDefaultAlarmSound(sound_));
    }
    void TearDown() override { fs::remove_all(folder_); }
    fs::path folder_;
    std::string sound_;
};

TEST_F(Alarm, TheDefaultSoundIsMadeOnceAndKeptAfterwards)
{
    // Four tones of a quarter second, 16-bit mono at 22,050 Hz, after the 44-byte header.
    EXPECT_EQ(fs::file_size(sound_), 44u + 4u * (22050u / 4u) * 2u);
    std::ofstream(sound_, std::ios::trunc) << "mine";
    EXPECT_TRUE(ensureDefaultAlarmSound(sound_));
    EXPECT_EQ(fs::file_size(sound_), 4u);
}

TEST_F(Alarm, ALoopPlaysUntilStoppedAndANewAlarmReplacesIt)
{
    AlarmPlayer player("fakesink sync=true");
    ASSERT_TRUE(player.start(0, sound_, true));
    EXPECT_EQ(player.camera(), 0);
    // The sound lasts a second; it starts over without ending.
    ASSERT_TRUE(waitFor([&] { return player.repeats() >= 2; }));
    EXPECT_TRUE(player.isPlaying());
    // The same camera again, then another: always one alarm, the newest.
    ASSERT_TRUE(player.start(0, sound_, true));
    ASSERT_TRUE(player.start(1, sound_, true));
    EXPECT_EQ(player.camera(), 1);
    EXPECT_TRUE(player.isPlaying());
    player.stop();
    EXPECT_FALSE(player.isPlaying());
    EXPECT_EQ(player.camera(), -1);
}

TEST_F(Alarm, ASoundWithoutLoopEndsAndMissingFilesGiveNoAlarm)
{
    AlarmPlayer player("fakesink sync=true");
    ASSERT_TRUE(player.start(2, sound_, false));
    EXPECT_TRUE(waitFor([&] { return !player.isPlaying(); }));
    EXPECT_EQ(player.repeats(), 0);
    std::string why;
    EXPECT_FALSE(player.start(2, (folder_ / "none.wav").string(), true, &why));
    EXPECT_FALSE(why.empty());
    EXPECT_FALSE(player.isPlaying());
    // A file that is not a sound is refused when it turns out so, and the alarm ends.
    const std::string text = (folder_ / "notes.wav").string();
    std::ofstream(text) << "not a sound at all";
    if (player.start(3, text, true)) {
        EXPECT_TRUE(waitFor([&] { return !player.isPlaying(); }));
    }
}

} // namespace
} // namespace vantry::station::services
