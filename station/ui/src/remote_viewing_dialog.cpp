/*
 * Builds the modal dialog that edits the remote-viewing part of StationSettings: the web server,
 * the video stream server, connect-by-ID, router port mapping and which of the first four cameras
 * may be watched. The constructor copies each setting into a widget, and store() writes the
 * widgets back into a settings object, so nothing changes until store is called. accept() runs
 * check(), which tests the fields in a fixed order and returns an Outcome holding either the first
 * refusal or a request to stay open. A refusal is reported through the Prompter, and its field
 * gets the focus. The ServerPorts snapshot taken at construction lets check tell the station's own
 * running servers apart from other programs that hold a port.
 */
#include "station/ui/remote_viewing_dialog.h"

#include "platform/listen_socket.h"
#include "station/ui/prompter.h"
#include "station/ui/ui_texts.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace vantry::station::ui {

namespace {

// One row of the video size choices. A row's index in kWebSizes is also its index in the combo
// box, and both the constructor and store depend on that.
struct WebSize {
    const char* label;
    int width;
    int height;
};
// The original size is stored as -1 x -1.
constexpr WebSize kWebSizes[] = {
    { "Original size", -1, -1 }, { "320 x 240", 320, 240 }, { "160 x 120", 160, 120 }, { "80 x 60", 80, 60 }
};

} // namespace

// All widgets are created with the dialog, or one of its group boxes, as parent, so Qt deletes
// them together with the dialog. ports_ and prompter_ are used later by check and accept.
RemoteViewingDialog::RemoteViewingDialog(const common::StationSettings& s, ServerPorts ports, Prompter& prompter, QWidget* parent)
    : QDialog(parent)
    , ports_(ports)
    , prompter_(prompter)
{
    setWindowTitle("Remote Viewing Options");
    verifyPassword = new QCheckBox("&Verify password before remote viewing", this);
    verifyPassword->setChecked(s.videoServerPasswordCheck != 0);
    password = new QLineEdit(QString::fromStdString(s.videoServerPassword), this);
    password->setEchoMode(QLineEdit::Password);
    password->setMaxLength(16);
    webEnable = new QCheckBox("&Enable ", this);
    webEnable->setChecked(s.webServerEnabled != 0);
    webPort = new QLineEdit(QString::number(s.webServerPort), this);
    webVideoSize = new QComboBox(this);
    // Falls back to row 1 when the stored size matches no row. For example, a stored 320 x 240
    // selects row 1, and a stored 640 x 480 also lands on row 1, so it is saved back as 320 x 240.
    int webIndex = 1;
    for (int i = 0; i < 4; ++i) {
        webVideoSize->addItem(kWebSizes[i].label);
        if (kWebSizes[i].width == s.webPictureWidth && kWebSizes[i].height == s.webPictureHeight)
            webIndex = i;
    }
    webVideoSize->setCurrentIndex(webIndex);
    webHttps = new QCheckBox("Use HTTP&S (the TCP port above then leads there)", this);
    webHttps->setChecked(s.webHttps != 0);
    webHttpsPort = new QLineEdit(QString::number(s.webHttpsPort), this);
    // The HTTPS port field is editable only while HTTPS is ticked. The enabled state is set once
    // here and then follows the toggled signal.
    webHttpsPort->setEnabled(webHttps->isChecked());
    connect(webHttps, &QCheckBox::toggled, webHttpsPort, &QWidget::setEnabled);
    viewerPassword = new QLineEdit(QString::fromStdString(s.webViewerPassword), this);
    viewerPassword->setEchoMode(QLineEdit::Password);
    viewerPassword->setMaxLength(16);
    viewerPassword->setToolTip("Whoever logs in with it sees pictures and live video but cannot send commands.");
    // What a browser shows for the station's certificate: compare it before trusting it. Two
    // lines of sixteen bytes each, in a fixed font, so that it can be read off digit by digit.
    QString shown = QString::fromStdString(ports.webFingerprint);
    // Only text longer than 48 characters is split, with the break placed before the 49th
    // character. An empty fingerprint shows the placeholder sentence in the normal font.
    if (shown.size() > 48)
        shown.insert(48, '\n');
    fingerprint = new QLabel(shown.isEmpty() ? QString("(made when HTTPS first starts)") : shown, this);
    fingerprint->setObjectName("certificateFingerprint");
    fingerprint->setTextInteractionFlags(Qt::TextSelectableByMouse);
    if (!shown.isEmpty())
        fingerprint->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    streamEnable = new QCheckBox("E&nable", this);
    streamEnable->setChecked(s.videoServerEnabled != 0);
    streamPort = new QLineEdit(QString::number(s.videoServerPort), this);
    connectionLimit = new QLineEdit(QString::number(s.connectionLimit), this);
    connectById = new QCheckBox("Connect by I&D:", this);
    connectById->setChecked(s.connectByID != 0);
    connectId = new QLineEdit(QString::fromStdString(s.connectID), this);
    connectId->setMaxLength(255);
    mapPorts = new QCheckBox("Map the ports on my router (UPnP)", this);
    mapPorts->setChecked(s.gaterayEnabled != 0);
    mapPorts->setToolTip("Asks the router to forward the enabled servers' TCP ports to this computer, which makes "
                         "them reachable from the Internet. Only done while viewers need a password.");

    auto* layout = new QVBoxLayout(this);
    auto* pw = new QHBoxLayout;
    pw->addWidget(verifyPassword);
    pw->addWidget(password);
    layout->addLayout(pw);
    auto* web = new QGroupBox("Internet browser (web server)", this);
    auto* webForm = new QFormLayout(web);
    webForm->addRow(webEnable);
    webForm->addRow("TCP &port:", webPort);
    webForm->addRow("Vid&eo size:", webVideoSize);
    webForm->addRow(webHttps);
    webForm->addRow("HTTPS por&t:", webHttpsPort);
    webForm->addRow("Watch-on&ly password:", viewerPassword);
    webForm->addRow("Certificate (SHA-256):", fingerprint);
    layout->addWidget(web);
    auto* stream = new QGroupBox("Remote program (video stream server)", this);
    auto* streamForm = new QFormLayout(stream);
    streamForm->addRow(streamEnable);
    streamForm->addRow("TCP p&ort:", streamPort);
    streamForm->addRow("Maximum connections (1..16):", connectionLimit);
    layout->addWidget(stream);
    auto* id = new QHBoxLayout;
    id->addWidget(connectById);
    id->addWidget(connectId);
    layout->addLayout(id);
    layout->addWidget(mapPorts);
    auto* cameras = new QGroupBox("Allowed for remote viewing", this);
    auto* cameraRow = new QHBoxLayout(cameras);
    for (int i = 0; i < 4; ++i) {
        // Boxes are indexed 0..3 and labelled Camera 1..4. Their ticks come from isCameraServed
        // for the same index.
        allowedCameras[static_cast<size_t>(i)] = new QCheckBox(QStringLiteral("Camera %1").arg(i + 1), cameras);
        allowedCameras[static_cast<size_t>(i)]->setChecked(s.isCameraServed(i));
        cameraRow->addWidget(allowedCameras[static_cast<size_t>(i)]);
    }
    layout->addWidget(cameras);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &RemoteViewingDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &RemoteViewingDialog::reject);
    layout->addWidget(buttons);
}

