/*
 * Shows the computer's and router's IP addresses and a text telling how remote programs can reach
 * the station, inside the remote viewing dialog. refresh gathers the dialog's current, not yet
 * applied check boxes and fields with the AddressWatch's state into a ConnectionInfoInput and
 * shows the text connectionInformation makes of it. It runs on construction, after each change to
 * the watched controls, after Rescan and once a second. verify asks the registration service
 * whether the typed ID is taken and reports through the Prompter. watch_ may be null: the
 * addresses then show as unknown and the status as 0.
 */
#include "station/ui/connection_box.h"

#include "station/core/network/address_watch.h"
#include "station/services/address_service.h"
#include "station/ui/prompter.h"
#include "station/ui/remote_viewing_dialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace vantry::station::ui {

namespace {

// Message ids of the ID check's answers, beside the dialog's own.
constexpr int kIdMissing = 61482;
constexpr int kIdInUse = 61483;
constexpr int kIdFree = 61484;
constexpr int kIdNoAnswer = 61485;
constexpr int kIdNoService = 61486;

} // namespace

// The box is a child of the dialog, so Qt deletes it with the dialog; the Prompter is held by
// reference and has to outlive it.
ConnectionBox::ConnectionBox(RemoteViewingDialog& dialog, AddressWatch* watch, Prompter& prompter)
    : QGroupBox("Connection information", &dialog)
    , dialog_(dialog)
    , watch_(watch)
    , prompter_(prompter)
{
    setObjectName("connectionBox");
    computerLabel = new QLabel("Computer IP address:", this);
    computerAddress = new QLabel(this);
    routerLabel = new QLabel("Router IP address:", this);
    routerAddress = new QLabel(this);
    computerAddress->setTextInteractionFlags(Qt::TextSelectableByMouse);
    routerAddress->setTextInteractionFlags(Qt::TextSelectableByMouse);
    rescan = new QPushButton("&Rescan", this);
    verifyId = new QPushButton("Veri&fy ID", this);
    information = new QPlainTextEdit(this);
    information->setReadOnly(true);
    information->setMinimumSize(560, 190);

    auto* grid = new QGridLayout;
    grid->addWidget(computerLabel, 0, 0);
    grid->addWidget(computerAddress, 0, 1);
    grid->addWidget(routerLabel, 1, 0);
    grid->addWidget(routerAddress, 1, 1);
    grid->addWidget(rescan, 0, 2);
    grid->addWidget(verifyId, 1, 2);
    grid->setColumnStretch(1, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addWidget(information);

    // The rescan may finish later, so refresh here shows what the watch has now and the timer
    // picks up the rest.
    connect(rescan, &QPushButton::clicked, this, [this] {
        if (watch_)
            watch_->rescan();
        refresh();
    });
    connect(verifyId, &QPushButton::clicked, this, [this] { verify(); });
    // Every toggle and every keystroke refreshes, so the text follows what OK would apply, not
    // what is stored.
    for (QCheckBox* box :
         { dialog.webEnable, dialog.webHttps, dialog.streamEnable, dialog.connectById, dialog.mapPorts, dialog.verifyPassword })
        connect(box, &QCheckBox::toggled, this, [this] { refresh(); });
    for (QLineEdit* edit : { dialog.webPort, dialog.webHttpsPort, dialog.streamPort, dialog.connectId, dialog.password })
        connect(edit, &QLineEdit::textChanged, this, [this] { refresh(); });
    // A rescan's lookup and gateray's answers arrive while the dialog is open.
    refreshTimer_ = new QTimer(this);
    // One refresh a second; refresh only rewrites the text when it changed.
    refreshTimer_->setInterval(1000);
    connect(refreshTimer_, &QTimer::timeout, this, [this] { refresh(); });
    refreshTimer_->start();
    refresh();
}

QString ConnectionBox::text() const
{
    return information->toPlainText();
}

void ConnectionBox::refresh()
{
    ConnectionInfoInput in;
    in.status = watch_ ? watch_->status() : 0;
    in.webEnabled = dialog_.webEnable->isChecked();
    in.streamEnabled = dialog_.streamEnable->isChecked();
    in.localAddress = watch_ ? watch_->localAddress() : AddressWatch::kUnknownAddress;
    in.routerAddress = watch_ ? watch_->routerAddress() : AddressWatch::kUnknownAddress;
    // Browsers are sent to the HTTPS port while HTTPS is on.
    in.webHttps = dialog_.webHttps->isChecked();
    // Non-numeric port text gives 0 through toInt.
    in.webPort = (in.webHttps ? dialog_.webHttpsPort : dialog_.webPort)->text().toInt();
    in.streamPort = dialog_.streamPort->text().toInt();
    in.connectById = dialog_.connectById->isChecked();
    in.connectId = dialog_.connectId->text().toStdString();
    in.secondNat = watch_ && watch_->behindSecondNat();
    // What the dialog shows now, which OK applies.
    in.mappingEnabled = dialog_.mapPorts->isChecked();
    // Pending means the box is checked but the watch does not map ports yet, or there is no watch:
    // the mapping only comes once OK applies it.
    in.mappingPending = in.mappingEnabled && !(watch_ && watch_->mappingEnabled());
    // A password check with an empty password counts as off.
    in.passwordCheck = dialog_.verifyPassword->isChecked() && !dialog_.password->text().isEmpty();
    in.lookupConfigured = watch_ && watch_->lookupConfigured();
    // A computer with a public address of its own shows that one address.
    const bool publicComputer = in.status == 3;
    computerLabel->setVisible(!publicComputer);
    computerAddress->setVisible(!publicComputer);
    routerLabel->setText(publicComputer ? "IP address:" : "Router IP address:");
    computerAddress->setText(QString::fromStdString(in.localAddress));
    routerAddress->setText(QString::fromStdString(in.routerAddress));
    QString text = QString::fromStdString(connectionInformation(in));
    // Line ends are made the same as the box's own so that the comparison below matches;
    // setPlainText then only runs on a real change, which keeps the one-second timer from
    // resetting the scroll position and selection.
    text.replace("\r\n", "\n");
    if (information->toPlainText() != text)
        information->setPlainText(text);
}

void ConnectionBox::verify()
{
    // Blanks around the ID are dropped, so an ID of only spaces counts as missing.
    const std::string id = dialog_.connectId->text().trimmed().toStdString();
    if (id.empty()) {
        prompter_.inform(this, kIdMissing, "Please enter an ID first!");
        return;
    }
    if (!watch_ || !watch_->registrationConfigured()) {
        prompter_.inform(this, kIdNoService,
                         "No registration service is set (Gateray/sRegistrationURL), so there is no connection ID to "
                         "verify. Remote programs connect by the IP address and TCP port shown here.");
        return;
    }
    // The check runs on the GUI thread and blocks it; the wait cursor shows that until it returns.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const int result = services::checkConnectionId(watch_->registrationUrl(), id);
    QApplication::restoreOverrideCursor();
    // 1 means taken and 0 free; any other result is taken as no answer from the server.
    if (result == 1)
        prompter_.inform(this, kIdInUse, "The ID you specified is already in use by others.");
    else if (result == 0)
        prompter_.inform(this, kIdFree, "The ID you specified is valid to use.");
    else
        prompter_.inform(this, kIdNoAnswer, "Cannot connect to the registration server to verify the ID.");
}

ConnectionBox* attachConnectionBox(RemoteViewingDialog& dialog, AddressWatch* watch, Prompter& prompter)
{
    auto* box = new ConnectionBox(dialog, watch, prompter);
    // The box goes in just before the dialog's last layout item: with 5 items it lands at index 4,
    // with none at 0. A dialog whose layout is not a QVBoxLayout gets the box unplaced, though it
    // is still returned.
    if (auto* layout = qobject_cast<QVBoxLayout*>(dialog.layout()))
        layout->insertWidget(std::max(0, layout->count() - 1), box);
    return box;
}

} // namespace vantry::station::ui
