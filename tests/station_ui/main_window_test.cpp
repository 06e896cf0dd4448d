// The main window on the hub: commands through the hub's table, the hub's calls back into the
// window, live video from the demo cameras, the manual trigger, and closing in order.
#include "ui_test_support.h"
#include "../station_services/mail_test_peers.h"

#include "common/camera_word.h"
#include "common/endpoint_names.h"
#include "common/link_packet.h"
#include "common/station_messages.h"
#include "platform/endpoint.h"
#include "station/core/hub/hub_messages.h"
#include "station/core/recording/recorder.h"
#include "platform/ini_profile.h"
#include "station/core/ptz/ptz_control.h"
#include "station/core/serving/web_server_control.h"
#include "station/ui/camera_options_page.h"
#include "station/ui/dialog_launcher.h"
#include "station/ui/mail_dialogs.h"
#include "station/ui/main_window.h"
#include "station/notify/notification_service.h"
#include "station/ui/preferences_dialog.h"
#include "station/ui/picture_button.h"
#include "station/ui/preset_name_dialog.h"
#include "station/ui/ptz_protocol_dialog.h"
#include "station/ui/split_screen.h"
#include "station/ui/station_menus.h"
#include "station/ui/status_panel.h"
#include "station/ui/time_panel.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QTimer>
#include <QLabel>
#include <QLineEdit>
#include <QComboBox>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>

#include <array>
#include <fstream>
#include <functional>
#include <optional>
#include <set>

#include <sys/stat.h>

#include "test_support/free_port.h"
#include "test_support/hub_partner_fakes.h"

namespace vantry::station::ui {
namespace {

using notify::NotificationService;
using test::RecordingPrompter;
using test::waitFor;

// A PTZ that keeps the commands it is sent and can do what the test says per camera (or what
// a real one can).
struct PanelPtz final : PtzLink {
    std::array<uint32_t, 4> masks {};
    const PtzLink* real = nullptr;
    std::vector<std::pair<int, uint32_t>> sent;
    void command(int camera, uint32_t id) override { sent.emplace_back(camera, id); }
    int operate(int, int, int) override { return 0; }
    uint32_t capabilityMask(int camera) const override
    {
        return real ? real->capabilityMask(camera) : masks[static_cast<size_t>(camera & 3)];
    }
};

class MainWindowTest : public ::testing::Test {
protected:
    // The station's PTZ, wired to the hub and the window as the station wires it.
    void makePtz()
    {
        ptz_ = std::make_unique<PtzControl>(*hub_);
        hub_->setPtz(ptz_.get());
        hub_->addEventListener(ptz_.get());
        window_->attachPtz(ptz_.get());
    }
    void start(const std::string& ini, DeviceProvider& provider, bool demo = false)
    {
        folders_.write("vantry.ini", ini);
        hub_ = std::make_unique<StationHub>(HubFolders { folders_.data(), programFolder_ }, provider);
        window_ = std::make_unique<MainWindow>(test::builtSkin(), texts_, prompter_);
        hub_->setView(window_.get());
        loginGate_.answer = [this] { return loginAnswer_; };
        hub_->setLoginGate(&loginGate_);
        ASSERT_EQ(hub_->openSettingsAndLogs(), 1);
        if (demo) {
            hub_->presetDevicesWhenNone(demoDevices(DeviceKind::Video), demoDevices(DeviceKind::Audio));
            // The manual trigger belongs to the recorder, as in the station.
            recorder_ = std::make_unique<Recorder>(*hub_);
            hub_->setRecording(recorder_.get());
            recorder_->open();
        }
        ASSERT_EQ(hub_->buildChannels(false), 1);
        window_->attachHub(hub_.get());
        window_->show();
        QApplication::processEvents();
    }
    void TearDown() override
    {
        if (recorder_)
            recorder_->close();
        if (hub_) {
            hub_->close();
            hub_->setRecording(nullptr);
        }
        window_.reset();
        recorder_.reset();
        hub_.reset();
    }
    std::vector<std::string> log() const { return test::logTexts(folders_.file("Log.Dat")); }

