// The viewer's window on the offscreen platform: decoded pictures reach the video area, the
// status icons follow the link, the dialogs keep their rules, and the command line.
#include "viewer_test_support.h"

#include "record_fixtures.h"
#include "startup_options.h"
#include "viewer/viewer_session.h"
#include "viewer_ui/connect_dialog.h"
#include "viewer_ui/login_dialog.h"
#include "viewer_ui/main_window.h"
#include "viewer_ui/preferences_dialog.h"
#include "viewer_ui/skin.h"
#include "viewer_ui/snapshot_dialog.h"
#include "viewer_ui/video_view.h"

#include <QApplication>
#include <QLabel>

#include <filesystem>
#include <fstream>

namespace vantry::viewer {
namespace {

using namespace test;
using namespace stream;
using vantry::test::TempFolder;

// One QApplication is created on the first call, shared by every test in the process and never
// destroyed. argc and argv are static because Qt keeps referring to them for the application's
// life. setenv does not overwrite a platform the caller already chose, and only the call before
// the construction has any effect.
QApplication& application()
{
    static int argc = 1;
    static char name[] = "viewer_window_test";
    static char* argv[] = { name, nullptr };
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

// Events are processed for up to 10 ms before each check, so signals the link posts from its
// threads reach the widgets; a bare waitFor would leave them queued and the predicate would never
// turn true.
template <class Predicate> bool spinUntil(Predicate predicate, std::chrono::milliseconds limit = 5000ms)
{
    return waitFor(
        [&] {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            return predicate();
        },
        limit);
}

TEST(ViewerWindowTest, SkinMasksCutTheWindowsCornersAtEverySize)
{
    application();
    TempFolder data;
    TempFolder runtime;
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    ViewerSession session(ViewerPaths { VANTRY_TEST_BIN_DIR, data.path() });
    session.start();
    viewer_ui::MainWindow window(session);
    window.show();
    for (const QSize size : { QSize(420, 360), QSize(700, 520) }) {
        window.resize(size);
        // The new size takes effect through the event loop; the result is not asserted, and the
        // checks below use the size the window really has.
        spinUntil([&] { return window.size() == size; }, 1000ms);
        const QRegion shape = window.mask();
        const int w = window.width();
        const int h = window.height();
        EXPECT_FALSE(shape.isEmpty());
        // Each of the four corner pixels must lie outside the mask, at both sizes.
        for (const QPoint corner : { QPoint(0, 0), QPoint(w - 1, 0), QPoint(0, h - 1), QPoint(w - 1, h - 1) })
            EXPECT_FALSE(shape.contains(corner)) << corner.x() << "," << corner.y() << " at " << w << "x" << h;
        EXPECT_TRUE(shape.contains(QPoint(w / 2, h / 2)));
        // The midpoint of the top edge lies inside, so only the corners are cut and the edges stay
        // straight.
        EXPECT_TRUE(shape.contains(QPoint(w / 2, 0))) << "the straight edges stay";
    }
    // A skin without masks leaves the window whole.
    const viewer_ui::Skin bare(QString::fromStdString(data.path()));
    // The data folder holds no skin masks, so the region is the full 50 x 40 rectangle.
    EXPECT_EQ(bare.windowRegion(QSize(50, 40)), QRegion(0, 0, 50, 40));
}

// Help hands the manual the build laid beside the programs to the desktop's opener (here a
// script that writes down what it was given).
TEST(ViewerWindowTest, HelpOpensTheManualBesideTheProgram)
{
    application();
    TempFolder data;
    TempFolder runtime;
    TempFolder tools;
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    const std::string opened = tools.path() + "/opened.txt";
    {
        // The fake opener writes its first argument into opened.txt; putting its folder first on
        // PATH makes it the xdg-open that is found.
        std::ofstream script(tools.path() + "/xdg-open");
        script << "#!/bin/sh\necho \"$1\" > '" << opened << "'\n";
    }
    // owner_all includes the execute bit the shell script needs.
    std::filesystem::permissions(tools.path() + "/xdg-open", std::filesystem::perms::owner_all);
    // PATH is restored at the end; an unset PATH is saved as an empty string.
    const std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (tools.path() + ":" + savedPath).c_str(), 1);
    ViewerSession session(ViewerPaths { VANTRY_TEST_BIN_DIR, data.path() });
    session.start();
    viewer_ui::MainWindow window(session);
    window.helpCommand();
    // The opener runs as another process, so the test waits until the file exists and holds text.
    EXPECT_TRUE(waitFor([&] { return std::filesystem::exists(opened) && std::filesystem::file_size(opened) > 0; }));
    std::ifstream in(opened);
    std::string line;
    std::getline(in, line);
    // Either form of the manual is accepted.
    EXPECT_TRUE(line == VANTRY_TEST_BIN_DIR "/manual/index.html" || line == VANTRY_TEST_BIN_DIR "/manual/index.md") << line;
    ::setenv("PATH", savedPath.c_str(), 1);
}

TEST(ViewerWindowTest, VideoAreaShowsDecodedPicturesAndIconsFollowTheLink)
{
    application();
    TempFolder data;
    TempFolder runtime;
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    ViewerSession session(ViewerPaths { VANTRY_TEST_BIN_DIR, data.path() });
    session.start();
    viewer_ui::MainWindow window(session);
    window.show();
    // The picture before any connection, the no-signal picture, to compare against later.
    const QImage before = window.videoView()->grab().toImage();

    ScriptedServer server;
    std::atomic<bool> done { false };
    // The server side plays its script on its own thread, so the main thread can call
    // connectDirect and keep processing Qt events while the exchange goes on.
    std::thread script([&] {
        if (server.accept()) {
            server.handshake(1, 176, 144, kServerWordCameraStatus, 3);
            const auto pictures = encodePictures(176, 144, 4);
            for (size_t i = 0; i < pictures.size(); ++i)
                server.send(pictures[i].key ? MSG_KEY_FRAME : MSG_DELTA_FRAME, pictures[i].bytes,
                            1700000000 + static_cast<uint32_t>(i));
            // Sent after the pictures, this turns the event icon on.
            server.send(MSG_EVENT_ON);
        }
        // done is set even when no viewer came, so the spin below ends by its limit instead of
        // waiting for the thread forever.
        done = true;
    });
    ASSERT_EQ(window.connectDirect("127.0.0.1", server.port(), 1), 1);
    // Both the script's end and four decoded pictures are required before the window is inspected.
    ASSERT_TRUE(spinUntil([&] { return done.load() && session.link().framesDecoded() == 4; }));
    ASSERT_TRUE(spinUntil([&] { return window.statusIconLabel(kIconEvent)->property("iconState").toInt() == 1; }));
    // A predicate that is never true just processes events for 100 ms, letting the last queued
    // updates reach the window.
    spinUntil([] { return false; }, 100ms);

    EXPECT_EQ(window.windowTitle(), "Harbour - Gate");
    EXPECT_EQ(window.statusIconLabel(kIconVideo)->property("iconState").toInt(), kVideoPtz);
    EXPECT_NE(window.statusIconLabel(kIconData)->property("iconState").toInt(), 0);
    // Camera 1 was selected in the handshake and is the camera the session marks.
    EXPECT_EQ(session.markedCamera(), 1);

    // The video area holds the decoded gradient: dark on the left, light on the right, and
    // no longer the no-signal picture.
    const QImage shown = window.videoView()->grab().toImage();
    ASSERT_FALSE(shown.isNull());
    EXPECT_NE(shown, before);
    const int y = shown.height() / 2;
    // Samples 4 pixels in from each side on the middle row; the encoded gradient runs from 16 on
    // the left to about 223 on the right.
    const int left = qGray(shown.pixel(4, y));
    const int right = qGray(shown.pixel(shown.width() - 5, y));
    EXPECT_LT(left, 80);
    EXPECT_GT(right, 170);
    // Steps of 8 pixels with a tolerance of 6 grey levels, so small codec or scaling noise does
    // not fail the rising-brightness check.
    for (int x = 8; x + 8 < shown.width(); x += 8)
        EXPECT_GE(qGray(shown.pixel(x + 8, y)) + 6, qGray(shown.pixel(x, y))) << "brightness rises left to right at " << x;

    // After the disconnect the video icon returns to 0 and the title goes back to the one of an
    // unconnected window.
    session.disconnectCommand();
    spinUntil([] { return false; }, 100ms);
    EXPECT_EQ(window.statusIconLabel(kIconVideo)->property("iconState").toInt(), 0);
    EXPECT_EQ(window.windowTitle(), "Varore 2 Zeredo");
    // The thread has finished by now, since done was seen true above.
    script.join();
}

// In a 320 x 240 area the left, right, top and bottom edge zones give 7, 8, 5 and 6; a corner
// gives its vertical code first, then its horizontal one; the centre and a point outside the area
// give nothing.
TEST(ViewerWindowTest, OnScreenZonesSendTheirDirections)
{
    const QRect area(0, 0, 320, 240);
    struct Case {
        QPoint point;
        std::vector<uint32_t> commands;
    };
    const Case cases[] = {
        { { 5, 120 }, { 7 } },  { { 315, 120 }, { 8 } },  { { 160, 5 }, { 5 } },    { { 160, 235 }, { 6 } },
        { { 5, 5 }, { 5, 7 } }, { { 315, 5 }, { 5, 8 } }, { { 5, 235 }, { 6, 7 } }, { { 315, 235 }, { 6, 8 } },
        { { 160, 120 }, {} },   { { 400, 120 }, {} },
    };
    for (const Case& c : cases)
        EXPECT_EQ(viewer_ui::VideoView::zoneCommands(area, c.point), c.commands) << c.point.x() << "," << c.point.y();
}

// An "address:port" history entry fills the address fields and sets byIpAddress to 1; any other
// entry is taken as a connection id with byIpAddress 0. historyEntry gives back the chosen entry
// as it stood.
TEST(ViewerWindowTest, ConnectDialogKeepsItsRules)
{
    application();
    ViewerSettings settings;
    settings.history = { "203.0.113.9:8081", "OFFICE" };
    viewer_ui::ConnectDialog dialog(settings);
    dialog.chooseHistoryEntry("203.0.113.9:8081");
    ViewerSettings chosen = dialog.result();
    EXPECT_EQ(chosen.byIpAddress, 1);
    EXPECT_EQ(chosen.ip, "203.0.113.9");
    EXPECT_EQ(chosen.port, 8081);
    EXPECT_EQ(dialog.historyEntry(), "203.0.113.9:8081");
    dialog.chooseHistoryEntry("OFFICE");
    chosen = dialog.result();
    EXPECT_EQ(chosen.byIpAddress, 0);
    EXPECT_EQ(chosen.connectionId, "OFFICE");
    EXPECT_EQ(dialog.historyEntry(), "OFFICE");

    // The slider runs opposite to the quality number: position 12 gives quality 1 and position 1
    // gives 12, i.e. quality = 13 − position; the frame rate stays 5 while the slider moves.
    viewer_ui::AdvancedDialog advanced(7, 0, 5);
    advanced.setSliderPosition(12);
    EXPECT_EQ(advanced.quality(), 1) << "the right end is the best quality";
    advanced.setSliderPosition(1);
    EXPECT_EQ(advanced.quality(), 12);
    EXPECT_EQ(advanced.frameRate(), 5);
}

// A label's "&" is painted as it stands unless the label leads somewhere that takes the focus.
TEST(ViewerWindowTest, EveryLabelMnemonicLeadsToItsField)
{
    application();
    ViewerSettings settings;
    std::vector<std::pair<std::string, std::unique_ptr<QWidget>>> dialogs;
    dialogs.emplace_back("Connect", std::make_unique<viewer_ui::ConnectDialog>(settings));
    dialogs.emplace_back("Advanced", std::make_unique<viewer_ui::AdvancedDialog>(7, 0, 5));
    dialogs.emplace_back("Login", std::make_unique<viewer_ui::LoginDialog>());
    dialogs.emplace_back("Preferences", std::make_unique<viewer_ui::PreferencesDialog>(settings));
    for (const auto& [name, dialog] : dialogs) {
        for (const QLabel* label : dialog->findChildren<QLabel*>()) {
            QString text = label->text();
            // "&&" paints one literal ampersand and takes no focus, so it is removed before
            // looking for a real mnemonic.
            text.replace("&&", "");
            if (!text.contains('&'))
                continue;
            QWidget* target = label->buddy();
            // The buddy's focus proxy chain is followed to the widget that actually receives the
            // focus, and that widget must accept focus.
            while (target && target->focusProxy())
                target = target->focusProxy();
            EXPECT_TRUE(target && target->focusPolicy() != Qt::NoFocus) << name << ": " << label->text().toStdString();
        }
    }
}

TEST(ViewerWindowTest, SnapshotIsSavedAsBitmapOrJpegWithItsCaption)
{
    application();
    TempFolder folder;
    QImage picture(176, 144, QImage::Format_RGB888);
    picture.fill(Qt::black);
    common::SnapFontSettings font;
    font.color = 0x0000FF; // red as a colour reference
    viewer_ui::SnapshotDialog dialog(picture, 1700000000, 2, font);
    // The default name carries the camera number given to the dialog (2) and the bitmap extension.
    EXPECT_TRUE(dialog.defaultFileName().startsWith("C2-"));
    EXPECT_TRUE(dialog.defaultFileName().endsWith(".bmp"));
    // The extension chooses the format, in either case and with ".jpeg" as well as ".jpg".
    for (const char* name : { "snap.bmp", "snap.jpg", "SNAP2.JPEG" }) {
        const QString path = QString::fromStdString(folder / name);
        ASSERT_TRUE(dialog.saveTo(path)) << name;
        const QImage saved(path);
        ASSERT_EQ(saved.size(), picture.size()) << name;
        bool captionPainted = false;
        // The caption is looked for in the top 30 rows as any pixel with much red and little blue
        // on the black picture.
        for (int y = 0; y < 30 && !captionPainted; ++y)
            for (int x = 0; x < 176 && !captionPainted; ++x)
                captionPainted = qRed(saved.pixel(x, y)) > 128 && qBlue(saved.pixel(x, y)) < 100;
        EXPECT_TRUE(captionPainted) << name;
        // A pixel near the bottom-right corner stays black, so the caption does not cover the
        // picture.
        EXPECT_LT(qRed(saved.pixel(170, 140)), 40) << name << ": the rest stays black";
    }
    // saveTo reports false when the target folder does not exist.
    EXPECT_FALSE(dialog.saveTo(QString::fromStdString(folder / "missing/snap.jpg"))) << "no folder, no file";
}

TEST(ViewerStartupOptionsTest, ConnectAndRecordArguments)
{
    using viewer_app::parseStartupOptions;
    // The camera given as "/3" comes back as 2, so options->camera is zero-based; without "/n" it
    // is 0.
    auto options = parseStartupOptions({ "--connect", "192.0.2.1:8081/3", "--record" }, nullptr);
    ASSERT_TRUE(options);
    EXPECT_EQ(*options->host, "192.0.2.1");
    EXPECT_EQ(options->port, 8081);
    EXPECT_EQ(options->camera, 2);
    EXPECT_TRUE(options->record);
    // The "--connect=value" form is accepted as well as a separate argument.
    options = parseStartupOptions({ "--connect=station.lan:81" }, nullptr);
    ASSERT_TRUE(options);
    EXPECT_EQ(options->camera, 0);
    EXPECT_FALSE(options->record);
    // Rejected: no port, an empty port, no host, port 0 or above 65535, a camera outside 1 to 4,
    // and a camera that is not a number; each must also fill the error text.
    for (const char* bad : { "host", "host:", ":81", "host:0", "host:70000", "host:81/0", "host:81/5", "host:81/x" }) {
        std::string error;
        EXPECT_FALSE(parseStartupOptions({ "--connect", bad }, &error)) << bad;
        EXPECT_FALSE(error.empty());
    }
    // "--connect" without a value and an unknown option are rejected too.
    EXPECT_FALSE(parseStartupOptions({ "--connect" }, nullptr));
    EXPECT_FALSE(parseStartupOptions({ "--bogus" }, nullptr));
}

} // namespace
} // namespace vantry::viewer
