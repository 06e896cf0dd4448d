// The event report of a camera as a mail job: its text, subject, receiver and pictures, from
// the camera's notification settings; and the mail and FTP choices the settings hold. The same text serves motion events and manual triggers.
#pragma once

#include "station/services/ftp_uploader.h"
#include "station/services/zt_mail.h"

#include "common/station_settings.h"

#include <ctime>
#include <string>

namespace vantry::station::services {

// The first word of every report and the sender's display name; the station has none, so
// every report text starts with a blank.
inline constexpr const char* kReportLabel = "";

// "<label> event report (<site> - <camera>) - motion event occurred at YYYY/MM/DD HH:MM:SS."
// (the place is the camera text alone when the site name is empty); local time.
std::string eventReportText(const std::string& siteName, const std::string& cameraText, std::time_t when);

// The job for an event of camera (0-3) at when; not enabled when the camera's mail is off.
MailJob eventMailJob(const common::StationSettings& settings, int camera, std::time_t when);

// Where health alarms go: sHealthTo when health mail is on and names a receiver, else the
// address-change receiver when that mail is on; empty: no health mail.
std::string healthMailReceiver(const common::StationSettings& settings);
// A health alarm as a mail job: "<label> health report (<site> - <camera>) - <text>" as its
// subject, that line and the time as its body. camera -1 is the station itself. Not enabled
// when nobody receives health mail.
MailJob healthMailJob(const common::StationSettings& settings, int camera, const std::string& text, std::time_t when);
// The address-change report: subject and text are the report, to the address-change receiver,
// without pictures; not enabled when the report is off or has no receiver.
MailJob addressMailJob(const common::StationSettings& settings, const std::string& report);

// The SMTP client's choices from section EmailServer.
SmtpOptions smtpOptionsFrom(const common::StationSettings& settings, SmtpOptions base = {});
// The FTP upload of camera (0-3) from its notification settings.
FtpSettings ftpSettingsFor(const common::StationSettings& settings, int camera);

} // namespace vantry::station::services
