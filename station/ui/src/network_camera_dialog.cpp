/*
 * Edits the network camera for one of four slots: the main URL, user name, password, transport and
 * an optional substream URL. Credentials typed into an address are moved into their own fields so
 * that the visible addresses never hold them, and mainAddress() and networkCamera() put them back
 * in. There are three background jobs: a stream test (CameraProbe), a network search
 * (CameraFinder) and an ONVIF stream lookup. Each holds an id counter and a QPointer; its callback
 * queues the answer onto the dialog's thread, and the show method drops any answer whose id is no
 * longer the latest. The log callback, when set, receives a one-line summary of tests and
 * searches.
 */
#include "station/ui/network_camera_dialog.h"

#include "netcam/camera_url.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace vantry::station::ui {

namespace {

// The probe's own limit; the answer comes within it whatever the camera does.
constexpr int kTestLimitMs = 10000;
// Time limit in milliseconds handed to the ONVIF stream lookup.
constexpr int kLookupTimeoutMs = 5000;

// Text of a field with surrounding whitespace removed, as a standard string.
std::string trimmed(const QLineEdit* field)
{
    return field->text().trimmed().toStdString();
}

// What the user typed may carry credentials of its own; the fields show it without them.
std::string withoutCredentials(const std::string& url)
{
    // An address that cannot be parsed is returned unchanged.
    const auto parsed = netcam::parseCameraUrl(url);
    return parsed ? parsed->withoutCredentials() : url;
}

} // namespace

// Used for an address that cannot be parsed into parts; redactUrl hides any secrets before it is
// shown.
QString shownAddress(const std::string& url)
{
    return QString::fromStdString(netcam::redactUrl(url));
}

