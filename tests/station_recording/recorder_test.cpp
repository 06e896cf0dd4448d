// The recorder inside a real hub: capture graphs from still test sources (so that no motion
// of their own interferes), a clock the test sets, and a free-space source the test controls.
#include "../station_hub/hub_test_support.h"

#include "common/avi_reader.h"
#include "common/camera_word.h"
#include "common/endpoint_names.h"
#include "common/log_texts.h"
#include "common/record_files.h"
#include "common/record_info.h"
#include "platform/endpoint.h"
#include "plugins/plugin_loader.h"
#include "station/core/unattended/health_monitor.h"
#include "station/core/hub/hub_messages.h"
#include "station/core/recording/record_copies.h"
#include "station/core/recording/recorder.h"
#include "station/core/recording/recording_schedule.h"
#include "station/core/hub/station_hub.h"

#include <gst/gst.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <functional>
#include <set>

namespace vantry::station {
namespace {

namespace fs = std::filesystem;
namespace msg = common::msg;
using test::application;
using test::countEntries;

constexpr int64_t kMB = 1048576;

// Still pictures and a tone: graphs as real as a camera's, but no motion unless the test says so.
class StillProvider final : public DeviceProvider {
public:
    std::vector<CaptureDevice> devices(DeviceKind kind) const override
    {
        std::vector<CaptureDevice> list;
        for (int n = 1; n <= 4; ++n) {
            if (kind == DeviceKind::Video && unplugged_[n - 1])
                continue;
            CaptureDevice device;
            device.kind = kind;
            device.displayName = (kind == DeviceKind::Video ? "still:camera:" : "still:mic:") + std::to_string(n);
            device.friendlyName = device.displayName;
            list.push_back(device);
        }
        return list;
    }
    GstElement* createSource(const CaptureDevice& device) override
    {
        const char* description =
            device.kind == DeviceKind::Video ? "videotestsrc is-live=true pattern=black" : "audiotestsrc is-live=true wave=sine";
        GError* error = nullptr;
        GstElement* bin = gst_parse_bin_from_description(description, TRUE, &error);
        if (error)
            g_error_free(error);
        return bin;
    }
    void unplug(int number) { change(number, true); }
    void plugIn(int number) { change(number, false); }

private:
    void change(int number, bool unplugged)
    {
        CaptureDevice device;
        device.kind = DeviceKind::Video;
        device.displayName = device.friendlyName = "still:camera:" + std::to_string(number);
        unplugged_[number - 1] = unplugged;
        notify(unplugged ? DeviceChange::Removed : DeviceChange::Added, device);
    }
    bool unplugged_[4] = {};
};

// Takes away the calling thread's power to ignore file permissions (root has it), so that a
// folder's mode means to the recorder what it means to any user; given back at the end.
class WithoutPermissionOverride {
public:
    WithoutPermissionOverride()
    {
        if (::syscall(SYS_capget, &header_, saved_) != 0)
            return;
        __user_cap_data_struct reduced[2] = { saved_[0], saved_[1] };
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
        changed_ = ::syscall(SYS_capset, &header_, reduced) == 0;
    }
    ~WithoutPermissionOverride()
    {
        if (changed_)
            ::syscall(SYS_capset, &header_, saved_);
    }

private:
    __user_cap_header_struct header_ { _LINUX_CAPABILITY_VERSION_3, 0 };
    __user_cap_data_struct saved_[2] {};
    bool changed_ = false;
};

class TestClock final : public Clock {
public:
    int64_t nowSeconds() const override { return now.load(); }
    std::atomic<int64_t> now { 0 };
};

struct LightView final : StationView {
    std::vector<std::tuple<int, int, int>> lights; // camera, kind, state
    std::vector<std::pair<int, std::string>> messages;
    void setIndicator(int camera, IndicatorKind kind, IndicatorState state) override
    {
        lights.emplace_back(camera, static_cast<int>(kind), static_cast<int>(state));
    }
    void showMessage(int id, std::string_view text) override { messages.emplace_back(id, std::string(text)); }
    int lastLight(int camera, int kind) const
    {
        for (auto it = lights.rbegin(); it != lights.rend(); ++it)
            if (std::get<0>(*it) == camera && std::get<1>(*it) == kind)
                return std::get<2>(*it);
        return -1;
    }
};

// 2026-12-07 is a Monday; the tests run in UTC so that local time is plain.
int64_t at(int dayAfterMonday, int hour, int minute, int second)
{
    std::tm tm {};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 11;
    tm.tm_mday = 7 + dayAfterMonday;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return static_cast<int64_t>(timegm(&tm));
}

class RecorderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        application();
        gst_init(nullptr, nullptr);
        plugins::registerPluginDir(VANTRY_TEST_BIN_DIR "/gstreamer-1.0");
    }
    void TearDown() override
    {
        if (recorder_)
            recorder_->close();
        if (hub_) {
            hub_->setRecording(nullptr);
            hub_->setRecordIndex(nullptr);
        }
        recorder_.reset();
        hub_.reset();
    }

    void start(const std::string& ini, int64_t now)
    {
        clock_.now = now;
        folders_.write("vantry.ini", "[Log]\nfCountInMotionEvents=1\n" + ini);
        hub_ = std::make_unique<StationHub>(HubFolders { folders_.data(), "/nonexistent" }, provider_);
        hub_->setView(&view_);
        ASSERT_EQ(hub_->openSettingsAndLogs(), 1);
        RecorderOptions options;
        options.clock = &clock_;
        options.freeBytes = [this](const std::string& folder) -> int64_t {
            if (driveFree_)
                return driveFree_(folder);
            // What recycling deletes comes back as free space.
            const int64_t freed = claimedBytes_ - static_cast<int64_t>(recorder_->index(0).totalBytes());
            return freeMB_ * kMB + std::max<int64_t>(freed, 0) + static_cast<int64_t>(spareFreed_);
        };
        options.releaseSpare = [this](const std::string&, uint64_t bytes) -> uint64_t {
            const uint64_t freed = std::min(bytes, spareBytes_);
            spareBytes_ -= freed;
            spareFreed_ += freed;
            return freed;
        };
        recorder_ = std::make_unique<Recorder>(*hub_, options);
        hub_->setRecording(recorder_.get());
        hub_->setRecordIndex(recorder_.get());
        recorder_->open();
        ASSERT_EQ(hub_->buildChannels(true), 1);
        recorder_->setStartupCompleted();
        drain();
    }
    int32_t deliver(uint32_t number, uint32_t wParam, int32_t lParam)
    {
        platform::Message message;
        message.msg = number;
        message.wParam = wParam;
        message.lParam = lParam;
        return hub_->dispatch(message);
    }
    void drain(int ms = 50)
    {
        test::waitFor([] { return false; }, std::chrono::milliseconds(ms));
    }
    void letFramesIn() { drain(1200); }

