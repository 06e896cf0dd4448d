// The event report job from a camera's notification settings.
#include "station/services/event_mail.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vantry::station::services {
namespace {

// Every test here starts from this fixture: the time zone is pinned to UTC so that the formatted
// time in the report texts comes out the same on any machine, and camera 0 has mail turned on with
// one recipient, three pictures and size code 2.
class EventMail : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The saved value is copied into a string before setenv runs, because setenv may
        // invalidate the pointer that getenv returned.
        const char* tz = std::getenv("TZ");
        saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
        ::setenv("TZ", "UTC0", 1);
        ::tzset();
        settings_.siteName = "Shop";
        settings_.smtpSender = "station@example.com";
        // Index 0 is the first camera; the texts name it "Camera 1", so the index shown to people
        // is one higher.
        auto& channel = settings_.channels[0];
        channel.emailEnabled = 1;
        channel.emailRecipients = "owner@example.com";
        channel.emailPictureCount = 3;
        channel.emailPictureSize = 2;
    }
    void TearDown() override
    {
        // An empty optional means TZ was not set before, so it is removed rather than set, leaving
        // the environment as it was found.
        if (saved_)
            ::setenv("TZ", saved_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    common::StationSettings settings_;
    std::optional<std::string> saved_;
    static constexpr std::time_t kWhen = 1228806309; // 2008-12-09 07:05:09 UTC
};

// With no subject configured, the subject is the report text itself, and it begins with a space
// because nothing stands before "event report".
TEST_F(EventMail, DefaultSubjectIsTheReportText)
{
    const MailJob job = eventMailJob(settings_, 0, kWhen);
    const std::string report = " event report (Shop - Camera 1) - motion event occurred at 2008/12/09 07:05:09.";
    EXPECT_TRUE(job.enabled);
    EXPECT_EQ(job.subject, report);
    EXPECT_EQ(job.body, report);
    EXPECT_EQ(job.senderName, "");
    EXPECT_EQ(job.senderMailbox, "station@example.com");
    // The receiver name is the part of the recipient before the @.
    EXPECT_EQ(job.receiverName, "owner");
    EXPECT_EQ(job.receiverMailbox, "owner@example.com");
    EXPECT_EQ(job.pictureCount, 3);
    EXPECT_EQ(job.sizeCode, 2);
    EXPECT_EQ(job.camera, 0);
}

TEST_F(EventMail, OwnSubjectCameraNameAndNoSite)
{
    // An empty site name drops the "Shop - " part, so only the camera name stays in the
    // parentheses.
    settings_.siteName.clear();
    auto& channel = settings_.channels[2];
    channel.emailEnabled = 1;
    channel.cameraName = "Back door";
    channel.emailSubject = "Alarm!";
    // A recipient without an @ is kept whole as the receiver name.
    channel.emailRecipients = "guard";
    channel.emailPictureCount = 9;
    const MailJob job = eventMailJob(settings_, 2, kWhen);
    EXPECT_EQ(job.subject, "Alarm!");
    EXPECT_EQ(job.body, " event report (Back door) - motion event occurred at 2008/12/09 07:05:09.");
    EXPECT_EQ(job.receiverName, "guard");
    // The nine pictures asked for are cut down to kMaxMailPictures.
    EXPECT_EQ(job.pictureCount, kMaxMailPictures);
    // Channels 1 and 4 keep their default settings in this test, so neither gets an enabled job.
    EXPECT_FALSE(eventMailJob(settings_, 1, kWhen).enabled);
    EXPECT_FALSE(eventMailJob(settings_, 4, kWhen).enabled);
}

TEST_F(EventMail, MailServerAndFtpChoices)
{
    settings_.smtpAcceptSelfSigned = 1;
    const SmtpOptions options = smtpOptionsFrom(settings_);
    EXPECT_TRUE(options.acceptSelfSignedCertificate);
    EXPECT_FALSE(options.allowPlainPassword);
    auto& channel = settings_.channels[3];
    channel.ftpAddress = "ftp://cams.example.com/door";
    channel.ftpUserName = "cam";
    // Zero pictures asked for comes out as one picture, as checked below.
    channel.ftpPictureCount = 0;
    channel.ftpPictureSize = 3;
    channel.ftpPassive = 1;
    const FtpSettings ftp = ftpSettingsFor(settings_, 3);
    EXPECT_EQ(ftp.address, "ftp://cams.example.com/door");
    EXPECT_EQ(ftp.userName, "cam");
    EXPECT_EQ(ftp.pictureCount, 1);
    EXPECT_EQ(ftp.sizeCode, 3);
    EXPECT_TRUE(ftp.passive);
}

TEST_F(EventMail, HealthMailGoesToItsOwnReceiverElseToTheAddressChangeReceiver)
{
    struct Case {
        int healthMail;
        const char* healthTo;
        int ipChange;
        const char* ipChangeTo;
        const char* receiver;
    };
    // Each row traces the rule: the health recipient is used when health mail is on and a
    // recipient is named; otherwise the address-change recipient is used when that notice is on;
    // otherwise there is no receiver and the job is disabled.
    const Case cases[] = {
        { 1, "ops@example.com", 1, "owner@example.com", "ops@example.com" },
        { 0, "ops@example.com", 1, "owner@example.com", "owner@example.com" }, // health mail off: the fallback
        { 1, "", 1, "owner@example.com", "owner@example.com" },                // on but nobody named
        { 1, "", 0, "owner@example.com", "" },
        { 0, "ops@example.com", 0, "owner@example.com", "" },
    };
    for (const Case& c : cases) {
        settings_.healthMail = c.healthMail;
        settings_.healthRecipient = c.healthTo;
        settings_.notifyIPChange = c.ipChange;
        settings_.ipChangeRecipient = c.ipChangeTo;
        const MailJob job = healthMailJob(settings_, 1, "Camera back: pictures arrive again.", kWhen);
        // The row's inputs are streamed so that a failure names the case that broke.
        EXPECT_EQ(job.receiverMailbox, c.receiver) << c.healthMail << c.healthTo << c.ipChange;
        EXPECT_EQ(job.enabled, std::string(c.receiver) != "");
    }
    settings_.channels[1].cameraName = "Gate";
    const MailJob job = healthMailJob(settings_, 1, "Camera back: pictures arrive again.", kWhen);
    EXPECT_EQ(job.subject, " health report (Shop - Gate) - Camera back: pictures arrive again.");
    // The body is the subject, a CRLF, and a line with the time; health mails carry no pictures.
    EXPECT_EQ(job.body, job.subject + "\r\nNoticed at 2008/12/09 07:05:09.");
    EXPECT_EQ(job.pictureCount, 0);
    settings_.siteName.clear();
    // Camera -1 stands for no camera, and with the site name cleared as well, the parentheses
    // disappear entirely.
    EXPECT_EQ(healthMailJob(settings_, -1, "Mail goes out again.", kWhen).subject, " health report - Mail goes out again.");
}

} // namespace
} // namespace vantry::station::services
