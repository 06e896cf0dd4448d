/*
 * Writes records with the fixtures, opens them in a Playback and checks what it reports: pictures,
 * sizes, picture durations, sound, record information, slider steps, measured speed at each rate,
 * repaired copies of unfinished records, moving on into a next file, and the failure text of files
 * that cannot be opened. Each wait calls pollBus between checks, so messages from the playing file
 * are handled while the test waits. The last two tests open a RecordDatabase backup as a foreign
 * database, and check that MP4 export refuses an unfinished record.
 */
#include "common/avi_reader.h"
#include "player/mp4_export.h"
#include "player/playback.h"
#include "player/record_database.h"
#include "player_fixtures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace vantry;
using namespace vantry::player;
using namespace vantry::test;

namespace {

// Waits for a condition, polling the pipeline's messages on the way.
template <typename Condition>
bool WaitFor(Playback& playback, Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    // The wait is measured on the steady clock, so changes to the wall clock do not shorten or
    // stretch it.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        playback.pollBus();
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last check after the deadline, so a condition met during the final sleep still counts.
    return condition();
}

// 1e7 units of 100 ns per second divided by 5 pictures gives 2'000'000. This matches
// PlayerRecordSpec's default of 5 pictures a second.
constexpr int64_t kFrame100ns = 2'000'000; // 5 pictures a second

} // namespace

TEST(PlayerPlayback, ShowsPicturesAndStepsOneFrame)
{
    TempFolder storage;
    PlayerRecordSpec spec;
    spec.start = 1'700'000'000;
    spec.withAudio = true;
    const std::string path = WritePlayerRecord(storage.path(), spec);
    ASSERT_FALSE(path.empty());

    Playback playback;
    // Opened with false, the file is expected to stay paused on its first picture.
    ASSERT_TRUE(playback.open(path, false, 1.0)) << playback.lastError();
    EXPECT_EQ(playback.state(), PlaybackState::Paused);
    VideoFrame frame;
    ASSERT_TRUE(WaitFor(playback, [&] { return playback.currentFrame(frame); }));
    EXPECT_EQ(playback.nativeSize(), (VideoSize { 352, 288 }));
    EXPECT_EQ(playback.frameDuration100ns(), kFrame100ns);
    EXPECT_TRUE(playback.hasAudio());
    EXPECT_TRUE(playback.times().hasInfo);
    // The picture is not black: the decoder really ran.
    int bright = 0;
    // Each pixel takes 4 bytes in BGRX order, so i + 1 is the green byte. At 352x288 more than
    // 25'344 pixels must be brighter than 40.
    for (size_t i = 0; i < frame.bgrx.size(); i += 4)
        bright += frame.bgrx[i + 1] > 40;
    EXPECT_GT(bright, frame.width * frame.height / 4);

    // Slider positions start at 1, and position n shows the picture at (n - 1) x 2'000'000. For
    // example, 5 shows 8'000'000 (0.8 s). The sequence 5, 6, 5, 1 steps forward one picture, back
    // one, and back to the start.
    for (int64_t slider : { 5, 6, 5, 1 }) {
        ASSERT_TRUE(playback.seekTo(MediaTimeOf(slider, kFrame100ns)));
        ASSERT_TRUE(
            WaitFor(playback, [&] { return playback.currentFrame(frame) && frame.position100ns == (slider - 1) * kFrame100ns; }))
            << "slider " << slider << " shows " << frame.position100ns;
    }

    // Mute follows the player's volume scale.
    EXPECT_EQ(playback.volume(), 0);
    // On this scale 0 is full volume and -10000 is muted. ToggledVolume switches between the two.
    playback.setVolume(ToggledVolume(playback.volume()));
    EXPECT_EQ(playback.volume(), -10000);
    playback.setVolume(ToggledVolume(playback.volume()));
    EXPECT_EQ(playback.volume(), 0);
}