NetworkCameraDialog::NetworkCameraDialog(const std::array<NetworkCamera, 4>& current, int camera,
                                         netcam::DiscoveryOptions discovery, QWidget* parent)
    : QDialog(parent)
    , discovery_(std::move(discovery))
{
    setWindowTitle("Network Camera");
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    cameraList = new QComboBox(this);
    for (int n = 1; n <= 4; ++n)
        cameraList->addItem(QStringLiteral("Camera %1").arg(n));
    // A camera index outside 0..3 falls back to the first camera.
    cameraList->setCurrentIndex(camera >= 0 && camera < 4 ? camera : 0);
    form->addRow("&Camera:", cameraList);
    urlField = new QLineEdit(this);
    urlField->setPlaceholderText("rtsp://192.168.1.20:554/stream1");
    urlField->setMinimumWidth(360);
    form->addRow("&URL:", urlField);
    userField = new QLineEdit(this);
    form->addRow("User &name:", userField);
    passwordField = new QLineEdit(this);
    passwordField->setEchoMode(QLineEdit::Password);
    form->addRow("&Password:", passwordField);
    transportList = new QComboBox(this);
    // The item data "tcp" or "udp" is what gets stored and compared later; the visible text is
    // only a label.
    transportList->addItem("TCP", QStringLiteral("tcp"));
    transportList->addItem("UDP", QStringLiteral("udp"));
    form->addRow("&Transport:", transportList);
    substreamField = new QLineEdit(this);
    substreamField->setPlaceholderText("optional: the camera's low-resolution stream");
    form->addRow("&Substream URL:", substreamField);
    layout->addLayout(form);

    auto* testRow = new QHBoxLayout;
    testButton = new QPushButton("&Test", this);
    testAnswer = new QLabel(this);
    testAnswer->setWordWrap(true);
    testAnswer->setMinimumWidth(300);
    testRow->addWidget(testButton);
    testRow->addWidget(testAnswer, 1);
    layout->addLayout(testRow);

    auto* findBox = new QGroupBox("Cameras on the network", this);
    auto* findLayout = new QVBoxLayout(findBox);
    auto* findRow = new QHBoxLayout;
    findButton = new QPushButton("&Find cameras…", findBox);
    useFoundButton = new QPushButton("&Get its streams", findBox);
    useFoundButton->setEnabled(false);
    findRow->addWidget(findButton);
    findRow->addWidget(useFoundButton);
    findRow->addStretch(1);
    findLayout->addLayout(findRow);
    foundList = new QTreeWidget(findBox);
    foundList->setHeaderLabels({ "Address", "Maker", "Model" });
    foundList->setRootIsDecorated(false);
    foundList->setMinimumHeight(90);
    foundList->setMaximumHeight(150);
    foundList->header()->setStretchLastSection(true);
    findLayout->addWidget(foundList);
    findAnswer = new QLabel(findBox);
    findAnswer->setWordWrap(true);
    findLayout->addWidget(findAnswer);
    layout->addWidget(findBox);

    problemLabel = new QLabel(this);
    problemLabel->setWordWrap(true);
    problemLabel->setStyleSheet("color: #b00000");
    layout->addWidget(problemLabel);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    layout->addWidget(buttons);

    connect(buttons, &QDialogButtonBox::accepted, this, &NetworkCameraDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &NetworkCameraDialog::reject);
    connect(urlField, &QLineEdit::editingFinished, this, &NetworkCameraDialog::takeCredentialsOutOfAddresses);
    connect(substreamField, &QLineEdit::editingFinished, this, &NetworkCameraDialog::takeCredentialsOutOfAddresses);
    connect(testButton, &QPushButton::clicked, this, &NetworkCameraDialog::test);
    connect(findButton, &QPushButton::clicked, this, &NetworkCameraDialog::findCameras);
    // With no current item, indexOfTopLevelItem gives -1, which useFoundCamera rejects.
    connect(useFoundButton, &QPushButton::clicked, this,
            [this] { useFoundCamera(foundList->indexOfTopLevelItem(foundList->currentItem())); });
    connect(foundList, &QTreeWidget::itemActivated, this,
            [this](QTreeWidgetItem* item) { useFoundCamera(foundList->indexOfTopLevelItem(item)); });
    // The button stays off while a lookup is running, even when a row is selected.
    connect(foundList, &QTreeWidget::currentItemChanged, this,
            [this](QTreeWidgetItem* item) { useFoundButton->setEnabled(item && !lookingUp()); });

    // The fields are filled only once, from the camera selected at construction.
    fill(current[static_cast<size_t>(cameraList->currentIndex())]);
}

NetworkCameraDialog::~NetworkCameraDialog() = default;

void NetworkCameraDialog::fill(const NetworkCamera& camera)
{
    // An empty slot leaves every field blank, with the placeholders showing.
    if (camera.url.empty())
        return;
    // The password goes into its own (hidden) field, never into a field people read.
    if (const auto parsed = netcam::parseCameraUrl(camera.url)) {
        urlField->setText(QString::fromStdString(parsed->withoutCredentials()));
        userField->setText(QString::fromStdString(parsed->user));
        passwordField->setText(QString::fromStdString(parsed->password));
    } else {
        urlField->setText(shownAddress(camera.url));
    }
    // Any transport other than "udp" selects TCP.
    transportList->setCurrentIndex(camera.transport == "udp" ? 1 : 0);
    substreamField->setText(QString::fromStdString(withoutCredentials(camera.substreamUrl)));
}

void NetworkCameraDialog::takeCredentialsOutOfAddresses()
{
    for (QLineEdit* field : { urlField, substreamField }) {
        const auto parsed = netcam::parseCameraUrl(trimmed(field));
        if (!parsed || !parsed->hasUser)
            continue;
        const QString user = QString::fromStdString(parsed->user);
        const QString password = QString::fromStdString(parsed->password);
        // Typed credentials in the fields are never overwritten by those in an address.
        if (userField->text().isEmpty()) {
            userField->setText(user);
            passwordField->setText(password);
        }
        // A substream with credentials of its own keeps them where they are.
        if (field == urlField || (user == userField->text() && password == passwordField->text()))
            field->setText(QString::fromStdString(parsed->withoutCredentials()));
    }
}

