// The Snapshot dialog: frozen and live pictures, the caption, saving as JPEG and BMP, the
// caption font kept in the settings file, and the Snapshot command's refusals.
#include "ui_test_support.h"

#include "common/camera_word.h"
#include "station/core/hub/hub_messages.h"
#include "station/ui/main_window.h"
#include "station/ui/snapshot_dialog.h"
#include "station/ui/ui_texts.h"
#include "test_support/hub_partner_fakes.h"

#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QPushButton>
#include <QTest>
#include <QTimer>

namespace vantry::station::ui {
namespace {

using test::RecordingPrompter;

// Plain white pictures, each from a later second; the caption is the only dark thing on them.
class PictureSource {
public:
    explicit PictureSource(QSize size)
        : size_(size)
    {
    }
    // The returned callable captures this, so the PictureSource must outlive any dialog using it.
    SnapshotDialog::Source source()
    {
        return [this]() -> std::optional<SnapshotPicture> {
            // taken starts at 0, so the first picture is number 1.
            ++taken;
            QImage image(size_, QImage::Format_RGB32);
            // Blue drops by one on each picture, so pictures differ while staying far above the
            // darkness threshold, leaving the caption as the only dark area.
            image.fill(QColor(255, 255, 255 - taken));
            // Each picture's capture time is one second later than the one before.
            return SnapshotPicture { image, static_cast<std::time_t>(1228806309 + taken) };
        };
    }
    int taken = 0;

private:
    QSize size_;
};

// Counts pixels with a gray value below 128; QRect's bottom() and right() are inclusive, so the
// loops cover the whole area.
int darkPixels(const QImage& image, QRect area)
{
    int dark = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            dark += qGray(image.pixel(x, y)) < 128 ? 1 : 0;
    return dark;
}

class SnapshotDialogTest : public ::testing::Test {
protected:
    std::unique_ptr<SnapshotDialog> dialog(PictureSource& source, int camera = 1)
    {
        // Every dialog keeps its font in the private vantry.ini, and each log line it writes is
        // collected in logged.
        return std::make_unique<SnapshotDialog>(camera, source.source(), folders_.file("vantry.ini"), common::SettingsContext {},
                                                [this](const std::string& text) { logged.push_back(text); });
    }
    test::PrivateFolders folders_;
    std::vector<std::string> logged;
};

TEST_F(SnapshotDialogTest, StartsFrozenWithTheCaptionAndSnapsAgainFromLive)
{
    PictureSource source(QSize(320, 240));
    auto shown = dialog(source);
    // Camera index 1 is titled Camera 2, because titles count from one.
    EXPECT_EQ(shown->windowTitle(), "Snapshot - Camera 2");
    // Building the dialog takes exactly one picture and starts frozen.
    EXPECT_EQ(source.taken, 1);
    EXPECT_FALSE(shown->isLive());
    EXPECT_TRUE(shown->captionBox->isChecked());
    const QImage frozen = shown->composedImage();
    ASSERT_EQ(frozen.size(), QSize(320, 240));
    // The caption lies in the top-left 200x30 area, and nothing below row 60 is dark.
    EXPECT_GT(darkPixels(frozen, QRect(0, 0, 200, 30)), 20);
    EXPECT_EQ(darkPixels(frozen, QRect(0, 60, 320, 180)), 0);
    shown->captionBox->setChecked(false);
    // Turning the caption off removes every dark pixel.
    EXPECT_EQ(darkPixels(shown->composedImage(), frozen.rect()), 0);
    shown->captionBox->setChecked(true);

    // Live mode relabels the button to Snap, disables Save and keeps taking pictures.
    shown->toggleLive();
    EXPECT_TRUE(shown->isLive());
    EXPECT_EQ(shown->liveButton->text(), "&Snap");
    EXPECT_FALSE(shown->saveButton->isEnabled());
    // This waits for at least three pictures after the first.
    ASSERT_TRUE(test::waitFor([&] { return source.taken >= 4; }));
    shown->toggleLive();
    EXPECT_FALSE(shown->isLive());
    EXPECT_EQ(shown->liveButton->text(), "&Live");
    EXPECT_TRUE(shown->saveButton->isEnabled());
    // The picture of the moment Snap was pressed is the one frozen.
    EXPECT_EQ(shown->picture().captureTime, 1228806309 + source.taken);
    // The count is recorded at the moment of freezing.
    const int taken = source.taken;
    // Three live periods pass with no new picture, so freezing stops the source.
    QTest::qWait(3 * SnapshotDialog::kLivePeriodMs);
    EXPECT_EQ(source.taken, taken);
    EXPECT_EQ(SnapshotDialog::captionText(shown->picture().captureTime), SnapshotDialog::captionText(1228806309 + taken));
}

TEST_F(SnapshotDialogTest, SavesJpegAndBmpWithTheCaption)
{
    PictureSource source(QSize(320, 240));
    auto shown = dialog(source);
    // This folder does not exist yet; saveTo is expected to create it.
    const QString folder = QString::fromStdString(folders_.root()) + "/pictures/saved";
    ASSERT_TRUE(shown->saveTo(folder + "/front door.jpg"));
    ASSERT_TRUE(shown->saveTo(folder + "/front door.bmp"));
    // The temporary bitmap of the JPEG is gone; only the two chosen files are there.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files), (QStringList { "front door.bmp", "front door.jpg" }));
    // 54 header bytes plus 3 bytes per pixel: 320*240*3 = 230400, total 230454. 960-byte rows need
    // no padding.
    EXPECT_EQ(QFileInfo(folder + "/front door.bmp").size(), 54 + 320 * 240 * 3);
    QImage jpeg(folder + "/front door.jpg", "JPG");
    QImage bmp(folder + "/front door.bmp", "BMP");
    ASSERT_EQ(jpeg.size(), QSize(320, 240));
    ASSERT_EQ(bmp.size(), QSize(320, 240));
    // The BMP must match the composed image pixel for pixel, while the lossy JPEG is only checked
    // for its caption.
    EXPECT_EQ(bmp.convertToFormat(QImage::Format_RGB32), shown->composedImage().convertToFormat(QImage::Format_RGB32));
    EXPECT_GT(darkPixels(jpeg, QRect(0, 0, 200, 30)), 20);
    // Any other extension is a bitmap under the chosen name.
    ASSERT_TRUE(shown->saveTo(folder + "/other.JPG"));
    EXPECT_FALSE(QImage(folder + "/other.JPG", "BMP").isNull());
    EXPECT_TRUE(logged.empty());
    // A path that cannot be written fails and adds exactly one log line.
    EXPECT_FALSE(shown->saveTo("/proc/no-such-folder/x.jpg"));
    EXPECT_EQ(logged.size(), 1u);
}

TEST_F(SnapshotDialogTest, NarrowFramesAreSavedAt320By240)
{
    PictureSource source(QSize(256, 240));
    auto shown = dialog(source);
    shown->captionBox->setChecked(false);
    const QString path = QString::fromStdString(folders_.root()) + "/narrow.bmp";
    ASSERT_TRUE(shown->saveTo(path));
    // A 256-wide frame is widened to 320x240, as the split screen does.
    EXPECT_EQ(QImage(path).size(), QSize(320, 240));
}

TEST_F(SnapshotDialogTest, TheCaptionFontSurvivesARestart)
{
    PictureSource source(QSize(320, 240));
    {
        auto first = dialog(source);
        // These are the defaults when the settings file holds no font.
        EXPECT_EQ(first->captionFont().family(), "Times New Roman");
        EXPECT_EQ(first->captionFont().pixelSize(), 16);
        EXPECT_EQ(first->captionColor(), QColor(Qt::black));
        QFont font("DejaVu Sans");
        font.setPixelSize(24);
        font.setBold(true);
        font.setItalic(true);
        // applyFont writes vantry.ini, and the dialog is destroyed at the closing brace before the
        // file is read.
        first->applyFont(font, QColor(200, 10, 20));
    }
    const std::string ini = folders_.read("vantry.ini");
    EXPECT_NE(ini.find("lfFaceName=DejaVu Sans"), std::string::npos) << ini;
    // The colour is one integer with red in the low byte, then green, then blue: 200 + 2560 +
    // 1310720 = 1313480.
    EXPECT_NE(ini.find("color=" + std::to_string(200 | (10 << 8) | (20 << 16))), std::string::npos) << ini;
    // A new dialog reading the same file stands for a restart.
    auto second = dialog(source);
    EXPECT_EQ(second->captionFont().family(), "DejaVu Sans");
    EXPECT_EQ(second->captionFont().pixelSize(), 24);
    EXPECT_EQ(second->captionFont().weight(), QFont::Bold);
    EXPECT_TRUE(second->captionFont().italic());
    EXPECT_EQ(second->captionColor(), QColor(200, 10, 20));
}

class SnapshotCommandTest : public ::testing::Test {
protected:
    void start(const std::string& ini, DeviceProvider& provider, bool demo)
    {
        folders_.write("vantry.ini", ini);
        // The hub takes the private data folder and a second folder that does not exist.
        hub_ = std::make_unique<StationHub>(HubFolders { folders_.data(), "/nonexistent" }, provider);
        window_ = std::make_unique<MainWindow>(test::builtSkin(), texts_, prompter_);
        hub_->setView(window_.get());
        hub_->setLoginGate(&loginGate_);
        ASSERT_EQ(hub_->openSettingsAndLogs(), 1);
        // Demo devices are preset only when asked for, so NoDevices leaves every camera without
        // video.
        if (demo)
            hub_->presetDevicesWhenNone(demoDevices(DeviceKind::Video), demoDevices(DeviceKind::Audio));
        ASSERT_EQ(hub_->buildChannels(false), 1);
        window_->attachHub(hub_.get());
        window_->show();
        // Processing events lets show() take effect before any command is sent.
        QApplication::processEvents();
    }
    void TearDown() override
    {
        // The hub is closed while the window still exists, then the window is released before the
        // hub it was attached to.
        if (hub_)
            hub_->close();
        window_.reset();
        hub_.reset();
    }
    // The camera index is packed into the command word with makeCameraWord.
    void snapshot(int camera) { window_->sendCommand(cmd::kSnapshot, common::makeCameraWord(camera)); }

