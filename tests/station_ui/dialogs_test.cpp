// The dialogs' checks: ranges, refusals with their message numbers and texts, and what a
// confirmed dialog stores.
#include "ui_test_support.h"
#include "test_support/free_port.h"

#include "station/core/capture/camera_channel.h"
#include "station/ui/camera_options_page.h"
#include "station/ui/compression_dialog.h"
#include "station/ui/detection_preview.h"
#include "station/ui/devices_dialog.h"
#include "station/ui/log_dialog.h"
#include "station/ui/login_dialog.h"
#include "station/ui/mail_dialogs.h"
#include "station/ui/mask_editor.h"
#include "station/ui/mask_view.h"
#include "station/ui/motion_options_dialog.h"
#include "station/ui/preferences_dialog.h"
#include "station/ui/record_storage_dialog.h"
#include "station/ui/remote_viewing_dialog.h"
#include "station/ui/schedule_dialog.h"
#include "station/ui/schedule_grid.h"
#include "station/ui/ui_texts.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QLineEdit>
#include <QTest>
#include <QTreeWidget>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace vantry::station::ui {
namespace {

using test::RecordingPrompter;

// A port that is in use while the object lives.
class TakenPort {
public:
    // Binds to port 0, since the value-initialised address leaves sin_port zero, so the system
    // picks a free port. listen() keeps that port in use, and getsockname() reads back which port
    // was chosen.
    TakenPort()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 1);
        // getsockname() takes the buffer size in this variable and writes the address length back
        // into it.
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        // The port arrives in network byte order and is turned into a host int for the dialogs'
        // text fields.
        port_ = ntohs(address.sin_port);
    }
    // Closing the socket frees the port when the object goes out of scope at the end of the test.
    ~TakenPort() { ::close(fd_); }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

using vantry::test::freePort;

