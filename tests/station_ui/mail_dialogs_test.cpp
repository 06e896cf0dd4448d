// The mail dialogs: their refusals in order, with the field that gets the focus, and what OK
// stores.
#include "ui_test_support.h"
#include "../station_services/mail_test_peers.h"
#include "station/ui/camera_options_page.h"
#include "station/ui/mail_dialogs.h"
#include "station/ui/ui_texts.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "test_support/temp_folder.h"

#include <cstdlib>
#include <filesystem>
#include <functional>

namespace vantry::station::ui {
namespace {

using test::RecordingPrompter;

// Drives the email server, email options, FTP and event notification dialogs through tables of
// inputs, checking the refusal text check() returns and, for the server dialog, the widget it
// names for focus. Each table is followed by store() on valid values to see what lands in the
// settings structs. Every dialog gets a RecordingPrompter: shown collects messages, asked collects
// yes/no questions, and answers scripts their replies. EventNotificationDialog's nested dialogs
// are replaced through setOpeners with lambdas that edit its working copies. The last two tests
// run real test mails against a local mail server peer and a silent scripted server, pumping
// events until the dialog's test finishes.
TEST(MailDialogsTest, EmailServerOptionsRefusalsAndStore)
{
    // Settings start valid so each case breaks only what it names, and "host alone" passes with
    // them untouched.
    common::StationSettings settings;
    settings.smtpServer = "mail.example.com";
    settings.smtpSender = "cam@example.com";
    RecordingPrompter prompter;
    // The text "server" is a marker for a prefix match on the not-correct server message; the tail
    // after that prefix is not pinned down.
    const struct {
        const char* what;
        std::function<void(EmailServerOptionsDialog&)> set;
        QString text; // empty: accepted
        std::function<QWidget*(EmailServerOptionsDialog&)> focus;
    } cases[] = {
        { "no server", [](auto& d) { d.server->setText("  "); }, "The outgoing mail server (SMTP) is not specified!",
          [](auto& d) { return d.server; } },
        { "server before sender",
          [](auto& d) {
              // Both fields are wrong here, and the expected server refusal shows the server is
              // checked before the sender.
              d.server->clear();
              d.sender->setText("nobody");
          },
          "The outgoing mail server (SMTP) is not specified!", [](auto& d) { return d.server; } },
        { "sender without @", [](auto& d) { d.sender->setText("cam.example.com"); }, "The sender address (From) is not correct!",
          [](auto& d) { return d.sender; } },
        { "port 0", [](auto& d) { d.server->setText("mail.example.com:0"); }, "server", [](auto& d) { return d.server; } },
        { "port 65536", [](auto& d) { d.server->setText("mail.example.com:65536"); }, "server",
          [](auto& d) { return d.server; } },
        { "port not a number", [](auto& d) { d.server->setText("mail.example.com:smtp"); }, "server",
          [](auto& d) { return d.server; } },
        { "blank inside the host", [](auto& d) { d.server->setText("mail example.com"); }, "server",
          [](auto& d) { return d.server; } },
        { "host and port", [](auto& d) { d.server->setText("mail.example.com:2525"); }, "", nullptr },
        { "host alone", [](auto&) {}, "", nullptr },
    };
    // A new dialog per case, so edits from an earlier case never carry into the next one.
    for (const auto& c : cases) {
        EmailServerOptionsDialog dialog(settings, prompter);
        c.set(dialog);
        const Refusal refusal = dialog.check();
        if (c.text.isEmpty()) {
            EXPECT_FALSE(refusal.refused()) << c.what << ": " << refusal.text.toStdString();
            continue;
        }
        // Prefix match for the "server" marker, exact match for every other case.
        EXPECT_TRUE(c.text == "server" ? refusal.text.startsWith("The outgoing mail server (SMTP) is not correct!")
                                       : refusal.text == c.text)
            << c.what << ": " << refusal.text.toStdString();
        // The focus pointer must be the very widget of this dialog instance, not just one of the
        // same kind.
        EXPECT_EQ(refusal.focus, c.focus(dialog)) << c.what;
    }

    // Valid input: accept() must close with Accepted and put nothing in prompter.shown.
    EmailServerOptionsDialog dialog(settings, prompter);
    dialog.server->setText(" smtp.example.net:465 ");
    dialog.userName->setText("cam");
    dialog.password->setText("p w");
    dialog.acceptSelfSigned->setChecked(true);
    dialog.accept();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_TRUE(prompter.shown.empty());
    // store trims blanks around the server, keeps the blank inside the password, turns the ticked
    // box into 1 and leaves the untouched allowPlainPassword at 0.
    dialog.store(settings);
    EXPECT_EQ(settings.smtpServer, "smtp.example.net:465");
    EXPECT_EQ(settings.smtpUserName, "cam");
    EXPECT_EQ(settings.smtpPassword, "p w");
    EXPECT_EQ(settings.smtpAcceptSelfSigned, 1);
    EXPECT_EQ(settings.smtpAllowPlainPassword, 0);
}

TEST(MailDialogsTest, EmailOptionsRefusalsAndStore)
{
    // A preset recipient lets the dialog open with a valid receiver; each case overwrites it
    // anyway.
    common::ChannelSettings camera;
    camera.emailRecipients = "guard@example.com";
    RecordingPrompter prompter;
    // The receiver is always checked before the picture count, so a case with both wrong expects
    // the receiver message.
    const struct {
        const char* what;
        const char* receiver;
        const char* count;
        QString text;
    } cases[] = {
        { "receiver without @", "guard", "3", "The receiver address (To) is not correct!" },
        { "receiver first", "", "9", "The receiver address (To) is not correct!" },
        { "six snapshots", "guard@example.com", "6", "Please enter an integer between 0 and 5." },
        { "negative", "guard@example.com", "-1", "Please enter an integer between 0 and 5." },
        { "five", "guard@example.com", "5", "" },
        { "none", "guard@example.com", "0", "" },
    };
    // Only the text is compared here; an empty expected text means no refusal.
    for (const auto& c : cases) {
        EmailOptionsDialog dialog(camera, prompter);
        dialog.receiver->setText(c.receiver);
        dialog.pictureCount->setText(c.count);
        EXPECT_EQ(dialog.check().text, c.text) << c.what;
    }

    // The same dialog is refused and then corrected, showing that a refused accept leaves it
    // usable.
    EmailOptionsDialog dialog(camera, prompter);
    dialog.receiver->setText("x");
    dialog.accept();
    EXPECT_NE(dialog.result(), QDialog::Accepted) << "a refusal keeps the dialog open";
    // The refusal reaches the user once, as a plain message rather than a question.
    ASSERT_EQ(prompter.shown.size(), 1u);
    EXPECT_EQ(prompter.shown[0].text, "The receiver address (To) is not correct!");
    dialog.receiver->setText("guard@example.com");
    // A blank subject is stored as "Default", not as blanks.
    dialog.subject->setText("  ");
    dialog.pictureCount->setText("3");
    // Index 2 of the size combo is stored as the number 2, so the stored value is the combo index.
    dialog.pictureSize->setCurrentIndex(2);
    dialog.accept();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    dialog.store(camera);
    EXPECT_EQ(camera.emailSubject, "Default") << "an emptied subject falls back to the report text";
    EXPECT_EQ(camera.emailPictureCount, 3);
    EXPECT_EQ(camera.emailPictureSize, 2);
}

} // namespace
} // namespace vantry::station::ui