// Zero-based slot index taken from the combo box.
int NetworkCameraDialog::camera() const
{
    return cameraList->currentIndex();
}

// Rebuilds the full main address with credentials from the cleaned field and the credential
// fields.
std::string NetworkCameraDialog::mainAddress() const
{
    const std::string typed = trimmed(urlField);
    const auto parsed = netcam::parseCameraUrl(typed);
    // An address that cannot be parsed yields an empty string, which networkCamera() treats as "no
    // camera".
    if (!parsed)
        return {};
    // Credentials written into the address count when the fields leave them out.
    std::string user = userField->text().toStdString();
    std::string password = passwordField->text().toStdString();
    // Only when the user name field is empty are the address's own credentials used; a user name
    // in the field always replaces them.
    if (user.empty()) {
        user = parsed->user;
        password = parsed->password;
    }
    return netcam::withCredentials(parsed->withoutCredentials(), user, password);
}

NetworkCamera NetworkCameraDialog::networkCamera() const
{
    NetworkCamera camera;
    camera.url = mainAddress();
    // With no usable main address, the result carries only the empty URL, and transport and
    // substream stay at their defaults.
    if (camera.url.empty())
        return camera;
    camera.transport = transportList->currentData().toString().toStdString();
    const std::string substream = trimmed(substreamField);
    // A substream that is empty or unparsable leaves substreamUrl empty. If the main address
    // cannot be parsed again, the substream is kept as typed.
    if (const auto parsed = netcam::parseCameraUrl(substream)) {
        // A substream is the same camera: its credentials unless it names its own.
        const auto main = netcam::parseCameraUrl(camera.url);
        camera.substreamUrl =
            parsed->hasUser || !main ? substream : netcam::withCredentials(substream, main->user, main->password);
    }
    return camera;
}

// Returns an empty string when the fields are usable. The checks run in a fixed order, so the
// first failing one is the message shown.
QString NetworkCameraDialog::problem() const
{
    std::string error;
    const std::string typed = trimmed(urlField);
    if (typed.empty())
        return "Enter the camera's address (rtsp://, http://, https:// or file://).";
    if (!netcam::parseCameraUrl(typed, &error))
        return QStringLiteral("The camera's address cannot be used: %1.").arg(QString::fromStdString(error));
    // A user name with no password is allowed; only the reverse is refused.
    if (userField->text().isEmpty() && !passwordField->text().isEmpty())
        return "A password needs the user name it belongs to.";
    const std::string substream = trimmed(substreamField);
    if (!substream.empty() && !netcam::parseCameraUrl(substream, &error))
        return QStringLiteral("The substream's address cannot be used: %1.").arg(QString::fromStdString(error));
    return {};
}

// Validates before closing. A refusal is written below the fields and the dialog stays open; on
// success the label is cleared.
void NetworkCameraDialog::accept()
{
    // Run first so the checks and the caller's networkCamera() see addresses without credentials,
    // even if editingFinished never fired.
    takeCredentialsOutOfAddresses();
    const QString why = problem();
    problemLabel->setText(why);
    if (!why.isEmpty()) {
        // Focus goes to the URL field whichever check failed.
        urlField->setFocus();
        return;
    }
    QDialog::accept();
}