// Runs its tests in order and returns at the first failure, so only one problem is reported per OK
// press. A refusal carries the text id, the text it resolves to and the widget that should receive
// the focus.
RemoteViewingDialog::Outcome RemoteViewingDialog::check()
{
    const auto refuse = [](int id, QWidget* focus) { return Outcome { Refusal { id, UiTexts::text(id), focus } }; };
    if (verifyPassword->isChecked() && password->text().isEmpty())
        return refuse(text_ids::kEnterPasswordFirst, password);
    if (connectById->isChecked() && connectId->text().trimmed().isEmpty())
        return refuse(text_ids::kConnectIdMissing, connectId);
    bool limitOk = false;
    // The text is trimmed before it is parsed, so " 8 " passes. "0", "17" and "abc" are all
    // refused.
    const int limit = connectionLimit->text().trimmed().toInt(&limitOk);
    if (!limitOk || limit < 1 || limit > 16)
        return refuse(text_ids::kConnectionLimit, connectionLimit);
    // A port outside 1..65535 would be cut to another port by the socket call.
    if (Refusal r = checkRange(webPort, 1, 65535))
        return Outcome { r };
    if (Refusal r = checkRange(streamPort, 1, 65535))
        return Outcome { r };
    if (webHttps->isChecked()) {
        if (Refusal r = checkRange(webHttpsPort, 1, 65535))
            return Outcome { r };
        // Checked only after both ports are known to be in range, so that two different fields
        // never claim the same port.
        if (fieldValue(webHttpsPort) == fieldValue(webPort))
            return refuse(text_ids::kHttpsPortSame, webHttpsPort);
    }
    // One password for two kinds of rights would give the watcher every right.
    if (!viewerPassword->text().isEmpty() && viewerPassword->text() == password->text())
        return refuse(text_ids::kViewerPasswordSame, viewerPassword);
    // Asks only when a server is enabled while the password check is off. On yes with an empty
    // password, the dialog refuses. On yes with a password, it ticks the box and stays open
    // without running the port tests, and the next OK runs them. On no, checking carries on with
    // the check left off.
    if ((webEnable->isChecked() || streamEnable->isChecked()) && !verifyPassword->isChecked()) {
        if (prompter_.ask(this, text_ids::kPasswordCheckOff, UiTexts::text(text_ids::kPasswordCheckOff))) {
            if (password->text().isEmpty())
                return refuse(text_ids::kEnterPasswordFirst, password);
            verifyPassword->setChecked(true);
            return Outcome { {}, true };
        }
    }
    const int stream = fieldValue(streamPort);
    // A port is tested for being free only when it differs from the port the running server uses,
    // or when that server is not running, because a running server holds its own port. For
    // example, with the stream server running on 8000, keeping 8000 skips the test, while changing
    // it to 8001 runs it.
    if (streamEnable->isChecked() && (stream != ports_.streamServerPort || !ports_.streamServerRunning)
        && !platform::isTcpPortFree(stream))
        return refuse(text_ids::kStreamPortTaken, streamPort);
    const int web = fieldValue(webPort);
    if (webEnable->isChecked() && (web != ports_.webServerPort || !ports_.webServerRunning) && !platform::isTcpPortFree(web))
        return refuse(text_ids::kWebPortTaken, webPort);
    const int https = fieldValue(webHttpsPort);
    // The HTTPS test is skipped whenever the port equals the current HTTPS port, whether or not
    // that server is running.
    if (webEnable->isChecked() && webHttps->isChecked() && https != ports_.webHttpsPort && !platform::isTcpPortFree(https))
        return refuse(text_ids::kWebPortTaken, webHttpsPort);
    // An empty Outcome means there is no refusal and no request to stay open, so accept closes the
    // dialog.
    return {};
}