    test::PrivateFolders folders_;
    test::NoDevices noDevices_;
    test::DemoProvider demo_; // outlives the hub: the channels leave it when they close
    UiTexts texts_;
    RecordingPrompter prompter_;
    bool loginAnswer_ = true;
    vantry::test::AnsweringLoginGate loginGate_; // outlives the hub
    std::string programFolder_ = "/nonexistent";
    std::unique_ptr<PtzControl> ptz_; // after the hub is gone: the hub calls into it
    PanelPtz panelPtz_;               // likewise
    std::unique_ptr<StationHub> hub_;
    std::unique_ptr<Recorder> recorder_;
    std::unique_ptr<MainWindow> window_;
};

TEST_F(MainWindowTest, ClosingAsksAndOnYesClosesTheStationFirstThenTheWindow)
{
    start("", noDevices_);
    std::vector<std::string> order;
    window_->setCloseHandler([this, &order] {
        order.push_back(window_->isVisible() ? "station, window still open" : "station after the window");
        hub_->close();
    });

    prompter_.answers = { false };
    EXPECT_FALSE(window_->requestClose());
    ASSERT_EQ(prompter_.asked.size(), 1u);
    EXPECT_EQ(prompter_.asked[0].id, 61356);
    EXPECT_EQ(prompter_.asked[0].text, "Do you want to close the program?");
    EXPECT_FALSE(hub_->isClosed());
    EXPECT_TRUE(window_->isVisible());

    prompter_.answers = { true };
    // The window's own close button goes the same way.
    window_->close();
    EXPECT_TRUE(hub_->isClosed());
    EXPECT_FALSE(window_->isVisible());
    EXPECT_EQ(order, std::vector<std::string> { "station, window still open" });
    const auto texts = log();
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts.front(), "Vantry starts.");
    EXPECT_EQ(texts.back(), "Vantry stops.");
}

TEST_F(MainWindowTest, ClosingNeedsTheLoginWhenAPasswordIsSet)
{
    start("", noDevices_);
    hub_->changeSettings([&](common::StationSettings& s) { s.loginRequired = 1; });
    hub_->changeSettings([&](common::StationSettings& s) { s.loginPassword = "pw"; });
    window_->sendCommand(cmd::kLogout);
    ASSERT_FALSE(hub_->isLoggedIn());
    loginAnswer_ = false;
    prompter_.answers = { true };
    EXPECT_FALSE(window_->requestClose());
    EXPECT_TRUE(prompter_.asked.empty()) << "no question without the password";
    EXPECT_FALSE(hub_->isClosed());
    loginAnswer_ = true;
    EXPECT_TRUE(window_->requestClose());
    EXPECT_TRUE(hub_->isClosed());
}

TEST_F(MainWindowTest, CommandsAndHubCallsReachTheRightParts)
{
    start("", noDevices_);
    SplitScreen* split = window_->splitScreen();
    ASSERT_NE(split, nullptr);
    for (int position = button::kFirstPtz; position <= button::kPtzPreset; ++position)
        EXPECT_EQ(window_->button(position)->currentFrame(), 0) << "no camera has PTZ: button " << position;

    window_->sendCommand(cmd::kLayoutCamera1 + 2);
    EXPECT_EQ(split->layoutMode(), 2);
    EXPECT_TRUE(window_->button(3)->isOn());
    EXPECT_FALSE(window_->button(0)->isOn());
    waitFor([this] { return hub_->selectedCamera() == 2; }, std::chrono::seconds(2));
    EXPECT_EQ(hub_->selectedCamera(), 2) << "showing a camera alone selects it";
    window_->sendCommand(cmd::kLayoutAll);
    EXPECT_EQ(split->layoutMode(), geometry::kAllCameras);

    // Without two visible cameras there is no loop; without detection nothing to pause.
    window_->sendCommand(cmd::kLoopDisplay);
    window_->sendCommand(cmd::kPauseDetection);
    ASSERT_EQ(prompter_.shown.size(), 2u);
    EXPECT_EQ(prompter_.shown[0].id, 61362);
    EXPECT_EQ(prompter_.shown[1].id, 61394);
    EXPECT_EQ(prompter_.shown[1].text, "There is no camera applying detection.");
    EXPECT_FALSE(split->isLooping());

    // Lights from anywhere in the station arrive by message.
    hub_->post(common::msg::kSetIndicator, 3, static_cast<int32_t>(common::makeCameraWord(1, 5)));
    EXPECT_TRUE(waitFor([this] { return window_->statusPanel()->light(3, 1) == 5; }, std::chrono::seconds(2)));
    hub_->post(common::msg::kDetectionBlink, 1, static_cast<int32_t>(common::makeCameraWord(3)));
    EXPECT_TRUE(waitFor([this] { return window_->statusPanel()->light(2, 3) == 3; }, std::chrono::seconds(2)));

    window_->sendCommand(cmd::kFullScreen);
    EXPECT_TRUE(window_->isFullScreenShown());
    EXPECT_NE(split->parentWidget(), window_.get());
    window_->sendCommand(cmd::kRestoreSize);
    EXPECT_FALSE(window_->isFullScreenShown());
    EXPECT_EQ(split->parentWidget(), window_.get());

    window_->showCountdown(10);
    EXPECT_EQ(window_->timePanel()->timeLine(), "Left 10 seconds");
}

TEST_F(MainWindowTest, DemoCamerasShowLiveVideoAndEnterTriggersEvents)
{
    start("[State_ch01]\nfEnableManualTrigger=1\nnManualTriggerLength=1\n"
          "[State_ch02]\nfEnableManualTrigger=1\n"
          "[Log]\nfCountInMotionEvents=1\n",
          demo_, true);
    SplitScreen* split = window_->splitScreen();
    EXPECT_TRUE(waitFor([split] {
        for (int camera = 0; camera < 4; ++camera)
            if (split->lastImage(camera).isNull())
                return false;
        return true;
    })) << "every demo camera paints its picture";
    EXPECT_EQ(window_->statusPanel()->light(0, 2), 1) << "video light of camera 3";
    EXPECT_EQ(window_->statusPanel()->light(1, 0), 1) << "audio light of camera 1";

    // Two cameras visible or more: the loop runs and shows one camera at a time.
    window_->sendCommand(cmd::kLoopDisplay);
    EXPECT_TRUE(split->isLooping());
    const int shown = split->layoutMode();
    EXPECT_GE(shown, 0);
    EXPECT_LT(shown, 4);
    window_->sendCommand(cmd::kLoopDisplay);
    EXPECT_FALSE(split->isLooping());
    EXPECT_EQ(split->layoutMode(), shown) << "stopping the loop keeps the camera it showed";

    QTest::keyClick(window_.get(), Qt::Key_Return);
    EXPECT_TRUE(waitFor([this] {
        const auto texts = log();
        return std::count(texts.begin(), texts.end(), "Manual triggered event.") == 2;
    }));
    EXPECT_EQ(window_->statusPanel()->light(2, 0), 2);
    EXPECT_EQ(window_->statusPanel()->light(2, 1), 2);
    EXPECT_EQ(window_->statusPanel()->light(2, 2), 0) << "camera 3 has no manual trigger";
    EXPECT_TRUE(hub_->isManualTriggerRunning());
}

} // namespace
} // namespace vantry::station::ui

