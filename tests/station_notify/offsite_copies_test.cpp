// The station's off-site copies in a real hub, with a store that cannot be reached: which
// records are queued, what recycling a record before its copy writes into the Operation log,
// the dialog's settings switching the copies off and on again without losing what waits, and
// what the dialog reads of them.
#include "../station_hub/hub_test_support.h"

#include "common/record_files.h"
#include "common/settings_schema.h"
#include "station/core/hub/station_hub.h"
#include "station/notify/offsite_copies.h"
#include "test_support/free_port.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace vantry::station {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class NoDevices final : public DeviceProvider {
public:
    std::vector<CaptureDevice> devices(DeviceKind) const override { return {}; }
    GstElement* createSource(const CaptureDevice&) override { return nullptr; }
};

class OffsiteCopiesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::application();
        writeSettings(1);
        startStation();
    }
    // The station's start: the hub on the settings as they are, the copies beside it.
    void startStation()
    {
        hub_ = std::make_unique<StationHub>(HubFolders { folders_.data(), "/nonexistent" }, provider_);
        ASSERT_EQ(hub_->openSettingsAndLogs(), 1);
        notify::OffsiteCopies::Options options;
        options.retryDelays = { 200ms };
        options.pictureCount = 0;
        copies_ = std::make_unique<notify::OffsiteCopies>(*hub_, options);
        hub_->addEventListener(copies_.get());
    }
    void TearDown() override
    {
        if (hub_)
            hub_->close();
        copies_.reset();
    }
    // Nothing listens on the store's port: every try fails, and the copies wait.
    void writeSettings(int enabled)
    {
        folders_.write("vantry.ini", "[Offsite]\nfEnable=" + std::to_string(enabled) + "\nsEndpoint=http://127.0.0.1:"
                                         + std::to_string(port_) + "\nsBucket=vault\nsPrefix=shop\nsAccessKey=a\nsSecretKey=b\n");
    }
    // What the dialog does: the section saved, the hub told.
    void switchCopies(bool on)
    {
        common::OffsiteSettings settings;
        ASSERT_TRUE(common::loadSettingsFile(hub_->settingsPath(), settings, 0, hub_->settings().context()));
        settings.enabled = on ? 1 : 0;
        ASSERT_TRUE(common::saveSettingsFile(hub_->settingsPath(), settings, 0, hub_->settings().context()));
        hub_->offsiteSettingsChanged();
    }
    FinishedRecord record(int32_t start, bool event, bool cutShort = false)
    {
        FinishedRecord r;
        r.cameraIndex = 0;
        const std::string folder = folders_.data() + "/records/camera01/" + common::DayFolderName(start);
        fs::create_directories(folder);
        r.path = folder + "/" + common::RecordFileName(start, start + 60, event ? common::kRecordKindEvent : 0);
        std::ofstream(r.path) << "video";
        r.start = start;
        r.end = start + 60;
        r.event = event;
        r.cutShort = cutShort;
        r.periods = { { 0, start + 5, start + 20 } };
        return r;
    }
    int jobsOnDisk() const
    {
        int count = 0;
        for (const auto& entry : fs::directory_iterator(folders_.data() + "/Offsite"))
            count += entry.path().extension() == ".upload";
        return count;
    }
    int entries(const std::string& text) const
    {
        return test::countEntries(test::readLogFile(folders_.file("Log.Dat")), text, 0);
    }

    test::PrivateFolders folders_;
    int port_ = vantry::test::freePort();
    NoDevices provider_;
    std::unique_ptr<StationHub> hub_;
    std::unique_ptr<notify::OffsiteCopies> copies_;
};

