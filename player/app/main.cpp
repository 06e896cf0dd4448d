// vyplayer [/pass] [--viewer] [FILE]: one player per user; a second start brings the first
// window to the front. "/pass" skips the login (the station asks before starting the player),
// "--viewer" shows the remote viewer's records, FILE is played at once.
#include "common/endpoint_names.h"
#include "common/station_messages.h"
#include "platform/endpoint.h"
#include "platform/folders.h"
#include "platform/instance_lock.h"
#include "player/player_texts.h"
#include "player/record_database.h"
#include "player_ui/player_window.h"

#include <QApplication>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QThread>

#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace vantry;

namespace {

void raiseRunningPlayer()
{
    // Two attempts 500 ms apart, for a first player that holds the lock but has not yet published
    // its endpoint. If neither finds it, this start exits without raising anything.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const platform::WindowHandle running = platform::findWindow(common::endpoint::kPlayerClass);
        if (running != platform::kNoWindow) {
            // wParam 1 is the show case of the handler in main: show, raise and activate.
            platform::postMessage(running, platform::kMsgShowWindow, 1, 0);
            return;
        }
        QThread::msleep(500);
    }
}

// The login gate: the password stored in MaskData, asked again until it matches; cancelling
// ends the player.
bool passLogin(player_ui::PlayerWindow* parent, const std::string& settingsPath, bool unattended)
{
    if (!player::LoginRequired(settingsPath))
        return true;
    // Without a display no dialog can be shown, so a required password means refusal.
    if (unattended) {
        std::fprintf(stderr, "vyplayer: a login password is required and there is no display to ask for it\n");
        parent->log("login refused: a password is required and there is no display to ask for it");
        return false;
    }
    // Repeats until the password matches or the dialog is cancelled; wrong answers are logged and
    // warned about, with no limit on tries.
    for (;;) {
        bool ok = false;
        const QString typed = QInputDialog::getText(parent, "vyplayer", QObject::tr("Password:"), QLineEdit::Password, {}, &ok);
        if (!ok) {
            parent->log("login cancelled: the player closes");
            return false;
        }
        if (player::PasswordMatches(settingsPath, typed.toStdString()))
            return true;
        parent->log("login refused: wrong password");
        QMessageBox::warning(parent, "vyplayer", player::text::kPasswordIncorrect);
    }
}

} // namespace

int main(int argc, char** argv)
{
    // With no display variables set, Qt is sent to the offscreen platform so the player can still
    // start. A QT_QPA_PLATFORM set by the caller is kept.
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM"))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    app.setApplicationName("vyplayer");

    bool pass = false;
    bool viewerRequested = false;
    QString file;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // "/pass" starts with '/' rather than '-', so it must be matched before the file test
        // below.
        if (argument == "/pass" || argument == "--pass")
            pass = true;
        else if (argument == "--viewer")
            viewerRequested = true;
        else if (!argument.empty() && argument[0] != '-')
            file = QString::fromLocal8Bit(argv[i]);
        else {
            std::fprintf(stderr, "vyplayer: unknown option %s\nusage: vyplayer [/pass] [--viewer] [FILE]\n", argv[i]);
            return 2;
        }
    }

    platform::InstanceLockFailure failure {};
    const auto instance = platform::InstanceLock::acquire("vyplayer", &failure);
    // Only HeldElsewhere hands over to the running player; any other lock failure lets this start
    // run without the lock.
    if (!instance && failure == platform::InstanceLockFailure::HeldElsewhere) {
        raiseRunningPlayer();
        return 0;
    }

    player_ui::PlayerOptions options;
    options.programFolder = platform::programFolder();
    options.mode = player::DetectPlayerMode(options.programFolder, viewerRequested);
    // Viewer mode reads and writes the viewer's data folder; station mode uses the station's, and
    // with it that folder's vantry.ini for the login.
    options.dataFolder = platform::dataFolder(options.mode == player::PlayerMode::Viewer ? platform::DataFolderOwner::Viewer
                                                                                         : platform::DataFolderOwner::Station);
    options.startFile = file.toLocal8Bit().toStdString();
    player_ui::PlayerWindow window(options);
    const bool unattended = QGuiApplication::platformName() == "offscreen";
    if (unattended)
        window.setUnattended(false, {});

    std::string error;
    auto endpoint = platform::Endpoint::create(
        common::endpoint::kPlayerClass, "vyplayer",
        [&](const platform::Message& message) -> int32_t {
            switch (message.msg) {
            case platform::kMsgShowWindow:
                // A zero wParam hides the window instead of showing it.
                if (message.wParam) {
                    window.showNormal();
                    window.raise();
                    window.activateWindow();
                } else {
                    window.hide();
                }
                return 1;
            case common::msg::kIndexSaved:
                window.onIndexSaved();
                return 1;
            case platform::kMsgClose:
                window.close();
                return 1;
            default:
                return 0;
            }
        },
        &error);
    // Not fatal: the player runs, but a second start cannot find it and no messages reach it.
    if (!endpoint)
        std::fprintf(stderr, "vyplayer: cannot create the message endpoint: %s\n", error.c_str());

    window.show();
    // The window is shown first so that the password dialog has a parent. "/pass" skips the check
    // entirely.
    if (!pass && !passLogin(&window, options.dataFolder + "/vantry.ini", unattended))
        return 1;
    // A file that cannot be played is reported, and the player stays open.
    if (!file.isEmpty() && !window.openMediaFile(file))
        std::fprintf(stderr, "vyplayer: cannot play %s: %s\n", file.toLocal8Bit().constData(), window.lastError().c_str());
    const int status = app.exec();
    // Destroys the endpoint explicitly, stopping messages to the handler, which captures window by
    // reference, before main returns.
    endpoint.reset();
    return status;
}