    // Record files of camera 1 with claimed sizes, one per hour from first.
    void addHours(int64_t first, int hours, int64_t megabytesEach, int camera = 0)
    {
        auto& index = recorder_->index(camera);
        for (int h = 0; h < hours; ++h) {
            const auto start = static_cast<int32_t>(first + h * 3600);
            const std::string folder = index.storageFolder() + "/" + common::DayFolderName(start);
            fs::create_directories(folder);
            const std::string path = folder + "/" + common::RecordFileName(start, start + 3600, 0);
            std::ofstream(path) << "x";
            ASSERT_EQ(index.add({ path, 0, start, start + 3600, static_cast<uint64_t>(megabytesEach * kMB) }), 1);
        }
        claimedBytes_ = static_cast<int64_t>(index.totalBytes());
    }
    std::vector<std::string> aviFiles(int camera = 0) const
    {
        std::vector<std::string> names;
        const std::string folder = recorder_->storageFolder(camera);
        if (!fs::exists(folder))
            return names;
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            if (entry.path().extension() == ".avi")
                names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string textLog() const { return folders_.read("vantry.log1") + folders_.read("vantry.log"); }
    int operationLinesStarting(const std::string& prefix, int camera) const
    {
        int count = 0;
        for (const auto& entry : test::readLogFile(folders_.file("Log.Dat")))
            if (entry.text.rfind(prefix, 0) == 0 && entry.camera == camera)
                ++count;
        return count;
    }
    int operationLines(const std::string& text, int camera = 0) const
    {
        return countEntries(test::readLogFile(folders_.file("Log.Dat")), text, camera);
    }

    test::PrivateFolders folders_;
    StillProvider provider_;
    TestClock clock_;
    LightView view_;
    int64_t freeMB_ = 100000;
    int64_t claimedBytes_ = 0;
    uint64_t spareBytes_ = 0; // what the footage cache holds
    uint64_t spareFreed_ = 0;
    std::function<int64_t(const std::string&)> driveFree_; // replaces the model above when set
    std::unique_ptr<StationHub> hub_;
    std::unique_ptr<Recorder> recorder_;
};

const std::string kCamera1 = "[ZtCAP01]\nVideoDevice=still:camera:1\n";

// ---------------------------------------------------------------------------------------
// Schedule

TEST_F(RecorderTest, ScheduleFollowsTheHoursOfEachWeekday)
{
    // Monday hours 8 to 15.
    start(kCamera1 + "[Preference_ch01]\nnRecordingType=2\n[Schedule_ch01]\ndwSchedule_MON=65280\n", at(0, 7, 59, 59));
    hub_->command(cmd::kVideoRecording, common::makeCameraWord(0));
    ASSERT_TRUE(recorder_->isScheduleArmed(0));
    EXPECT_FALSE(recorder_->isRecording(0));
    EXPECT_EQ(recorder_->recordingLight(0), 5) << "armed";
    EXPECT_EQ(recorder_->scheduleTimerMs(0), 1000) << "the next check comes at the full hour";

    struct Step {
        int64_t time;
        bool recording;
        int light;
    };
    const Step steps[] = {
        { at(0, 8, 0, 0), true, 1 },   // Monday 08:00 starts
        { at(0, 15, 0, 0), true, 1 },  // still scheduled
        { at(0, 16, 0, 0), false, 5 }, // 16:00 stops, armed again
        { at(1, 10, 0, 0), false, 5 }, // Tuesday has no hours
        { at(7, 8, 0, 0), true, 1 },   // next Monday
    };
    for (const Step& step : steps) {
        clock_.now = step.time;
        recorder_->scheduleCheck(0);
        SCOPED_TRACE(step.time);
        EXPECT_EQ(recorder_->isRecording(0), step.recording);
        EXPECT_EQ(recorder_->recordingLight(0), step.light);
        EXPECT_EQ(recorder_->scheduleTimerMs(0), 3600000);
    }
    EXPECT_EQ(operationLines(std::string(common::logtext::kStartScheduled)), 1);
    EXPECT_EQ(operationLines(std::string(common::logtext::kStartRoundTheClock)), 0) << "the schedule starts quietly";

    hub_->command(cmd::kVideoRecording, common::makeCameraWord(0));
    EXPECT_FALSE(recorder_->isRecording(0));
    EXPECT_FALSE(recorder_->isScheduleArmed(0));
    EXPECT_EQ(recorder_->scheduleTimerMs(0), 0);
    EXPECT_EQ(recorder_->recordingLight(0), 0);
    EXPECT_EQ(operationLines(std::string(common::logtext::kStopScheduled)), 1);
}

TEST_F(RecorderTest, StartInsideAScheduledHourRecordsAtOnceAndChecksAtTheNextHour)
{
    start(kCamera1 + "[Preference_ch01]\nnRecordingType=2\n[Schedule_ch01]\ndwSchedule_MON=65280\n", at(0, 10, 30, 0));
    hub_->command(cmd::kVideoRecording, common::makeCameraWord(0));
    EXPECT_TRUE(recorder_->isRecording(0));
    EXPECT_EQ(recorder_->scheduleTimerMs(0), 1800000);
}

TEST_F(RecorderTest, ClockChangeChecksTheScheduleAtOnce)
{
    start(kCamera1 + "[Preference_ch01]\nnRecordingType=3\n[Schedule_ch01]\ndwSchedule_MON=65280\n", at(0, 6, 0, 0));
    hub_->command(cmd::kVideoRecording, common::makeCameraWord(0));
    ASSERT_FALSE(recorder_->isRecording(0));
    clock_.now = at(0, 9, 12, 0);
    platform::Message timeChange;
    timeChange.msg = kMsgTimeChange;
    hub_->dispatch(timeChange);
    EXPECT_TRUE(recorder_->isRecording(0));
    EXPECT_TRUE(recorder_->isEventMode(0)) << "scheduled event recording records in event mode";
    EXPECT_TRUE(hub_->isDetectionActive(0));
    EXPECT_EQ(recorder_->scheduleTimerMs(0), 3600000 - 12 * 60000);
}

// The schedule's hours start and stop recording from its timer, outside any command of the
// user: the stored detection flag that scheduled event recording switches is still written at
// once, so that a power cut in the hour does not bring the station back with it wrong.
TEST_F(RecorderTest, ScheduledEventHoursWriteTheDetectionFlagAtOnce)
{
    // Camera 1's stored detection flag as the settings file holds it now.
    const auto storedDetection = [this] {
        const std::string ini = folders_.read("vantry.ini");
        const size_t section = ini.find("[State_ch01]");
        const size_t key = ini.find("fEnableMotionDetection=", section);
        if (section == std::string::npos || key == std::string::npos || key > ini.find("\n[", section))
            return std::string("missing");
        return ini.substr(key, ini.find('\n', key) - key);
    };
    start(kCamera1 + "[Preference_ch01]\nnRecordingType=3\n[Schedule_ch01]\ndwSchedule_MON=65280\n", at(0, 7, 30, 0));
    hub_->command(cmd::kVideoRecording, common::makeCameraWord(0));
    ASSERT_TRUE(recorder_->isScheduleArmed(0));

    struct Step {
        int64_t time;
        bool eventRecording;
        const char* stored;
    };
    const Step steps[] = {
        { at(0, 8, 0, 0), true, "fEnableMotionDetection=1" },
        { at(0, 16, 0, 0), false, "fEnableMotionDetection=0" },
        { at(7, 8, 0, 0), true, "fEnableMotionDetection=1" },
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.time);
        clock_.now = step.time;
        recorder_->scheduleCheck(0);
        EXPECT_EQ(recorder_->isEventMode(0), step.eventRecording);
        EXPECT_EQ(storedDetection(), step.stored);
    }
}

// The schedule on its own: what it asks of its owner at each check, from its own timer, and
// nothing once disarmed.
class RecordingScheduleTest : public RecorderTest, public RecordingSchedule::Owner {
protected:
    void startScheduledRecording(int cameraIndex) override { calls.push_back("start " + std::to_string(cameraIndex)); }
    void stopScheduledRecording(int cameraIndex) override { calls.push_back("stop " + std::to_string(cameraIndex)); }
    void openHub(const std::string& ini)
    {
        folders_.write("vantry.ini", ini);
        hub_ = std::make_unique<StationHub>(HubFolders { folders_.data(), "/nonexistent" }, provider_);
        ASSERT_EQ(hub_->openSettingsAndLogs(), 1);
    }
    std::vector<std::string> calls;
};