namespace vantry::station::ui {
namespace {

TEST(CommandTable, EveryWindowCommandHasARowAndTheDialogsAskForTheLogin)
{
    const struct {
        uint32_t id;
        Gate gate;
    } cases[] = {
        { cmd::kPreferences, Gate::Login },
        { cmd::kRemoteViewingOptions, Gate::Login },
        { cmd::kCameraOptions, Gate::Login },
        { cmd::kDevices, Gate::Login },
        { cmd::kSnapshot, Gate::Login },
        { cmd::kMaskOptions, Gate::Login },
        { cmd::kDetectionOptions, Gate::Login },
        { cmd::kSearchRecords, Gate::Login },
        { cmd::kLogs, Gate::None },
        { cmd::kFullScreen, Gate::None },
        { cmd::kLoopDisplay, Gate::None },
        { cmd::kLayoutAll, Gate::None },
        { cmd::kLayoutCamera4, Gate::None },
        { cmd::kAlwaysOnTop, Gate::None },
    };
    for (const auto& c : cases) {
        const auto routes = StationHub::commandRoutes();
        const auto row = std::find_if(routes.begin(), routes.end(), [&c](const CommandRoute& r) { return r.id == c.id; });
        ASSERT_NE(row, routes.end()) << c.id;
        EXPECT_EQ(row->gate, c.gate) << row->name;
    }
}

TEST_F(MainWindowTest, APicturesMenuOpensThatCamerasEventNotificationDialog)
{
    start("", noDevices_);
    QString title;
    QTimer::singleShot(0, [&] {
        ASSERT_TRUE(test::waitFor([&] { return qobject_cast<QDialog*>(QApplication::activeModalWidget()) != nullptr; }));
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        title = dialog->windowTitle();
        dialog->reject();
    });
    window_->sendCommand(cmd::kEventNotificationOptions, common::makeCameraWord(2));
    ASSERT_TRUE(test::waitFor([&] { return !title.isEmpty(); }));
    EXPECT_EQ(title, "Event Notification - Camera 3");
}

// Help opens the manual laid beside the program with the desktop's opener (here a script that
// writes down what it was given); without a manual the station says so.
TEST_F(MainWindowTest, HelpOpensTheManualBesideTheProgramOrSaysThereIsNone)
{
    namespace fs = std::filesystem;
    const fs::path root = folders_.root();
    const fs::path opened = root / "opened.txt";
    fs::create_directories(root / "tools");
    std::ofstream(root / "tools" / "xdg-open") << "#!/bin/sh\necho \"$1\" >> '" << opened.string() << "'\n";
    fs::permissions(root / "tools" / "xdg-open", fs::perms::owner_all);
    const std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", ((root / "tools").string() + ":" + savedPath).c_str(), 1);
    programFolder_ = (root / "programs").string();
    fs::create_directories(root / "programs");
    start("", noDevices_);

    window_->sendCommand(cmd::kHelp);
    ASSERT_EQ(prompter_.shown.size(), 1u);
    EXPECT_EQ(prompter_.shown[0].id, 61337);

    fs::create_directories(root / "programs" / "manual");
    std::ofstream(root / "programs" / "manual" / "index.html") << "<h1>Manual</h1>";
    window_->sendCommand(cmd::kHelp);
    EXPECT_TRUE(waitFor([&] { return fs::exists(opened); }));
    std::ifstream in(opened);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, (root / "programs" / "manual" / "index.html").string());
    EXPECT_EQ(prompter_.shown.size(), 1u) << "nothing more to say once the manual opens";
    ::setenv("PATH", savedPath.c_str(), 1);
}

TEST_F(MainWindowTest, SearchRecordsWithoutThePlayerSaysSo)
{
    start("", noDevices_);
    window_->sendCommand(cmd::kSearchRecords);
    ASSERT_EQ(prompter_.shown.size(), 1u);
    EXPECT_EQ(prompter_.shown[0].id, 61264);
}

TEST_F(MainWindowTest, DialogCommandsAskForThePasswordOnceUntilLogout)
{
    start("", noDevices_);
    hub_->changeSettings([&](common::StationSettings& s) { s.loginRequired = 1; });
    hub_->changeSettings([&](common::StationSettings& s) { s.loginPassword = "pw"; });
    window_->sendCommand(cmd::kLogout);
    int asked = 0;
    loginGate_.answer = [&asked] {
        ++asked;
        return false;
    };
    window_->sendCommand(cmd::kLayoutAll);
    EXPECT_EQ(asked, 0) << "a layout needs no password";
    window_->sendCommand(cmd::kPreferences);
    EXPECT_EQ(asked, 1) << "a refused login opens no dialog";
}

} // namespace
} // namespace vantry::station::ui