TEST_F(OffsiteCopiesTest, EventRecordsWaitAndOneRecycledBeforeItsCopyIsLogged)
{
    ASSERT_TRUE(copies_->isCopying());
    const int32_t start = common::MakeLocalTime(2026, 12, 14, 9, 0, 0);
    const FinishedRecord event = record(start, true);
    const FinishedRecord plain = record(start + 60, false);
    const FinishedRecord cut = record(start + 120, false, true);
    copies_->recordFinished(event);
    copies_->recordFinished(plain);
    copies_->recordFinished(cut);
    EXPECT_TRUE(copies_->awaitsCopy(event.path));
    EXPECT_FALSE(copies_->awaitsCopy(plain.path)) << "only event records go while nWhat is 0";
    EXPECT_TRUE(copies_->awaitsCopy(cut.path)) << "a record a crash cut short goes too";
    EXPECT_EQ(jobsOnDisk(), 2);
    ASSERT_TRUE(test::waitFor([&] { return copies_->uploadProblem().find("cannot reach") != std::string::npos; }, 10s))
        << copies_->uploadProblem();

    // Recycling takes the event record before its copy went: the user reads it in the log.
    const std::string name = fs::path(event.path).filename().string();
    fs::remove(event.path);
    copies_->recordRecycled(0, event.path);
    copies_->recordRecycled(0, plain.path); // never waited: nothing to say
    EXPECT_FALSE(copies_->awaitsCopy(event.path));
    EXPECT_EQ(entries("Camera 1: " + name + " was recycled before its off-site copy."), 1);
    EXPECT_EQ(entries("Camera 1: " + fs::path(plain.path).filename().string() + " was recycled before its off-site copy."), 0);
    EXPECT_EQ(jobsOnDisk(), 1);

    // Switched off in the dialog: nothing more is queued, what waits stays on disk; switched on
    // again, it waits as before.
    switchCopies(false);
    EXPECT_FALSE(copies_->isCopying());
    copies_->recordFinished(record(start + 180, true));
    EXPECT_EQ(jobsOnDisk(), 1);
    switchCopies(true);
    EXPECT_TRUE(copies_->isCopying());
    EXPECT_TRUE(copies_->awaitsCopy(cut.path));
    EXPECT_GE(copies_->oldestWaitingUploadSeconds(), 0);
}

// Switched off, the copies that wait are still the station's: the dialog says how many, and a
// record recycled meanwhile leaves the queue and is logged, as it is while copies are on.
TEST_F(OffsiteCopiesTest, WhileSwitchedOffWaitingCopiesAreToldAndRecyclingWithdrawsThem)
{
    const int32_t start = common::MakeLocalTime(2026, 12, 14, 10, 0, 0);
    const FinishedRecord first = record(start, true);
    const FinishedRecord second = record(start + 60, true);
    copies_->recordFinished(first);
    copies_->recordFinished(second);
    ASSERT_TRUE(test::waitFor([&] { return !copies_->offsiteState().problem.empty(); }, 10s));
    common::OffsiteQueueState state = copies_->offsiteState();
    EXPECT_TRUE(state.on);
    EXPECT_EQ(state.waiting, 2u);
    EXPECT_NE(state.problem.find("cannot reach"), std::string::npos) << state.problem;

    switchCopies(false);
    state = copies_->offsiteState();
    EXPECT_FALSE(state.on);
    EXPECT_EQ(state.waiting, 2u);
    EXPECT_TRUE(copies_->awaitsCopy(first.path)) << "recycling still spares what waits for its copy";
    fs::remove(first.path);
    copies_->recordRecycled(0, first.path);
    EXPECT_EQ(entries("Camera 1: " + fs::path(first.path).filename().string() + " was recycled before its off-site copy."), 1);
    EXPECT_EQ(jobsOnDisk(), 1);
    EXPECT_EQ(copies_->offsiteState().waiting, 1u);

    // The next start with copies off finds the copy that waits.
    hub_->close();
    copies_.reset();
    hub_.reset();
    startStation();
    EXPECT_EQ(copies_->offsiteState().waiting, 1u);
    EXPECT_TRUE(copies_->awaitsCopy(second.path));
    switchCopies(true);
    EXPECT_TRUE(copies_->offsiteState().on);
    EXPECT_EQ(copies_->offsiteState().waiting, 1u);
}

} // namespace
} // namespace vantry::station
