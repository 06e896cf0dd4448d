// The station's PTZ on a real hub: saved camera settings load the slots, panel and PTZ-menu
// commands and the stream server's relayed viewer commands reach a pty pair as serial bytes.
#include "hub_test_support.h"

#include "common/camera_word.h"
#include "common/station_messages.h"
#include "platform/ini_profile.h"
#include "station/core/capture/demo_devices.h"
#include "station/core/serving/frame_links.h"
#include "station/core/hub/hub_messages.h"
#include "station/core/ptz/ptz_control.h"
#include "station/core/hub/station_hub.h"
#include "station/services/ptz_templates.h"

#include <gtest/gtest.h>

#include "test_support/pty_pair.h"

namespace vantry::station {
namespace {

using test::application;
using Bytes = std::vector<uint8_t>;

class NoDevices final : public DeviceProvider {
public:
    std::vector<CaptureDevice> devices(DeviceKind) const override { return {}; }
    GstElement* createSource(const CaptureDevice&) override { return nullptr; }
};

// Pelco-D at address 1, as the template makes it: FF 01 cmd1 cmd2 data1 data2 sum.
Bytes pelcoD(uint8_t cmd1, uint8_t cmd2, uint8_t data1, uint8_t data2)
{
    return { 0xFF, 0x01, cmd1, cmd2, data1, data2, static_cast<uint8_t>(1 + cmd1 + cmd2 + data1 + data2) };
}
Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
const Bytes kStop = pelcoD(0, 0, 0, 0);

class PtzHubTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        application();
        pty_ = std::make_unique<vantry::test::PtyPair>(folders_.data());
        ASSERT_TRUE(pty_->ready()) << "socat did not make the pty pair";

        services::PtzProtocol pelco;
        ASSERT_TRUE(services::makePtzTemplate(services::PtzTemplate::PelcoD, 1, pelco));
        services::PtzProtocolFile protocols(folders_.file("ptzprotocol.ini"));
        const int32_t id = protocols.add(pelco);
        ASSERT_EQ(id, 100);

        // Camera 1 on the pty with the protocol; camera 2 has one but PTZ switched off.
        folders_.write("vantry.ini",
                       "[ComPorts]\nCOM1=" + pty_->near()
                           + "\n[PTZ_ch01]\nm_fEnablePTZControl=1\nnComPort=1\nnProtocolID=100\n"
                             "[PTZ_ch02]\nm_fEnablePTZControl=0\nnComPort=1\nnProtocolID=100\n");
        hub_ = std::make_unique<StationHub>(HubFolders { folders_.data(), "/nonexistent" }, provider_);
        hub_->setView(&view_);
        links_ = std::make_unique<FrameLinks>(*hub_);
        hub_->setFrameLinks(links_.get());
        ASSERT_EQ(hub_->openSettingsAndLogs(), 1);
        ptz_ = std::make_unique<PtzControl>(*hub_);
        hub_->setPtz(ptz_.get());
        hub_->addEventListener(ptz_.get());
        ptz_->attach(*links_);
        ASSERT_EQ(hub_->buildChannels(true), 1);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    void TearDown() override
    {
        if (hub_)
            hub_->close();
        ptz_->detach();
        hub_->setFrameLinks(nullptr);
        links_.reset();
        hub_.reset();
        ptz_.reset();
    }
    int32_t deliver(uint32_t number, uint32_t wParam, uint32_t lParam)
    {
        platform::Message message;
        message.msg = number;
        message.wParam = wParam;
        message.lParam = static_cast<int32_t>(lParam);
        return hub_->dispatch(message);
    }
    void command(uint32_t id, int camera) { deliver(kMsgCommand, id, common::makeCameraWord(camera, 0)); }

    test::PrivateFolders folders_;
    std::unique_ptr<vantry::test::PtyPair> pty_;
    NoDevices provider_;
    StationView view_;
    std::unique_ptr<StationHub> hub_;
    std::unique_ptr<FrameLinks> links_;
    std::unique_ptr<PtzControl> ptz_;
};

TEST_F(PtzHubTest, SavedSettingsLoadTheSlotsAndTheirCapability)
{
    EXPECT_EQ(ptz_->capabilityMask(0), 31u); // tilt, pan, zoom, focus, presets
    EXPECT_EQ(ptz_->capabilityMask(1), 0u);  // PTZ switched off
    EXPECT_EQ(ptz_->capabilityMask(2), 0u);
    EXPECT_EQ(ptz_->manager().slot(0).protocol.name, "Pelco-D (address 1)");
}

TEST_F(PtzHubTest, PanelAndMenuCommandsMoveTheirCamera)
{
    command(cmd::kPtzTiltUp, 0);
    command(cmd::kPtzStop, 0);
    command(cmd::kPtzGoToPreset1 + 1, 0);
    command(cmd::kPtzDefinePreset1 + 3, 0);
    command(cmd::kPtzFocusFar, 0);
    command(cmd::kPtzPanRight, 1); // camera 2: PTZ off, nothing goes out
    command(cmd::kPtzZoomOut, 0);
    command(cmd::kPtzStop, 0);
    EXPECT_EQ(pty_->read(8 * 7),
              concat({ pelcoD(0, 0x08, 0, 0x20), kStop, pelcoD(0, 0x07, 0, 2), pelcoD(0, 0x03, 0, 4), pelcoD(0, 0x80, 0, 0),
                       kStop, pelcoD(0, 0x40, 0, 0), kStop }));
}

TEST_F(PtzHubTest, AViewersCommandRelayedByTheServerMovesThatCamera)
{
    // 32792 with the camera in the high half of wParam, the operation in the low half; a
    // second command first stops the first.
    deliver(common::msg::kServerPtzCommand, (0u << 16) | 7u, 0);
    deliver(common::msg::kServerPtzCommand, (0u << 16) | 5u, 0);
    deliver(common::msg::kServerPtzCommand, (1u << 16) | 8u, 0); // camera 2: PTZ off
    deliver(common::msg::kServerPtzCommand, (0u << 16) | 17u, 0);
    EXPECT_EQ(pty_->read(4 * 7), concat({ pelcoD(0, 0x04, 0x20, 0), kStop, pelcoD(0, 0x08, 0, 0x20), kStop }));
}

TEST_F(PtzHubTest, AutoFocusTogglesPerCamera)
{
    EXPECT_FALSE(ptz_->autoFocusOn(0));
    command(cmd::kPtzAutoFocus, 0);
    EXPECT_TRUE(ptz_->autoFocusOn(0));
    EXPECT_FALSE(ptz_->autoFocusOn(1));
    command(cmd::kPtzAutoFocus, 0);
    EXPECT_FALSE(ptz_->autoFocusOn(0));
}

// Camera 3's line hangs (its far end takes nothing) while commands wait for it: the station's
// close does not work through them at a second or two each.
TEST_F(PtzHubTest, AClosingStationDoesNotWaitForALineNobodyReads)
{
    vantry::test::HeldPort held;
    ASSERT_TRUE(held.ready());
    ASSERT_TRUE(platform::writeProfileString(folders_.file("vantry.ini"), "ComPorts", "COM3", held.path()));
    ptz_->manager().loadSlot(2, true, 3, 100);
    ASSERT_GT(held.fill(), 0u);
    for (int i = 0; i < 10; ++i)
        command(i % 2 == 0 ? cmd::kPtzPanLeft : cmd::kPtzStop, 2);
    const auto start = std::chrono::steady_clock::now();
    hub_->close();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_LT(took.count(), 3000) << "the close waited for the serial line";
}

} // namespace
} // namespace vantry::station