TEST_F(RecordingScheduleTest, ArmedChecksFollowTheHoursAndDisarmingStopsThem)
{
    // Camera 1: Monday 8 to 15; camera 2: no hours at all.
    openHub("[Schedule_ch01]\ndwSchedule_MON=65280\n");
    RecordingSchedule schedule(*hub_, *this, clock_);
    clock_.now = at(0, 9, 0, 0);
    schedule.check(0);
    schedule.checkAll();
    EXPECT_TRUE(calls.empty()) << "a disarmed schedule asks for nothing";
    EXPECT_EQ(schedule.timerMs(0), 0);

    schedule.arm(0);
    schedule.arm(1);
    struct Step {
        int64_t time;
        const char* call; // camera 1's
        int timerMs;
    };
    const Step steps[] = {
        { at(0, 7, 59, 59), "stop 0", 1000 },   { at(0, 8, 0, 0), "start 0", 3600000 }, { at(0, 15, 59, 0), "start 0", 60000 },
        { at(0, 16, 0, 0), "stop 0", 3600000 }, { at(6, 8, 30, 0), "stop 0", 1800000 }, // Sunday
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.time);
        calls.clear();
        clock_.now = step.time;
        schedule.checkAll();
        EXPECT_EQ(calls, (std::vector<std::string> { step.call, "stop 1" }));
        EXPECT_EQ(schedule.timerMs(0), step.timerMs);
    }

    // The timer runs the check by itself at the full hour.
    calls.clear();
    clock_.now = at(0, 7, 59, 59);
    schedule.check(0);
    clock_.now = at(0, 8, 0, 0);
    EXPECT_TRUE(test::waitFor([&] { return calls.size() == 2; }, std::chrono::seconds(5)));
    EXPECT_EQ(calls, (std::vector<std::string> { "stop 0", "start 0" }));
    EXPECT_EQ(schedule.timerMs(0), 3600000);

    schedule.disarm(0);
    EXPECT_FALSE(schedule.isArmed(0));
    EXPECT_EQ(schedule.timerMs(0), 0);
    EXPECT_TRUE(schedule.isArmed(1));
    calls.clear();
    schedule.checkAll();
    EXPECT_EQ(calls, (std::vector<std::string> { "stop 1" }));
}

// ---------------------------------------------------------------------------------------
// Segments and events

TEST_F(RecorderTest, RoundTheClockChangesFilesAndIndexesEach)
{
    start(kCamera1 + "[Preference_ch01]\nsCameraName=Porch\n[Preference]\nsSiteName=Shop\n", at(0, 9, 0, 0));
    hub_->command(cmd::kVideoRecording, common::makeCameraWord(0));
    ASSERT_TRUE(recorder_->isRecording(0));
    EXPECT_EQ(recorder_->fileTimerMs(0), 5 * 60000);
    letFramesIn();
    clock_.now = at(0, 9, 5, 0);
    recorder_->changeFile(0);
    letFramesIn();
    clock_.now = at(0, 9, 7, 30);
    hub_->command(cmd::kVideoRecording, common::makeCameraWord(0));
    EXPECT_FALSE(recorder_->isRecording(0));

    EXPECT_EQ(aviFiles(0), (std::vector<std::string> { "zt0900000905000.avi", "zt0905000907300.avi" }));
    const auto records = recorder_->index(0).records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].start, at(0, 9, 5, 0));
    EXPECT_EQ(records[1].end, at(0, 9, 7, 30));
    common::RecordInfo info;
    ASSERT_EQ(common::ReadRecordInfo(records[0].path, info), 0);
    EXPECT_EQ(info.cameraName, "Porch");
    EXPECT_EQ(info.siteName, "Shop");
    common::AviFileInfo avi;
    ASSERT_EQ(common::ReadAviFile(records[0].path, avi), 0);
    EXPECT_GT(avi.mainHeader.totalFrames, 5u);
    EXPECT_EQ(operationLines(std::string(common::logtext::kStartRoundTheClock)), 1);
    EXPECT_EQ(operationLines(std::string(common::logtext::kStopRoundTheClock)), 1);
}

TEST_F(RecorderTest, ACameraPluggedInAgainRecordsAgain)
{
    start(kCamera1, at(0, 9, 0, 0));
    hub_->command(cmd::kVideoRecording, common::makeCameraWord(0));
    letFramesIn();
    clock_.now = at(0, 9, 1, 0);
    provider_.unplug(1);
    drain(200);
    EXPECT_FALSE(hub_->channel(0)->isCaptureRunning());
    // Unplugged: the segment ends with its last pictures, and no empty files are made meanwhile.
    EXPECT_FALSE(recorder_->isRecording(0));
    EXPECT_EQ(recorder_->fileTimerMs(0), 0);
    EXPECT_EQ(hub_->settings().channels[0].recordingEnabled, 1);
    EXPECT_EQ(aviFiles(0), (std::vector<std::string> { "zt0900000901000.avi" }));
    clock_.now = at(0, 9, 2, 0);
    provider_.plugIn(1);
    ASSERT_TRUE(test::waitFor([this] { return hub_->channel(0)->isCaptureRunning(); }));
    EXPECT_TRUE(recorder_->isRecording(0));
    letFramesIn();
    clock_.now = at(0, 9, 3, 0);
    hub_->command(cmd::kVideoRecording, common::makeCameraWord(0));
    EXPECT_EQ(aviFiles(0), (std::vector<std::string> { "zt0900000901000.avi", "zt0902000903000.avi" }));
    EXPECT_EQ(operationLinesStarting("Recording stopped: the camera is gone", 0), 1);
    EXPECT_EQ(recorder_->index(0).recordCount(), 2u);
}

// The motion periods a file keeps come from the hub's motion reports, in message order: a
// motion across a file change is split at the change, and an idle report that arrives after
// the change adds nothing to the new file.
TEST_F(RecorderTest, FilesKeepTheMotionPeriodsTheHubReported)
{
    start(kCamera1, at(0, 9, 0, 0));
    hub_->command(cmd::kVideoRecording, common::makeCameraWord(0));
    ASSERT_TRUE(recorder_->isRecording(0));
    const auto report = [this](uint32_t message, int64_t time) {
        deliver(message, static_cast<uint32_t>(time), static_cast<int32_t>(common::makeCameraWord(0)));
    };
    letFramesIn();
    report(msg::kDetectionMotion, at(0, 9, 1, 0));
    report(msg::kDetectionIdle, at(0, 9, 1, 20));
    report(msg::kDetectionMotion, at(0, 9, 4, 0));
    clock_.now = at(0, 9, 5, 0);
    recorder_->changeFile(0);
    letFramesIn();
    report(msg::kDetectionIdle, at(0, 9, 5, 30));
    clock_.now = at(0, 9, 10, 0);
    recorder_->changeFile(0);
    letFramesIn();
    report(msg::kDetectionMotion, at(0, 9, 12, 0));
    clock_.now = at(0, 9, 12, 10);
    recorder_->changeFile(0); // the idle report of this motion comes too late for its file
    report(msg::kDetectionIdle, at(0, 9, 12, 5));
    letFramesIn();
    clock_.now = at(0, 9, 13, 0);
    hub_->command(cmd::kVideoRecording, common::makeCameraWord(0));

    const auto records = recorder_->index(0).records();
    ASSERT_EQ(records.size(), 4u);
    const auto periods = [&](size_t n) {
        common::RecordInfo info;
        EXPECT_EQ(common::ReadRecordInfo(records[n].path, info), 0);
        std::vector<std::pair<int64_t, int64_t>> list;
        for (const auto& p : info.periods)
            list.emplace_back(p.start, p.end);
        return list;
    };
    using Periods = std::vector<std::pair<int64_t, int64_t>>;
    EXPECT_EQ(periods(0), (Periods { { at(0, 9, 1, 0), at(0, 9, 1, 20) }, { at(0, 9, 4, 0), at(0, 9, 5, 0) } }));
    EXPECT_EQ(periods(1), (Periods { { at(0, 9, 5, 0), at(0, 9, 5, 30) } }));
    EXPECT_EQ(periods(2), (Periods { { at(0, 9, 12, 0), at(0, 9, 12, 10) } }));
    EXPECT_EQ(periods(3), Periods {});
}