// Starts a probe of the main address with its credentials put back in. The result comes back
// through showTestAnswer() only if this is still the latest test.
void NetworkCameraDialog::test()
{
    takeCredentialsOutOfAddresses();
    const QString why = problem();
    if (!why.isEmpty()) {
        testAnswer->setText(why);
        emit testAnswered();
        return;
    }
    // A new id makes any answer still on its way from an earlier probe stale.
    const uint64_t id = ++testId_;
    const netcam::Transport transport =
        transportList->currentData().toString() == "udp" ? netcam::Transport::Udp : netcam::Transport::Tcp;
    // testing_ and the disabled button stay set until showTestAnswer() accepts a matching answer.
    testing_ = true;
    testButton->setEnabled(false);
    testAnswer->setText("Testing…");
    testAnswer->setToolTip({});
    // The probe's callback runs on another thread. The QPointer turns null if the dialog is
    // destroyed, so the callback neither touches nor queues onto a dead dialog.
    const QPointer<NetworkCameraDialog> self(this);
    probe_.reset(); // an earlier test still running is cancelled first
    probe_ = std::make_unique<netcam::CameraProbe>(
        mainAddress(), transport,
        [self, id](const netcam::ProbeResult& result) {
            // On the probe's thread: the answer goes to the UI thread as a copy.
            if (!self)
                return;
            QMetaObject::invokeMethod(
                self.data(),
                [self, id, result] {
                    if (self)
                        self->showTestAnswer(id, result);
                },
                Qt::QueuedConnection);
        },
        kTestLimitMs);
}

// Shows one probe's answer, unless a later test has started since.
void NetworkCameraDialog::showTestAnswer(uint64_t id, const netcam::ProbeResult& result)
{
    // An answer from a replaced probe is dropped, leaving testing_ and the button as the newer
    // test set them.
    if (id != testId_)
        return;
    testing_ = false;
    testButton->setEnabled(true);
    // The password is hidden in the summary, the log line and the tooltip, since the library's
    // text may echo the address it used.
    const std::string password = passwordField->text().toStdString();
    const std::string summary = netcam::redactText(result.summary(), password);
    testAnswer->setText(result.ok ? QString::fromStdString(summary)
                                  : QStringLiteral("Test failed: %1.").arg(QString::fromStdString(summary)));
    // log is optional; when it is empty nothing is written. The camera number is given from 1.
    if (log)
        log("Network camera test of " + netcam::redactText(withoutCredentials(mainAddress()), password) + " for camera "
            + std::to_string(camera() + 1) + ": " + (result.ok ? summary : "failed: " + summary) + ".");
    // The library's own words, for whoever wants the details; passwords hidden all the same.
    testAnswer->setToolTip(QString::fromStdString(netcam::redactText(result.detail, password)));
    emit testAnswered();
}

// Clears earlier results and starts a new search; only the answer with the latest searchId_ is
// shown.
void NetworkCameraDialog::findCameras()
{
    const uint64_t id = ++searchId_;
    searching_ = true;
    findButton->setEnabled(false);
    // found_ and the list are cleared together, because a row index in foundList is used directly
    // as an index into found_.
    foundList->clear();
    found_.clear();
    useFoundButton->setEnabled(false);
    findAnswer->setText("Searching…");
    const QPointer<NetworkCameraDialog> self(this);
    // Any earlier finder is released before a new one is made.
    finder_.reset();
    finder_ = std::make_unique<netcam::CameraFinder>(
        discovery_, [self, id](const std::vector<netcam::DiscoveredCamera>& cameras, const std::string& error) {
            if (!self)
                return;
            QMetaObject::invokeMethod(
                self.data(),
                [self, id, cameras, error] {
                    if (self)
                        self->showFound(id, cameras, error);
                },
                Qt::QueuedConnection);
        });
}

// Fills the list from a search answer and reports a count or an error.
void NetworkCameraDialog::showFound(uint64_t id, const std::vector<netcam::DiscoveredCamera>& cameras, const std::string& error)
{
    if (id != searchId_)
        return;
    searching_ = false;
    findButton->setEnabled(true);
    // Rows are added in the order of found_, keeping row n of the list matched to found_[n].
    found_ = cameras;
    for (const netcam::DiscoveredCamera& found : found_) {
        auto* item = new QTreeWidgetItem(foundList);
        item->setText(0, QString::fromStdString(found.address));
        item->setText(1, QString::fromStdString(found.maker));
        // The model column falls back to the camera's name when no model was given.
        item->setText(2, QString::fromStdString(found.model.empty() ? found.name : found.model));
    }
    if (log)
        log(!error.empty() ? "Find cameras: cannot search: " + error + "."
                           : "Find cameras: " + std::to_string(found_.size()) + (found_.size() == 1 ? " camera" : " cameras")
                    + " answered.");
    if (!error.empty())
        findAnswer->setText(QStringLiteral("Cannot search for cameras: %1.").arg(QString::fromStdString(error)));
    else if (found_.empty())
        findAnswer->setText("No camera answered.");
    else
        findAnswer->setText(
            QStringLiteral("%1 answered. Enter the camera's user name and password, then choose it.")
                .arg(found_.size() == 1 ? QStringLiteral("One camera") : QStringLiteral("%1 cameras").arg(found_.size())));
    emit searchAnswered();
}