// Each slider position shows its own picture, also when a record holds no whole number of
// pictures a second (143 in 20 s: the main header's whole microseconds per picture are shorter
// than the pictures' real spacing).
TEST(PlayerPlayback, EachSliderPositionShowsItsOwnPicture)
{
    TempFolder storage;
    PlayerRecordSpec spec;
    spec.start = 1'700'000'000;
    spec.seconds = 20;
    spec.frames = 143;
    const std::string path = WritePlayerRecord(storage.path(), spec);
    ASSERT_FALSE(path.empty());
    Playback playback;
    ASSERT_TRUE(playback.open(path, false, 1.0)) << playback.lastError();
    // 20 s is 2e8 units of 100 ns, spread over 143 pictures: about 1'398'601 units each. Whole
    // microseconds give 139'860 µs, which is slightly shorter.
    const double spacing100ns = 20e7 / 143;
    VideoFrame frame;
    for (int64_t slider = 1; slider <= 12; ++slider) {
        // The slider position is turned into a time with the frame duration the player reports,
        // not with the real spacing.
        ASSERT_TRUE(playback.seekTo(MediaTimeOf(slider, playback.frameDuration100ns())));
        const double expected = static_cast<double>(slider - 1) * spacing100ns;
        EXPECT_TRUE(WaitFor(playback,
                            [&] {
                                // A picture counts when it lies within half a spacing (about
                                // 699'300 units) of the expected time.
                                return playback.currentFrame(frame)
                                    && std::abs(static_cast<double>(frame.position100ns) - expected) < spacing100ns / 2;
                            }))
            << "slider " << slider << " shows the picture of " << frame.position100ns << ", not of " << expected;
    }
}

TEST(PlayerPlayback, EachRatePlaysAtItsSpeed)
{
    TempFolder storage;
    PlayerRecordSpec spec;
    spec.start = 1'700'000'000;
    // 4 s at 16 times speed needs 64 s of record.
    spec.seconds = 90; // 16 times for 4 s, with room to start
    const std::string path = WritePlayerRecord(storage.path(), spec);
    ASSERT_FALSE(path.empty());

    Playback playback;
    for (const RateEntry& rate : kRates) {
        // Reopening the same Playback at each rate, with play at once.
        ASSERT_TRUE(playback.open(path, true, rate.value())) << playback.lastError();
        // The measurement starts only once the position has moved, so the startup is not counted.
        ASSERT_TRUE(WaitFor(playback, [&] { return playback.position100ns() > 0; })) << rate.text;
        const auto wallStart = std::chrono::steady_clock::now();
        const int64_t positionStart = playback.position100ns();
        // The measurement itself: the position's advance over 4 s of wall-clock time.
        WaitFor(
            playback, [] { return false; }, std::chrono::seconds(4));
        // The condition is never met, so the call above only keeps polling the bus for the full 4
        // s.
        const int64_t positionEnd = playback.position100ns();
        const double wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
        // Media seconds moved divided by wall seconds. For example, 8e7 units (8 s) in 4 s gives
        // 2.0.
        const double speed = (positionEnd - positionStart) / 1e7 / wallSeconds;
        EXPECT_NEAR(speed, rate.value(), rate.value() * 0.15) << rate.text;
        std::printf("rate%s: measured x%.3f\n", rate.text, speed);
        EXPECT_EQ(playback.rate(), rate.value());
    }
}