// Writes every field back without validating anything. Callers are expected to have passed check,
// through accept, first.
void RemoteViewingDialog::store(common::StationSettings& s) const
{
    s.videoServerPasswordCheck = verifyPassword->isChecked() ? 1 : 0;
    s.videoServerPassword = password->text().toStdString();
    s.webServerEnabled = webEnable->isChecked() ? 1 : 0;
    s.webServerPort = fieldValue(webPort);
    // The clamp keeps the table index inside 0..3. A combo box with no selection reports -1, which
    // becomes row 0.
    const WebSize& size = kWebSizes[std::clamp(webVideoSize->currentIndex(), 0, 3)];
    s.webPictureWidth = size.width;
    s.webPictureHeight = size.height;
    s.webHttps = webHttps->isChecked() ? 1 : 0;
    s.webHttpsPort = fieldValue(webHttpsPort);
    s.webViewerPassword = viewerPassword->text().toStdString();
    s.videoServerEnabled = streamEnable->isChecked() ? 1 : 0;
    s.videoServerPort = fieldValue(streamPort);
    s.connectionLimit = fieldValue(connectionLimit);
    s.connectByID = connectById->isChecked() ? 1 : 0;
    s.connectID = connectId->text().toStdString();
    s.gaterayEnabled = mapPorts->isChecked() ? 1 : 0;
    // Cameras 5 and up (the player's range) keep their bits.
    uint32_t mask = static_cast<uint32_t>(s.servedCameraMask) & ~0xFu;
    for (int i = 0; i < 4; ++i)
        if (allowedCameras[static_cast<size_t>(i)]->isChecked())
            mask |= 1u << i;
    s.servedCameraMask = static_cast<int32_t>(mask);
}

// Overrides QDialog::accept so that the OK button closes the dialog only after check() has passed.
void RemoteViewingDialog::accept()
{
    const Outcome outcome = check();
    if (outcome.refusal) {
        prompter_.inform(this, outcome.refusal.messageId, outcome.refusal.text);
        if (outcome.refusal.focus) {
            outcome.refusal.focus->setFocus();
            // In a line edit the whole text is selected, so the user's typing replaces the refused
            // value.
            if (auto* edit = qobject_cast<QLineEdit*>(outcome.refusal.focus))
                edit->selectAll();
        }
        return;
    }
    // Set after the password prompt has ticked the box, so the user sees the change before
    // pressing OK again.
    if (outcome.stayOpen)
        return;
    QDialog::accept();
}

} // namespace vantry::station::ui