TEST(LoginDialog, AWrongPasswordKeepsTheDialogOpenAsOftenAsTried)
{
    UiTexts texts;
    RecordingPrompter prompter;
    LoginDialog dialog("Secret", texts, prompter);
    // Each wrong attempt is refused: the comparison is exact in both case and trailing space, and
    // an empty password also fails. Every refusal shows its own message, which gives the count of
    // three.
    for (const char* attempt : { "secret", "Secret ", "" }) {
        dialog.passwordField()->setText(attempt);
        // accept() with a wrong password leaves the result Rejected, meaning the dialog stays open
        // for another try.
        dialog.accept();
        EXPECT_EQ(dialog.result(), QDialog::Rejected) << attempt;
    }
    ASSERT_EQ(prompter.shown.size(), 3u);
    EXPECT_EQ(prompter.shown[0].id, 61206);
    EXPECT_EQ(prompter.shown[0].text, "Password is incorrect!\n\n Please retry again.");
    dialog.passwordField()->setText("Secret");
    dialog.accept();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

TEST(PreferencesDialog, FieldsAreCheckedInOrderAndStoredInMilliseconds)
{
    common::StationSettings settings;
    RecordingPrompter prompter;
    const struct {
        const char* field;
        const char* value;
        int id;
        const char* text;
    } cases[] = {
        { "loop", "0", 0, "Please enter an integer between 1 and 60." },
        { "loop", "61", 0, "Please enter an integer between 1 and 60." },
        { "loop", "x", 0, "Please enter an integer between 1 and 60." },
        { "pause", "4", 0, "Please enter an integer between 5 and 600." },
        { "pause", "601", 0, "Please enter an integer between 5 and 600." },
        { "hour", "24", 0, "Please enter an integer between 0 and 23." },
        { "hour", "-1", 0, "Please enter an integer between 0 and 23." },
        { "password", "", 61393, "You must enter the password first." },
    };
    // Each case starts from valid values (3, 10, 3) and breaks a single field, so the refusal can
    // only come from that field.
    for (const auto& c : cases) {
        PreferencesDialog dialog(settings, prompter);
        dialog.loopSeconds->setText("3");
        dialog.pauseSeconds->setText("10");
        dialog.restartHour->setText("3");
        // Maps the field name in the case to the dialog's own widget, which the test later
        // compares with the refusal's focus.
        QLineEdit* field = std::string(c.field) == "loop" ? dialog.loopSeconds
            : std::string(c.field) == "pause"             ? dialog.pauseSeconds
            : std::string(c.field) == "hour"              ? dialog.restartHour
                                                          : dialog.password;
        // The empty password is refused only when password protection is ticked, so the password
        // case ticks it first.
        if (field == dialog.password)
            dialog.passwordProtection->setChecked(true);
        field->setText(c.value);
        const Refusal refusal = dialog.check();
        // Refusals for an integer range carry messageId 0 and only their text. The password
        // refusal carries 61393.
        EXPECT_EQ(refusal.messageId, c.id) << c.field << "=" << c.value;
        EXPECT_EQ(refusal.text, c.text) << c.field << "=" << c.value;
        EXPECT_EQ(refusal.focus, field);
    }

    PreferencesDialog dialog(settings, prompter);
    dialog.siteName->setText("Garage");
    dialog.passwordProtection->setChecked(true);
    dialog.password->setText("pw");
    dialog.loopSeconds->setText("60");
    dialog.pauseSeconds->setText("5");
    dialog.restartHour->setText("0");
    // A Refusal tests false when nothing is refused. ASSERT stops here so store() runs only on
    // accepted values.
    ASSERT_FALSE(dialog.check());
    dialog.store(settings);
    EXPECT_EQ(settings.siteName, "Garage");
    EXPECT_EQ(settings.loginRequired, 1);
    EXPECT_EQ(settings.loginPassword, "pw");
    // Seconds are stored as milliseconds: 60 becomes 60000, and 5 becomes 5000. Both are the edge
    // values of their ranges, as is hour 0.
    EXPECT_EQ(settings.loopDisplayLengthMs, 60000);
    EXPECT_EQ(settings.pauseDetectionLengthMs, 5000);
    EXPECT_EQ(dialog.password->maxLength(), 16);
    EXPECT_EQ(dialog.siteName->maxLength(), 64);
}

class RemoteViewingTest : public ::testing::Test {
protected:
    // Free ports keep the dialog's availability check from refusing either server's port. A
    // connection limit of 16 is the top of the allowed range of 1 to 16.
    RemoteViewingTest()
    {
        settings_.videoServerPort = freePort();
        settings_.webServerPort = freePort();
        settings_.connectionLimit = 16;
    }
    common::StationSettings settings_;
    RecordingPrompter prompter_;
};

TEST_F(RemoteViewingTest, RefusalsComeInTheirOrderWithTheirMessages)
{
    // Each lambda breaks one or more rules on a fresh dialog, and the case gives the message id
    // expected from check().
    const struct {
        const char* what;
        std::function<void(RemoteViewingDialog&)> set;
        int id;
    } cases[] = {
        { "password check without password",
          [](RemoteViewingDialog& d) {
              d.verifyPassword->setChecked(true);
              d.password->clear();
          },
          61393 },
        { "connect by ID without ID",
          [](RemoteViewingDialog& d) {
              d.connectById->setChecked(true);
              // An ID of a single space counts as no ID.
              d.connectId->setText(" ");
          },
          61470 },
        { "connection limit 0", [](RemoteViewingDialog& d) { d.connectionLimit->setText("0"); }, 61302 },
        { "connection limit 17", [](RemoteViewingDialog& d) { d.connectionLimit->setText("17"); }, 61302 },
        { "password first, then ID",
          [](RemoteViewingDialog& d) {
              d.verifyPassword->setChecked(true);
              d.connectById->setChecked(true);
              // This case breaks three rules at once (password check with no password, ID check
              // with no ID, and a limit of 99), and only 61393 comes back. So the password check
              // comes before the ID and the limit.
              d.connectionLimit->setText("99");
          },
          61393 },
        { "watch-only password equal to the remote one",
          [](RemoteViewingDialog& d) {
              d.verifyPassword->setChecked(true);
              d.password->setText("same");
              d.viewerPassword->setText("same");
          },
          61490 },
        { "HTTPS on the web server's own port",
          [](RemoteViewingDialog& d) {
              d.webHttps->setChecked(true);
              // The HTTPS port copies the web port's current text, so the two servers would share
              // one port.
              d.webHttpsPort->setText(d.webPort->text());
          },
          61491 },
    };
    for (const auto& c : cases) {
        RemoteViewingDialog dialog(settings_, {}, prompter_);
        c.set(dialog);
        const auto outcome = dialog.check();
        EXPECT_EQ(outcome.refusal.messageId, c.id) << c.what;
        // The refusal's text must be the one UiTexts holds for that id.
        EXPECT_EQ(outcome.refusal.text, UiTexts::text(c.id)) << c.what;
    }
    EXPECT_EQ(UiTexts::text(61302), "The maximum number of connections must be from 1 to 16.");
    EXPECT_EQ(UiTexts::text(61470), "The connect ID has not yet specified.");
}

TEST_F(RemoteViewingTest, HttpsAndTheWatchOnlyPasswordAreKeptAndTheFingerprintShown)
{
    ServerPorts ports;
    ports.webFingerprint = "3A:7F:09:C2:5E:81:D4:6B:A0:13:F7:2C:98:4E:B5:61:0D:E3:77:29:C6:5A:8F:14:BB:02:6E:D9:43:F0:1A:85";
    RemoteViewingDialog dialog(settings_, ports, prompter_);
    // The dialog breaks the fingerprint over several lines. Removing the newlines must give back
    // the exact string from ServerPorts.
    EXPECT_EQ(dialog.fingerprint->text().remove('\n').toStdString(), ports.webFingerprint);
    EXPECT_TRUE(dialog.fingerprint->textInteractionFlags() & Qt::TextSelectableByMouse) << "it can be copied";
    // The HTTPS port field is enabled only while webHttps is ticked.
    EXPECT_FALSE(dialog.webHttpsPort->isEnabled()) << "HTTPS is off in these settings";
    dialog.webHttps->setChecked(true);
    EXPECT_TRUE(dialog.webHttpsPort->isEnabled());
    // A free port, so that the availability check accepts the HTTPS port.
    dialog.webHttpsPort->setText(QString::number(freePort()));
    dialog.viewerPassword->setText("look");
    ASSERT_TRUE(dialog.check().accepted());
    common::StationSettings stored = settings_;
    dialog.store(stored);
    EXPECT_EQ(stored.webHttps, 1);
    EXPECT_EQ(stored.webHttpsPort, dialog.webHttpsPort->text().toInt());
    EXPECT_EQ(stored.webViewerPassword, "look");
    // Without a fingerprint in ServerPorts, the dialog shows this placeholder text instead.
    EXPECT_EQ(RemoteViewingDialog(settings_, {}, prompter_).fingerprint->text(), "(made when HTTPS first starts)");
    // Saved in the same way as the screenshot helper in the connection box tests, and only when
    // the folder is set.
    if (const char* folder = std::getenv("VANTRY_SCREENSHOT_DIR"); folder && *folder) {
        dialog.show();
        QApplication::processEvents();
        dialog.grab().save(QString("%1/station-remote-viewing-https.png").arg(folder), "PNG");
    }
}

TEST_F(RemoteViewingTest, PortsOutsideTheirRangeAreRefused)
{
    // The inputs cover zero, values above 65535 and a negative number.
    for (const char* port : { "0", "65536", "70000", "-5" }) {
        RemoteViewingDialog dialog(settings_, {}, prompter_);
        dialog.streamPort->setText(port);
        const auto outcome = dialog.check();
        EXPECT_EQ(outcome.refusal.text, "Please enter an integer between 1 and 65535.") << port;
        EXPECT_EQ(outcome.refusal.focus, dialog.streamPort);
    }
}

TEST_F(RemoteViewingTest, ATakenPortIsRefusedUnlessTheRunningServerHoldsIt)
{
    // The port stays taken for the whole test, through all four blocks.
    TakenPort taken;
    // The password check is on with a password, so the question asked of a server without a
    // password check does not come into these cases.
    settings_.videoServerPasswordCheck = 1;
    settings_.videoServerPassword = "pw";
    {
        RemoteViewingDialog dialog(settings_, {}, prompter_);
        dialog.streamEnable->setChecked(true);
        dialog.streamPort->setText(QString::number(taken.port()));
        const auto outcome = dialog.check();
        // Each server has its own id: 61479 for the stream server and 61480 for the web server.
        // The focus goes to the field that is refused.
        EXPECT_EQ(outcome.refusal.messageId, 61479);
        EXPECT_EQ(outcome.refusal.text,
                  "The specified TCP port number for Video Stream Server is not available now. "
                  "Please choose another TCP port number.");
        EXPECT_EQ(outcome.refusal.focus, dialog.streamPort);
    }
    {
        RemoteViewingDialog dialog(settings_, {}, prompter_);
        dialog.webEnable->setChecked(true);
        dialog.webPort->setText(QString::number(taken.port()));
        const auto outcome = dialog.check();
        EXPECT_EQ(outcome.refusal.messageId, 61480);
        EXPECT_EQ(outcome.refusal.focus, dialog.webPort);
    }
    {
        // The stream server runs on that port: it is its own, nothing to check.
        settings_.videoServerPort = taken.port();
        // The settings and the running server both name the taken port, so check() accepts it
        // without testing whether it is free.
        RemoteViewingDialog dialog(settings_, ServerPorts { true, taken.port(), false, 0, 0, {} }, prompter_);
        dialog.streamEnable->setChecked(true);
        EXPECT_TRUE(dialog.check().accepted());
    }
    {
        // A disabled server's port is not checked.
        RemoteViewingDialog dialog(settings_, {}, prompter_);
        dialog.streamEnable->setChecked(false);
        dialog.streamPort->setText(QString::number(taken.port()));
        EXPECT_TRUE(dialog.check().accepted());
    }
}

TEST_F(RemoteViewingTest, AServerWithoutPasswordCheckAsksFirst)
{
    {
        // Yes with a password: the box is ticked and the dialog stays for another OK.
        prompter_.answers = { true };
        RemoteViewingDialog dialog(settings_, {}, prompter_);
        dialog.streamEnable->setChecked(true);
        dialog.password->setText("pw");
        const auto outcome = dialog.check();
        // A yes with a password leaves nothing refused: the dialog ticks verifyPassword itself and
        // asks to stay open, so the user sees the change.
        EXPECT_TRUE(outcome.stayOpen);
        EXPECT_FALSE(outcome.refusal);
        EXPECT_TRUE(dialog.verifyPassword->isChecked());
        ASSERT_EQ(prompter_.asked.size(), 1u);
        EXPECT_EQ(prompter_.asked[0].id, 61469);
        // The second check() goes through, because the password check is now on.
        EXPECT_TRUE(dialog.check().accepted()) << "the second OK goes through";
    }
    {
        // Yes without a password: 61393.
        prompter_.answers = { true };
        RemoteViewingDialog dialog(settings_, {}, prompter_);
        dialog.webEnable->setChecked(true);
        const auto outcome = dialog.check();
        // A yes without any password is refused with 61393, and the check box stays unticked.
        EXPECT_EQ(outcome.refusal.messageId, 61393);
        EXPECT_FALSE(dialog.verifyPassword->isChecked());
    }
    {
        // No: the settings go through as they are.
        prompter_.answers = { false };
        RemoteViewingDialog dialog(settings_, {}, prompter_);
        dialog.streamEnable->setChecked(true);
        // Unticking camera index 1 must clear only that camera's bit in the stored settings.
        dialog.allowedCameras[1]->setChecked(false);
        ASSERT_TRUE(dialog.check().accepted());
        common::StationSettings stored = settings_;
        dialog.store(stored);
        EXPECT_EQ(stored.videoServerEnabled, 1);
        EXPECT_EQ(stored.videoServerPasswordCheck, 0);
        EXPECT_FALSE(stored.isCameraServed(1));
        EXPECT_TRUE(stored.isCameraServed(0));
        EXPECT_TRUE(stored.isCameraServed(7)) << "cameras beyond the station's four keep their bits";
    }
}

// Two video devices with their paths and names. The Devices tests and the mnemonic test use them.
std::vector<CaptureDevice> videoDevices()
{
    return { { DeviceKind::Video, "/dev/video0", "Front door" }, { DeviceKind::Video, "/dev/video2", "Garden" } };
}

std::vector<CaptureDevice> audioDevices()
{
    return { { DeviceKind::Audio, "mic:0", "Door mic" }, { DeviceKind::Audio, "mic:1", "Garden mic" } };
}

TEST(DevicesDialog, TwoCamerasOnOneDeviceAreRefused)
{
    RecordingPrompter prompter;
    const struct {
        std::array<DeviceChoice, 4> choices;
        int id;
        const char* start;
    } cases[] = {
        { { { { "/dev/video0", "" }, { "", "" }, { "/dev/video0", "" }, { "", "" } } },
          61359,
          "Camera 1 and Camera 3 select the same video source device! \n\nPlease select different video source devices." },
        { { { { "/dev/video0", "mic:1" }, { "/dev/video2", "mic:1" }, { "", "" }, { "", "" } } },
          61360,
          "Camera 1 and Camera 2 select the same audio source device! \n\nPlease select different audio source devices." },
        { { { { "", "" }, { "", "" }, { "/dev/video2", "" }, { "/dev/video0", "" } } }, 0, "" },
    };
    for (const auto& c : cases) {
        DevicesDialog dialog(videoDevices(), audioDevices(), c.choices, false, false, prompter);
        // Before any change, choices() gives back exactly what the dialog was given.
        EXPECT_EQ(dialog.choices(), c.choices);
        const Refusal refusal = dialog.check();
        EXPECT_EQ(refusal.messageId, c.id);
        EXPECT_EQ(refusal.text, c.start);
    }
}

TEST(DevicesDialog, PresetsAndNoVideoMeanNoAudio)
{
    RecordingPrompter prompter;
    std::array<DeviceChoice, 4> current { { { "/dev/video2", "mic:0" }, {}, {}, {} } };
    // With both flags set, the current choices are set aside. The video devices go to the cameras
    // in list order, with no audio, and autoAdjust() turns on.
    DevicesDialog presets(videoDevices(), audioDevices(), current, true, true, prompter);
    const auto chosen = presets.choices();
    EXPECT_EQ(chosen[0], (DeviceChoice { "/dev/video0", "" }));
    EXPECT_EQ(chosen[1], (DeviceChoice { "/dev/video2", "" }));
    // There are only two video devices, so the third camera gets the empty choice.
    EXPECT_EQ(chosen[2], DeviceChoice {});
    EXPECT_TRUE(presets.autoAdjust());

    DevicesDialog dialog(videoDevices(), audioDevices(), current, false, false, prompter);
    // Only a camera with a video device can pick audio. Camera 1 has one, while camera 2's choice
    // is empty.
    EXPECT_TRUE(dialog.audioLists[0]->isEnabled());
    EXPECT_FALSE(dialog.audioLists[1]->isEnabled());
    // Index 0 of the video list leaves the camera without video. Its audio list then falls back to
    // "None" and is disabled.
    dialog.videoLists[0]->setCurrentIndex(0);
    EXPECT_EQ(dialog.audioLists[0]->currentText(), "None");
    EXPECT_FALSE(dialog.audioLists[0]->isEnabled());
}

TEST(RecordStorageDialog, RangesAndTheMaximumOnlyWhenItCounts)
{
    common::ChannelSettings settings;
    RecordingPrompter prompter;
    const struct {
        const char* length;
        const char* minFree;
        bool maxOn;
        const char* max;
        const char* text;
    } cases[] = {
        { "2", "1024", false, "0", "Please enter an integer between 3 and 60." },
        { "61", "1024", false, "0", "Please enter an integer between 3 and 60." },
        { "3", "299", false, "0", "Please enter an integer between 300 and 256000." },
        { "60", "256001", false, "0", "Please enter an integer between 300 and 256000." },
        { "5", "300", true, "300", "Please enter an integer between 301 and 2147483647." },
        { "5", "300", false, "300", "" },
        { "5", "256000", true, "301", "" },
    };
    for (const auto& c : cases) {
        RecordStorageDialog dialog(settings, prompter);
        dialog.fileLength->setText(c.length);
        dialog.minFreeSpace->setText(c.minFree);
        dialog.maxStorageEnabled->setChecked(c.maxOn);
        dialog.maxStorage->setText(c.max);
        // Only the text is compared: an empty text means nothing was refused.
        EXPECT_EQ(dialog.check().text, c.text) << c.length << " " << c.minFree << " " << c.max;
    }
}

TEST(RecordStorageDialog, ThePerDayFiguresNeedADayOfRecords)
{
    common::ChannelSettings settings;
    RecordingPrompter prompter;
    RecordStorageDialog dialog(settings, prompter);
    StorageFigures figures;
    figures.recordsMB = 300;
    figures.earliestStart = 1'700'000'000;
    // 86399 seconds is one second short of a day, so both the daily average and its label stay
    // empty.
    figures.latestEnd = figures.earliestStart + 86399;
    dialog.showFigures(figures);
    EXPECT_TRUE(dialog.dailyAverage->text().isEmpty());
    EXPECT_TRUE(dialog.dailyAverageLabel->text().isEmpty());
    // The period text is checked only for its length.
    EXPECT_EQ(dialog.recordedPeriod->text().size(), 41);
    figures.latestEnd = figures.earliestStart + 2 * 86400;
    dialog.showFigures(figures);
    // Two days of records holding 300 MB give 300 / 2 = 150 MB per day.
    EXPECT_EQ(dialog.dailyAverage->text(), "150 MB");
}

TEST(ScheduleDialog, DragSetsShiftOrRightClearsAndSelectAllFillsTheDay)
{
    ScheduleDialog dialog({});
    dialog.resize(700, 300);
    ScheduleGrid* grid = dialog.grid();
    int day = -1;
    int hour = -1;
    // The point sits 5 pixels inside a cell of a grid that starts 40 pixels from the left and 20
    // from the top, with 22-pixel cells. x = 40 + 8 * 22 + 5 = 221 gives hour 8, and y = 20 + 22 +
    // 5 = 47 gives day 1.
    ASSERT_TRUE(grid->cellAt(QPoint(40 + 8 * 22 + 5, 20 + 1 * 22 + 5), &day, &hour));
    EXPECT_EQ(day, 1);
    EXPECT_EQ(hour, 8);
    QTest::mousePress(grid, Qt::LeftButton, {}, QPoint(40 + 8 * 22 + 5, 20 + 22 + 5));
    QTest::mouseRelease(grid, Qt::LeftButton, {}, QPoint(40 + 8 * 22 + 5, 20 + 22 + 5));
    // Each day is one word with a bit for each hour, so a plain click on day 1, hour 8 sets bit 8
    // of word 1.
    EXPECT_EQ(dialog.words()[1], 1u << 8);
    QTest::mousePress(grid, Qt::LeftButton, Qt::ShiftModifier, QPoint(40 + 8 * 22 + 5, 20 + 22 + 5));
    QTest::mouseRelease(grid, Qt::LeftButton, Qt::ShiftModifier, QPoint(40 + 8 * 22 + 5, 20 + 22 + 5));
    // The same click with Shift clears the bit again.
    EXPECT_EQ(dialog.words()[1], 0u);
    dialog.selectAll();
    for (uint32_t word : dialog.words())
        EXPECT_EQ(word, 0xFFFFFFu);
    dialog.clearAll();
    for (uint32_t word : dialog.words())
        EXPECT_EQ(word, 0u);
}

class ChannelDialogTest : public ::testing::Test {
protected:
    // Channel 0 is built over a provider with no devices and with null for its last two arguments.
    ChannelDialogTest()
        : channel_(0, provider_, nullptr, nullptr)
    {
        // 100 x 60 frames: cells of 40 are clipped to 20 wide and 20 high at the edges.
        channel_.motion().detector().setFrameFormat(makeFrameFormat(PixelFormat::I420, 100, 60));
    }
    test::NoDevices provider_;
    CameraChannel channel_;
    RecordingPrompter prompter_;
};

TEST_F(ChannelDialogTest, MaskCellsAlignToTheGridAndClipAtTheEdges)
{
    const struct {
        QPoint pixel;
        int grid;
        QRect cell;
    } cases[] = {
        { { 0, 0 }, 40, { 0, 0, 40, 40 } },     { { 39, 39 }, 40, { 0, 0, 40, 40 } }, { { 85, 10 }, 40, { 80, 0, 20, 40 } },
        { { 99, 59 }, 40, { 80, 40, 20, 20 } }, { { 13, 7 }, 4, { 12, 4, 4, 4 } },    { { 100, 0 }, 40, {} },
    };
    for (const auto& c : cases)
        EXPECT_EQ(maskCell(c.pixel.x(), c.pixel.y(), c.grid, QSize(100, 60)), c.cell) << c.pixel.x() << "," << c.pixel.y();
}

TEST_F(ChannelDialogTest, MaskEditorMarksCellsAndDropsAMaskThatWatchesEverything)
{
    MaskEditor editor(channel_, prompter_);
    const MotionDetector& detector = channel_.motion().detector();
    // The view takes the frame's size, so view pixels and frame pixels match one to one.
    EXPECT_EQ(editor.view->size(), QSize(100, 60));
    editor.view->markAt(QPoint(10, 10), true, true);
    EXPECT_FALSE(detector.mask()) << "the right button does nothing while there is no mask";
    // The first mark creates the mask and marks the 40-grid cell from 80, 40 to the frame's edge,
    // which is mask rows 0 to 19.
    editor.view->markAt(QPoint(85, 50), false, false);
    ASSERT_TRUE(detector.mask());
    const GreyBitmap& mask = *detector.mask();
    // Rows are bottom-up: frame row 50 is mask row 9.
    EXPECT_EQ(mask.pixels()[9 * mask.stride() + 85], 0);
    // Column 79 lies in the cell to the left, and mask row 59 is frame row 0. Both are outside the
    // marked cell and keep 255.
    EXPECT_EQ(mask.pixels()[9 * mask.stride() + 79], 255);
    EXPECT_EQ(mask.pixels()[59 * mask.stride() + 85], 255);
    // A point in the same cell unmarks it. With no cell left marked, the detector drops the mask
    // altogether.
    editor.view->markAt(QPoint(81, 41), true, true);
    EXPECT_FALSE(detector.mask()) << "all watched again: no mask";
    editor.maskEverything();
    ASSERT_TRUE(detector.mask());
    // maskEverything() leaves a mask whose pixels are all 0.
    EXPECT_TRUE(detector.mask()->allPixelsEqual(0));
    editor.clearMask();
    EXPECT_FALSE(detector.mask());
}

TEST_F(ChannelDialogTest, MaskEditorRefusesGridSizesOutsideFourToForty)
{
    MaskEditor editor(channel_, prompter_);
    editor.gridField->setText("12");
    // An accepted grid size reaches the detector's settings and moves the slider to match.
    EXPECT_TRUE(editor.applyGridField());
    EXPECT_EQ(channel_.motion().detector().settings().gridSize, 12);
    EXPECT_EQ(editor.gridSlider->value(), 12);
    for (const char* value : { "3", "41", "abc" }) {
        editor.gridField->setText(value);
        EXPECT_FALSE(editor.applyGridField()) << value;
        // Each refused value puts back the last accepted size, 12, not the value typed before it.
        EXPECT_EQ(editor.gridField->text(), "12") << "the previous value comes back";
    }
    // Each of the three refusals shows the same message, 61214.
    ASSERT_EQ(prompter_.shown.size(), 3u);
    EXPECT_EQ(prompter_.shown[0].id, 61214);
    EXPECT_EQ(prompter_.shown[0].text, "The mask size should be between 4x4 and 40x40.");
    editor.displayGrid->setChecked(false);
    // The grid display box acts on the detector straight away, without accept().
    EXPECT_FALSE(channel_.motion().detector().settings().displayGrid);
}

TEST_F(ChannelDialogTest, MotionOptionsRefuseThresholdsAndDetectProposesTheLargestValue)
{
    MotionOptionsDialog dialog(channel_, prompter_);
    dialog.levelField->setText("256");
    EXPECT_FALSE(dialog.applyLevelField());
    // The refused value is replaced by the value the field held before, which is 80 for the level
    // and 0 for the volume.
    EXPECT_EQ(dialog.levelField->text(), "80");
    dialog.volumeField->setText("101");
    EXPECT_FALSE(dialog.applyVolumeField());
    EXPECT_EQ(dialog.volumeField->text(), "0");
    ASSERT_EQ(prompter_.shown.size(), 2u);
    EXPECT_EQ(prompter_.shown[0].text, "The motion level threshold should be between 0 and 255.");
    EXPECT_EQ(prompter_.shown[1].text, "The motion volume threshold should be between 0 and 100.");

    dialog.ignoreShort->setChecked(true);
    dialog.shortLength->setText("61");
    // The short-motion length must be 1 to 60 while ignoreShort is ticked.
    EXPECT_EQ(dialog.check().text, "Please enter an integer between 1 and 60.");
    dialog.shortLength->setText("60");
    EXPECT_FALSE(dialog.check());

    dialog.startDetect(MotionOptionsDialog::Threshold::Level);
    // Detection counts down from 5 seconds, and each tick takes one second off.
    EXPECT_EQ(dialog.levelCountdown->text(), "Remain: 5 secs");
    dialog.detectTick(MotionOptionsDialog::Threshold::Level);
    EXPECT_EQ(dialog.levelCountdown->text(), "Remain: 4 secs");
    for (int i = 0; i < 4; ++i)
        dialog.detectTick(MotionOptionsDialog::Threshold::Level);
    // After five ticks the countdown text is cleared. No frames were delivered, so the largest
    // change seen, 0, goes into the level field.
    EXPECT_TRUE(dialog.levelCountdown->text().isEmpty());
    EXPECT_EQ(dialog.levelField->text(), "0") << "nothing moved: the largest difference seen is 0";

    dialog.levelField->setText("40");
    dialog.volumeField->setText("7");
    // accept() copies the fields into the channel's motion options.
    dialog.accept();
    EXPECT_EQ(channel_.motion().options().levelThreshold, 40);
    EXPECT_EQ(channel_.motion().options().volumeThresholdPercent, 7u);
    EXPECT_TRUE(channel_.motion().options().ignoreShortMotion);
    EXPECT_EQ(channel_.motion().options().shortMotionLengthSeconds, 60);
}

// The choices against false alarms are tried on the live picture: the preview shows which
// changes they keep and which they ignore, and only OK gives them to live detection.
TEST_F(ChannelDialogTest, MotionOptionsTryTheFiltersOnThePreviewAndCheckTheirRanges)
{
    constexpr int w = 160, h = 120;
    FrameStore& store = channel_.frameStore();
    store.setFormat(makeFrameFormat(PixelFormat::I420, w, h));
    // Builds an I420 frame filled with 128 and writes only the luma plane, the first w * h bytes,
    // with a fixed pattern from 90 to 129. When moved is true, it adds a dark 48 x 48 block (2304
    // of 19200 pixels, 12%) and a bright 8 x 8 speck (64 pixels, about 0.3%).
    const auto picture = [&](bool moved) {
        const FrameFormat format = makeFrameFormat(PixelFormat::I420, w, h);
        std::vector<uint8_t> frame(format.imageSize, 128);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                uint8_t v = static_cast<uint8_t>(90 + (x * 7 + y * 13) % 40);
                if (moved && x >= 8 && x < 56 && y >= 8 && y < 56)
                    v = 10; // somebody large
                if (moved && x >= 144 && x < 152 && y >= 100 && y < 108)
                    v = 250; // a speck far off
                frame[static_cast<size_t>(y * w + x)] = v;
            }
        return frame;
    };
    MotionOptionsDialog dialog(channel_, prompter_);
    // The defaults are checked before any field is changed: the light-change filter off, a minimum
    // object of 0 and a minimum of 1 frame.
    EXPECT_FALSE(dialog.ignoreLightChange->isChecked()) << "a camera read from an older file has them off";
    EXPECT_EQ(dialog.minObjectField->text(), "0");
    EXPECT_EQ(dialog.minFramesField->text(), "1");

    dialog.minObjectField->setText("101");
    // The minimum object size must be 0 to 100 percent, and the number of frames 1 to 25.
    EXPECT_EQ(dialog.check().text, "Please enter an integer between 0 and 100.");
    dialog.minObjectField->setText("5");
    dialog.minFramesField->setText("26");
    EXPECT_EQ(dialog.check().text, "Please enter an integer between 1 and 25.");
    dialog.minFramesField->setText("1");
    EXPECT_FALSE(dialog.check());
    dialog.ignoreLightChange->setChecked(true);
    // Ticking a box passes the fields to the preview slot at once. The minimum object of 5% typed
    // earlier comes along with it.
    const MotionFilterSettings tried = channel_.motion().filter(DetectionSlot::Preview).settings();
    EXPECT_TRUE(tried.ignoreLightChange);
    EXPECT_EQ(tried.minObjectPercent, 5);
    EXPECT_FALSE(channel_.motion().filter(DetectionSlot::Live).settings().ignoreLightChange) << "not before OK";

    // The still picture goes in first and the moved one second, with a preview tick after each, so
    // the preview compares the two. At a 5% minimum, the 12% block is kept and the 0.3% speck is
    // ignored.
    for (bool moved : { false, true }) {
        const auto frame = picture(moved);
        store.deliver(frame.data(), frame.size());
        dialog.previewTick();
    }
    EXPECT_GT(dialog.preview->keptCells(), 0);
    EXPECT_GT(dialog.preview->ignoredCells(), 0) << "the speck is too small to count";
    EXPECT_TRUE(dialog.verdictLabel->text().startsWith("Motion: an object of")) << dialog.verdictLabel->text().toStdString();

    dialog.tamper->setChecked(true);
    // Only accept() copies the filter settings and the tamper box into the live options and the
    // live slot.
    dialog.accept();
    const MotionOptions live = channel_.motion().options();
    EXPECT_TRUE(live.ignoreLightChange);
    EXPECT_EQ(live.minObjectPercent, 5);
    EXPECT_EQ(live.minEventFrames, 1);
    EXPECT_TRUE(live.tamper);
    EXPECT_TRUE(channel_.motion().filter(DetectionSlot::Live).settings().ignoreLightChange);
}