// Records in the other formats the station writes play too: H.264 pictures with each sound.
TEST(PlayerPlayback, H264RecordsPlayWithEachSound)
{
    // Raw 16-bit PCM, A-law, µ-law and MP3, all at 8000 Hz mono.
    for (const char* sound : { "audio/x-raw,format=S16LE,rate=8000,channels=1", "audio/x-raw,rate=8000,channels=1 ! alawenc",
                               "audio/x-raw,rate=8000,channels=1 ! mulawenc", "audio/x-raw,rate=8000,channels=1 ! lamemp3enc" }) {
        SCOPED_TRACE(sound);
        TempFolder folder;
        const std::string path = folder / "record.avi";
        ASSERT_TRUE(WriteH264Avi(path, sound));
        Playback playback;
        ASSERT_TRUE(playback.open(path, true, 1.0)) << playback.lastError();
        // Muted, so that the test makes no sound.
        playback.setVolume(-10000);
        VideoFrame frame;
        // A position above 0 shows that pictures after the first were decoded.
        ASSERT_TRUE(WaitFor(playback, [&] { return playback.currentFrame(frame) && frame.position100ns > 0; }))
            << playback.lastError();
        EXPECT_EQ(playback.nativeSize(), (VideoSize { 320, 240 }));
        // 1'000'000 units of 100 ns is the 10 pictures a second of WriteH264Avi.
        EXPECT_EQ(playback.frameDuration100ns(), 1'000'000);
        EXPECT_TRUE(playback.hasAudio());
        EXPECT_NEAR(playback.duration100ns() / 1e7, 5.0, 0.3); // MP3 pads a few frames of 72 ms
    }
}

// A network camera's H.265, which the AVI demultiplexer does not name, plays as well.
TEST(PlayerPlayback, HevcRecordPlays)
{
    TempFolder folder;
    const std::string path = folder / "record.avi";
    ASSERT_TRUE(WriteHevcAvi(path));
    Playback playback;
    ASSERT_TRUE(playback.open(path, true, 1.0)) << playback.lastError();
    VideoFrame frame;
    ASSERT_TRUE(WaitFor(playback, [&] { return playback.currentFrame(frame) && frame.position100ns > 0; }))
        << playback.lastError();
    EXPECT_EQ(playback.nativeSize(), (VideoSize { 320, 240 }));
    // 50 pictures at 10 a second make 5 s.
    EXPECT_NEAR(playback.duration100ns() / 1e7, 5.0, 0.2);
}

TEST(PlayerPlayback, FileWithoutRecordInformationAndNonMediaFiles)
{
    TempFolder storage;
    PlayerRecordSpec spec;
    spec.start = 1'700'000'000;
    const std::string path = WritePlayerRecord(storage.path(), spec);
    // Cut the record information off: the file still plays, Forward moves 5 s.
    Bytes bytes = ReadBytes(path);
    // riffEnd is where the RIFF data ends. Cutting the file there drops the appended record
    // information.
    common::AviFileInfo info;
    ASSERT_EQ(common::ReadAviFile(path, info), 0);
    bytes.resize(static_cast<size_t>(info.riffEnd));
    const std::string plain = storage / "plain.avi";
    WriteBytes(plain, bytes);
    Playback playback;
    ASSERT_TRUE(playback.open(plain, false, 1.0)) << playback.lastError();
    EXPECT_FALSE(playback.times().hasInfo);
    // With no information the target comes from position 0 and the duration in seconds (10 s
    // here).
    EXPECT_EQ(ForwardTarget(playback.times(), 0, playback.duration100ns() / 1e7), 5);

    // 5000 bytes of 0x33 with no RIFF header.
    WriteBytes(storage / "junk.avi", Bytes(5000, 0x33));
    EXPECT_FALSE(playback.open(storage / "junk.avi", true, 1.0));
    // rfind with position 0 only matches at the start, so this checks that the error begins with
    // that text.
    EXPECT_EQ(playback.lastError().rfind("FAILED(hr=0x", 0), 0u) << playback.lastError();
    // The failed open also closed plain.avi, which was open before it.
    EXPECT_FALSE(playback.isOpen());
}

TEST(PlayerPlayback, UnfinishedRecordPlaysFromARepairedCopy)
{
    TempFolder storage;
    PlayerRecordSpec spec;
    spec.start = 1'700'000'000;
    spec.seconds = 6;
    // Unfinished: the writer syncs every 1 ms, and the file is named with its start as its end.
    spec.finish = false;
    const std::string path = WritePlayerRecord(storage.path(), spec);
    ASSERT_FALSE(path.empty());
    // The bytes before playing, to show later that the player worked on a copy.
    const Bytes before = ReadBytes(path);

    Playback playback;
    ASSERT_TRUE(playback.open(path, true, 1.0)) << playback.lastError();
    EXPECT_TRUE(playback.playsRepairedCopy());
    VideoFrame frame;
    ASSERT_TRUE(WaitFor(playback, [&] { return playback.currentFrame(frame); }));
    EXPECT_GT(playback.duration100ns(), 0);
    playback.close();
    EXPECT_EQ(ReadBytes(path), before); // the writer's file is left alone
}