// A manual trigger's span is kept like a motion period (before, four triggers left "0 motion
// periods"), across a file change too; periods that overlap, from motion reported twice within
// a second or from a trigger during motion, are kept as one. The trigger is logged also while
// motion events are not counted.
TEST_F(RecorderTest, ManualTriggerSpansAreKeptLikeMotionAndNoPeriodsOverlap)
{
    start(kCamera1 + "[State_ch01]\nfEnableManualTrigger=1\nnManualTriggerLength=5\n", at(0, 12, 0, 0));
    hub_->eventLog().setCountMotionEvents(false);
    hub_->command(cmd::kVideoRecording, common::makeCameraWord(0));
    ASSERT_TRUE(recorder_->isRecording(0));
    const auto report = [this](uint32_t message, int64_t time) {
        deliver(message, static_cast<uint32_t>(time), static_cast<int32_t>(common::makeCameraWord(0)));
    };
    const auto trigger = [this](int64_t from, int64_t to) {
        clock_.now = from;
        ASSERT_EQ(recorder_->manualTrigger(), 1);
        drain();
        clock_.now = to;
        recorder_->endManualTrigger();
        drain();
    };
    letFramesIn();
    // Motion that stopped and started again within 12:00:16, as seen in a record.
    report(msg::kDetectionMotion, at(0, 12, 0, 16));
    report(msg::kEventBegins, at(0, 12, 0, 16));
    report(msg::kDetectionIdle, at(0, 12, 0, 16));
    report(msg::kDetectionMotion, at(0, 12, 0, 16));
    report(msg::kDetectionIdle, at(0, 12, 0, 19));
    report(msg::kEventEnds, at(0, 12, 0, 19));
    trigger(at(0, 12, 0, 30), at(0, 12, 0, 35));
    // Pressed twice: one span from the first press.
    clock_.now = at(0, 12, 0, 40);
    ASSERT_EQ(recorder_->manualTrigger(), 1);
    trigger(at(0, 12, 0, 42), at(0, 12, 0, 47));
    clock_.now = at(0, 12, 1, 0);
    recorder_->changeFile(0);
    letFramesIn();
    // A trigger running across the file change, and motion during it.
    clock_.now = at(0, 12, 1, 50);
    ASSERT_EQ(recorder_->manualTrigger(), 1);
    drain();
    clock_.now = at(0, 12, 2, 0);
    recorder_->changeFile(0);
    letFramesIn();
    report(msg::kDetectionMotion, at(0, 12, 2, 3));
    clock_.now = at(0, 12, 2, 5);
    recorder_->endManualTrigger();
    drain();
    report(msg::kDetectionIdle, at(0, 12, 2, 10));
    clock_.now = at(0, 12, 3, 0);
    hub_->command(cmd::kVideoRecording, common::makeCameraWord(0));

    const auto records = recorder_->index(0).records();
    ASSERT_EQ(records.size(), 3u);
    using Periods = std::vector<std::pair<int64_t, int64_t>>;
    const auto periods = [&](size_t n) {
        common::RecordInfo info;
        EXPECT_EQ(common::ReadRecordInfo(records[n].path, info), 0);
        Periods list;
        for (const auto& p : info.periods)
            list.emplace_back(p.start, p.end);
        return list;
    };
    EXPECT_EQ(periods(0),
              (Periods { { at(0, 12, 0, 16), at(0, 12, 0, 19) },
                         { at(0, 12, 0, 30), at(0, 12, 0, 35) },
                         { at(0, 12, 0, 40), at(0, 12, 0, 47) } }));
    EXPECT_EQ(periods(1), (Periods { { at(0, 12, 1, 50), at(0, 12, 2, 0) } }));
    EXPECT_EQ(periods(2), (Periods { { at(0, 12, 2, 0), at(0, 12, 2, 10) } }));
    EXPECT_EQ(records[0].kind, 1u) << "the trigger marks the record as an event record";
    EXPECT_EQ(operationLines(std::string(common::logtext::kManualEvent), 0), 4);
    EXPECT_EQ(operationLines(std::string(common::logtext::kMotionEvent), 0), 0) << "motion events are not counted";
}

// In event mode the trigger opens the event's own file, which keeps the trigger's span.
TEST_F(RecorderTest, AManualEventRecordHoldsItsSpan)
{
    start(kCamera1 + "[Preference_ch01]\nnRecordingType=1\n[State_ch01]\nfEnableManualTrigger=1\n", at(0, 12, 0, 0));
    hub_->command(cmd::kVideoRecording, common::makeCameraWord(0));
    ASSERT_TRUE(recorder_->isRecording(0));
    letFramesIn();
    clock_.now = at(0, 12, 10, 0);
    ASSERT_EQ(recorder_->manualTrigger(), 1);
    drain();
    EXPECT_TRUE(recorder_->isGateOpen(0));
    letFramesIn();
    clock_.now = at(0, 12, 10, 5);
    recorder_->endManualTrigger();
    drain();
    EXPECT_FALSE(recorder_->isGateOpen(0));
    clock_.now = at(0, 12, 11, 0);
    hub_->command(cmd::kVideoRecording, common::makeCameraWord(0));

    const auto records = recorder_->index(0).records();
    ASSERT_EQ(records.size(), 1u);
    common::RecordInfo info;
    ASSERT_EQ(common::ReadRecordInfo(records[0].path, info), 0);
    ASSERT_EQ(info.periods.size(), 1u);
    EXPECT_EQ(info.periods[0].start, at(0, 12, 10, 0));
    EXPECT_EQ(info.periods[0].end, at(0, 12, 10, 5));
}

// The storage path changed while recording: what was recorded stays in the old folder's index,
// the next segment and its record go to the new folder.
TEST_F(RecorderTest, AStoragePathChangedWhileRecordingTakesEffectAtTheNextSegment)
{
    start(kCamera1, at(0, 9, 0, 0));
    const std::string oldFolder = recorder_->storageFolder(0);
    const std::string newFolder = folders_.data() + "/moved";
    hub_->command(cmd::kVideoRecording, common::makeCameraWord(0));
    letFramesIn();
    hub_->changeSettings([&](common::StationSettings& s) { s.channels[0].storagePath = newFolder; });
    clock_.now = at(0, 9, 1, 0);
    recorder_->changeFile(0);
    EXPECT_EQ(recorder_->currentFile(0).rfind(newFolder + "/", 0), 0u) << recorder_->currentFile(0);
    letFramesIn();
    clock_.now = at(0, 9, 2, 0);
    hub_->command(cmd::kVideoRecording, common::makeCameraWord(0));

    common::RecordIndex saved;
    ASSERT_EQ(saved.open(oldFolder), 1);
    ASSERT_EQ(saved.recordCount(), 1u) << "the old folder's index was saved with its record";
    EXPECT_EQ(fs::path(saved.records()[0].path).filename(), "zt0900000901000.avi");
    EXPECT_EQ(recorder_->index(0).storageFolder(), newFolder);
    const auto records = recorder_->index(0).records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].path,
              newFolder + "/" + common::DayFolderName(static_cast<int32_t>(at(0, 9, 1, 0))) + "/zt0901000902000.avi");
}

TEST_F(RecorderTest, AMissingVideoDeviceIsLoggedOnceAndAgainWhenItAppears)
{
    provider_.unplug(1);
    start(kCamera1, at(0, 9, 0, 0));
    const std::string missing = "Camera 1: the video device still:camera:1 is not present";
    const auto count = [this](const std::string& text) {
        const std::string log = textLog();
        int n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count(missing), 1) << textLog();
    deliver(msg::kApplyCameraState, 0, static_cast<int32_t>(common::makeCameraWord(0)));
    EXPECT_EQ(count(missing), 1) << "once";
    provider_.plugIn(1);
    ASSERT_TRUE(test::waitFor([this] { return hub_->channel(0)->hasVideoDevice(); }));
    drain(200);
    EXPECT_EQ(count("Camera 1: the video device still:camera:1 is present now"), 1) << textLog();
    EXPECT_EQ(count("Camera 2: the video device"), 0) << "a camera without a device has nothing missing";
}