// Asks the chosen camera for its stream addresses over ONVIF, using the user name and password
// already in the fields.
void NetworkCameraDialog::useFoundCamera(int row)
{
    // Covers -1 for no selection and any row beyond found_, for example after the list was cleared
    // by a new search.
    if (row < 0 || static_cast<size_t>(row) >= found_.size())
        return;
    const netcam::DiscoveredCamera& found = found_[static_cast<size_t>(row)];
    // The lookup needs a service address, and only the first one the camera listed is used.
    if (found.serviceUrls.empty()) {
        findAnswer->setText("That camera did not say where its services are.");
        emit lookupAnswered();
        return;
    }
    const std::string user = userField->text().toStdString();
    const std::string password = passwordField->text().toStdString();
    // Only the user name is required; an empty password is passed as it is.
    if (user.empty()) {
        findAnswer->setText("Enter the camera's user name and password first.");
        userField->setFocus();
        emit lookupAnswered();
        return;
    }
    // A new id makes answers from any earlier lookup stale; lookingUp_ keeps the button off until
    // showStreams() accepts this one.
    const uint64_t id = ++lookupId_;
    lookingUp_ = true;
    useFoundButton->setEnabled(false);
    findAnswer->setText(QStringLiteral("Asking %1 for its streams…").arg(QString::fromStdString(found.address)));
    const QPointer<NetworkCameraDialog> self(this);
    lookup_.reset();
    // The password is captured alongside the callback so that showStreams() can hide it in the
    // camera's error detail.
    lookup_ = std::make_unique<netcam::OnvifStreamLookup>(
        found.serviceUrls.front(), user, password,
        [self, id, password](const netcam::OnvifStreams& streams) {
            if (!self)
                return;
            QMetaObject::invokeMethod(
                self.data(),
                [self, id, streams, password] {
                    if (self)
                        self->showStreams(id, streams, password);
                },
                Qt::QueuedConnection);
        },
        kLookupTimeoutMs);
}

// Puts the camera's stream addresses into the fields, or explains why there are none.
void NetworkCameraDialog::showStreams(uint64_t id, const netcam::OnvifStreams& streams, const std::string& password)
{
    if (id != lookupId_)
        return;
    lookingUp_ = false;
    useFoundButton->setEnabled(foundList->currentItem() != nullptr);
    // A lookup that succeeded but returned no main URL is treated as a failure, with a reason of
    // its own instead of problemText.
    if (!streams.ok || streams.mainUrl.empty()) {
        const std::string reason = streams.ok ? std::string("the camera offers no stream") : netcam::problemText(streams.problem);
        findAnswer->setText(QStringLiteral("The camera did not give its streams: %1.").arg(QString::fromStdString(reason)));
        findAnswer->setToolTip(QString::fromStdString(netcam::redactText(streams.detail, password)));
        emit lookupAnswered();
        return;
    }
    // The fields show addresses without credentials; OK puts the user name and password back.
    urlField->setText(QString::fromStdString(withoutCredentials(streams.mainUrl)));
    substreamField->setText(QString::fromStdString(withoutCredentials(streams.substreamUrl)));
    findAnswer->setText(streams.substreamUrl.empty() ? QStringLiteral("Filled in the camera's stream.")
                                                     : QStringLiteral("Filled in the camera's main stream and substream."));
    findAnswer->setToolTip({});
    emit lookupAnswered();
}

} // namespace vantry::station::ui
