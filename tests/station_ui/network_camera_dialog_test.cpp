// Network cameras in the Devices dialog, against real peers on the loopback: the Test of
// "Add network camera…" against a fake RTSP camera with a user name and password, "Find
// cameras…" against the ONVIF camera of the tests (answering a probe sent straight to it),
// and what the rows of "Device Settings" offer and refuse.
#include "fake_camera.h"

#include "netcam/camera_url.h"
#include "station/ui/devices_dialog.h"
#include "station/ui/network_camera_dialog.h"
#include "station/ui/prompter.h"

#include "test_support/child_process.h"
#include "test_support/free_port.h"
#include "test_support/temp_folder.h"
#include "test_support/wait.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <fstream>

using namespace vantry::station;
using namespace vantry::station::ui;
using namespace vantry::test;
using namespace std::chrono_literals;

namespace {

struct SilentPrompter final : Prompter {
    std::vector<QString> shown;
    void inform(QWidget*, int, const QString& text) override { shown.push_back(text); }
    bool ask(QWidget*, int, const QString& text) override
    {
        shown.push_back(text);
        return false;
    }
};

// Every text the dialog shows people, for checking that no password is among them.
QString shownTexts(const NetworkCameraDialog& dialog)
{
    return dialog.windowTitle() + "\n" + dialog.urlField->text() + "\n" + dialog.substreamField->text() + "\n"
        + dialog.testAnswer->text() + "\n" + dialog.testAnswer->toolTip() + "\n" + dialog.findAnswer->text() + "\n"
        + dialog.findAnswer->toolTip() + "\n" + dialog.problemLabel->text();
}

std::array<NetworkCamera, 4> noNetworkCameras()
{
    return {};
}

TEST(NetworkCameraDialog, TestAnswersWithWhatTheCameraSendsOrWhyNot)
{
    const std::string password = "Pa55:w@rd/x";
    FakeRtspCamera camera(0, "admin", password);
    FakeStream stream;
    stream.clip = makeClip(FakeCodec::H264, 320, 240, 25, 25, 25);
    stream.withSound = true;
    stream.aacSound = true;
    camera.addStream(stream);
    ASSERT_TRUE(camera.start());
    const std::string address = camera.url("/main", false);
    const std::string nobody = "rtsp://127.0.0.1:" + std::to_string(freePort()) + "/main";

    const struct {
        const char* name;
        std::string url;
        std::string user;
        std::string password;
        QString answer;
    } cases[] = {
        { "right password", address, "admin", password, "H.264 320x240 at 25 pictures/s, sound AAC" },
        { "wrong password", address, "admin", "wrong-Secret", "Test failed: the camera refused the user name or password." },
        { "credentials written into the address", vantry::netcam::withCredentials(address, "admin", password), "", "",
          "H.264 320x240 at 25 pictures/s, sound AAC" },
        { "nobody listening", nobody, "admin", password, "Test failed: cannot reach the host." },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NetworkCameraDialog dialog(noNetworkCameras(), 1, {});
        std::vector<std::string> logged;
        dialog.log = [&](const std::string& line) { logged.push_back(line); };
        dialog.urlField->setText(QString::fromStdString(c.url));
        dialog.userField->setText(QString::fromStdString(c.user));
        dialog.passwordField->setText(QString::fromStdString(c.password));
        const auto started = std::chrono::steady_clock::now();
        dialog.testButton->click();
        // The test runs beside the UI thread, which goes on at once.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
        EXPECT_TRUE(dialog.testRunning());
        EXPECT_FALSE(dialog.testButton->isEnabled());
        ASSERT_TRUE(waitFor([&] { return !dialog.testRunning(); }, 12s));
        EXPECT_LT(std::chrono::steady_clock::now() - started, 11s);
        EXPECT_EQ(dialog.testAnswer->text(), c.answer);
        EXPECT_TRUE(dialog.testButton->isEnabled());
        // The answer is also written to the log, with the address and without the password.
        ASSERT_EQ(logged.size(), 1u);
        const std::string said =
            c.answer.startsWith("Test failed: ") ? "failed: " + c.answer.mid(13).toStdString() : c.answer.toStdString() + ".";
        EXPECT_EQ(logged[0], "Network camera test of " + (c.url == nobody ? nobody : address) + " for camera 2: " + said);
        for (const std::string& secret : { password, std::string("wrong-Secret"), vantry::netcam::percentEncode(password) }) {
            EXPECT_FALSE(shownTexts(dialog).contains(QString::fromStdString(secret))) << shownTexts(dialog).toStdString();
            EXPECT_EQ(logged[0].find(secret), std::string::npos) << logged[0];
        }
    }
}

TEST(NetworkCameraDialog, OkGivesTheRowTheAddressWithCredentialsInsideOrSaysWhyNot)
{
    NetworkCameraDialog dialog(noNetworkCameras(), 2, {});
    EXPECT_EQ(dialog.camera(), 2);
    dialog.urlField->setText(" rtsp://cam.local:8554/live/main ");
    dialog.userField->setText("admin");
    dialog.passwordField->setText("p@ss w:rd");
    dialog.transportList->setCurrentIndex(1);
    dialog.substreamField->setText("rtsp://cam.local:8554/live/sub");
    EXPECT_TRUE(dialog.problem().isEmpty());
    const NetworkCamera result = dialog.networkCamera();
    EXPECT_EQ(result.url, "rtsp://admin:p%40ss%20w%3Ard@cam.local:8554/live/main");
    EXPECT_EQ(result.transport, "udp");
    EXPECT_EQ(result.substreamUrl, "rtsp://admin:p%40ss%20w%3Ard@cam.local:8554/live/sub");

    // Reopened on that camera: the password back in its hidden field, never in the address.
    std::array<NetworkCamera, 4> current {};
    current[2] = result;
    NetworkCameraDialog again(current, 2, {});
    EXPECT_EQ(again.urlField->text(), "rtsp://cam.local:8554/live/main");
    EXPECT_EQ(again.substreamField->text(), "rtsp://cam.local:8554/live/sub");
    EXPECT_EQ(again.passwordField->text(), "p@ss w:rd");
    EXPECT_EQ(again.passwordField->echoMode(), QLineEdit::Password);
    EXPECT_EQ(again.networkCamera(), result);

    const struct {
        const char* url;
        const char* user;
        const char* password;
        const char* substream;
        const char* problem;
    } refused[] = {
        { "", "", "", "", "Enter the camera's address" },
        { "ftp://cam.local/x", "", "", "", "The camera's address cannot be used" },
        { "rtsp://cam.local:99999/x", "", "", "", "The camera's address cannot be used" },
        { "rtsp://cam.local/x", "", "secret", "", "A password needs the user name" },
        { "rtsp://cam.local/x", "admin", "secret", "sub stream", "The substream's address cannot be used" },
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.url);
        NetworkCameraDialog bad(noNetworkCameras(), 0, {});
        bad.urlField->setText(c.url);
        bad.userField->setText(c.user);
        bad.passwordField->setText(c.password);
        bad.substreamField->setText(c.substream);
        bad.accept();
        EXPECT_NE(bad.QDialog::result(), QDialog::Accepted);
        EXPECT_TRUE(bad.problemLabel->text().startsWith(c.problem)) << bad.problemLabel->text().toStdString();
        EXPECT_FALSE(bad.problemLabel->text().contains("secret"));
    }
}