TEST(LogDialog, ListsByTypeChecksTheNumberAndResizesOnClose)
{
    test::PrivateFolders folders;
    // The ini file turns counting of motion events on, so the test can see the flag turn off after
    // accept().
    folders.write("vantry.ini", "[Log]\nfCountInMotionEvents=1\n");
    common::EventLog log;
    ASSERT_TRUE(log.open(folders.file("vantry.ini"), folders.data()));
    log.addEntry(common::LogEntryType::Operation, -1, "Vantry starts.");
    log.addEntry(common::LogEntryType::Event, 1, "Motion event.");
    log.addEntry(common::LogEntryType::Option, -1, "Modify the preferences.");
    RecordingPrompter prompter;
    LogDialog dialog(log, prompter);
    EXPECT_EQ(dialog.typeList->currentText(), "All Logs");
    ASSERT_EQ(dialog.list->topLevelItemCount(), 3);
    // The camera column numbers from 1, so index 1 reads "Camera 2", and an entry with -1 reads
    // "System".
    EXPECT_EQ(dialog.list->topLevelItem(1)->text(1), "Event");
    EXPECT_EQ(dialog.list->topLevelItem(1)->text(2), "Camera 2");
    EXPECT_EQ(dialog.list->topLevelItem(0)->text(2), "System");
    EXPECT_EQ(dialog.list->topLevelItem(2)->text(3), "Modify the preferences.");
    // Entry 1 of the type list keeps only the Event entries.
    dialog.typeList->setCurrentIndex(1);
    ASSERT_EQ(dialog.list->topLevelItemCount(), 1);
    EXPECT_EQ(dialog.list->topLevelItem(0)->text(3), "Motion event.");

    for (const char* number : { "99", "1001" }) {
        dialog.numberOfLogs->setText(number);
        // The number of logs must be 100 to 1000: 99 and 1001 are the values just outside.
        EXPECT_EQ(dialog.check().text, "Please enter an integer between 100 and 1000.") << number;
    }
    dialog.numberOfLogs->setText("200");
    dialog.logMotionEvents->setChecked(false);
    dialog.logRemoteConnections->setChecked(true);
    dialog.accept();
    EXPECT_EQ(log.capacity(), 200);
    // The log file on disk is resized to hold 200 entries, while the three entries already written
    // are kept.
    EXPECT_EQ(std::filesystem::file_size(folders.file("Log.Dat")), common::logFileBytes(200));
    EXPECT_FALSE(log.countMotionEvents());
    EXPECT_TRUE(log.countRemoteConnections());
    EXPECT_EQ(log.countEntries(), 3);
}