namespace vantry::station::ui {
namespace {

TEST(MailDialogsTest, FtpSettingsRefusalsAndStore)
{
    common::ChannelSettings camera;
    camera.ftpAddress = "ftp.example.com/cams";
    test::RecordingPrompter prompter;
    const struct {
        const char* address;
        const char* count;
        // Prefix match, so the refusal may carry more text after the expected start.
        QString textStart; // empty: accepted
    } cases[] = {
        { "", "1", "The FTP address is not correct!" },
        { "http://example.com/x", "1", "The FTP address is not correct!" },
        { "ftp.example.com/cams", "0", "Please enter an integer between 1 and 5." },
        { "ftp.example.com/cams", "6", "Please enter an integer between 1 and 5." },
        { "ftp://127.0.0.1:2121/up", "5", "" },
        { "host.lan", "1", "" },
    };
    for (const auto& c : cases) {
        FtpSettingsDialog dialog(camera, prompter);
        dialog.address->setText(c.address);
        dialog.pictureCount->setText(c.count);
        const Refusal refusal = dialog.check();
        if (c.textStart.isEmpty())
            EXPECT_FALSE(refusal.refused()) << c.address << ": " << refusal.text.toStdString();
        else
            EXPECT_TRUE(refusal.text.startsWith(c.textStart))
                << c.address << " " << c.count << ": " << refusal.text.toStdString();
    }
    FtpSettingsDialog dialog(camera, prompter);
    EXPECT_EQ(dialog.password->echoMode(), QLineEdit::Password);
    dialog.address->setText(" ftp://h:21/a ");
    dialog.pictureCount->setText("2");
    dialog.pictureSize->setCurrentIndex(3);
    dialog.passive->setChecked(true);
    dialog.store(camera);
    EXPECT_EQ(camera.ftpAddress, "ftp://h:21/a");
    EXPECT_EQ(camera.ftpPictureCount, 2);
    EXPECT_EQ(camera.ftpPictureSize, 3);
    EXPECT_EQ(camera.ftpPassive, 1);
}

// Ticking the mail box asks for the receiver, then for the server, until both are there or
// the user declines.
TEST(MailDialogsTest, TickingEmailAsksForWhatIsMissing)
{
    // Exact strings, spacing and trailing blanks included, since prompter.asked is compared with
    // ==.
    const QString askReceiver = "The receiver address (To) is not correct! \n\n Do you want to specify the receiver address?";
    const QString askServer = "Outgoing mail server (SMTP) is not specified yet!\n\n Do you want to set outgoing mail server?  ";
    common::StationSettings settings;
    {
        // One question only: the first decline ends the flow and unticks the box.
        test::RecordingPrompter prompter; // answers no
        EventNotificationDialog dialog(settings, 1, prompter);
        dialog.email->setChecked(true);
        dialog.confirmEmail();
        EXPECT_FALSE(dialog.email->isChecked());
        ASSERT_EQ(prompter.asked.size(), 1u);
        EXPECT_EQ(prompter.asked[0].text, askReceiver);
    }
    {
        test::RecordingPrompter prompter;
        // Yes to the receiver question, the opener cancels; yes again, the opener sets an address;
        // then no to the server question, for three questions in all.
        prompter.answers = { true, true, false };
        EventNotificationDialog dialog(settings, 1, prompter);
        int emailOptionsOpened = 0;
        // The first opener stands for the email options dialog, the second for the server options;
        // an empty one is not used in this block.
        dialog.setOpeners({ [&](EventNotificationDialog& d) {
                               // The first time the user cancels; the second time gives an address.
                               if (++emailOptionsOpened == 2)
                                   d.cameraCopy().emailRecipients = "guard@example.com";
                               // The return value tells confirmEmail whether the nested dialog was
                               // accepted.
                               return emailOptionsOpened == 2;
                           },
                            {},
                            {} });
        dialog.email->setChecked(true);
        dialog.confirmEmail();
        EXPECT_EQ(emailOptionsOpened, 2);
        ASSERT_EQ(prompter.asked.size(), 3u);
        EXPECT_EQ(prompter.asked[2].text, askServer);
        EXPECT_FALSE(dialog.email->isChecked()) << "no server: the box is unticked";
    }
    {
        test::RecordingPrompter prompter;
        prompter.answers = { true };
        // The receiver is now present, so the only question asked is the server one.
        settings.channels[1].emailRecipients = "guard@example.com";
        EventNotificationDialog dialog(settings, 1, prompter);
        dialog.setOpeners({ {},
                            [](EventNotificationDialog& d) {
                                // The opener writes into the dialog's working copy, which result()
                                // later returns.
                                d.settingsCopy().smtpServer = "mail.example.com";
                                d.settingsCopy().smtpSender = "cam@example.com";
                                return true;
                            },
                            {} });
        dialog.email->setChecked(true);
        dialog.confirmEmail();
        EXPECT_TRUE(dialog.email->isChecked());
        EXPECT_EQ(prompter.asked.size(), 1u);
        // Only channel 1, the camera the dialog was opened for, gets emailEnabled set.
        const common::StationSettings& result = dialog.result();
        EXPECT_EQ(result.channels[1].emailEnabled, 1);
        EXPECT_EQ(result.smtpServer, "mail.example.com");
        EXPECT_EQ(result.channels[0].emailEnabled, 0) << "other cameras keep theirs";
    }
}

// Camera Options reaches the dialog; what it answers stays with the page until the sheet's OK,
// and a cancelled dialog changes nothing.
TEST(MailDialogsTest, CameraOptionsPageKeepsTheNotificationAnswer)
{
    common::ChannelSettings channel;
    common::CaptureSettings capture;
    UiTexts texts;
    test::RecordingPrompter prompter;
    // The trailing lambda ignores its argument; until setNotificationEditor is called, the button
    // stays disabled.
    CameraOptionsPage page(0, channel, capture, {}, false, texts, prompter, [](uint32_t) {});
    EXPECT_FALSE(page.notificationOptions->isEnabled()) << "nothing to open it with";

    // accept decides what the editor reports; its edits on the copy only count when it returns
    // true.
    bool accept = false;
    page.setNotificationEditor([&](common::ChannelSettings& edited) {
        edited.emailEnabled = 1;
        edited.emailRecipients = "guard@example.com";
        return accept;
    });
    ASSERT_TRUE(page.notificationOptions->isEnabled());
    // A page field changed before the click must survive the editor's result being merged back.
    page.cameraName->setText("Gate");
    page.notificationOptions->click();
    // A false return leaves the page's channel settings as they were.
    EXPECT_EQ(page.channelSettings().emailEnabled, 0) << "cancelled";
    accept = true;
    page.notificationOptions->click();
    EXPECT_EQ(page.channelSettings().emailEnabled, 1);
    EXPECT_EQ(page.channelSettings().emailRecipients, "guard@example.com");
    EXPECT_EQ(page.channelSettings().cameraName, "Gate") << "the page's own fields are not lost";
}

} // namespace
} // namespace vantry::station::ui