// Playing on from one record into the next: the last picture of the first is followed by the
// first picture of the second after no more than its own duration plus the switch itself.
TEST(PlayerPlayback, PlayingOnCrossesIntoTheNextRecordWithoutAGap)
{
    TempFolder storage;
    PlayerRecordSpec first;
    first.start = 1'700'000'000;
    first.seconds = 3;
    // 25 pictures a second, so each picture lasts 40 ms. The second record starts where the first
    // ends.
    first.framesPerSecond = 25;
    first.withAudio = true;
    PlayerRecordSpec second = first;
    second.start = first.start + 3;
    const std::string a = WritePlayerRecord(storage.path(), first);
    const std::string b = WritePlayerRecord(storage.path(), second);
    constexpr auto kFrame = std::chrono::milliseconds(40);

    std::mutex mutex;
    std::condition_variable woken;
    bool wake = false;
    std::vector<std::chrono::steady_clock::time_point> pictures;
    Playback playback;
    // The callbacks share a mutex with the loop below, which reads pictures and wake under the
    // same lock.
    playback.setFrameCallback([&] {
        std::lock_guard lock(mutex);
        pictures.push_back(std::chrono::steady_clock::now());
    });
    playback.setWakeCallback([&] {
        std::lock_guard lock(mutex);
        wake = true;
        woken.notify_one();
    });
    // Set before open, so the next record can be prepared while the first plays.
    playback.setNextFile(b);
    ASSERT_TRUE(playback.open(a, false, 1.0)) << playback.lastError();
    playback.setVolume(-10000);
    // 15'000'000 units is 1.5 s, leaving 1.5 s before the crossing.
    ASSERT_TRUE(playback.seekTo(15'000'000));
    ASSERT_TRUE(playback.play());
    BusEvent seen = BusEvent::None;
    std::chrono::steady_clock::time_point crossed;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (seen == BusEvent::None && std::chrono::steady_clock::now() < deadline) {
        {
            // Like the window: a tick every 100 ms, and at once when woken.
            std::unique_lock lock(mutex);
            // The predicate catches a wake that came before the wait began.
            woken.wait_for(lock, std::chrono::milliseconds(100), [&] { return wake; });
            wake = false;
        }
        seen = playback.pollBus();
        // The time of the poll that returned the event, used as the moment of the crossing.
        crossed = std::chrono::steady_clock::now();
    }
    ASSERT_EQ(seen, BusEvent::CrossedFile) << playback.lastError();
    EXPECT_EQ(playback.path(), b);
    EXPECT_EQ(playback.times().start, second.start);
    EXPECT_EQ(playback.state(), PlaybackState::Running);
    EXPECT_EQ(playback.volume(), -10000); // mute goes on with the next record
    // The prepared next file was used up by the crossing.
    EXPECT_FALSE(playback.nextFilePrepared());
    // Plays 0.5 s into the second record, so pictures after the crossing are recorded.
    WaitFor(playback, [&] { return playback.position100ns() > 5'000'000; });

    // The longest wait between two pictures around the crossing.
    std::chrono::steady_clock::duration longest {};
    {
        std::lock_guard lock(mutex);
        // Gaps that overlap the window from 1 s before to 1 s after the crossing.
        for (size_t i = 1; i < pictures.size(); ++i)
            if (pictures[i] > crossed - std::chrono::seconds(1) && pictures[i - 1] < crossed + std::chrono::seconds(1))
                longest = std::max(longest, pictures[i] - pictures[i - 1]);
    }
    // The longest gap must stay under 40 ms + 150 ms = 190 ms.
    const auto longestMs = std::chrono::duration_cast<std::chrono::milliseconds>(longest).count();
    std::printf("crossing: longest wait between pictures %lld ms (a picture lasts %lld ms)\n", static_cast<long long>(longestMs),
                static_cast<long long>(kFrame.count()));
    // Generous for a loaded machine; reopening the file at the end took several hundred ms.
    EXPECT_LT(longest, kFrame + std::chrono::milliseconds(150));
}