// A line such as the health alarm's "Camera lost: ... (the device is gone)." is read whole, not
// cut at the window's edge.
TEST(LogDialog, LongDescriptionsAreShownWhole)
{
    test::PrivateFolders folders;
    common::EventLog log;
    ASSERT_TRUE(log.open(folders.file("vantry.ini"), folders.data()));
    const QString lost = "Camera lost: no picture for 30 seconds while it should record (the device is gone).";
    log.addEntry(common::LogEntryType::Operation, 2, lost.toStdString());
    log.addEntry(common::LogEntryType::Operation, -1, "Vantry starts.");
    RecordingPrompter prompter;
    LogDialog dialog(log, prompter);
    // Resizing and showing the dialog lets the header lay out its columns before the section width
    // is measured.
    dialog.resize(760, 480);
    dialog.show();
    QApplication::processEvents();
    ASSERT_EQ(dialog.list->topLevelItem(0)->text(3), lost);
    // The description column is at least as wide as the text, and the full text is also the item's
    // tooltip.
    EXPECT_GE(dialog.list->header()->sectionSize(3), dialog.list->fontMetrics().horizontalAdvance(lost));
    EXPECT_EQ(dialog.list->topLevelItem(0)->toolTip(3), lost);
}

// The texts the notification dialogs show: the snapshot size list and the alarm sound filters.
TEST(NotificationTexts, SnapshotSizesAndSoundFilters)
{
    common::StationSettings settings;
    RecordingPrompter prompter;
    EmailOptionsDialog email(settings.channels[0], prompter);
    FtpSettingsDialog ftp(settings.channels[0], prompter);
    // Both notification dialogs offer the same four picture sizes, with the original size first.
    for (QComboBox* sizes : { email.pictureSize, ftp.pictureSize }) {
        ASSERT_EQ(sizes->count(), 4);
        EXPECT_EQ(sizes->itemText(0), "Original video size");
        EXPECT_EQ(sizes->itemText(1), "320 x 240");
    }

    EventNotificationDialog dialog(settings, 0, prompter);
    dialog.show();
    QApplication::processEvents();
    // The "..." beside the alarm file.
    QPushButton* browseSound = nullptr;
    // The button is found by its "..." text and by lying within 10 pixels of the alarm file
    // field's vertical middle. For that reason the dialog had to be shown and laid out first.
    for (QPushButton* button : dialog.findChildren<QPushButton*>())
        if (button->text() == "..." && qAbs(button->geometry().center().y() - dialog.alarmFile->geometry().center().y()) < 10)
            browseSound = button;
    ASSERT_NE(browseSound, nullptr);
    QStringList filters;
    // The timer fires from the event loop that runs while the file dialog is open and click() has
    // not yet returned. It reads the name filters and rejects the file dialog, so the click can
    // return.
    QTimer::singleShot(0, [&filters] {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* files = qobject_cast<QFileDialog*>(widget); files && files->isVisible()) {
                filters = files->nameFilters();
                files->reject();
            }
    });
    browseSound->click();
    ASSERT_GE(filters.size(), 2);
    EXPECT_EQ(filters[0], "Sounds (*.wav)");
    EXPECT_EQ(filters[1], "Sounds (*.mp3)");
}

} // namespace
} // namespace vantry::station::ui