namespace vantry::station::ui {
namespace {

namespace fs = std::filesystem;

// Saves a PNG only when VANTRY_SCREENSHOT_DIR is set and non-empty; showing the widget and
// processing events first lets grab() capture a laid-out window.
void screenshot(QWidget& widget, const char* name)
{
    const char* folder = std::getenv("VANTRY_SCREENSHOT_DIR");
    if (!folder || !*folder)
        return;
    widget.show();
    QApplication::processEvents();
    widget.grab().save(QString("%1/%2.png").arg(folder, name), "PNG");
}

// "Send a test mail" sends with the values as they stand in the dialog, not yet stored, and
// says what happened: a server nobody answers on, a password the server refuses, a mail that
// arrives (at the receiver the dialog was given, over the real server).
TEST(MailDialogsTest, ATestMailSaysWhatHappened)
{
    // The peer writes each received mail as a numbered JSON file in this folder and demands a
    // login.
    vantry::test::TempFolder folder;
    const fs::path mails = fs::path(folder.path()) / "received";
    fs::create_directories(mails);
    services::test::MailServerPeer peer(mails, { "--mode", "plain", "--auth-required" });
    ASSERT_GT(peer.port(), 0);

    common::StationSettings settings;
    // A port from freePort, on which the first test expects "Connection refused".
    settings.smtpServer = "127.0.0.1:" + std::to_string(vantry::test::freePort());
    settings.smtpUserName = "station";
    settings.smtpPassword = "wrong";
    settings.smtpSender = "station@example.com";
    settings.siteName = "Shop";
    test::RecordingPrompter prompter;
    EmailServerOptionsDialog dialog(settings, prompter);
    // Without stored settings, the test mail goes to this receiver.
    dialog.setTestReceiver("guard@example.com");
    EXPECT_TRUE(dialog.acceptSelfSigned->isVisibleTo(&dialog));
    EXPECT_TRUE(dialog.allowPlainPassword->isVisibleTo(&dialog));

    // Clicks the button, checks it is disabled while the test runs, waits up to 40 seconds for it
    // to come back, and returns the result label's text.
    const auto testWith = [&](const std::string& server, const char* password) {
        dialog.server->setText(QString::fromStdString(server));
        dialog.password->setText(password);
        QTest::mouseClick(dialog.testButton, Qt::LeftButton);
        EXPECT_FALSE(dialog.testButton->isEnabled()) << "one test at a time";
        EXPECT_TRUE(test::waitFor([&] { return dialog.testButton->isEnabled(); }, std::chrono::seconds(40)));
        return dialog.testResult->text().toStdString();
    };
    // rfind(prefix, 0) == 0 is a starts-with check on the result text.
    const std::string unreachable = testWith(settings.smtpServer, "wrong");
    EXPECT_EQ(
        unreachable.rfind("The test mail was not sent: cannot connect to " + settings.smtpServer + ": Connection refused", 0), 0u)
        << unreachable;
    const std::string refused = testWith(peer.address(), "wrong");
    // 535 is the SMTP reply for refused authentication, passed on in the message.
    EXPECT_EQ(refused.rfind("The test mail was not sent: 127.0.0.1 refused the user name or password: 535", 0), 0u) << refused;
    screenshot(dialog, "station-mail-server-test-failed");
    // The same dialog, with only the password changed, now reaches and logs in to the peer.
    const std::string sent = testWith(peer.address(), "s3cret");
    EXPECT_EQ(sent, "The test mail was sent to guard@example.com. The connection was not encrypted.");
    const std::string json = services::test::readText(mails / "mail-1.json");
    EXPECT_NE(json.find("\"rcpt_tos\": [\"guard@example.com\"]"), std::string::npos) << json.substr(0, 300);
    EXPECT_EQ(services::test::jsonValue(json, "subject"), "Vantry test mail (Shop)");
    // Only mail-1 exists, so the two failed attempts delivered nothing.
    EXPECT_FALSE(fs::exists(mails / "mail-2.json"));
    // Outcomes go to the dialog's own label, never to a prompter message.
    EXPECT_TRUE(prompter.shown.empty());
}

// A dialog closed while its test mail waits on a silent server closes at once; the outcome that
// comes later never reaches the widgets that are gone.
TEST(MailDialogsTest, ClosingDuringATestMailNeitherWaitsNorTouchesTheGoneDialog)
{
    // The scripted server sends no greeting and answers nothing, so a client waits on it.
    services::test::ScriptedServer silent("", [](const std::string&) { return std::string(); });
    common::StationSettings settings;
    settings.smtpServer = silent.address();
    settings.smtpSender = "station@example.com";
    test::RecordingPrompter prompter;
    auto dialog = std::make_unique<EmailServerOptionsDialog>(settings, prompter);
    // sendTestMail returns true when a test starts and false while another one is running.
    ASSERT_TRUE(dialog->sendTestMail());
    EXPECT_TRUE(dialog->isTesting());
    EXPECT_FALSE(dialog->sendTestMail()) << "one test at a time";
    vantry::test::pumpEvents(std::chrono::milliseconds(200)); // the client waits for the greeting now
    const auto start = std::chrono::steady_clock::now();
    // Destroying the dialog mid-test must return within 5 seconds.
    dialog.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // Events are pumped after the dialog is gone so a late outcome gets its chance to arrive; the
    // test only asks that this runs through.
    vantry::test::pumpEvents(std::chrono::milliseconds(300));
}

} // namespace
} // namespace vantry::station::ui
