/*
 * Turns station settings into mail jobs for the CZtMail queue, and into per-camera FTP settings.
 * The builders only fill fields: whether a job is sent is left to its enabled flag and to the
 * sender's own checks. A bad camera number or a missing recipient therefore yields a job that is
 * not enabled, not an error. Event and health texts share the same "site - camera" place and the
 * same local time stamp.
 */
#include "station/services/event_mail.h"

#include "common/camera_word.h"

#include <algorithm>

namespace vantry::station::services {

std::string eventReportText(const std::string& siteName, const std::string& cameraText, std::time_t when)
{
    // Without a site name the place is just the camera. For example, site "Shop" and camera "Door"
    // give "Shop - Door".
    const std::string place = siteName.empty() ? cameraText : siteName + " - " + cameraText;
    std::tm local {};
    ::localtime_r(&when, &local);
    char stamp[32] = {};
    // The stamp is in local time, from localtime_r, for example "2024/01/31 08:05:00"; 32 bytes
    // hold it with room to spare.
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
    return std::string(kReportLabel) + " event report (" + place + ") - motion event occurred at " + stamp + ".";
}

MailJob eventMailJob(const common::StationSettings& settings, int camera, std::time_t when)
{
    MailJob job;
    // A number that is not a station camera gives a job that is not enabled, so nothing below
    // reads channels out of range.
    if (!common::isStationCamera(camera)) {
        job.enabled = false;
        return job;
    }
    const common::ChannelSettings& channel = settings.channels[static_cast<size_t>(camera)];
    // An unnamed channel is shown 1-based, so camera 0 reads "Camera 1".
    const std::string cameraText = channel.cameraName.empty() ? "Camera " + std::to_string(camera + 1) : channel.cameraName;
    const std::string report = eventReportText(settings.siteName, cameraText, when);
    job.enabled = channel.emailEnabled != 0;
    job.senderName = kReportLabel;
    job.senderMailbox = settings.smtpSender;
    job.receiverMailbox = channel.emailRecipients;
    job.receiverName = receiverNameOf(channel.emailRecipients);
    // The literal subject "Default" stands for the generated report text; any other subject is
    // used as written.
    job.subject = channel.emailSubject == "Default" ? report : channel.emailSubject;
    job.body = report;
    // At most kMaxMailPictures pictures are asked for, and 0 is allowed, meaning a mail without
    // pictures.
    job.pictureCount = std::clamp(channel.emailPictureCount, 0, kMaxMailPictures);
    job.sizeCode = channel.emailPictureSize;
    job.camera = camera;
    return job;
}

std::string healthMailReceiver(const common::StationSettings& settings)
{
    // The health recipient wins when health mail is on. Otherwise the address-change recipient is
    // used when that is on. Otherwise the result is empty, and healthMailJob then makes a job that
    // is not enabled.
    if (settings.healthMail != 0 && !settings.healthRecipient.empty())
        return settings.healthRecipient;
    if (settings.notifyIPChange != 0 && !settings.ipChangeRecipient.empty())
        return settings.ipChangeRecipient;
    return {};
}

MailJob healthMailJob(const common::StationSettings& settings, int camera, const std::string& text, std::time_t when)
{
    std::string place = settings.siteName;
    // A camera number that is not a station camera leaves the place as the site name alone, and
    // may leave it empty.
    if (common::isStationCamera(camera)) {
        const std::string& name = settings.channels[static_cast<size_t>(camera)].cameraName;
        const std::string cameraText = name.empty() ? "Camera " + std::to_string(camera + 1) : name;
        place = place.empty() ? cameraText : place + " - " + cameraText;
    }
    std::tm local {};
    ::localtime_r(&when, &local);
    char stamp[32] = {};
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);

    MailJob job;
    job.receiverMailbox = healthMailReceiver(settings);
    job.enabled = !job.receiverMailbox.empty();
    job.receiverName = receiverNameOf(job.receiverMailbox);
    job.senderName = kReportLabel;
    job.senderMailbox = settings.smtpSender;
    job.subject = std::string(kReportLabel) + " health report" + (place.empty() ? "" : " (" + place + ")") + " - " + text;
    // The body repeats the subject, then gives the time the problem was noticed on its own line.
    job.body = job.subject + "\r\n" + "Noticed at " + stamp + ".";
    job.camera = camera;
    return job;
}

MailJob addressMailJob(const common::StationSettings& settings, const std::string& report)
{
    MailJob job;
    // Sent only when address-change notices are on and have a recipient. The report text is both
    // subject and body.
    job.enabled = settings.notifyIPChange != 0 && !settings.ipChangeRecipient.empty();
    job.senderName = kReportLabel;
    job.senderMailbox = settings.smtpSender;
    job.receiverMailbox = settings.ipChangeRecipient;
    job.receiverName = receiverNameOf(settings.ipChangeRecipient);
    job.subject = report;
    job.body = report;
    job.camera = -1;
    return job;
}

SmtpOptions smtpOptionsFrom(const common::StationSettings& settings, SmtpOptions base)
{
    // Only these two fields come from the settings; every other field of base is returned as
    // given.
    base.acceptSelfSignedCertificate = settings.smtpAcceptSelfSigned != 0;
    base.allowPlainPassword = settings.smtpAllowPlainPassword != 0;
    return base;
}

FtpSettings ftpSettingsFor(const common::StationSettings& settings, int camera)
{
    FtpSettings ftp;
    // A bad camera number gives default FtpSettings.
    if (!common::isStationCamera(camera))
        return ftp;
    const common::ChannelSettings& channel = settings.channels[static_cast<size_t>(camera)];
    ftp.address = channel.ftpAddress;
    ftp.userName = channel.ftpUserName;
    ftp.password = channel.ftpPassword;
    // Unlike mail, FTP always sends at least one picture, so the count is clamped to 1 up to
    // kMaxMailPictures.
    ftp.pictureCount = std::clamp(channel.ftpPictureCount, 1, kMaxMailPictures);
    ftp.sizeCode = channel.ftpPictureSize;
    ftp.passive = channel.ftpPassive != 0;
    return ftp;
}

} // namespace vantry::station::services
