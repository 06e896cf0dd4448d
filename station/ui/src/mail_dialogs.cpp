/*
 * Provides four dialogs for mail and FTP notification settings: the station-wide outgoing mail
 * server, the per-camera email options, the per-camera FTP settings, and a per-camera event
 * notification dialog that opens the other three. The first three follow one order: the
 * constructor loads the fields from the given settings, accept runs check and keeps the dialog
 * open on a refusal through refuseShown, and the caller then calls store on an accepted dialog to
 * write the fields back. EventNotificationDialog works on its own settings_ and passes them to the
 * sub-dialogs through replaceable opener functions, so their accepted changes collect there.
 * result finally writes its own checkboxes and paths into the camera's entry and returns the whole
 * settings.
 */
#include "station/ui/mail_dialogs.h"

#include "station/services/event_mail.h"
#include "station/services/ftp_uploader.h"
#include "station/services/smtp_client.h"
#include "station/services/test_mail.h"
#include "station/ui/prompter.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QLineEdit>
#include <QVBoxLayout>

#include <algorithm>

namespace vantry::station::ui {

namespace {

// The snapshot size codes in their order: the captured size, then the fixed sizes.
constexpr const char* kPictureSizes[] = { "Original video size", "320 x 240", "160 x 120", "80 x 60" };

// OK is connected to the dialog's accept through a pointer to a virtual member, so it runs each
// dialog's own accept, with its check, rather than closing at once.
void addButtons(QDialog* dialog, QVBoxLayout* layout)
{
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    layout->addWidget(buttons);
}

// Shows the refusal and puts the focus on its field; true when there was one.
bool refuseShown(QDialog* dialog, Prompter& prompter, const Refusal& refusal)
{
    // An empty refusal means the fields passed, and nothing is shown.
    if (!refusal)
        return false;
    prompter.inform(dialog, refusal.messageId, refusal.text);
    // A refusal may name no field. When the field is a line edit, its text is selected so that
    // typing replaces it.
    if (refusal.focus) {
        refusal.focus->setFocus();
        if (auto* edit = qobject_cast<QLineEdit*>(refusal.focus))
            edit->selectAll();
    }
    return true;
}

// "host" or "host:port" with a port in 1..65535; a host with blanks or a second ':' is no
// host name the mail client could reach.
bool isServerAddress(const QString& text)
{
    const QString trimmed = text.trimmed();
    // Only the first ':' splits the text. "mailhost:587" gives host "mailhost" and port 587.
    // "mailhost:" and "a:b:c" fail because their port text is not a number, and "mailhost:0" fails
    // the range.
    const int colon = trimmed.indexOf(':');
    const QString host = colon < 0 ? trimmed : trimmed.left(colon);
    if (host.isEmpty() || host.contains(' ') || host.contains('\t'))
        return false;
    if (colon < 0)
        return true;
    bool ok = false;
    const int port = trimmed.mid(colon + 1).toInt(&ok);
    return ok && port >= 1 && port <= 65535;
}

} // namespace

// The given settings are kept as settings_ so that a test mail can be built from them with the
// current fields stored over them.
EmailServerOptionsDialog::EmailServerOptionsDialog(const common::StationSettings& s, Prompter& prompter, QWidget* parent)
    : QDialog(parent)
    , prompter_(prompter)
    , settings_(s)
{
    setWindowTitle("Email Server Options");
    server = new QLineEdit(QString::fromStdString(s.smtpServer), this);
    userName = new QLineEdit(QString::fromStdString(s.smtpUserName), this);
    password = new QLineEdit(QString::fromStdString(s.smtpPassword), this);
    password->setEchoMode(QLineEdit::Password);
    sender = new QLineEdit(QString::fromStdString(s.smtpSender), this);
    acceptSelfSigned = new QCheckBox("Accept a certificate the server signed &itself", this);
    // The settings hold these switches as integers: any nonzero value checks the box, and store
    // writes back 1 or 0.
    acceptSelfSigned->setChecked(s.smtpAcceptSelfSigned != 0);
    allowPlainPassword =
        new QCheckBox("Send the password &without encryption (to a remote server, or one that refuses STARTTLS)", this);
    allowPlainPassword->setChecked(s.smtpAllowPlainPassword != 0);
    testButton = new QPushButton("Send a &test mail", this);
    testResult = new QLabel(this);
    testResult->setWordWrap(true);
    testResult->setTextInteractionFlags(Qt::TextSelectableByMouse);
    testResult->setMinimumWidth(420);
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    form->addRow("Outgoing mail server (&SMTP):", server);
    form->addRow("&User name:", userName);
    form->addRow("&Password:", password);
    form->addRow("Sender (&From):", sender);
    layout->addLayout(form);
    layout->addWidget(acceptSelfSigned);
    layout->addWidget(allowPlainPassword);
    auto* testRow = new QHBoxLayout;
    testRow->addWidget(testButton);
    testRow->addStretch();
    layout->addLayout(testRow);
    layout->addWidget(testResult);
    addButtons(this, layout);
    // The test's result (whether it started) is not used by the button.
    connect(testButton, &QPushButton::clicked, this, [this] { sendTestMail(); });
}

EmailServerOptionsDialog::~EmailServerOptionsDialog() = default;

// Copies only the six outgoing-server fields and leaves every other station setting of the target
// as it was.
void EmailServerOptionsDialog::copyMailServer(const common::StationSettings& from, common::StationSettings& to)
{
    to.smtpServer = from.smtpServer;
    to.smtpUserName = from.smtpUserName;
    to.smtpPassword = from.smtpPassword;
    to.smtpSender = from.smtpSender;
    to.smtpAcceptSelfSigned = from.smtpAcceptSelfSigned;
    to.smtpAllowPlainPassword = from.smtpAllowPlainPassword;
}

// Compares the same six fields that copyMailServer copies, so a target just filled by it compares
// equal to its source.
bool EmailServerOptionsDialog::sameMailServer(const common::StationSettings& a, const common::StationSettings& b)
{
    return a.smtpServer == b.smtpServer && a.smtpUserName == b.smtpUserName && a.smtpPassword == b.smtpPassword
        && a.smtpSender == b.smtpSender && a.smtpAcceptSelfSigned == b.smtpAcceptSelfSigned
        && a.smtpAllowPlainPassword == b.smtpAllowPlainPassword;
}

bool EmailServerOptionsDialog::sendTestMail()
{
    // Nothing starts while a test is still running or while a field is refused. The refusal is
    // shown and focused, and false is returned.
    if (isTesting() || refuseShown(this, prompter_, check()))
        return false;
    // The test uses the fields as they are now, including edits not yet accepted, without changing
    // settings_.
    common::StationSettings values = settings_;
    store(values);
    services::TestMailRequest request;
    request.server = values.smtpServer;
    request.userName = values.smtpUserName;
    request.password = values.smtpPassword;
    request.sender = values.smtpSender;
    // The receiver set by setTestReceiver is used only when it contains '@'. Otherwise the mail
    // goes to the sender address itself.
    request.receiver = testReceiver_.contains('@') ? testReceiver_.trimmed().toStdString() : values.smtpSender;
    request.siteName = values.siteName;
    // The button stays disabled until the result callback puts the answer in the label and enables
    // it again. This prevents a second test from starting alongside the first.
    testButton->setEnabled(false);
    testResult->setText(QString("Sending a test mail to %1 through %2...")
                            .arg(QString::fromStdString(request.receiver), QString::fromStdString(request.server)));
    testMail_.start(request, services::smtpOptionsFrom(values), [this](const services::TestMailResult& result) {
        testResult->setText(QString::fromStdString(result.text));
        testButton->setEnabled(true);
    });
    return true;
}

// The checks run in order: an empty server, a malformed server address, then a sender without '@'.
// The first failure is returned together with its field, so that field gets the focus.
Refusal EmailServerOptionsDialog::check() const
{
    if (server->text().trimmed().isEmpty())
        return { 0, "The outgoing mail server (SMTP) is not specified!", server };
    if (!isServerAddress(server->text()))
        return { 0, "The outgoing mail server (SMTP) is not correct! Give a host name, optionally with \":port\" (1..65535).",
                 server };
    if (!sender->text().contains('@'))
        return { 0, "The sender address (From) is not correct!", sender };
    return {};
}

void EmailServerOptionsDialog::store(common::StationSettings& s) const
{
    // Server and sender are trimmed, in the same way check reads them. User name and password are
    // stored exactly as typed.
    s.smtpServer = server->text().trimmed().toStdString();
    s.smtpUserName = userName->text().toStdString();
    s.smtpPassword = password->text().toStdString();
    s.smtpSender = sender->text().trimmed().toStdString();
    s.smtpAcceptSelfSigned = acceptSelfSigned->isChecked() ? 1 : 0;
    s.smtpAllowPlainPassword = allowPlainPassword->isChecked() ? 1 : 0;
}

void EmailServerOptionsDialog::accept()
{
    // Only closes when check passes. Writing the fields is left to the caller's call to store.
    if (!refuseShown(this, prompter_, check()))
        QDialog::accept();
}

EmailOptionsDialog::EmailOptionsDialog(const common::ChannelSettings& c, Prompter& prompter, QWidget* parent)
    : QDialog(parent)
    , prompter_(prompter)
{
    setWindowTitle("Email Options");
    receiver = new QLineEdit(QString::fromStdString(c.emailRecipients), this);
    // Limits the recipients text to 256 characters.
    receiver->setMaxLength(256);
    subject = new QLineEdit(QString::fromStdString(c.emailSubject), this);
    pictureCount = new QLineEdit(QString::number(c.emailPictureCount), this);
    pictureSize = new QComboBox(this);
    for (const char* label : kPictureSizes)
        pictureSize->addItem(label);
    // An out-of-range stored size code selects the nearest entry, for example 7 selects "80 x 60"
    // and −1 selects "Original video size".
    pictureSize->setCurrentIndex(std::clamp(c.emailPictureSize, 0, 3));
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    form->addRow("Receiver (&To):", receiver);
    form->addRow("&Subject:", subject);
    form->addRow("&Number of event snapshots (0..5):", pictureCount);
    form->addRow("Snapshot si&ze:", pictureSize);
    layout->addLayout(form);
    addButtons(this, layout);
}

Refusal EmailOptionsDialog::check() const
{
    // The receiver only needs to contain '@'. The snapshot count must then lie in 0..5.
    if (!receiver->text().contains('@'))
        return { 0, "The receiver address (To) is not correct!", receiver };
    return checkRange(pictureCount, 0, 5);
}

void EmailOptionsDialog::store(common::ChannelSettings& c) const
{
    c.emailRecipients = receiver->text().trimmed().toStdString();
    // An empty subject would send mails without one; the report text is what "Default" gives.
    const QString text = subject->text().trimmed();
    c.emailSubject = text.isEmpty() ? "Default" : text.toStdString();
    // check has already kept the count within 0..5 when store runs after an accepted dialog.
    c.emailPictureCount = fieldValue(pictureCount);
    // The list index is the size code itself, because the entries follow kPictureSizes' order.
    c.emailPictureSize = pictureSize->currentIndex();
}

void EmailOptionsDialog::accept()
{
    if (!refuseShown(this, prompter_, check()))
        QDialog::accept();
}

FtpSettingsDialog::FtpSettingsDialog(const common::ChannelSettings& c, Prompter& prompter, QWidget* parent)
    : QDialog(parent)
    , prompter_(prompter)
{
    setWindowTitle("FTP Settings");
    address = new QLineEdit(QString::fromStdString(c.ftpAddress), this);
    userName = new QLineEdit(QString::fromStdString(c.ftpUserName), this);
    password = new QLineEdit(QString::fromStdString(c.ftpPassword), this);
    password->setEchoMode(QLineEdit::Password);
    pictureCount = new QLineEdit(QString::number(c.ftpPictureCount), this);
    pictureSize = new QComboBox(this);
    for (const char* label : kPictureSizes)
        pictureSize->addItem(label);
    // Clamped in the same way as in the email options, so a stored size code outside 0..3 selects
    // the nearest entry.
    pictureSize->setCurrentIndex(std::clamp(c.ftpPictureSize, 0, 3));
    passive = new QCheckBox("P&assive mode (the server opens the data connection)", this);
    passive->setChecked(c.ftpPassive != 0);
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    form->addRow("&FTP address:", address);
    form->addRow("&User name:", userName);
    form->addRow("&Password:", password);
    form->addRow("&Number of event snapshots (1..5):", pictureCount);
    form->addRow("Snapshot si&ze:", pictureSize);
    layout->addLayout(form);
    layout->addWidget(passive);
    addButtons(this, layout);
}

Refusal FtpSettingsDialog::check() const
{
    // An address the uploader cannot parse would fail on every event without anyone noticing.
    if (!services::parseFtpAddress(address->text().trimmed().toStdString()).valid)
        return { 0, "The FTP address is not correct! Give \"host/folder\" or \"ftp://host:port/folder\".", address };
    // Unlike email, FTP sends at least one snapshot: the count must lie in 1..5.
    return checkRange(pictureCount, 1, 5);
}

void FtpSettingsDialog::store(common::ChannelSettings& c) const
{
    // Trimmed in the same way as the text check parsed, so the stored address is the one that
    // passed.
    c.ftpAddress = address->text().trimmed().toStdString();
    c.ftpUserName = userName->text().toStdString();
    c.ftpPassword = password->text().toStdString();
    c.ftpPictureCount = fieldValue(pictureCount);
    c.ftpPictureSize = pictureSize->currentIndex();
    c.ftpPassive = passive->isChecked() ? 1 : 0;
}

void FtpSettingsDialog::accept()
{
    if (!refuseShown(this, prompter_, check()))
        QDialog::accept();
}

// The camera index is clamped to 0..3, so 5 edits camera 4 (index 3) and −1 edits camera 1.
EventNotificationDialog::EventNotificationDialog(const common::StationSettings& s, int camera, Prompter& prompter,
                                                 QWidget* parent)
    : QDialog(parent)
    , settings_(s)
    , camera_(std::clamp(camera, 0, 3))
    , prompter_(prompter)
{
    // The fields are loaded from the chosen camera's entry in settings_.
    const common::ChannelSettings& c = settings_.channels[static_cast<size_t>(camera_)];
    setWindowTitle(QStringLiteral("Event Notification - Camera %1").arg(camera_ + 1));
    runProgram = new QCheckBox("&Run program or open document:", this);
    runProgram->setChecked(c.runProgramEnabled != 0);
    program = new QLineEdit(QString::fromStdString(c.programPath), this);
    bringToFront = new QCheckBox("&Bring the station to the front", this);
    bringToFront->setChecked(c.bringStationToFront != 0);
    alarm = new QCheckBox("Sound the &alarm:", this);
    alarm->setChecked(c.alarmEnabled != 0);
    alarmFile = new QLineEdit(QString::fromStdString(c.alarmFile), this);
    alarmLoop = new QCheckBox("&Loop until the event ends", this);
    alarmLoop->setChecked(c.alarmLoop != 0);
    email = new QCheckBox("&Email notification", this);
    email->setChecked(c.emailEnabled != 0);
    ftp = new QCheckBox("&FTP upload", this);
    ftp->setChecked(c.ftpEnabled != 0);
    auto* emailButton = new QPushButton("E&mail Options...", this);
    auto* serverButton = new QPushButton("Outgoing mail &server...", this);
    auto* ftpButton = new QPushButton("FTP &Settings...", this);
    auto* browseProgram = new QPushButton("...", this);
    auto* browseSound = new QPushButton("...", this);

    auto* layout = new QVBoxLayout(this);
    // Puts each group of widgets on its own horizontal line, in the order the calls below give.
    const auto row = [&](std::initializer_list<QWidget*> widgets) {
        auto* line = new QHBoxLayout;
        for (QWidget* w : widgets)
            line->addWidget(w);
        layout->addLayout(line);
    };
    row({ runProgram, program, browseProgram });
    row({ bringToFront });
    row({ alarm, alarmFile, browseSound });
    row({ alarmLoop });
    row({ email, emailButton, serverButton });
    row({ ftp, ftpButton });
    addButtons(this, layout);

    // clicked fires only on a click by the user, not on setChecked. Unchecking does nothing here,
    // and confirmEmail's own setChecked(false) does not call it again.
    connect(email, &QCheckBox::clicked, this, [this](bool on) {
        if (on)
            confirmEmail();
    });
    // The buttons go through runOpener, so a replaced opener is used and an empty one does
    // nothing.
    connect(emailButton, &QPushButton::clicked, this, [this] { runOpener(openers_.emailOptions); });
    connect(serverButton, &QPushButton::clicked, this, [this] { runOpener(openers_.emailServerOptions); });
    connect(ftpButton, &QPushButton::clicked, this, [this] { runOpener(openers_.ftpSettings); });
    connect(browseProgram, &QPushButton::clicked, this, [this] {
        const QString file = QFileDialog::getOpenFileName(this, "Program or document", program->text());
        if (!file.isEmpty())
            program->setText(file);
    });
    connect(browseSound, &QPushButton::clicked, this, [this] {
        // Any file GStreamer plays will do; the two usual kinds come first.
        const QString file =
            QFileDialog::getOpenFileName(this, "Alarm sound", alarmFile->text(), "Sounds (*.wav);;Sounds (*.mp3);;All files (*)");
        if (!file.isEmpty())
            alarmFile->setText(file);
    });

    // Without replacements the buttons open the real dialogs on the copies.
    openers_.emailOptions = [](EventNotificationDialog& d) {
        // The sub-dialog starts from this dialog's camera copy. Its fields are stored back only
        // when it is accepted, so Cancel leaves the copy unchanged.
        EmailOptionsDialog dialog(d.cameraCopy(), d.prompter_, &d);
        if (dialog.exec() != QDialog::Accepted)
            return false;
        dialog.store(d.cameraCopy());
        return true;
    };
    openers_.emailServerOptions = [](EventNotificationDialog& d) {
        EmailServerOptionsDialog dialog(d.settingsCopy(), d.prompter_, &d);
        // The test mail goes to this camera's recipients, so the mail the camera would send can be
        // tried directly.
        dialog.setTestReceiver(QString::fromStdString(d.cameraCopy().emailRecipients));
        if (dialog.exec() != QDialog::Accepted)
            return false;
        dialog.store(d.settingsCopy());
        return true;
    };
    openers_.ftpSettings = [](EventNotificationDialog& d) {
        FtpSettingsDialog dialog(d.cameraCopy(), d.prompter_, &d);
        if (dialog.exec() != QDialog::Accepted)
            return false;
        dialog.store(d.cameraCopy());
        return true;
    };
}

bool EventNotificationDialog::runOpener(const std::function<bool(EventNotificationDialog&)>& opener)
{
    // An empty opener counts as not accepted.
    return opener ? opener(*this) : false;
}

void EventNotificationDialog::confirmEmail()
{
    // Repeats until the recipients contain '@'. Each "No" unchecks Email and ends the check. Each
    // "Yes" opens the email options, and if they are cancelled the question comes again.
    while (cameraCopy().emailRecipients.find('@') == std::string::npos) {
        if (!prompter_.ask(this, 0,
                           "The receiver address (To) is not correct! \n\n Do you want to specify the receiver address?")) {
            email->setChecked(false);
            return;
        }
        runOpener(openers_.emailOptions);
    }
    // Then both the server and the sender must be filled. Email stays checked only when both loops
    // end on their own.
    while (settings_.smtpServer.empty() || settings_.smtpSender.empty()) {
        if (!prompter_.ask(this, 0,
                           "Outgoing mail server (SMTP) is not specified yet!\n\n Do you want to set outgoing mail server?  ")) {
            email->setChecked(false);
            return;
        }
        runOpener(openers_.emailServerOptions);
    }
}

const common::StationSettings& EventNotificationDialog::result()
{
    // Writes this dialog's own checkboxes and trimmed paths into the camera's entry. The returned
    // settings also hold whatever the accepted sub-dialogs stored.
    common::ChannelSettings& c = cameraCopy();
    c.runProgramEnabled = runProgram->isChecked() ? 1 : 0;
    c.programPath = program->text().trimmed().toStdString();
    c.bringStationToFront = bringToFront->isChecked() ? 1 : 0;
    c.alarmEnabled = alarm->isChecked() ? 1 : 0;
    c.alarmFile = alarmFile->text().trimmed().toStdString();
    c.alarmLoop = alarmLoop->isChecked() ? 1 : 0;
    c.emailEnabled = email->isChecked() ? 1 : 0;
    c.ftpEnabled = ftp->isChecked() ? 1 : 0;
    return settings_;
}

} // namespace vantry::station::ui