TEST_F(RecorderTest, EventModeKeepsOnlyTheEventFromItsStartToTheEndOfTheHold)
{
    start(kCamera1 + "[Preference_ch01]\nnRecordingType=1\n", at(0, 12, 0, 0));
    hub_->command(cmd::kVideoRecording, common::makeCameraWord(0));
    ASSERT_TRUE(recorder_->isRecording(0));
    EXPECT_TRUE(hub_->isDetectionActive(0)) << "event recording runs on detection";
    EXPECT_FALSE(recorder_->isGateOpen(0));
    EXPECT_EQ(recorder_->recordingLight(0), 5);
    letFramesIn();

    // A motion of 3 s at 12:10:00; the event ends after the 5 s hold.
    clock_.now = at(0, 12, 10, 0);
    deliver(msg::kEventBegins, static_cast<uint32_t>(clock_.now.load()), static_cast<int32_t>(common::makeCameraWord(0)));
    EXPECT_TRUE(recorder_->isGateOpen(0));
    EXPECT_EQ(recorder_->recordingLight(0), 1);
    letFramesIn();
    clock_.now = at(0, 12, 10, 8);
    deliver(msg::kEventEnds, static_cast<uint32_t>(clock_.now.load()), static_cast<int32_t>(common::makeCameraWord(0)));
    EXPECT_FALSE(recorder_->isGateOpen(0));
    EXPECT_EQ(recorder_->recordingLight(0), 5);
    letFramesIn();

    // The file waiting for the next event holds nothing and goes at the next change.
    clock_.now = at(0, 12, 20, 0);
    recorder_->changeFile(0);
    hub_->command(cmd::kVideoRecording, common::makeCameraWord(0));
    EXPECT_EQ(aviFiles(0), (std::vector<std::string> { "zt1210001210081.avi" }));
    const auto records = recorder_->index(0).records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].kind, 1u);
    EXPECT_EQ(records[0].start, at(0, 12, 10, 0));
    EXPECT_EQ(records[0].end, at(0, 12, 10, 8));
    EXPECT_FALSE(hub_->isDetectionActive(0));
}

TEST_F(RecorderTest, ManualTriggerLastsAsLongAsTheHighestNumberedCameraSays)
{
    start("[ZtCAP01]\nVideoDevice=still:camera:1\n[ZtCAP02]\nVideoDevice=still:camera:2\n"
          "[ZtCAP03]\nVideoDevice=still:camera:3\n"
          "[State_ch01]\nfEnableManualTrigger=1\nnManualTriggerLength=5\n"
          "[State_ch02]\nfEnableManualTrigger=1\nnManualTriggerLength=10\n"
          "[State_ch03]\nfEnableManualTrigger=0\nnManualTriggerLength=7\n",
          at(0, 12, 0, 0));
    EXPECT_EQ(recorder_->manualTrigger(), 2);
    EXPECT_EQ(recorder_->manualTimerMs(), 7000);
    drain();
    const std::string manual(common::logtext::kManualEvent);
    EXPECT_EQ(operationLines(manual, 0), 1);
    EXPECT_EQ(operationLines(manual, 1), 1);
    EXPECT_EQ(operationLines(manual, 2), 0);
    EXPECT_EQ(view_.lastLight(0, 2), 2);
    recorder_->endManualTrigger();
    EXPECT_EQ(recorder_->manualTimerMs(), 0);
    EXPECT_EQ(view_.lastLight(1, 2), 0) << "detection off: the light goes out";
}

// A home-automation button triggers one camera: the others neither start an event nor lose
// their own when it ends, and a trigger already running is not cut short.
TEST_F(RecorderTest, OneCamerasTriggerStartsAndEndsThatCameraAlone)
{
    start("[ZtCAP01]\nVideoDevice=still:camera:1\n[ZtCAP02]\nVideoDevice=still:camera:2\n"
          "[ZtCAP03]\nVideoDevice=still:camera:3\n"
          "[State_ch01]\nfEnableManualTrigger=1\nnManualTriggerLength=5\n"
          "[State_ch02]\nfEnableManualTrigger=1\nnManualTriggerLength=10\n"
          "[State_ch03]\nfEnableManualTrigger=0\n",
          at(0, 12, 0, 0));
    const std::string manual(common::logtext::kManualEvent);
    EXPECT_EQ(hub_->triggerCamera(2), 0) << "its trigger is not enabled";
    EXPECT_EQ(hub_->triggerCamera(3), 0) << "no device";
    EXPECT_EQ(recorder_->manualTimerMs(), 0);

    EXPECT_EQ(hub_->triggerCamera(1), 1);
    EXPECT_EQ(recorder_->manualTimerMs(), 10000);
    drain();
    EXPECT_EQ(operationLines(manual, 0), 0) << "camera 1's trigger is enabled but was not pressed";
    EXPECT_EQ(operationLines(manual, 1), 1);

    // Camera 1 may be in an event of its own: the trigger's end leaves it be.
    view_.lights.clear();
    recorder_->endManualTrigger();
    drain();
    for (const auto& [camera, kind, state] : view_.lights)
        EXPECT_NE(camera, 0) << "kind " << kind << " state " << state;
    EXPECT_EQ(view_.lastLight(1, 2), 0);

    EXPECT_EQ(hub_->triggerCamera(1), 1);
    EXPECT_EQ(hub_->triggerCamera(0), 1);
    EXPECT_GT(recorder_->manualTimerMs(), 5000) << "camera 2's ten seconds still hold";
    recorder_->endManualTrigger();
}

// The Enter key (through the hub) and "vantry --send trigger" (a headless message) reach the
// one trigger of the recorder: same length, same clock, one timer.
TEST_F(RecorderTest, EnterKeyAndHeadlessTriggerAreTheRecordersOneTrigger)
{
    const struct {
        const char* entry;
        const char* length;
        int expectedMs;
    } cases[] = {
        { "enter", "10", 10000 },
        { "headless", "10", 10000 },
        { "enter", "0", 5000 }, // no length means the dialog's promise of five seconds
        { "headless", "0", 5000 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.entry) + " length " + c.length);
        start(std::string("[ZtCAP01]\nVideoDevice=still:camera:1\n[State_ch01]\nfEnableManualTrigger=1\nnManualTriggerLength=")
                  + c.length + "\n",
              at(0, 12, 0, 0));
        if (std::string(c.entry) == "enter")
            EXPECT_EQ(hub_->manualTrigger(), 1);
        else
            EXPECT_EQ(deliver(kMsgHeadlessCommand, static_cast<uint32_t>(HeadlessCommand::Trigger), 0), 1);
        EXPECT_EQ(recorder_->manualTimerMs(), c.expectedMs);
        EXPECT_TRUE(hub_->isManualTriggerRunning());
        recorder_->endManualTrigger();
        EXPECT_FALSE(hub_->isManualTriggerRunning());
        TearDown();
    }
}

TEST_F(RecorderTest, NoCameraWithTheTriggerEnabledArmsNoTimer)
{
    start(kCamera1, at(0, 12, 0, 0));
    EXPECT_EQ(recorder_->manualTrigger(), 0);
    EXPECT_EQ(recorder_->manualTimerMs(), 0);
}

// ---------------------------------------------------------------------------------------
// Storage

TEST_F(RecorderTest, StartWithoutRoomIsRefusedAndClearsTheFlag)
{
    freeMB_ = 500; // below the 1024 MB minimum, and nothing to recycle
    start(kCamera1, at(0, 12, 0, 0));
    hub_->command(cmd::kVideoRecording, common::makeCameraWord(0));
    EXPECT_FALSE(recorder_->isRecording(0));
    EXPECT_EQ(hub_->settings().channels[0].recordingEnabled, 0);
    ASSERT_FALSE(view_.messages.empty());
    EXPECT_EQ(view_.messages.back().first, 61216);
    EXPECT_EQ(view_.messages.back().second,
              "The free storage space for camera 1 is not enough!  Please remove some unused data from the storage.");
    EXPECT_EQ(operationLines(std::string(common::logtext::kStorageShort)), 1);
    EXPECT_EQ(view_.lastLight(0, 3), 2);
    EXPECT_TRUE(aviFiles(0).empty());
    // The reason, with its figures, for the log and for "vantry --send record on".
    EXPECT_EQ(operationLines("Not enough storage to record: 500 MB free on the storage drive, the minimum is 1024 MB."), 1);
    EXPECT_EQ(hub_->headlessRecordReply(0), HeadlessRecordReply::RefusedStorageShort);
}

struct RecycleCase {
    const char* name;
    std::string ini;
    int64_t freeMB;
    int hours;
    int64_t megabytesPerHour;
    bool byMaxSize;
    bool expectedResult;
    size_t recordsLeft;
    const char* line; // expected diagnostic line, "" for none
};

class RecycleTest : public RecorderTest, public ::testing::WithParamInterface<RecycleCase> {};