TEST(PlayerPlayback, NextFileThatCannotBeOpenedEndsPlayingWithItsReason)
{
    TempFolder storage;
    PlayerRecordSpec spec;
    spec.start = 1'700'000'000;
    spec.seconds = 2;
    const std::string a = WritePlayerRecord(storage.path(), spec);
    WriteBytes(storage / "junk.avi", Bytes(5000, 0x33));
    Playback playback;
    // The junk file only comes into play when the 2 s record ends.
    playback.setNextFile(storage / "junk.avi");
    ASSERT_TRUE(playback.open(a, true, 1.0)) << playback.lastError();
    BusEvent seen = BusEvent::None;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (seen == BusEvent::None && std::chrono::steady_clock::now() < deadline) {
        seen = playback.pollBus();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(seen, BusEvent::Error);
    EXPECT_EQ(playback.lastError().rfind("FAILED(hr=0x", 0), 0u) << playback.lastError();
    // The failed crossing leaves no file open.
    EXPECT_FALSE(playback.isOpen());
}

TEST(PlayerPlayback, BackupFolderOpensAsAForeignDatabaseAndPlays)
{
    TempFolder data;
    // Records go below data/records/camera01, where the database opened on data is expected to
    // find them.
    const std::string storage = data.path() + "/records/camera01";
    PlayerRecordSpec spec;
    spec.start = 1'700'000'000;
    spec.withAudio = true;
    ASSERT_FALSE(WritePlayerRecord(storage, spec).empty());
    spec.start += 10;
    ASSERT_FALSE(WritePlayerRecord(storage, spec).empty());
    common::RecordIndex index;
    ASSERT_EQ(index.open(storage), 1);

    // A writer link that reports that neither the station nor the viewer runs, and refuses every
    // message.
    class NoWriters final : public WriterLink {
    public:
        bool stationRuns() const override { return false; }
        bool viewerRuns() const override { return false; }
        bool postToWriter(uint32_t, uint32_t, int32_t) override { return false; }
    } writers;
    RecordDatabase database(writers);
    database.openMain(data.path() + "/vantry.ini", PlayerMode::Station, data.path());
    TempFolder backup;
    // The second argument is passed empty.
    ASSERT_EQ(database.backup(backup.path(), {}), OperationResult::Done);

    RecordDatabase copy(writers);
    ASSERT_EQ(copy.openForeign(backup.path()), 1);
    // One day holding both records, which start 10 s apart.
    ASSERT_EQ(copy.tree().size(), 1u);
    ASSERT_EQ(copy.tree()[0].records.size(), 2u);
    Playback playback;
    // records[1] is expected to be the later one, whose start is spec.start after the 10 s step.
    ASSERT_TRUE(playback.open(copy.tree()[0].records[1].path, true, 1.0)) << playback.lastError();
    VideoFrame frame;
    EXPECT_TRUE(WaitFor(playback, [&] { return playback.currentFrame(frame); }));
    EXPECT_EQ(playback.times().start, spec.start);
}

TEST(PlayerPlayback, ExportWaitsForARecordToBeFinished)
{
    TempFolder storage;
    PlayerRecordSpec spec;
    spec.start = 1'700'000'000;
    spec.finish = false;
    const std::string path = WritePlayerRecord(storage.path(), spec);
    // The file was never finished, so export must refuse it and write no output.
    const ExportResult result = ExportRecordToMp4(path, storage / "out.mp4");
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.error.find("still being written"), std::string::npos) << result.error;
    EXPECT_FALSE(FileExists(storage / "out.mp4"));
}