    test::PrivateFolders folders_;
    test::NoDevices noDevices_;
    test::DemoProvider demo_;
    UiTexts texts_;
    RecordingPrompter prompter_;
    // Declared before hub_, it is destroyed after the hub.
    vantry::test::AnsweringLoginGate loginGate_ { [] { return true; } }; // outlives the hub
    std::unique_ptr<StationHub> hub_;
    std::unique_ptr<MainWindow> window_;
};

TEST_F(SnapshotCommandTest, RefusesACameraWithoutVideoOrWithHiddenVideo)
{
    start("", noDevices_, false);
    snapshot(1);
    ASSERT_EQ(prompter_.shown.size(), 1u);
    EXPECT_EQ(prompter_.shown[0].id, text_ids::kNoVideoDevice);
    // Camera index 1 is named Camera 2 in the message.
    EXPECT_EQ(prompter_.shown[0].text, "Cannot take a snapshot!  \n\n Camera 2 has not yet connect to a video input device.");
}

TEST_F(SnapshotCommandTest, OpensTheDialogOnALiveCameraAndRefusesAHiddenOne)
{
    // State_ch02 hides the live video of camera index 1 only.
    start("[State_ch02]\nfDisplayLiveVideo=0\n", demo_, true);
    // The dialog is opened only once channel 0 holds frames, so it has a picture to show.
    ASSERT_TRUE(test::waitFor([&] { return hub_->channel(0)->frameStore().size() > 0; }, std::chrono::seconds(20)));
    QString title;
    bool hadPicture = false;
    // The Snapshot command shows a modal dialog in its own event loop; this zero timer runs inside
    // that loop, reads the dialog and rejects it so that snapshot(0) returns.
    QTimer::singleShot(0, [&] {
        ASSERT_TRUE(test::waitFor([&] { return qobject_cast<SnapshotDialog*>(QApplication::activeModalWidget()) != nullptr; }));
        auto* dialog = qobject_cast<SnapshotDialog*>(QApplication::activeModalWidget());
        title = dialog->windowTitle();
        hadPicture = !dialog->picture().image.isNull();
        dialog->reject();
    });
    snapshot(0);
    ASSERT_TRUE(test::waitFor([&] { return !title.isEmpty(); }));
    EXPECT_EQ(title, "Snapshot - Camera 1");
    EXPECT_TRUE(hadPicture);
    EXPECT_TRUE(prompter_.shown.empty());

    // Camera index 1 has video but it is hidden, so it is refused with a different message.
    snapshot(1);
    ASSERT_EQ(prompter_.shown.size(), 1u);
    EXPECT_EQ(prompter_.shown[0].id, text_ids::kVideoHidden);
    EXPECT_EQ(prompter_.shown[0].text, "The video of camera 2 is set to be invisible! ");
}

} // namespace
} // namespace vantry::station::ui