TEST_P(RecycleTest, Pass)
{
    const RecycleCase& c = GetParam();
    freeMB_ = c.freeMB;
    start(kCamera1 + c.ini, at(2, 12, 0, 0));
    addHours(at(0, 8, 0, 0), c.hours, c.megabytesPerHour);
    const bool result = c.byMaxSize ? recorder_->maxRecycle(0) : recorder_->minRecycle(0);
    EXPECT_EQ(result, c.expectedResult);
    EXPECT_EQ(recorder_->index(0).recordCount(), c.recordsLeft);
    EXPECT_EQ(aviFiles(0).size(), c.recordsLeft) << "removed records take their files along";
    if (*c.line) {
        EXPECT_NE(textLog().find(c.line), std::string::npos) << textLog();
    } else {
        EXPECT_EQ(textLog().find("Recycle"), std::string::npos);
    }
    if (!c.expectedResult) {
        EXPECT_EQ(view_.lastLight(0, 3), 2);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Recycling, RecycleTest,
    ::testing::Values(
        RecycleCase { "EnoughRoom", "", 1025, 3, 500, false, true, 3, "" },
        // Equal is not enough: the limit must be exceeded.
        RecycleCase { "FreeEqualToMinimum", "", 1024, 3, 500, false, true, 2,
                      "CH01 - Min-Recycle (2026/12/07-08:00:00 - 2026/12/07-09:00:00, 500 MB) from "
                      "(2026/12/07-08:00:00 - 2026/12/07-11:00:00, 1500 MB) in 0 seconds with 1000MB records left" },
        RecycleCase { "TwoHoursNeeded", "", 0, 3, 600, false, true, 1,
                      "CH01 - Min-Recycle (2026/12/07-08:00:00 - 2026/12/07-10:00:00, 1200 MB)" },
        RecycleCase { "EmptyIndexOnAFullDrive", "", 10, 0, 0, false, false, 0, "CH01 - Min-Recycle" },
        RecycleCase { "RecyclingOff", "[Storage_ch01]\nfRecycle=0\n", 10, 3, 500, false, false, 3, "with 1500MB records left" },
        RecycleCase { "MaxSizeReached", "[Storage_ch01]\nfMaxStorageSpace=1\nnMaxStorageSpace=20480\n", 100000, 2, 10240, true,
                      true, 1, "CH01 - Max-Recycle (2026/12/07-08:00:00 - 2026/12/07-09:00:00, 10240 MB)" },
        RecycleCase { "MaxSizeBelowLimit", "[Storage_ch01]\nfMaxStorageSpace=1\nnMaxStorageSpace=20480\n", 100000, 2, 10239, true,
                      true, 2, "" }),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(RecorderTest, RecyclingThatCannotMakeRoomStopsARunningRecording)
{
    start(kCamera1, at(0, 12, 0, 0));
    hub_->command(cmd::kVideoRecording, common::makeCameraWord(0));
    ASSERT_TRUE(recorder_->isRecording(0));
    letFramesIn();
    freeMB_ = 10;
    clock_.now = at(0, 12, 1, 0);
    recorder_->recycleTick();
    EXPECT_FALSE(recorder_->isRecording(0));
    EXPECT_EQ(view_.lastLight(0, 3), 2);
    EXPECT_EQ(operationLines(std::string(common::logtext::kStorageShort)), 0)
        << "a stop by the timer shows itself through the light only";
    EXPECT_EQ(recorder_->index(0).recordCount(), 1u) << "what was recorded is kept";
}

const std::string kFourCameras = "[ZtCAP01]\nVideoDevice=still:camera:1\n[ZtCAP02]\nVideoDevice=still:camera:2\n"
                                 "[ZtCAP03]\nVideoDevice=still:camera:3\n[ZtCAP04]\nVideoDevice=still:camera:4\n";

// Four cameras on one drive that holds capacityMB: what their records take is gone from it.
TEST_F(RecorderTest, CamerasSharingADriveRecycleOldestFirstStopWithAReasonAndResume)
{
    int64_t capacityMB = 0;
    driveFree_ = [&](const std::string&) {
        int64_t used = 0;
        for (int camera = 0; camera < 4; ++camera)
            used += static_cast<int64_t>(recorder_->index(camera).totalBytes());
        return capacityMB * kMB - used;
    };
    start(kFourCameras, at(2, 12, 0, 0));
    // Camera 4 holds the oldest records, camera 1 the newest: 3 hours of 100 MB each.
    for (int camera = 0; camera < 4; ++camera)
        addHours(at(0, 8 - camera, 0, 0), 3, 100, camera);
    capacityMB = 1024 + 1200 - 150; // 150 MB short of the 1024 MB minimum
    for (int camera = 0; camera < 4; ++camera)
        hub_->command(cmd::kVideoRecording, common::makeCameraWord(camera));
    for (int camera = 0; camera < 4; ++camera)
        ASSERT_TRUE(recorder_->isRecording(camera)) << camera;
    letFramesIn();

    recorder_->recycleTick();
    // The two oldest records of the drive went (camera 4's at 05:00, then camera 3's at 06:00,
    // which comes first among equal starts): just what was missing, not a camera's worth.
    const size_t expectedLeft[] = { 3, 3, 2, 2 };
    for (int camera = 0; camera < 4; ++camera) {
        EXPECT_EQ(recorder_->index(camera).recordCount(), expectedLeft[camera]) << camera;
        EXPECT_TRUE(recorder_->isRecording(camera)) << camera;
    }
    EXPECT_NE(textLog().find("CH04 - Min-Recycle (2026/12/07-05:00:00 - 2026/12/07-06:00:00, 100 MB)"), std::string::npos)
        << textLog();

    // A drive filled by something else, beyond what recycling could ever regain: nothing more
    // is deleted, every camera stops and says why.
    capacityMB = 500;
    size_t recordsBefore[4];
    for (int camera = 0; camera < 4; ++camera)
        recordsBefore[camera] = recorder_->index(camera).recordCount();
    clock_.now = at(2, 12, 5, 0);
    recorder_->recycleTick();
    for (int camera = 0; camera < 4; ++camera) {
        SCOPED_TRACE(camera);
        EXPECT_FALSE(recorder_->isRecording(camera));
        EXPECT_TRUE(recorder_->isWaitingForRoom(camera));
        EXPECT_EQ(recorder_->index(camera).recordCount(), recordsBefore[camera] + 1) << "all kept, and the last segment added";
        EXPECT_EQ(view_.lastLight(camera, 3), 2);
        EXPECT_EQ(operationLinesStarting("Recording stopped for lack of storage: ", camera), 1);
    }
    EXPECT_EQ(hub_->settings().channels[0].recordingEnabled, 1) << "the user's choice stands";
    EXPECT_NE(textLog().find("CH01 - Recording stopped for lack of storage: "), std::string::npos);
    EXPECT_NE(textLog().find("MB free on the storage drive, the minimum is 1024 MB."), std::string::npos) << textLog();
    const size_t recordsWhileStopped = recorder_->index(0).recordCount();
    recorder_->recycleTick();
    EXPECT_EQ(operationLinesStarting("Recording stopped for lack of storage: ", 0), 1) << "told once";
    EXPECT_EQ(recorder_->index(0).recordCount(), recordsWhileStopped);

    // Room comes back: every camera records again at the next tick.
    capacityMB = 100000;
    clock_.now = at(2, 12, 10, 0);
    recorder_->recycleTick();
    for (int camera = 0; camera < 4; ++camera) {
        SCOPED_TRACE(camera);
        EXPECT_TRUE(recorder_->isRecording(camera));
        EXPECT_FALSE(recorder_->isWaitingForRoom(camera));
        EXPECT_EQ(recorder_->recordingLight(camera), 1);
        EXPECT_EQ(operationLinesStarting("Recording resumed: ", camera), 1);
    }
}

TEST_F(RecorderTest, RecyclingWaitsForStartUpAndRunsForCamerasWithoutADevice)
{
    freeMB_ = 100;
    start("", at(2, 12, 0, 0)); // no camera has a device
    addHours(at(0, 8, 0, 0), 3, 500);
    recorder_->recycleTick();
    EXPECT_EQ(recorder_->index(0).recordCount(), 1u) << "a camera without a device still recycles";

    // Before start-up has completed, the storage answers "enough" and nothing goes.
    ASSERT_TRUE(recorder_->saveIndexes());
    Recorder early(*hub_, RecorderOptions { &clock_, [](const std::string&) -> int64_t { return 0; }, 0, 0, {} });
    early.open();
    const size_t count = early.index(0).recordCount();
    ASSERT_GE(count, 1u);
    EXPECT_TRUE(early.minRecycle(0));
    EXPECT_EQ(early.index(0).recordCount(), count);
    early.setStartupCompleted();
    EXPECT_FALSE(early.minRecycle(0));
    early.close();
}

// What was made for browsers can be made again, records cannot: the cache goes first, and
// records only for what it could not free.
TEST_F(RecorderTest, TheFootageCacheIsEmptiedBeforeRecordsAreRecycled)
{
    freeMB_ = 100;
    start("", at(2, 12, 0, 0));
    addHours(at(0, 8, 0, 0), 3, 500);
    spareBytes_ = 5000 * kMB;
    recorder_->recycleTick();
    EXPECT_EQ(recorder_->index(0).recordCount(), 3u) << "the cache made the room";
    EXPECT_GT(spareFreed_, 0u);
    EXPECT_LT(spareBytes_, 5000 * kMB) << "only what was needed";

    // The drive fills up again (what the cache gave is taken), and the cache holds little.
    spareBytes_ = 100 * kMB;
    spareFreed_ = 0;
    recorder_->recycleTick();
    EXPECT_EQ(spareBytes_, 0u) << "the cache is emptied first";
    EXPECT_LT(recorder_->index(0).recordCount(), 3u) << "then records go for the rest";
}

// A folder that cannot be written is a state of the camera: the recording flag stays on, the
// reason is told once, and recording starts by itself once the folder can be written.
TEST_F(RecorderTest, ARecordFolderThatCannotBeWrittenKeepsTheFlagAndRecordsOnceItCan)
{
    const std::string folder = folders_.data() + "/locked";
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
    WithoutPermissionOverride asAnyUser;
    start(kCamera1 + "[Storage_ch01]\nsStoragePath=" + folder + "\n", at(0, 12, 0, 0));
    hub_->command(cmd::kVideoRecording, common::makeCameraWord(0));
    EXPECT_FALSE(recorder_->isRecording(0));
    EXPECT_TRUE(recorder_->isWaitingForFolder(0));
    EXPECT_EQ(hub_->settings().channels[0].recordingEnabled, 1) << "the user's choice stands";
    EXPECT_EQ(hub_->headlessRecordReply(0), HeadlessRecordReply::OnWaitingForFolder);
    EXPECT_EQ(view_.lastLight(0, 3), 2);
    EXPECT_NE(folders_.read("vantry.ini").find("fEnableRecording=1"), std::string::npos)
        << "a command's change is written at once";
    EXPECT_EQ(operationLinesStarting("Recording waits: the record folder " + folder + " cannot be written (", 0), 1);
    EXPECT_NE(textLog().find("Permission denied"), std::string::npos) << textLog();

    recorder_->recycleTick();
    EXPECT_TRUE(recorder_->isWaitingForFolder(0));
    EXPECT_EQ(operationLinesStarting("Recording waits: ", 0), 1) << "told once, not every minute";

    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    clock_.now = at(0, 12, 1, 0);
    recorder_->recycleTick();
    ASSERT_TRUE(recorder_->isRecording(0));
    EXPECT_FALSE(recorder_->isWaitingForFolder(0));
    EXPECT_EQ(recorder_->recordingLight(0), 1);
    EXPECT_EQ(operationLinesStarting("Recording started: the record folder " + folder, 0), 1);
    letFramesIn();
    clock_.now = at(0, 12, 2, 0);
    hub_->command(cmd::kVideoRecording, common::makeCameraWord(0));
    EXPECT_EQ(aviFiles(0), (std::vector<std::string> { "zt1201001202000.avi" }));
    EXPECT_EQ(recorder_->index(0).recordCount(), 1u);
    EXPECT_EQ(recorder_->index(0).storageFolder(), folder);
}

// ---------------------------------------------------------------------------------------
// Player messages

TEST_F(RecorderTest, PlayerMessagesChangeTheIndexAndSaveIt)
{
    start(kCamera1, at(2, 12, 0, 0));
    addHours(at(0, 8, 0, 0), 3, 1);
    addHours(at(1, 8, 0, 0), 1, 1);
    const auto word = static_cast<int32_t>(common::makeCameraWord(0));
    const auto savedCount = [this] {
        common::RecordIndex saved;
        saved.setStorageFolder(recorder_->storageFolder(0));
        return saved.load() == 1 ? saved.recordCount() : size_t(999);
    };
    // The player deletes the files itself and then tells the station.
    const std::string first = recorder_->index(0).records()[0].path;
    fs::remove(first);
    deliver(msg::kPlayerDeletedRecord, static_cast<uint32_t>(at(0, 8, 30, 0)), word);
    EXPECT_EQ(recorder_->index(0).recordCount(), 3u);
    EXPECT_EQ(savedCount(), 3u) << "each change is saved at once";
    deliver(msg::kPlayerDeletedDay, static_cast<uint32_t>(at(0, 12, 0, 0)), word);
    EXPECT_EQ(recorder_->index(0).recordCount(), 1u);
    EXPECT_EQ(savedCount(), 1u);
    EXPECT_EQ(aviFiles(0).size(), 3u) << "a removed day leaves the files to the player";
    deliver(msg::kPlayerDeletedAll, 0, word);
    EXPECT_EQ(recorder_->index(0).recordCount(), 0u);
    EXPECT_EQ(savedCount(), 0u);
    EXPECT_EQ(deliver(msg::kPlayerDeletedAll, 0, 0), 0) << "the player always names its camera";
}

// The player's "save every index" (33781) is answered with 33782 only when an index was
// written: the player reloads what it is told of, and an index that could not be written
// (here: a folder in its place) must not be announced as saved.
TEST_F(RecorderTest, APlayersSaveRequestIsAnsweredOnlyWhenAnIndexWasWritten)
{
    start(kCamera1, at(0, 9, 0, 0));
    std::vector<uint32_t> received;
    auto player = platform::Endpoint::create(common::endpoint::kPlayerClass, "", [&](const platform::Message& m) {
        received.push_back(m.msg);
        return 0;
    });
    ASSERT_NE(player, nullptr);
    const auto indexPath = [this](int camera) { return recorder_->storageFolder(camera) + "/rdb.ndx"; };
    for (int camera = 0; camera < 4; ++camera) {
        fs::remove(indexPath(camera));
        ASSERT_TRUE(fs::create_directory(indexPath(camera))) << camera;
    }
    EXPECT_EQ(deliver(msg::kPlayerSaveIndex, 0, 0), 0);
    drain(200);
    EXPECT_TRUE(received.empty());

    ASSERT_TRUE(fs::remove(indexPath(2)));
    EXPECT_EQ(deliver(msg::kPlayerSaveIndex, 0, 0), 1);
    ASSERT_TRUE(test::waitFor([&] { return !received.empty(); }));
    EXPECT_EQ(received, (std::vector { msg::kIndexSaved }));
    EXPECT_TRUE(fs::is_regular_file(indexPath(2)));
    for (int camera : { 0, 1, 3 })
        fs::remove(indexPath(camera));
}

// An open player hears of each record as it is finished, with the index already saved for it,
// so that its tree shows the record without being asked to update.
TEST_F(RecorderTest, AFinishedRecordIsAnnouncedToAnOpenPlayer)
{
    start(kCamera1, at(0, 9, 0, 0));
    std::vector<uint32_t> received;
    auto player = platform::Endpoint::create(common::endpoint::kPlayerClass, "", [&](const platform::Message& m) {
        received.push_back(m.msg);
        return 0;
    });
    ASSERT_NE(player, nullptr);
    hub_->command(cmd::kVideoRecording, common::makeCameraWord(0));
    letFramesIn();
    EXPECT_TRUE(received.empty()) << "nothing is finished yet";
    clock_.now = at(0, 9, 5, 0);
    recorder_->changeFile(0);
    ASSERT_TRUE(test::waitFor([&] { return !received.empty(); }));
    EXPECT_EQ(received, (std::vector { msg::kIndexSaved }));
    common::RecordIndex saved;
    saved.setStorageFolder(recorder_->storageFolder(0));
    ASSERT_TRUE(saved.load());
    EXPECT_EQ(saved.recordCount(), 1u);
}

// ---------------------------------------------------------------------------------------
// Health alarms over the real recorder: storage and a camera that goes away, on a clock the
// test turns.

TEST_F(RecorderTest, HealthAlarmsFollowStorageAndACameraThatGoesAndComesBack)
{
    start(kCamera1, at(0, 12, 0, 0));
    hub_->command(cmd::kVideoRecording, common::makeCameraWord(0));
    ASSERT_TRUE(recorder_->isRecording(0));
    int64_t seconds = 1000;
    std::vector<std::string> mails;
    HealthMonitor::Hooks hooks;
    hooks.steadySeconds = [&seconds] { return seconds; };
    hooks.mail = [&mails](int camera, const std::string& text) { mails.push_back(std::to_string(camera) + "|" + text); };
    HealthMonitor monitor(*hub_, *recorder_, hooks);
    letFramesIn();
    monitor.check();
    seconds += 40;
    letFramesIn();
    monitor.check();
    EXPECT_TRUE(mails.empty()) << "a recording camera with pictures is healthy";

    // Recycling cannot make room: the recorder logs why, the alarm mails it, and a camera
    // held for storage is not a lost camera however long it waits.
    freeMB_ = 10;
    recorder_->recycleTick();
    ASSERT_FALSE(recorder_->isRecording(0));
    monitor.check();
    seconds += 120;
    monitor.check();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0], "0|Recording held for lack of storage (10 MB free on the storage drive, the minimum is 1024 MB).");
    EXPECT_EQ(operationLinesStarting("Recording held", 0), 0) << "the recorder's entry is enough";
    EXPECT_EQ(operationLinesStarting("Camera lost", 0), 0);

    freeMB_ = 100000;
    recorder_->recycleTick();
    ASSERT_TRUE(recorder_->isRecording(0));
    seconds += 200; // past the quiet period of the first mail
    letFramesIn();
    monitor.check();
    ASSERT_EQ(mails.size(), 2u);
    EXPECT_EQ(mails[1], "0|Recording has storage again.");

    // The camera goes away: lost after 30 s without a picture, back with its first pictures.
    provider_.unplug(1);
    drain(200);
    monitor.check();
    seconds += 29;
    monitor.check();
    EXPECT_EQ(operationLinesStarting("Camera lost", 0), 0) << "29 s is not yet lost";
    seconds += 1;
    monitor.check();
    EXPECT_EQ(operationLines("Camera lost: no picture for 30 seconds while it should record (the device is gone)."), 1);
    ASSERT_EQ(mails.size(), 3u);
    EXPECT_EQ(mails[2].rfind("0|Camera lost", 0), 0u);
    provider_.plugIn(1);
    ASSERT_TRUE(test::waitFor([this] { return hub_->channel(0)->isCaptureRunning(); }));
    letFramesIn();
    seconds += 5;
    monitor.check();
    EXPECT_EQ(operationLines("Camera back: pictures arrive again."), 1);
    EXPECT_EQ(mails.size(), 3u) << "back within the quiet period: mailed when it ends";
    seconds += 300;
    letFramesIn();
    monitor.check();
    ASSERT_EQ(mails.size(), 4u);
    EXPECT_EQ(mails[3], "0|Camera back: pictures arrive again. The condition changed 1 time since the last mail.");

    // Recording switched off: a camera that then goes away concerns nobody.
    hub_->command(cmd::kVideoRecording, common::makeCameraWord(0));
    ASSERT_FALSE(recorder_->isRecording(0));
    provider_.unplug(1);
    drain(200);
    for (int step = 0; step < 3; ++step) {
        seconds += 60;
        monitor.check();
    }
    EXPECT_EQ(operationLinesStarting("Camera lost", 0), 1);
    EXPECT_EQ(mails.size(), 4u);
}