// The ONVIF camera of the tests as a process, answering probes sent straight to it.
class OnvifCamera {
public:
    OnvifCamera()
        : discoveryPort_(freePort())
    {
        log_ = folder_.path() + "/responder.log";
        process_ = std::make_unique<ChildProcess>(
            std::vector<std::string> { "/usr/bin/python3", std::string(VANTRY_SOURCE_DIR) + "/tests/netcam/onvif_responder.py",
                                       "--user", "admin", "--password", "p@ss w:rd", "--rtsp-port", "8554",
                                       "--discovery-interface", "127.0.0.1", "--discovery-port", std::to_string(discoveryPort_) },
            std::vector<std::string> {}, log_);
        waitFor([&] { return port() != 0; }, 15s);
    }
    int port() const
    {
        std::ifstream in(log_);
        std::string word;
        int port = 0;
        return in >> word >> port && word == "ready" ? port : 0;
    }
    // Where the dialog sends its probe: this camera on the loopback, never the network.
    vantry::netcam::DiscoveryOptions discovery() const
    {
        vantry::netcam::DiscoveryOptions options;
        options.group = "127.0.0.1";
        options.port = discoveryPort_;
        options.interfaceAddress = "127.0.0.1";
        options.listenMs = 1000;
        return options;
    }

private:
    TempFolder folder_;
    int discoveryPort_;
    std::string log_;
    std::unique_ptr<ChildProcess> process_;
};

