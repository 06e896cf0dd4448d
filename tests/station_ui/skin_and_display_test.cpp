// The skin, the window's shape, the picture buttons, the lights, the time panel, the named
// texts and the sizes of the split screen.
#include "ui_test_support.h"

#include "station/core/capture/video_format.h"
#include "station/ui/display_geometry.h"
#include "station/ui/picture_button.h"
#include "station/ui/status_panel.h"
#include "station/ui/time_panel.h"
#include "station/ui/ui_texts.h"
#include "station/ui/windowed_station.h"

#include "test_support/child_process.h"

#include <QPainter>
#include <QTest>

#include <tuple>

namespace vantry::station::ui {
namespace {

using test::builtSkin;

// The cases sit one pixel around the required 1024x768: a screen short by one pixel in width alone
// or in height alone gets the nonzero answer, while the exact size and any larger one get 0, so
// each dimension is checked on its own.
TEST(ScreenCheck, TheWindowNeedsAScreenOfAtLeastItsSize)
{
    const struct {
        QSize screen;
        int expected;
    } cases[] = {
        { { 1023, 768 }, 61481 },
        { { 1024, 767 }, 61481 },
        { { 1024, 768 }, 0 },
        { { 1920, 1080 }, 0 },
    };
    // The streamed size names the failing case, since all four cases share one EXPECT line.
    for (const auto& c : cases)
        EXPECT_EQ(checkScreenSize(c.screen, { 1024, 768 }), c.expected) << c.screen.width() << "x" << c.screen.height();
}

// The recording prompter takes the place of a message box, so the refusal can be read back without
// blocking.
TEST(ScreenCheck, ATooSmallScreenShowsTheMessageAndMakesNoWindowAndNoStation)
{
    test::PrivateFolders folders;
    test::RecordingPrompter prompter;
    // The screen given here is one pixel narrower than the 1024x768 that checkScreenSize requires
    // in the test above.
    WindowedStation station({}, { QStringLiteral(VANTRY_TEST_BIN_DIR), QSize(1023, 768), &prompter });
    // start() is expected to stop at the screen check before it creates anything else.
    EXPECT_EQ(station.start(), WindowedStation::Result::ScreenTooSmall);
    ASSERT_EQ(prompter.shown.size(), 1u);
    // This is the same id that checkScreenSize returned for a too-small screen above.
    EXPECT_EQ(prompter.shown[0].id, 61481);
    EXPECT_EQ(prompter.shown[0].text, "The display screen dimension is required to be equal to or larger than 1024x768 pixels.");
    // Both pointers stay null, so the check ran before the window and the station were built.
    EXPECT_EQ(station.window(), nullptr);
    EXPECT_EQ(station.station(), nullptr);
    // Nothing was started: no log, no settings.
    EXPECT_FALSE(std::filesystem::exists(folders.file("Log.Dat")));
}

TEST(Skin, TheBuiltSkinHasEveryPictureTheWindowNeeds)
{
    // builtSkin loads the ui_s folder beside the test programs once and hands back the same cached
    // Skin on every later call.
    const Skin& skin = builtSkin();
    EXPECT_EQ(skin.size, QSize(1024, 768));
    // The background must cover exactly the window size that the skin declares.
    EXPECT_EQ(skin.background.size(), skin.size);
    for (const QImage& light : skin.lights)
        EXPECT_FALSE(light.isNull());
    for (const QImage& icon : skin.captionIcons)
        EXPECT_FALSE(icon.isNull());
    // The section name is streamed so that a failing button can be told apart from the others.
    for (int i = 0; i < kButtonCount; ++i) {
        EXPECT_TRUE(skin.buttons[static_cast<size_t>(i)].shown) << kButtons[static_cast<size_t>(i)].section;
        // A button picture holds five equal frames stacked from top to bottom; the PictureButton
        // tests show a 20x50 picture giving a 20x10 button.
        EXPECT_EQ(skin.buttons[static_cast<size_t>(i)].picture.height() % 5, 0);
    }
    EXPECT_TRUE(skin.isPalOrSecam());
}

// The station and the viewer share their program folder: the viewer's skin maker must not lay
// its own picture over the station's splash, whichever of the two the build runs last.
TEST(Skin, TheStationAndTheViewerEachKeepTheirOwnSplash)
{
    // PrivateFolders gives a throwaway data folder, and both skin makers write under its bin
    // folder.
    test::PrivateFolders folders;
    const std::string programs = folders.data() + "/bin";
    // paint runs one built skin maker as a child process on the offscreen Qt platform, with the
    // target folder as its argument, and returns its exit status after waiting up to 60 seconds.
    const auto paint = [](const std::string& maker, const std::string& folder) {
        vantry::test::ChildProcess child({ vantry::test::builtProgram(maker), folder }, { "QT_QPA_PLATFORM=offscreen" });
        return child.wait(std::chrono::seconds(60));
    };
    // read returns the whole file as bytes; a missing file reads as an empty string, which the
    // checks below treat as failure.
    const auto read = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    // The station's splash is expected in the parent of the folder handed to its maker, not inside
    // ui_s.
    ASSERT_EQ(paint("vantry_skin_maker", programs + "/ui_s"), 0);
    const std::string station = read(programs + "/Splash.bmp");
    ASSERT_FALSE(station.empty());
    // The viewer's maker runs second, the order in which it could overwrite the station's file.
    ASSERT_EQ(paint("vyremote_skin", programs + "/ui_r"), 0);
    // The files are compared byte for byte, so any change to the station's splash fails here.
    EXPECT_TRUE(read(programs + "/Splash.bmp") == station) << "the viewer's skin replaced the station's splash";
    const std::string viewer = read(programs + "/ui_r/Splash.bmp");
    EXPECT_FALSE(viewer.empty());
    // The viewer's splash lives in its own folder and must differ from the station's.
    EXPECT_TRUE(viewer != station);
}

TEST(Skin, AMissingBackgroundFailsTheLoad)
{
    test::PrivateFolders folders;
    const QString folder = QString::fromStdString(folders.data());
    // This ui.ini names a background file that does not exist in the folder.
    folders.write("ui.ini", "[background]\nbg_main=missing.bmp\n");
    Skin skin;
    QString error;
    // load reports the failure by returning false and filling the error text.
    EXPECT_FALSE(skin.load(folder, &error));
    EXPECT_FALSE(error.isEmpty());
}

TEST(WindowShape, PureRedIsLeftOutAndEverythingElseKept)
{
    // A picture with a pure red border and one almost-red pixel inside.
    QImage picture(10, 6, QImage::Format_RGB32);
    // The whole picture is filled red first, and the loop then repaints the inside, leaving a
    // one-pixel pure red frame.
    picture.fill(qRgb(255, 0, 0));
    for (int y = 1; y < 5; ++y)
        for (int x = 1; x < 9; ++x)
            picture.setPixel(x, y, qRgb(30, 30, 30));
    // 254 is one step from pure red; keeping it shows the match is exact, not approximate.
    picture.setPixel(4, 2, qRgb(254, 0, 0));
    const QRegion region = regionWithoutPureRed(picture);
    EXPECT_FALSE(region.contains(QPoint(0, 0)));
    EXPECT_FALSE(region.contains(QPoint(9, 3)));
    EXPECT_TRUE(region.contains(QPoint(1, 1)));
    EXPECT_TRUE(region.contains(QPoint(4, 2)));
    // The bounding rect is the 8x4 inside (x 1..8, y 1..4), so only the red frame was dropped.
    EXPECT_EQ(region.boundingRect(), QRect(1, 1, 8, 4));

    const Skin& skin = builtSkin();
    // With the built skin's corners, both outer corners are cut away, while the middle of the top
    // edge and the centre remain.
    const QRegion window = windowRegion(skin.size, skin.corners);
    EXPECT_FALSE(window.contains(QPoint(0, 0)));
    EXPECT_FALSE(window.contains(QPoint(1023, 767)));
    EXPECT_TRUE(window.contains(QPoint(512, 0)));
    EXPECT_TRUE(window.contains(QPoint(512, 384)));
}

TEST(PictureButton, EachTypeReactsToPressesAsItShould)
{
    // A 20x50 picture gives a 20x10 button, one fifth of the height.
    QImage picture(20, 50, QImage::Format_RGB32);
    picture.fill(Qt::gray);
    const struct {
        ButtonType type;
        int presses;
        bool on;
    } cases[] = {
        { ButtonType::Push, 1, false }, { ButtonType::Toggle, 1, true }, { ButtonType::Toggle, 2, false },
        { ButtonType::Latch, 1, true }, { ButtonType::Latch, 2, true },
    };
    // Each case gets a fresh button, so no on state carries over between cases.
    for (const auto& c : cases) {
        PictureButton button(picture, c.type);
        EXPECT_EQ(button.size(), QSize(20, 10));
        int clicks = 0;
        QObject::connect(&button, &PictureButton::clicked, [&clicks] { ++clicks; });
        for (int i = 0; i < c.presses; ++i)
            QTest::mouseClick(&button, Qt::LeftButton);
        // Push never stays on, Toggle flips on each press, and Latch stays on from its first press
        // onward.
        EXPECT_EQ(button.isOn(), c.on) << static_cast<int>(c.type) << " x" << c.presses;
        // After the clicks, the frame shown is 2 when the button is on and 4 when it is off,
        // whatever its type.
        EXPECT_EQ(button.currentFrame(), c.on ? 2 : 4);
        // Every press emits clicked, including a Latch's second press that changes nothing.
        EXPECT_EQ(clicks, c.presses);
    }
}

TEST(PictureButton, ADisabledButtonIgnoresPressesUntilEnabled)
{
    QImage picture(20, 50, QImage::Format_RGB32);
    PictureButton button(picture, ButtonType::Toggle);
    // The button is disabled before any press reaches it.
    button.setButtonEnabled(false);
    int clicks = 0;
    QObject::connect(&button, &PictureButton::clicked, [&clicks] { ++clicks; });
    QTest::mouseClick(&button, Qt::LeftButton);
    // Even with setOn called, a disabled button keeps its Disabled state and frame 0.
    button.setOn(true);
    EXPECT_EQ(button.state(), PictureButton::State::Disabled);
    EXPECT_EQ(button.currentFrame(), 0);
    EXPECT_EQ(clicks, 0);
    // Enabling the button again brings it back to Normal.
    button.setButtonEnabled(true);
    EXPECT_EQ(button.state(), PictureButton::State::Normal);
}

TEST(StatusPanel, LightsKeepTheirStateAndRefuseNonsense)
{
    StatusPanel panel(builtSkin());
    // The arguments are kind, state and camera: kind 2 on camera 1 gets state 3.
    panel.setLight(2, 3, 1);
    panel.setLight(3, 5, 3);
    // The three calls below find the edges: kind 3, state 5 and camera 3 are accepted, while kind
    // 4, state 6 and camera 4 are refused.
    panel.setLight(4, 1, 0); // no such kind
    panel.setLight(0, 6, 0); // no such state
    panel.setLight(0, 1, 4); // no such camera
    // light(kind, camera) returns the stored state.
    EXPECT_EQ(panel.light(2, 1), 3);
    EXPECT_EQ(panel.light(3, 3), 5);
    // Kind 0 on camera 0 stays 0, although two of the refused calls named kind 0.
    EXPECT_EQ(panel.light(0, 0), 0);
}

TEST(TimePanel, CountdownReplacesTheTimeAndRunsOut)
{
    TimePanel panel(builtSkin());
    // A fixed clock makes the time line predictable.
    panel.setClock([] { return QDateTime(QDate(2024, 3, 5), QTime(9, 8, 7)); });
    EXPECT_TRUE(panel.timeLine().contains("9")) << panel.timeLine().toStdString();
    // While a countdown runs, it replaces the time text.
    panel.setCountdown(3);
    EXPECT_EQ(panel.timeLine(), "Left 3 seconds");
    // Each tick lowers the countdown by one second.
    panel.tick();
    EXPECT_EQ(panel.timeLine(), "Left 2 seconds");
    panel.tick();
    panel.tick();
    // After the third tick the countdown is 0 and the clock text comes back.
    EXPECT_EQ(panel.countdown(), 0);
    EXPECT_FALSE(panel.timeLine().startsWith("Left"));
}

TEST(NamedTexts, LanguageNamesComeFromTheLocale)
{
    const struct {
        QLocale locale;
        const char* name;
    } cases[] = {
        { QLocale(QLocale::German, QLocale::Germany), "German" },
        { QLocale(QLocale::Chinese, QLocale::TraditionalHanScript, QLocale::Taiwan), "TChinese" },
        { QLocale(QLocale::Chinese, QLocale::SimplifiedHanScript, QLocale::China), "SChinese" },
        { QLocale(QLocale::Portuguese, QLocale::Brazil), "Portuguese" },
        { QLocale(QLocale::Dutch, QLocale::Netherlands), "English" },
    };
    // Traditional and Simplified Chinese are told apart by script, and Dutch, which has no name of
    // its own, falls back to English.
    for (const auto& c : cases)
        EXPECT_EQ(UiTexts::languageName(c.locale), c.name) << c.locale.name().toStdString();
}

TEST(NamedTexts, ALanguageFileReplacesTheNamedTextsOnly)
{
    test::PrivateFolders folders;
    const QString program = QString::fromStdString(folders.data());
    UiTexts texts;
    // With no Germanini in the folder, the built-in string table is used and no language file is
    // recorded.
    texts.chooseLanguage(program, QLocale(QLocale::German, QLocale::Germany));
    EXPECT_TRUE(texts.languageFile().isEmpty()) << "no Germanini: the string table";
    EXPECT_EQ(texts.named("IDS_MSG_PW_INCORRECT"), "Password is incorrect!\n\n Please retry again.");
    EXPECT_EQ(texts.named("IDS_STRING_EVENT_RECORD"), "Event recording");
    // An unknown numeric id yields a single space.
    EXPECT_EQ(UiTexts::text(12345), " ");

    // The language file is the language name with "ini" appended, placed in the program folder.
    folders.write("Germanini", "[Vantry]\nIDS_MSG_PW_INCORRECT=Falsches Passwort!\n");
    // chooseLanguage has to run again to pick up the new file.
    texts.chooseLanguage(program, QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(texts.languageFile(), program + "/Germanini");
    EXPECT_EQ(texts.named("IDS_MSG_PW_INCORRECT"), "Falsches Passwort!");
    // A key missing from the file gives a single space, not the built-in text, so the file
    // replaces the whole set of named texts.
    EXPECT_EQ(texts.named("IDS_STRING_LIVE"), " ") << "a key the file lacks";
    // Numbered texts still come from the built-in table, and the numbers fill in the order given.
    EXPECT_EQ(UiTexts::textWithNumbers(61359, { 2, 4 }).left(42), "Camera 2 and Camera 4 select the same vide");
}

TEST(SplitScreenSize, CaptureSizesMapToDisplaySizes)
{
    const struct {
        QSize capture;
        QSize shown;
    } cases[] = {
        { { 640, 480 }, { 320, 240 } }, { { 320, 240 }, { 320, 240 } }, { { 704, 576 }, { 352, 288 } },
        { { 352, 288 }, { 352, 288 } }, { { 720, 576 }, { 360, 288 } }, { { 720, 480 }, { 360, 240 } },
        { { 256, 240 }, { 320, 240 } }, { { 176, 144 }, { 176, 144 } }, { { 800, 600 }, { 400, 300 } },
    };
    // Widths of 640 and more are halved in both dimensions, widths of 320, 352 and 176 stay as
    // they are, and the 256-wide frame is widened to 320x240.
    for (const auto& c : cases)
        EXPECT_EQ(geometry::displaySize(c.capture), c.shown) << c.capture.width() << "x" << c.capture.height();
}

TEST(SplitScreenSize, LayoutsFollowTheLargestCameraAndTheCaption)
{
    // No camera has a known size yet, so every cell falls back to the given size.
    std::array<std::optional<QSize>, 4> sizes;
    const QSize fallback(360, 288);
    // Four fallback cells form a 2x2 grid, plus 8 pixels in each direction.
    EXPECT_EQ(geometry::splitScreenSize(geometry::kAllCameras, sizes, fallback, 0), QSize(2 * 360 + 8, 2 * 288 + 8));
    sizes[1] = QSize(640, 480);
    sizes[2] = QSize(352, 288);
    // With the caption shown, 14 and 16 give a 20-pixel caption; with it hidden, the caption is 0.
    const int caption = geometry::captionHeight(true, 14, 16);
    EXPECT_EQ(caption, 20);
    EXPECT_EQ(geometry::captionHeight(false, 14, 16), 0);
    // The cell is the largest shown size: 352 x 288 against 320 x 240.
    EXPECT_EQ(geometry::splitScreenSize(geometry::kAllCameras, sizes, fallback, caption),
              QSize(2 * 352 + 8, 2 * (288 + caption) + 8));
    // A 640 x 480 camera alone is shown at 640 x 480.
    EXPECT_EQ(geometry::splitScreenSize(1, sizes, fallback, caption), QSize(646, caption + 486));
}

TEST(DisplayGeometry, OnScreenPtzZonesAreEdgeBandsWithCornersFirst)
{
    using geometry::PtzZone;
    const QRect video(100, 50, 320, 240); // x 100..419, y 50..289
    // The bands are 20 pixels deep: x 100..119 and 400..419, y 50..69 and 270..289. A point lying
    // in two bands is a corner and carries both operations.
    const std::vector<std::tuple<QPoint, PtzZone, std::vector<int>>> cases {
        { { 100, 50 }, PtzZone::TopLeft, { 5, 7 } },
        { { 419, 69 }, PtzZone::TopRight, { 5, 8 } },
        { { 119, 289 }, PtzZone::BottomLeft, { 6, 7 } },
        { { 400, 270 }, PtzZone::BottomRight, { 6, 8 } },
        { { 260, 50 }, PtzZone::Top, { 5 } },
        { { 260, 289 }, PtzZone::Bottom, { 6 } },
        { { 100, 170 }, PtzZone::Left, { 7 } },
        { { 419, 170 }, PtzZone::Right, { 8 } },
        { { 120, 70 }, PtzZone::None, {} }, // just inside both bands
        { { 399, 269 }, PtzZone::None, {} },
        { { 99, 170 }, PtzZone::None, {} }, // outside the video
        { { 260, 290 }, PtzZone::None, {} },
    };
    for (const auto& [point, zone, operations] : cases) {
        EXPECT_EQ(geometry::ptzZoneAt(video, point), zone) << point.x() << "," << point.y();
        // Each case checks the zone and the operation list that follows from it.
        EXPECT_EQ(geometry::ptzZoneOperations(geometry::ptzZoneAt(video, point)), operations) << point.x() << "," << point.y();
    }
}

} // namespace
} // namespace vantry::station::ui