// ---------------------------------------------------------------------------------------
// Off-site copies as the recorder sees them: every finished record is handed over with its
// span and event flag, and recycling takes records whose copy is confirmed before those whose
// copy is still awaited, and says which it deleted.

struct CopiesSeen final : RecordCopies {
    std::vector<FinishedRecord> finished;
    std::set<std::string> awaited;
    std::vector<std::string> recycled;
    void recordFinished(const FinishedRecord& record) override { finished.push_back(record); }
    bool awaitsCopy(const std::string& path) const override { return awaited.count(path) != 0; }
    void recordRecycled(int cameraIndex, const std::string& path) override
    {
        recycled.push_back(std::to_string(cameraIndex) + "|" + fs::path(path).filename().string());
    }
};

TEST_F(RecorderTest, FinishedRecordsGoToTheCopiesAndRecyclingSparesThoseAwaitingACopy)
{
    CopiesSeen copies;
    start(kCamera1, at(0, 9, 0, 0));
    recorder_->setRecordCopies(&copies);
    hub_->command(cmd::kVideoRecording, common::makeCameraWord(0));
    ASSERT_TRUE(recorder_->isRecording(0));
    letFramesIn();
    clock_.now = at(0, 9, 5, 0);
    recorder_->changeFile(0);
    ASSERT_EQ(copies.finished.size(), 1u) << "handed over as soon as its segment ends";
    EXPECT_EQ(fs::path(copies.finished[0].path).filename().string(), "zt0900000905000.avi");
    EXPECT_TRUE(fs::exists(copies.finished[0].path)) << "the final name, not the working one";
    EXPECT_EQ(copies.finished[0].cameraIndex, 0);
    EXPECT_EQ(copies.finished[0].start, at(0, 9, 0, 0));
    EXPECT_EQ(copies.finished[0].end, at(0, 9, 5, 0));
    EXPECT_FALSE(copies.finished[0].event);

    // Three older hours; the oldest still waits for its copy. 50 MB short: one record goes,
    // and it is the copied 06:00 one, not the older 05:00 one that exists nowhere else.
    addHours(at(0, 5, 0, 0), 3, 100);
    const auto records = recorder_->index(0).records();
    copies.awaited.insert(records[0].path);
    freeMB_ = 1024 - 50;
    recorder_->recycleTick();
    EXPECT_EQ(copies.recycled, (std::vector<std::string> { "0|" + common::RecordFileName(at(0, 6, 0, 0), at(0, 7, 0, 0), 0) }));
    EXPECT_TRUE(fs::exists(records[0].path));
    EXPECT_FALSE(fs::exists(records[1].path));
}

