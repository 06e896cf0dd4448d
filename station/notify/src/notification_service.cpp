#include "station/notify/notification_service.h"

#include "common/camera_word.h"
#include "platform/program_launcher.h"
#include "station/core/capture/camera_channel.h"
#include "station/core/hub/station_hub.h"
#include "station/services/alarm_player.h"
#include "station/services/event_mail.h"
#include "station/services/ftp_uploader.h"
#include "station/services/zt_mail.h"
#include "station/notify/camera_pictures.h"
#include "station/notify/event_mail_pictures.h"

#include <QLocale>

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

namespace vantry::station::notify {

namespace {

std::string keyOf(const services::FtpSettings& ftp)
{
    return ftp.address + '\n' + ftp.userName + '\n' + ftp.password + '\n' + std::to_string(ftp.pictureCount) + '\n'
        + std::to_string(ftp.sizeCode) + '\n' + (ftp.passive ? "p" : "a");
}

bool isExecutableFile(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

} // namespace

NotificationService::NotificationService(StationHub& hub, Options options)
    : hub_(hub)
    , alarm_(std::make_unique<services::AlarmPlayer>(options.audioSink))
    , mailPictures_(std::move(options.mailPictures))
{
    services::CZtMail::Config config;
    config.dataFolder = hub.folders().dataFolder;
    config.frames = cameraPicturesOf(hub);
    config.textLog = [&hub](const std::string& text) { hub.diagnostic(text); };
    config.operationLog = [&hub](const std::string& text) { hub.postOperationLog(common::makeCameraWord(0), text); };
    // Pictures a station that ended unexpectedly left without their mail go out as that
    // camera's event report of the time they were taken.
    config.jobForPictures = [&hub](int camera, std::time_t taken) -> std::optional<services::MailJob> {
        return services::eventMailJob(hub.settings(), camera, taken);
    };
    // A Japanese interface writes header texts beyond ASCII as ISO-2022-JP, which Japanese
    // mail readers expect; any other as UTF-8.
    config.japaneseHeaders = QLocale::system().language() == QLocale::Japanese;
    if (options.mailRetryDelay.count() > 0)
        config.retryDelays = { options.mailRetryDelay };
    config.smtp = services::smtpOptionsFrom(hub.settings());
    mail_ = std::make_unique<services::CZtMail>(std::move(config));
    refreshMailServer();
    // Cameras whose alarm file is left at its default must still sound.
    const std::string defaultSound = hub.folders().dataFolder + "/sound/alarm.wav";
    if (!services::ensureDefaultAlarmSound(defaultSound))
        hub.diagnostic("Cannot write the default alarm sound " + defaultSound);
}

NotificationService::~NotificationService()
{
    stationClosing();
}

void NotificationService::refreshMailServer()
{
    // Only a change is handed on: new settings restart the sender's retry schedule, which an
    // event alone must not do during an outage.
    const common::StationSettings& settings = hub_.settings();
    const std::string key = settings.smtpServer + '\n' + settings.smtpUserName + '\n' + settings.smtpPassword + '\n'
        + std::to_string(settings.smtpAcceptSelfSigned) + std::to_string(settings.smtpAllowPlainPassword);
    if (key == mailServerKey_)
        return;
    mailServerKey_ = key;
    mail_->setSmtpOptions(services::smtpOptionsFrom(settings));
    mail_->setServer(settings.smtpServer, settings.smtpUserName, settings.smtpPassword);
}

void NotificationService::mailServerChanged()
{
    if (!closed_)
        refreshMailServer();
}

void NotificationService::eventProgram(int cameraIndex, const common::ChannelSettings& camera)
{
    if (closed_ || !common::isStationCamera(cameraIndex))
        return;
    if (camera.runProgramEnabled != 0 && !camera.programPath.empty())
        runProgram(cameraIndex, camera.programPath);
}

void NotificationService::addressReport(const std::string& text)
{
    if (closed_)
        return;
    refreshMailServer();
    if (!mail_->queueMailJob(services::addressMailJob(hub_.settings(), text)))
        hub_.diagnostic("The address-change mail is not sent: the receiver (To) or the sender (From) is missing.");
}

void NotificationService::eventNotification(int cameraIndex, EventKind, const common::ChannelSettings& camera)
{
    if (closed_ || !common::isStationCamera(cameraIndex))
        return;
    if (camera.alarmEnabled != 0) {
        std::string error;
        if (alarm_->start(cameraIndex, camera.alarmFile, camera.alarmLoop != 0, &error))
            hub_.diagnostic("Camera " + std::to_string(cameraIndex + 1) + ": the alarm sounds (" + camera.alarmFile + ")");
        else
            hub_.diagnostic("Camera " + std::to_string(cameraIndex + 1) + ": no alarm: " + error);
    }
    if (camera.emailEnabled != 0) {
        // The server settings may have changed since the last event.
        refreshMailServer();
        services::MailJob job = services::eventMailJob(hub_.settings(), cameraIndex, std::time(nullptr));
        services::CZtMail::PictureReport report;
        if (mailPictures_)
            report = [mail = mailPictures_->mailQueued(cameraIndex)](int attached, bool complete) {
                mail->update(attached, complete);
            };
        if (!mail_->queueMailJob(std::move(job), std::move(report)))
            hub_.diagnostic("Camera " + std::to_string(cameraIndex + 1)
                            + ": the event mail is not sent: the receiver (To) or the sender (From) is missing.");
    }
    if (camera.ftpEnabled != 0)
        startFtp(cameraIndex);
}

void NotificationService::healthAlarm(int cameraIndex, const std::string& text)
{
    if (closed_)
        return;
    const common::StationSettings& settings = hub_.settings();
    if (services::healthMailReceiver(settings).empty())
        return;
    refreshMailServer();
    if (!mail_->queueMailJob(services::healthMailJob(settings, cameraIndex, text, std::time(nullptr))))
        hub_.diagnostic("The health mail is not sent: the sender (From) is missing.");
}

int64_t NotificationService::oldestWaitingMailSeconds() const
{
    return mail_ ? mail_->oldestWaitingSeconds() : 0;
}

void NotificationService::runProgram(int cameraIndex, const std::string& program)
{
    // An executable runs directly, never through a shell: whatever its name holds (blanks,
    // ';', quotes) is a file name and nothing else. Anything else is a document for the
    // desktop's opener.
    const std::string folder = std::filesystem::path(program).parent_path().string();
    const bool started = isExecutableFile(program) ? platform::startProgram(program, {}, platform::ShowMode::Normal, folder)
                                                   : platform::openDocument(program, folder);
    if (!started)
        hub_.diagnostic("Camera " + std::to_string(cameraIndex + 1) + ": cannot start the program " + program);
}

void NotificationService::startFtp(int cameraIndex)
{
    const services::FtpSettings ftp = services::ftpSettingsFor(hub_.settings(), cameraIndex);
    const std::string key = keyOf(ftp);
    auto& uploader = uploaders_[static_cast<size_t>(cameraIndex)];
    if (uploader && uploaderKeys_[static_cast<size_t>(cameraIndex)] != key && !uploader->isUploading())
        uploader.reset();
    if (!uploader) {
        services::FtpUploader::Config config;
        config.dataFolder = hub_.folders().dataFolder;
        config.camera = cameraIndex;
        config.frames = cameraPicturesOf(hub_);
        config.textLog = [this](const std::string& text) { hub_.diagnostic(text); };
        uploader = std::make_unique<services::FtpUploader>(std::move(config), ftp);
        uploaderKeys_[static_cast<size_t>(cameraIndex)] = key;
    }
    uploader->onEvent();
}

void NotificationService::eventEnded(int)
{
    // Whichever camera started it: an alarm must never outlive the events.
    const int sounding = alarm_->isPlaying() ? alarm_->camera() : -1;
    alarm_->stop();
    if (sounding >= 0)
        hub_.diagnostic("Camera " + std::to_string(sounding + 1) + ": the alarm stopped");
}

void NotificationService::cameraStateApplied(int cameraIndex, bool hasVideoDevice, const common::ChannelSettings& camera)
{
    if (closed_ || !common::isStationCamera(cameraIndex))
        return;
    // The uploader goes with the camera's device and notification; the next event makes a
    // new one with the settings of that moment.
    if (!hasVideoDevice || camera.eventNotificationEnabled == 0 || camera.ftpEnabled == 0) {
        auto& uploader = uploaders_[static_cast<size_t>(cameraIndex)];
        if (uploader) {
            uploader->stop();
            uploader.reset();
        }
    }
}

void NotificationService::stationClosing()
{
    if (closed_)
        return;
    closed_ = true;
    alarm_->stop();
    // Mails still waiting stay in the Mail folder and go out after the next start.
    mail_->stop(std::chrono::seconds(5));
    for (auto& uploader : uploaders_) {
        if (uploader) {
            uploader->stop();
            uploader.reset();
        }
    }
}

} // namespace vantry::station::notify