TEST(NetworkCameraDialog, FindCamerasListsWhoAnsweredAndFillsBothStreams)
{
    OnvifCamera onvif;
    ASSERT_NE(onvif.port(), 0);
    NetworkCameraDialog dialog(noNetworkCameras(), 0, onvif.discovery());
    EXPECT_FALSE(dialog.searching()) << "nothing is sent before the user asks";

    dialog.findButton->click();
    EXPECT_TRUE(dialog.searching());
    ASSERT_TRUE(waitFor([&] { return !dialog.searching(); }, 10s));
    ASSERT_EQ(dialog.foundList->topLevelItemCount(), 1) << dialog.findAnswer->text().toStdString();
    const QTreeWidgetItem* row = dialog.foundList->topLevelItem(0);
    EXPECT_EQ(row->text(0), "127.0.0.1");
    EXPECT_EQ(row->text(1), "Acme");
    EXPECT_EQ(row->text(2), "YardCam 200");
    EXPECT_TRUE(dialog.findAnswer->text().startsWith("One camera answered."));

    // Without a user name nothing is asked; with a wrong password the refusal is shown.
    dialog.useFoundCamera(0);
    EXPECT_FALSE(dialog.lookingUp());
    EXPECT_EQ(dialog.findAnswer->text(), "Enter the camera's user name and password first.");
    dialog.userField->setText("admin");
    dialog.passwordField->setText("not-the-password");
    dialog.useFoundCamera(0);
    ASSERT_TRUE(waitFor([&] { return !dialog.lookingUp(); }, 15s));
    EXPECT_EQ(dialog.findAnswer->text(), "The camera did not give its streams: the camera refused the user name or password.");
    EXPECT_TRUE(dialog.urlField->text().isEmpty());
    EXPECT_FALSE(shownTexts(dialog).contains("not-the-password"));

    dialog.passwordField->setText("p@ss w:rd");
    dialog.foundList->setCurrentItem(dialog.foundList->topLevelItem(0));
    dialog.useFoundButton->click();
    ASSERT_TRUE(waitFor([&] { return !dialog.lookingUp(); }, 15s));
    EXPECT_EQ(dialog.findAnswer->text(), "Filled in the camera's main stream and substream.");
    EXPECT_EQ(dialog.urlField->text(), "rtsp://127.0.0.1:8554/main");
    EXPECT_EQ(dialog.substreamField->text(), "rtsp://127.0.0.1:8554/sub");
    EXPECT_EQ(dialog.networkCamera().url, "rtsp://admin:p%40ss%20w%3Ard@127.0.0.1:8554/main");
    EXPECT_EQ(dialog.networkCamera().substreamUrl, "rtsp://admin:p%40ss%20w%3Ard@127.0.0.1:8554/sub");
    EXPECT_FALSE(shownTexts(dialog).contains("p@ss")) << shownTexts(dialog).toStdString();
}

TEST(NetworkCameraDialog, FindCamerasSaysWhenNobodyAnswersOrNothingCanBeSent)
{
    vantry::netcam::DiscoveryOptions nobody;
    nobody.group = "127.0.0.1";
    nobody.port = freePort();
    nobody.interfaceAddress = "127.0.0.1";
    nobody.listenMs = 300;
    vantry::netcam::DiscoveryOptions broken = nobody;
    broken.group = "not an address";
    const struct {
        const char* name;
        vantry::netcam::DiscoveryOptions options;
        const char* answer;
    } cases[] = {
        { "nobody", nobody, "No camera answered." },
        { "broken", broken, "Cannot search for cameras: " },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NetworkCameraDialog dialog(noNetworkCameras(), 0, c.options);
        std::vector<std::string> logged;
        dialog.log = [&](const std::string& line) { logged.push_back(line); };
        dialog.findCameras();
        ASSERT_TRUE(waitFor([&] { return !dialog.searching(); }, 5s));
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].rfind(
                      c.name == std::string("nobody") ? "Find cameras: 0 cameras answered." : "Find cameras: cannot search: ", 0),
                  0u)
            << logged[0];
        EXPECT_TRUE(dialog.findAnswer->text().startsWith(c.answer)) << dialog.findAnswer->text().toStdString();
        EXPECT_EQ(dialog.foundList->topLevelItemCount(), 0);
        EXPECT_TRUE(dialog.findButton->isEnabled());
    }
}

std::vector<CaptureDevice> localVideo()
{
    return { { DeviceKind::Video, "/dev/video0", "Front door" } };
}

std::vector<CaptureDevice> localAudio()
{
    return { { DeviceKind::Audio, "mic:0", "Door mic" } };
}