TEST_F(RecorderTest, AnOffsiteCopyWaitingAnHourIsAHealthAlarm)
{
    start(kCamera1, at(0, 12, 0, 0));
    int64_t seconds = 1000;
    int64_t waited = 0;
    std::vector<std::string> mails;
    HealthMonitor::Hooks hooks;
    hooks.steadySeconds = [&seconds] { return seconds; };
    hooks.mail = [&mails](int camera, const std::string& text) { mails.push_back(std::to_string(camera) + "|" + text); };
    hooks.oldestWaitingUploadSeconds = [&waited] { return waited; };
    hooks.uploadProblem = [] { return std::string("the bucket does not exist"); };
    HealthMonitor monitor(*hub_, *recorder_, hooks);
    waited = 3599;
    monitor.check();
    EXPECT_TRUE(mails.empty()) << "under an hour is no alarm";
    waited = 3600;
    monitor.check();
    const std::string stuck = "Off-site copies are stuck: a copy has waited for an hour to be uploaded (the bucket does not exist).";
    EXPECT_EQ(mails, (std::vector<std::string> { "-1|" + stuck }));
    EXPECT_EQ(operationLines(stuck, -1) + operationLines(stuck, 0), 1) << textLog();
    waited = 0;
    seconds += 400;
    monitor.check();
    ASSERT_EQ(mails.size(), 2u);
    EXPECT_EQ(mails[1], "-1|Off-site copies go out again.");
}

} // namespace
} // namespace vantry::station