namespace vantry::station::ui {
namespace {

std::string fileText(const std::string& path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(MainWindowTest, ConfirmedPreferencesAreLoggedSavedAndANewPasswordAskedForAtOnce)
{
    start("", noDevices_);
    int asked = 0;
    loginGate_.answer = [&asked] {
        ++asked;
        return true;
    };
    // The daily restart and the log-in start follow the stored settings.
    int restartHourSeen = -1;
    vantry::test::PreferencesProbe preferences;
    preferences.heard = [this, &restartHourSeen] { restartHourSeen = hub_->settings().restartHour; };
    hub_->setPreferencesListener(&preferences);
    const common::StationSettings before = hub_->settings();
    hub_->changeSettings([&](common::StationSettings& s) { s.restartHour = 5; });
    hub_->changeSettings([&](common::StationSettings& s) { s.siteName = "Warehouse"; });
    hub_->changeSettings([&](common::StationSettings& s) { s.loginRequired = 1; });
    hub_->changeSettings([&](common::StationSettings& s) { s.loginPassword = "pw"; });
    DialogLauncher(window_.get()).applyPreferences(before);
    EXPECT_EQ(log().back(), "Login.") << "logged out and in again with the new password";
    EXPECT_EQ(asked, 1);
    const auto texts = log();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Modify the preferences."), texts.end());
    EXPECT_NE(fileText(folders_.file("vantry.ini")).find("sSiteName=Warehouse"), std::string::npos);
    EXPECT_EQ(restartHourSeen, 5);
    hub_->setPreferencesListener(nullptr);
}

struct CountingLinks final : FrameLinkControl {
    void serverRequest(int, const ServerRequest&) override {}
    void frameFormat(int, const FrameFormat&) override {}
    void eventState(int, bool) override {}
    void servingChanged(bool serving) override { sent.push_back(serving); }
    void siteNameChanged() override { ++siteNames; }
    std::vector<bool> sent;
    int siteNames = 0;
};

TEST_F(MainWindowTest, ConfirmedRemoteViewingOptionsAreLoggedSavedAndSentToTheServer)
{
    start("", noDevices_);
    CountingLinks links;
    hub_->setFrameLinks(&links);
    const common::StationSettings before = hub_->settings();
    hub_->changeSettings([&](common::StationSettings& s) { s.videoServerEnabled = 1; });
    hub_->changeSettings([&](common::StationSettings& s) { s.videoServerPort = 8181; });
    DialogLauncher(window_.get()).applyRemoteViewingOptions(before);
    EXPECT_EQ(log().back(), "Modify the video server settings.");
    EXPECT_EQ(links.sent, std::vector<bool> { true });
    EXPECT_NE(fileText(folders_.file("vantry.ini")).find("nTCPPort=8181"), std::string::npos);
    hub_->close();
    hub_->setFrameLinks(nullptr);
}

TEST_F(MainWindowTest, OnlyChangedServerSettingsRestartServing)
{
    start("", noDevices_);
    CountingLinks links;
    hub_->setFrameLinks(&links);
    struct Case {
        const char* name;
        std::function<void(common::StationSettings&)> change;
        bool restarts;
    };
    const Case cases[] = {
        { "unchanged OK", [](common::StationSettings&) {}, false },
        { "web server port only", [](common::StationSettings& s) { s.webServerPort += 1; }, false },
        { "connection ID only", [](common::StationSettings& s) { s.connectID = "abc"; }, false },
        { "stream port", [](common::StationSettings& s) { s.videoServerPort += 1; }, true },
        { "connection limit", [](common::StationSettings& s) { s.connectionLimit = s.connectionLimit == 1 ? 2 : 1; }, true },
        { "password", [](common::StationSettings& s) { s.videoServerPassword += "x"; }, true },
        { "password check", [](common::StationSettings& s) { s.videoServerPasswordCheck = !s.videoServerPasswordCheck; }, true },
        { "serving", [](common::StationSettings& s) { s.videoServerEnabled = !s.videoServerEnabled; }, true },
        { "offered cameras", [](common::StationSettings& s) { s.servedCameraMask ^= 2; }, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        links.sent.clear();
        const common::StationSettings before = hub_->settings();
        hub_->changeSettings(c.change);
        DialogLauncher(window_.get()).applyRemoteViewingOptions(before);
        EXPECT_EQ(links.sent.size(), c.restarts ? 1u : 0u);
    }
    // The Devices dialog confirmed without a new camera device lets the viewers be.
    hub_->changeSettings([&](common::StationSettings& s) { s.videoServerEnabled = 1; });
    links.sent.clear();
    DialogLauncher(window_.get()).applyDevices({}, hub_->settings().autoFrameRateAdjustment != 0, false);
    EXPECT_TRUE(links.sent.empty());
    std::array<DeviceChoice, 4> otherCamera {};
    otherCamera[1].video = "/dev/video-absent";
    DialogLauncher(window_.get()).applyDevices(otherCamera, hub_->settings().autoFrameRateAdjustment != 0, false);
    EXPECT_EQ(links.sent.size(), 1u);

    // A new site name goes through the name mailbox alone.
    links.sent.clear();
    const common::StationSettings before = hub_->settings();
    hub_->changeSettings([&](common::StationSettings& s) { s.siteName = "Harbour"; });
    DialogLauncher(window_.get()).applyPreferences(before);
    EXPECT_TRUE(links.sent.empty());
    EXPECT_EQ(links.siteNames, 1);
    hub_->close();
    hub_->setFrameLinks(nullptr);
}

TEST_F(MainWindowTest, AServerThatCannotListenIsShownOnTheWindow)
{
    start("", noDevices_);
    auto server = platform::Endpoint::create(common::endpoint::kServerClass, "", [](const platform::Message&) { return 1; });
    ASSERT_TRUE(server);
    platform::Message report;
    report.msg = platform::kMsgCopyData;
    report.sender = server->handle();
    report.copyDataType = common::msg::kCopyDataListenReport;
    report.copyData = common::buildListenReport(13, "Cannot listen on TCP port 81: bind failed: Permission denied (EACCES).");
    EXPECT_EQ(hub_->dispatch(report), 1);
    QApplication::processEvents();
    ASSERT_EQ(prompter_.shown.size(), 1u);
    EXPECT_EQ(prompter_.shown[0].id, text_id::kServerCannotListen);
    EXPECT_TRUE(prompter_.shown[0].text.contains("Permission denied (EACCES)"));
}

TEST_F(MainWindowTest, ConfirmedCameraOptionsNameTheChangedCamerasAndAreSaved)
{
    start("", demo_, true);
    CameraChannel* channel = hub_->channel(1);
    ASSERT_TRUE(channel && channel->hasVideoDevice());
    const auto page = [this](int camera) {
        return std::make_unique<CameraOptionsPage>(camera, hub_->settings().channels[static_cast<size_t>(camera)],
                                                   hub_->captureSettings(camera), std::vector<PictureSize> {}, true, texts_,
                                                   prompter_, [](uint32_t) {});
    };
    auto unchanged = page(0);
    auto renamed = page(1);
    renamed->cameraName->setText("Back door");
    renamed->displayLiveVideo->setChecked(false);
    const auto changed = DialogLauncher(window_.get()).applyCameraOptions({ unchanged.get(), renamed.get() });
    EXPECT_EQ(changed, std::vector<int> { 1 });
    EXPECT_EQ(hub_->settings().channels[1].cameraName, "Back door");
    EXPECT_EQ(hub_->settings().channels[1].displayLiveVideo, 0);
    EXPECT_EQ(log().back(), "Modify the option of camera  2. ");
    const std::string ini = fileText(folders_.file("vantry.ini"));
    EXPECT_NE(ini.find("sCameraName=Back door"), std::string::npos);
    EXPECT_TRUE(DialogLauncher(window_.get()).applyCameraOptions({ unchanged.get() }).empty());
}

TEST_F(MainWindowTest, ConfirmedDevicesAreChosenAndSaved)
{
    start("", demo_, true);
    const auto video = demoDevices(DeviceKind::Video);
    std::array<DeviceChoice, 4> choices {};
    choices[0] = { video[3].displayName, "" };
    DialogLauncher(window_.get()).applyDevices(choices, true, false);
    EXPECT_EQ(hub_->captureSettings(0).videoDevice, video[3].displayName);
    EXPECT_EQ(hub_->captureSettings(3).videoDevice, "");
    EXPECT_EQ(hub_->channel(0)->videoDevice(), video[3].displayName);
    EXPECT_FALSE(hub_->channel(3)->hasVideoDevice());
    EXPECT_EQ(hub_->settings().autoFrameRateAdjustment, 1);
    EXPECT_NE(fileText(folders_.file("vantry.ini")).find("VideoDevice=" + video[3].displayName), std::string::npos);
}

TEST_F(MainWindowTest, ANetworkCameraIsStoredWithItsOptionsAndRecordsItsOwnPictures)
{
    start("", demo_, true);
    const std::string address = "127.0.0.1:" + std::to_string(vantry::test::freePort());
    const std::string url = "rtsp://admin:s3cr%3At@" + address + "/main";
    const std::string substream = "rtsp://admin:s3cr%3At@" + address + "/sub";
    // Camera 3's user picked an encoder: a network camera there keeps it.
    hub_->changeCaptureSettings(2, [](common::CaptureSettings& c) { c.videoCodec = "Other Encoder"; });
    std::array<DeviceChoice, 4> choices {};
    for (int camera = 0; camera < 4; ++camera)
        choices[static_cast<size_t>(camera)] = { hub_->captureSettings(camera).videoDevice, "" };
    const DeviceChoice local = choices[0];
    choices[0] = { url, "camera", "udp", substream };
    choices[2] = { "rtsp://" + address + "/third", "", "tcp", "" };
    DialogLauncher(window_.get()).applyDevices(choices, false, false);

    const common::CaptureSettings& first = hub_->captureSettings(0);
    EXPECT_EQ(first.videoDevice, url);
    EXPECT_EQ(first.audioDevice, "camera");
    EXPECT_EQ(first.transport, "udp");
    EXPECT_EQ(first.substreamUrl, substream);
    EXPECT_EQ(first.videoCodec, "camera");
    EXPECT_EQ(hub_->captureSettings(2).videoCodec, "Other Encoder");
    const std::string ini = fileText(folders_.file("vantry.ini"));
    EXPECT_NE(ini.find("sTransport=udp"), std::string::npos);
    EXPECT_NE(ini.find("sSubstreamURL=" + substream), std::string::npos);
    // The file keeps the password, so only its owner may read it; no log line shows it.
    struct stat status {};
    ASSERT_EQ(::stat(folders_.file("vantry.ini").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    for (const std::string& line : log())
        EXPECT_EQ(line.find("s3cr"), std::string::npos) << line;

    // Back to its local device: the encoder again, and no network options left behind.
    choices[0] = local;
    DialogLauncher(window_.get()).applyDevices(choices, false, false);
    EXPECT_EQ(first.videoDevice, local.video);
    EXPECT_EQ(first.videoCodec, common::kDefaultVideoCodec);
    EXPECT_EQ(first.transport, "tcp");
    EXPECT_EQ(first.substreamUrl, "");
    EXPECT_EQ(hub_->channel(0)->videoDevice(), local.video);
}

TEST_F(MainWindowTest, PtzButtonsFollowTheSelectedCamerasCapabilityAndSendItsCommands)
{
    start("", noDevices_);
    panelPtz_.masks = { 1 | 4, 63, 0, 2 | 16 }; // tilt+zoom, everything, none, pan+presets
    hub_->setPtz(&panelPtz_);
    std::vector<std::pair<int, uint32_t>>& sent = panelPtz_.sent;

    // Positions: tilt up, tilt down, pan left, pan right, stop, zoom in, zoom out, PTZ menu.
    const std::vector<std::pair<int, std::vector<bool>>> rows {
        { 0, { true, true, false, false, true, true, true, false } },
        { 1, { true, true, true, true, true, true, true, true } },
        { 2, { false, false, false, false, false, false, false, false } },
        { 3, { false, false, true, true, true, false, false, true } },
    };
    for (const auto& [camera, enabled] : rows) {
        hub_->post(common::msg::kSelectCamera, 0, static_cast<int32_t>(common::makeCameraWord(camera)));
        ASSERT_TRUE(waitFor([this, camera = camera] { return hub_->selectedCamera() == camera; }, std::chrono::seconds(2)));
        QApplication::processEvents();
        for (int position = button::kFirstPtz; position <= button::kPtzPreset; ++position)
            EXPECT_EQ(window_->button(position)->state() != PictureButton::State::Disabled,
                      enabled[static_cast<size_t>(position - button::kFirstPtz)])
                << "camera " << camera + 1 << ", button " << position;
    }

    // Each move button and the stop button send their command for the selected camera.
    hub_->post(common::msg::kSelectCamera, 0, static_cast<int32_t>(common::makeCameraWord(1)));
    ASSERT_TRUE(waitFor([this] { return hub_->selectedCamera() == 1; }, std::chrono::seconds(2)));
    for (int position = button::kFirstPtz; position < button::kPtzPreset; ++position)
        emit window_->button(position)->clicked();
    ASSERT_TRUE(waitFor([&sent] { return sent.size() == 7; }, std::chrono::seconds(2))) << sent.size();
    const std::vector<std::pair<int, uint32_t>> expected { { 1, cmd::kPtzTiltUp },  { 1, cmd::kPtzTiltDown },
                                                           { 1, cmd::kPtzPanLeft }, { 1, cmd::kPtzPanRight },
                                                           { 1, cmd::kPtzStop },    { 1, cmd::kPtzZoomIn },
                                                           { 1, cmd::kPtzZoomOut } };
    EXPECT_EQ(sent, expected);
}

TEST_F(MainWindowTest, OnScreenPtzZonesMoveTheCameraWhileTheButtonIsHeld)
{
    start("", noDevices_);
    hub_->setPtz(&panelPtz_);
    std::vector<std::pair<int, uint32_t>>& sent = panelPtz_.sent;
    SplitScreen* split = window_->splitScreen();
    const QRect video = split->videoRect(2);
    ASSERT_FALSE(video.isEmpty());
    const QPoint topLeftCorner = video.topLeft() + QPoint(3, 3);
    const QPoint bottomEdge(video.center().x(), video.bottom() - 3);

    // Off: a press in a zone is an ordinary press.
    QTest::mousePress(split, Qt::LeftButton, {}, topLeftCorner);
    QTest::mouseRelease(split, Qt::LeftButton, {}, topLeftCorner);
    QApplication::processEvents();
    EXPECT_TRUE(sent.empty());

    window_->sendCommand(cmd::kPtzOnScreenControl);
    ASSERT_TRUE(waitFor([split] { return split->onScreenPtz(); }, std::chrono::seconds(2)));
    QTest::mousePress(split, Qt::LeftButton, {}, topLeftCorner);
    QTest::mouseRelease(split, Qt::LeftButton, {}, video.center()); // released elsewhere: still stops
    QTest::mousePress(split, Qt::LeftButton, {}, bottomEdge);
    QTest::mouseRelease(split, Qt::LeftButton, {}, bottomEdge);
    QTest::mousePress(split, Qt::LeftButton, {}, video.center()); // the middle is no zone
    QTest::mouseRelease(split, Qt::LeftButton, {}, video.center());
    ASSERT_TRUE(waitFor([&sent] { return sent.size() >= 5; }, std::chrono::seconds(2))) << sent.size();
    QApplication::processEvents();
    const std::vector<std::pair<int, uint32_t>> expected {
        { 2, cmd::kPtzTiltUp }, { 2, cmd::kPtzPanLeft }, { 2, cmd::kPtzStop }, { 2, cmd::kPtzTiltDown }, { 2, cmd::kPtzStop }
    };
    EXPECT_EQ(sent, expected);
}

TEST_F(MainWindowTest, PtzMenuOffersWhatTheSelectedCamerasProtocolHas)
{
    start("", noDevices_);
    services::PtzProtocol protocol;
    protocol.name = "Dome";
    protocol.presets[1] = { 1, "0102030405", "0102030406" };
    protocol.presets[2] = { 1, "0102030407", "0102030408" };
    protocol.focusOf(services::PtzFocus::Near) = { 1, "0102030409", "0102030400" };
    protocol.customs[2] = { 1, "010203040A", "", "Wiper" };
    services::PtzProtocolFile file(folders_.file("ptzprotocol.ini"));
    const int32_t id = file.add(protocol);
    ASSERT_GT(id, 0);
    makePtz();
    hub_->changeSettings([&](common::StationSettings& s) { s.channels[0].setPresetName(1, "Gate"); });

    const auto items = [this] {
        std::vector<std::pair<std::string, bool>> out;
        for (QAction* action : window_->menus()->presetMenu()->actions())
            if (!action->isSeparator())
                out.emplace_back(action->text().toStdString(), action->isEnabled());
        return out;
    };
    // Without PTZ on the camera every item is there and none can be used.
    for (const auto& [text, enabled] : items())
        EXPECT_EQ(enabled, text == "PTZ Protocol Manager...") << text;

    ptz_->manager().loadSlot(0, true, 0, id);
    const std::vector<std::pair<std::string, bool>> expected {
        { "Go to Preset 1", false },
        { "Go to Gate", true },
        { "Go to Preset 3", true },
        { "Go to Preset 4", false },
        { "Auto Focus", false },
        { "Focus Near", true },
        { "Focus Far", false },
        { "Custom Command 1", false },
        { "Custom Command 2", false },
        { "Wiper", true },
        { "Custom Command 4", false },
        { "Define Preset 1", false },
        { "Define Preset 2", true },
        { "Define Preset 3", true },
        { "Define Preset 4", false },
        { "Edit Preset Name", true },
        { "On Screen PTZ Control", true },
        { "PTZ Protocol Manager...", true },
    };
    EXPECT_EQ(items(), expected);

    // The items send their commands for the selected camera.
    panelPtz_.real = ptz_.get();
    hub_->setPtz(&panelPtz_);
    std::vector<std::pair<int, uint32_t>>& sent = panelPtz_.sent;
    for (QAction* action : window_->menus()->presetMenu()->actions())
        if (action->text() == "Go to Gate" || action->text() == "Wiper")
            action->trigger();
    ASSERT_TRUE(waitFor([&sent] { return sent.size() == 2; }, std::chrono::seconds(2)));
    EXPECT_EQ(sent, (std::vector<std::pair<int, uint32_t>> { { 0, cmd::kPtzGoToPreset1 + 1 }, { 0, cmd::kPtzCustom1 + 2 } }));
}

TEST_F(MainWindowTest, PresetNamesAreEditedAndSaved)
{
    start("", noDevices_);
    PresetNameDialog dialog({ "Door", "", "", "" }, window_.get());
    EXPECT_EQ(dialog.nameField(0)->text(), "Door");
    dialog.nameField(1)->setText("  Gate ");
    dialog.nameField(3)->setText(QString(300, 'x')); // longer than a settings value holds
    const auto names = dialog.names();
    EXPECT_EQ(names[0], "Door");
    EXPECT_EQ(names[1], "Gate");
    EXPECT_EQ(names[2], "");
    EXPECT_EQ(names[3].size(), 259u);

    DialogLauncher(window_.get()).applyPresetNames(2, names);
    EXPECT_EQ(hub_->settings().channels[2].presetName(1), "Gate");
    EXPECT_EQ(platform::getProfileString(folders_.file("vantry.ini"), "PTZ_ch03", "sPreset2", ""), "Gate");
    EXPECT_EQ(platform::getProfileString(folders_.file("vantry.ini"), "PTZ_ch03", "sPreset1", ""), "Door");
}

TEST_F(MainWindowTest, PtzProtocolManagerAddsEditsAndDeletesProtocols)
{
    start("", noDevices_);
    const std::string path = folders_.file("ptzprotocol.ini");
    std::set<int32_t> used;
    PtzProtocolDialog dialog(
        path, [&used](int32_t id) { return used.count(id) > 0; }, prompter_, window_.get());
    EXPECT_EQ(dialog.list()->count(), 0);

    // From a template: its codes, its serial settings, the name given.
    const int32_t dome = dialog.addProtocol("Dome", 1, 3);
    ASSERT_EQ(dome, 100);
    EXPECT_EQ(dialog.moveField(services::PtzMove::TiltUp, false)->text().toStdString(), "FF03000800202B");
    EXPECT_EQ(dialog.moveField(services::PtzMove::TiltUp, false)->text().size(), 14);
    EXPECT_EQ(dialog.baudRateBox()->currentText().toStdString(), "2400");
    const int32_t empty = dialog.addProtocol("Plain");
    ASSERT_EQ(empty, 101);
    EXPECT_EQ(dialog.addProtocol("Dome"), 0);
    ASSERT_FALSE(prompter_.shown.empty());
    EXPECT_EQ(prompter_.shown.back().text, "The PTZ protocol name already exists. Please change the PTZ protocol name.");
    EXPECT_EQ(dialog.list()->count(), 2);

    // Edits are saved; a rename onto another protocol's name is refused.
    dialog.moveField(services::PtzMove::PanLeft, false)->setText("a0b1");
    dialog.parityBox()->setCurrentIndex(3);
    ASSERT_TRUE(dialog.saveCurrent());
    services::PtzProtocolFile file(path);
    services::PtzProtocol plain;
    ASSERT_TRUE(file.load(empty, plain));
    EXPECT_EQ(plain.move(services::PtzMove::PanLeft).act, "a0b1");
    EXPECT_EQ(plain.parity, 3);
    dialog.nameField()->setText("Dome");
    EXPECT_FALSE(dialog.saveCurrent());
    EXPECT_EQ(file.findName(empty), "Plain");

    // Leaving a modified protocol asks; no drops the change.
    prompter_.answers = { false };
    dialog.list()->setCurrentRow(0);
    ASSERT_FALSE(prompter_.asked.empty());
    EXPECT_EQ(prompter_.asked.back().text, "The Protocol content has been modified! \n\n Do you want to save the change?");
    EXPECT_EQ(dialog.currentId(), dome);

    // A protocol a camera uses stays; another goes.
    used.insert(dome);
    EXPECT_FALSE(dialog.deleteCurrent());
    EXPECT_EQ(prompter_.shown.back().text, "The PTZ protocol cannot be removed since there is a camera using the PTZ protocol.");
    used.clear();
    EXPECT_TRUE(dialog.deleteCurrent());
    EXPECT_EQ(file.listNames(), (std::vector<std::string> { "Plain" }));
    EXPECT_EQ(dialog.currentId(), empty);
}

TEST_F(MainWindowTest, CameraOptionsChooseTheProtocolAndPortOrNoPtz)
{
    start("[PTZ_ch01]\nm_fEnablePTZControl=1\nnComPort=2\nnProtocolID=101\n", noDevices_);
    const common::ChannelSettings before = hub_->settings().channels[0];
    CameraOptionsPage page(0, before, hub_->captureSettings(0), {}, false, texts_, prompter_, [](uint32_t) {});
    EXPECT_EQ(page.ptzProtocol, nullptr);
    EXPECT_EQ(page.channelSettings().ptzProtocolId, 101); // untouched without the choice

    // COM 2 stands for a device that is there, the others for ones that are not.
    page.setPtzProtocols({ { 100, "Dome" }, { 101, "Pelco-D (address 1)" } },
                         [](int port) { return port == 2 ? std::string("/dev/null") : "/dev/ttyNone" + std::to_string(port); });
    ASSERT_NE(page.ptzProtocol, nullptr);
    ASSERT_EQ(page.ptzProtocol->count(), 4);
    EXPECT_EQ(page.ptzProtocol->itemText(0).toStdString(), "Non-PTZ camera");
    EXPECT_EQ(page.ptzProtocol->itemText(3).toStdString(), "Pelco-P (address 1)"); // the template not made yet
    EXPECT_EQ(page.ptzProtocol->currentText().toStdString(), "Pelco-D (address 1)");
    EXPECT_EQ(page.comPort->value(), 2);
    EXPECT_EQ(page.comDevice->text(), "/dev/null");
    page.comPort->setValue(3);
    EXPECT_EQ(page.comDevice->text(), "/dev/ttyNone3 (not present)");

    page.ptzProtocol->setCurrentIndex(1);
    common::ChannelSettings chosen = page.channelSettings();
    EXPECT_EQ(chosen.ptzControlEnabled, 1);
    EXPECT_EQ(chosen.ptzProtocolId, 100);
    EXPECT_EQ(chosen.serialPort, 3);

    page.ptzProtocol->setCurrentIndex(0);
    chosen = page.channelSettings();
    EXPECT_EQ(chosen.ptzControlEnabled, 0);
    EXPECT_EQ(chosen.ptzProtocolId, 101); // the stored one, kept for when PTZ is chosen again
}

// A fresh station has no protocol at all: the camera's list offers the ready ones, and the
// one chosen becomes a protocol when the sheet is confirmed (once, for every camera choosing it).
TEST_F(MainWindowTest, APtzTemplateChosenOnAFreshStationBecomesTheCamerasProtocol)
{
    start("", noDevices_);
    makePtz();
    std::vector<std::unique_ptr<CameraOptionsPage>> pages;
    for (int camera : { 0, 1 }) {
        pages.push_back(std::make_unique<CameraOptionsPage>(camera, hub_->settings().channels[static_cast<size_t>(camera)],
                                                            hub_->captureSettings(camera), std::vector<PictureSize> {}, false,
                                                            texts_, prompter_, [](uint32_t) {}));
        pages.back()->setPtzProtocols({});
        ASSERT_EQ(pages.back()->ptzProtocol->count(), 3);
        EXPECT_EQ(pages.back()->ptzProtocol->itemText(1).toStdString(), "Pelco-D (address 1)");
        EXPECT_EQ(pages.back()->ptzProtocol->itemText(2).toStdString(), "Pelco-P (address 1)");
        pages.back()->ptzProtocol->setCurrentIndex(2);
        pages.back()->comPort->setValue(2);
    }
    DialogLauncher launcher(window_.get());
    EXPECT_EQ(launcher.applyCameraOptions({ pages[0].get(), pages[1].get() }), (std::vector<int> { 0, 1 }));
    services::PtzProtocolFile file(folders_.file("ptzprotocol.ini"));
    EXPECT_EQ(file.listNames(), std::vector<std::string> { "Pelco-P (address 1)" });
    const int32_t id = file.findId("Pelco-P (address 1)");
    ASSERT_GT(id, 0);
    for (int camera : { 0, 1 }) {
        const common::ChannelSettings& settings = hub_->settings().channels[static_cast<size_t>(camera)];
        EXPECT_EQ(settings.ptzControlEnabled, 1) << camera;
        EXPECT_EQ(settings.ptzProtocolId, id) << camera;
        EXPECT_EQ(settings.serialPort, 2) << camera;
    }
    EXPECT_EQ(platform::getProfileString(folders_.file("vantry.ini"), "PTZ_ch02", "nProtocolID", ""), std::to_string(id));
    launcher.reloadPtzSlots();
    EXPECT_EQ(ptz_->capabilityMask(1), 31u); // tilt, pan, zoom, focus, presets
}

// The Settings menu reaches the PTZ Protocol Manager (the PTZ menu is greyed out until a camera
// has a protocol) and switches remote viewing in a browser on and off.
TEST_F(MainWindowTest, SettingsMenuOpensThePtzManagerAndSwitchesBrowserViewing)
{
    start("[WebServer]\nnTCPPort=" + std::to_string(vantry::test::freePort()) + "\n", noDevices_);
    WebServerControl web(*hub_, [](int, int, int, common::JpegEncoder&, std::vector<uint8_t>&, std::time_t&) { return false; });
    hub_->setWebServer(&web);
    // The hub lets go of the web server before it goes, whatever happens below.
    struct Detach {
        StationHub* hub;
        ~Detach()
        {
            hub->close();
            hub->setWebServer(nullptr);
        }
    } detach { hub_.get() };
    web.startUp();
    StationMenus* menus = window_->menus();

    QAction* browser = menus->preferenceAction(cmd::kWebServerServing);
    ASSERT_NE(browser, nullptr);
    EXPECT_EQ(browser->text(), "Enable Remote Viewing on Internet &Browser");
    emit menus->preferenceMenu()->aboutToShow();
    EXPECT_FALSE(browser->isChecked());
    browser->trigger();
    EXPECT_TRUE(waitFor([&web] { return web.isServing(); }));
    emit menus->preferenceMenu()->aboutToShow();
    EXPECT_TRUE(browser->isChecked());
    browser->trigger();
    EXPECT_TRUE(waitFor([&web] { return !web.isServing(); }));
    EXPECT_EQ(hub_->settings().webServerEnabled, 0);

    QAction* manager = menus->preferenceAction(cmd::kPtzProtocolManager);
    ASSERT_NE(manager, nullptr);
    EXPECT_TRUE(manager->isEnabled());
    QString opened;
    QTimer::singleShot(0, [&opened] {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* dialog = dynamic_cast<PtzProtocolDialog*>(widget); dialog && dialog->isVisible()) {
                opened = dialog->windowTitle();
                dialog->reject();
            }
    });
    manager->trigger();
    EXPECT_EQ(opened, "PTZ Protocol Manager");
}

// A camera without its device is no black square: the tile says "No camera" (none assigned) or
// "Camera lost" (assigned, not there), and whose tile it is.
TEST_F(MainWindowTest, ATileWithoutItsCameraSaysWhyAndWhoseItIs)
{
    start("[Preference_ch01]\nsCameraName=Front door\n[ZtCAP02]\nVideoDevice=/dev/video77\n"
          "[ZtCAP04]\nVideoDevice=rtsp://admin:hunter22@127.0.0.1:9/main\n",
          noDevices_);
    SplitScreen* split = window_->splitScreen();
    EXPECT_EQ(split->missingNotice(0), "No camera");
    EXPECT_EQ(split->missingNotice(1), "Camera lost");
    EXPECT_EQ(split->missingNotice(2), "No camera");
    EXPECT_EQ(split->missingDevice(1), "/dev/video77");
    // A network camera's tile names its address, never its password.
    EXPECT_EQ(split->missingDevice(3), "rtsp://admin:***@127.0.0.1:9/main");

    const QImage picture = split->grab().toImage();
    const auto lightPixels = [&picture](const QRect& area) {
        int count = 0;
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x)
                if (qGray(picture.pixel(x, y)) > 120)
                    ++count;
        return count;
    };
    for (int camera : { 0, 1 }) {
        const QRect video = split->videoRect(camera);
        const QRect cell = split->cellRect(camera);
        const QRect bar(video.left(), cell.top() + 1, video.width(), video.top() - cell.top() - 1);
        EXPECT_GT(lightPixels(video), 20) << "camera " << camera + 1 << ": the tile says nothing";
        EXPECT_GT(lightPixels(bar), 5) << "camera " << camera + 1 << ": the caption has no name";
    }
}

// Help with a manual but no program that can show it (no display, Chromium as root without a
// sandbox): xdg-open fails after it started, and the station says so and where the manual is.
TEST_F(MainWindowTest, HelpSaysWhereTheManualIsWhenNoProgramCanShowIt)
{
    namespace fs = std::filesystem;
    const fs::path root = folders_.root();
    programFolder_ = (root / "programs").string();
    fs::create_directories(root / "programs" / "manual");
    std::ofstream(root / "programs" / "manual" / "index.html") << "<h1>Manual</h1>";
    struct Saved {
        std::string name;
        std::optional<std::string> value;
    };
    std::vector<Saved> saved;
    for (const char* name : { "DISPLAY", "WAYLAND_DISPLAY", "BROWSER" }) {
        const char* value = std::getenv(name);
        saved.push_back({ name, value ? std::optional<std::string>(value) : std::nullopt });
    }
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("BROWSER", "false", 1);
    start("", noDevices_);

    window_->sendCommand(cmd::kHelp);
    const bool told = waitFor([this] { return !prompter_.shown.empty(); }, std::chrono::seconds(30));
    for (const Saved& s : saved)
        s.value ? ::setenv(s.name.c_str(), s.value->c_str(), 1) : ::unsetenv(s.name.c_str());
    ASSERT_TRUE(told) << "Help stayed silent";
    EXPECT_EQ(prompter_.shown[0].id, 61337);
    const QString manual = QString::fromStdString((root / "programs" / "manual" / "index.html").string());
    EXPECT_TRUE(prompter_.shown[0].text.contains(manual)) << prompter_.shown[0].text.toStdString();
    EXPECT_NE(fileText(folders_.file("vantry.log")).find("Help: no program could show the manual"), std::string::npos);
}

// A code that is no hex (a hand-edited file) would go out as zero bits: saving names the field.
TEST_F(MainWindowTest, PtzProtocolManagerRefusesACodeThatIsNoHex)
{
    start("", noDevices_);
    const std::string path = folders_.file("ptzprotocol.ini");
    folders_.write("ptzprotocol.ini",
                   "[general]\ntotal=1\nnext_id=101\n[protocol_1]\nid=100\nname=Dome\ncmd_length=3\n"
                   "tilt_up_act=010203\ntilt_up_pause=QQQQQQ\n");
    PtzProtocolDialog dialog(path, {}, prompter_, window_.get());
    ASSERT_EQ(dialog.list()->count(), 1);
    EXPECT_FALSE(dialog.saveCurrent());
    ASSERT_EQ(prompter_.shown.size(), 1u);
    EXPECT_TRUE(prompter_.shown[0].text.contains("Tilt Up, stop code")) << prompter_.shown[0].text.toStdString();
    EXPECT_TRUE(prompter_.shown[0].text.contains("QQQQQQ"));
    dialog.moveField(services::PtzMove::TiltUp, true)->setText("010200");
    EXPECT_TRUE(dialog.saveCurrent());
    services::PtzProtocol saved;
    ASSERT_TRUE(services::PtzProtocolFile(path).load(100, saved));
    EXPECT_EQ(saved.move(services::PtzMove::TiltUp).pause, "010200");
}

// A wrong mail password keeps the mail and is told in the Logs window; once the user corrects
// it (Preferences, "Outgoing mail server..."), the waiting mail goes out at once, not with the
// next event or after the retry delay.
TEST_F(MainWindowTest, AWaitingMailGoesOutAsSoonAsTheMailServerIsCorrected)
{
    namespace fs = std::filesystem;
    const fs::path received = fs::path(folders_.root()) / "received";
    fs::create_directories(received);
    services::test::MailServerPeer peer(received, { "--mode", "plain", "--auth-required" });
    ASSERT_GT(peer.port(), 0);
    start("[Notification]\nIPChangefIPChange=1\nm_sIPChangeTo=guard@example.com\n[EmailServer]\nServer=" + peer.address()
              + "\nUserName=station\nPW=wrong\nFrom=station@example.com\n",
          noDevices_);
    NotificationService::Options options;
    options.audioSink = "fakesink";
    options.mailRetryDelay = std::chrono::hours(1);
    auto notifications = std::make_unique<NotificationService>(*hub_, options);
    hub_->addEventListener(notifications.get());
    notifications->addressReport("The address is now 192.0.2.7.");
    const auto refusalLogged = [&] {
        const auto texts = log();
        return std::count_if(texts.begin(), texts.end(), [](const std::string& t) {
            return t.find("refused the user name or password") != std::string::npos;
        });
    };
    ASSERT_TRUE(waitFor([&] { return refusalLogged() == 1; }, std::chrono::seconds(30)));

    QTimer::singleShot(0, [&] {
        ASSERT_TRUE(waitFor([] { return qobject_cast<PreferencesDialog*>(QApplication::activeModalWidget()) != nullptr; }));
        auto* preferences = qobject_cast<PreferencesDialog*>(QApplication::activeModalWidget());
        QTimer::singleShot(0, [] {
            ASSERT_TRUE(
                waitFor([] { return qobject_cast<EmailServerOptionsDialog*>(QApplication::activeModalWidget()) != nullptr; }));
            auto* server = qobject_cast<EmailServerOptionsDialog*>(QApplication::activeModalWidget());
            EXPECT_TRUE(server->acceptSelfSigned->isVisibleTo(server));
            server->password->setText("s3cret");
            server->accept();
        });
        preferences->mailServer->click();
        preferences->accept();
    });
    window_->sendCommand(cmd::kPreferences);
    EXPECT_EQ(hub_->settings().smtpPassword, "s3cret");
    ASSERT_TRUE(waitFor([&] { return fs::exists(received / "mail-1.json"); }, std::chrono::seconds(30)));
    EXPECT_NE(services::test::readText(received / "mail-1.json").find("192.0.2.7"), std::string::npos);
    EXPECT_EQ(refusalLogged(), 1) << "told once";
    hub_->close(); // before the listener goes
}

} // namespace
} // namespace vantry::station::ui