namespace vantry::station::ui {
namespace {

// Labels whose "&" would be painted as it stands: a mnemonic needs a buddy that takes the
// focus, else the user sees "Length to &loop display" and Alt+L goes nowhere.
QStringList labelsWithoutMnemonicTarget(const QWidget& root)
{
    // Collects the label texts whose mnemonic has no widget to receive it. An empty list means
    // every mnemonic in the dialog works.
    QStringList broken;
    for (const QLabel* label : root.findChildren<QLabel*>()) {
        QString text = label->text();
        // "&&" draws a literal ampersand, so it is removed before looking for a single "&".
        text.replace("&&", "");
        if (!text.contains('&'))
            continue;
        const QWidget* buddy = label->buddy();
        // Follows the focus proxies to the widget that actually takes the focus.
        while (buddy && buddy->focusProxy())
            buddy = buddy->focusProxy();
        // A missing buddy, or a buddy that takes no focus, both count as broken. The original text
        // is recorded, for the failure message.
        if (!buddy || buddy->focusPolicy() == Qt::NoFocus)
            broken << label->text();
    }
    return broken;
}

TEST_F(ChannelDialogTest, EveryLabelMnemonicLeadsToItsField)
{
    common::StationSettings station;
    common::ChannelSettings camera;
    common::CaptureSettings capture;
    UiTexts texts;
    const std::array<DeviceChoice, 4> choices {};
    // Each dialog is built from default settings under a name that is printed when one of its
    // labels fails.
    std::vector<std::pair<std::string, std::unique_ptr<QWidget>>> dialogs;
    dialogs.emplace_back("Preferences", std::make_unique<PreferencesDialog>(station, prompter_));
    dialogs.emplace_back("Remote Viewing Options", std::make_unique<RemoteViewingDialog>(station, ServerPorts {}, prompter_));
    dialogs.emplace_back("Record storage", std::make_unique<RecordStorageDialog>(camera, prompter_));
    dialogs.emplace_back("Devices",
                         std::make_unique<DevicesDialog>(videoDevices(), audioDevices(), choices, false, false, prompter_));
    dialogs.emplace_back("Login", std::make_unique<LoginDialog>("pw", texts, prompter_));
    dialogs.emplace_back("Motion options", std::make_unique<MotionOptionsDialog>(channel_, prompter_));
    dialogs.emplace_back("Mask editor", std::make_unique<MaskEditor>(channel_, prompter_));
    dialogs.emplace_back("Compression", std::make_unique<CompressionDialog>(capture, true, true));
    dialogs.emplace_back("Camera page",
                         std::make_unique<CameraOptionsPage>(0, camera, capture, std::vector<PictureSize> {}, true, texts,
                                                             prompter_, [](uint32_t) {}));
    // The search runs a second time only to print the broken labels when the check fails.
    for (const auto& [name, dialog] : dialogs)
        EXPECT_TRUE(labelsWithoutMnemonicTarget(*dialog).isEmpty())
            << name << ": " << labelsWithoutMnemonicTarget(*dialog).join(" | ").toStdString();

    PreferencesDialog preferences(station, prompter_);
    // This is a check box, which the label search does not cover, so its mnemonic on "t" is
    // checked by its text.
    EXPECT_EQ(preferences.autoStart->text(), "S&tart Vantry when I log in");
}

} // namespace
} // namespace vantry::station::ui