TEST(DevicesDialog, ANetworkCameraIsShownWithoutItsPasswordAndOffersItsOwnSound)
{
    SilentPrompter prompter;
    std::array<DeviceChoice, 4> current {};
    current[1] = { "rtsp://admin:s%3Acret@10.0.0.5/main", "camera", "udp", "rtsp://admin:s%3Acret@10.0.0.5/sub" };
    DevicesDialog dialog(localVideo(), localAudio(), current, false, false, prompter);
    EXPECT_EQ(dialog.windowTitle(), "Device Settings");
    EXPECT_EQ(dialog.videoLists[1]->currentText(), "rtsp://admin:***@10.0.0.5/main");
    EXPECT_EQ(dialog.audioLists[1]->currentText(), "Camera sound");
    EXPECT_EQ(dialog.choices(), current);
    EXPECT_EQ(dialog.audioLists[0]->findData(QString("camera")), -1) << "a local camera has no sound of its own";

    // The row goes back to a local device: its camera's sound goes, the options are not stored.
    dialog.videoLists[1]->setCurrentIndex(1);
    EXPECT_EQ(dialog.audioLists[1]->findData(QString("camera")), -1);
    EXPECT_EQ(dialog.audioLists[1]->currentText(), "None");
    EXPECT_EQ(dialog.choices()[1], (DeviceChoice { "/dev/video0", "" }));

    // "Add network camera…" confirmed for camera 3.
    dialog.setNetworkCamera(2, NetworkCamera { "rtsp://u:pw%40x@cam.local/h264", "tcp", "" });
    EXPECT_EQ(dialog.videoLists[2]->currentText(), "rtsp://u:***@cam.local/h264");
    EXPECT_TRUE(dialog.audioLists[2]->isEnabled());
    EXPECT_NE(dialog.audioLists[2]->findData(QString("camera")), -1);
    EXPECT_EQ(dialog.choices()[2], (DeviceChoice { "rtsp://u:pw%40x@cam.local/h264", "", "tcp", "" }));
    // The row still offers its earlier network camera after a detour to a local device.
    dialog.videoLists[1]->setCurrentIndex(dialog.videoLists[1]->count() - 1);
    EXPECT_EQ(dialog.choices()[1].substreamUrl, "rtsp://admin:s%3Acret@10.0.0.5/sub");
}

// The whole way from the button: the row last used is the one offered, and OK fills it.
TEST(DevicesDialog, AddNetworkCameraActsOnTheRowLastUsed)
{
    SilentPrompter prompter;
    DevicesDialog dialog(localVideo(), localAudio(), {}, false, false, prompter);
    dialog.show();
    dialog.activateWindow();
    dialog.videoLists[2]->setFocus();
    QApplication::processEvents();
    ASSERT_EQ(dialog.lastUsedCamera(), 2);

    int offered = -1;
    QTimer::singleShot(100, &dialog, [&offered] {
        NetworkCameraDialog* add = nullptr;
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* candidate = qobject_cast<NetworkCameraDialog*>(widget); candidate && candidate->isVisible())
                add = candidate;
        ASSERT_NE(add, nullptr);
        offered = add->camera();
        add->urlField->setText("rtsp://viewer:gate%2F7@192.0.2.10/stream1");
        add->transportList->setCurrentIndex(1);
        add->accept();
    });
    dialog.addNetworkCameraButton->click();
    EXPECT_EQ(offered, 2);
    EXPECT_EQ(dialog.videoLists[2]->currentText(), "rtsp://viewer:***@192.0.2.10/stream1");
    EXPECT_EQ(dialog.choices()[2], (DeviceChoice { "rtsp://viewer:gate%2F7@192.0.2.10/stream1", "", "udp", "" }));
    EXPECT_EQ(dialog.videoLists[0]->currentIndex(), 0);
}

TEST(DevicesDialog, OneNetworkCameraOnTwoRowsIsRefusedWhateverTheCredentials)
{
    SilentPrompter prompter;
    const struct {
        std::array<DeviceChoice, 4> choices;
        int id;
    } cases[] = {
        { { { { "rtsp://a:1@cam/main", "" }, { "rtsp://b:2@cam/main", "" }, {}, {} } }, 61359 },
        { { { { "rtsp://a:1@cam/main", "" }, {}, { "rtsp://cam/main", "" }, {} } }, 61359 },
        { { { { "rtsp://cam/main", "camera" }, { "rtsp://cam/other", "camera" }, {}, {} } }, 0 },
        { { { { "rtsp://cam/main", "mic:0" }, { "rtsp://cam/other", "mic:0" }, {}, {} } }, 61360 },
    };
    for (const auto& c : cases) {
        DevicesDialog dialog(localVideo(), localAudio(), c.choices, false, false, prompter);
        EXPECT_EQ(dialog.check().messageId, c.id) << c.choices[0].video << " / " << c.choices[1].video;
        EXPECT_FALSE(dialog.check().text.contains(":1@")) << "a refusal names cameras, never addresses";
    }
}

} // namespace
