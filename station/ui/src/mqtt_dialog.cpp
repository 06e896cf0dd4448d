/*
 * Edits a station's MQTT settings in a modal dialog: the constructor fills the widgets from a
 * StationSettings record, store() writes them back, and check() validates them when OK is pressed.
 * fieldSettings() turns the current fields into the connection settings used by both validation
 * and the connection test. The test runs checkMqttConnection through worker_ with a fresh shared
 * cancel flag, and finishTest() reports the outcome. testDone_ stays false while a test runs,
 * which keeps the test button disabled and stops a second test from starting. The destructor
 * raises the cancel flag and waits for the worker before the dialog goes away.
 */
#include "station/ui/mqtt_dialog.h"

#include "station/mqtt/mqtt_connection_check.h"
#include "station/ui/prompter.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace vantry::station::ui {

// Only the site name is kept from the settings beyond the widgets' initial values, so that
// fieldSettings() can build a full record later.
MqttDialog::MqttDialog(const common::StationSettings& s, Prompter& prompter, QWidget* parent)
    : QDialog(parent)
    , prompter_(prompter)
    , siteName_(s.siteName)
{
    setWindowTitle("MQTT Options");
    enable = new QCheckBox("&Tell an MQTT broker of events and states, and take its commands", this);
    enable->setChecked(s.mqttEnabled != 0);

    host = new QLineEdit(QString::fromStdString(s.mqttHost), this);
    host->setPlaceholderText("broker.lan or 192.168.1.10");
    port = new QLineEdit(QString::number(s.mqttPort), this);
    port->setMaximumWidth(80);
    user = new QLineEdit(QString::fromStdString(s.mqttUser), this);
    password = new QLineEdit(QString::fromStdString(s.mqttPassword), this);
    password->setEchoMode(QLineEdit::Password);
    tls = new QCheckBox("Use T&LS (the broker's port is usually 8883)", this);
    tls->setChecked(s.mqttTls != 0);
    caFile = new QLineEdit(QString::fromStdString(s.mqttCaFile), this);
    caFile->setPlaceholderText("empty: the system's certificates");
    browseCaFile = new QPushButton("B&rowse...", this);
    test = new QPushButton("Test &connection", this);
    testResult = new QLabel(this);
    testResult->setWordWrap(true);
    testResult->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Reserves room for two lines of text, so the layout does not shift when a longer result
    // appears.
    testResult->setMinimumHeight(testResult->fontMetrics().height() * 2);

    topic = new QLineEdit(QString::fromStdString(s.mqttTopic), this);
    // The placeholder is computed from the site name, not fixed text.
    topic->setPlaceholderText(QString::fromStdString(mqtt::defaultTopicRoot(s.siteName)));
    discovery = new QCheckBox("Home Assistant &discovery", this);
    discovery->setChecked(s.mqttDiscovery != 0);
    discoveryPrefix = new QLineEdit(QString::fromStdString(s.mqttDiscoveryPrefix), this);
    discoveryPrefix->setPlaceholderText(mqtt::kDefaultDiscoveryPrefix);
    allowAnonymousCommands = new QCheckBox("Take commands over a connection without a pa&ssword", this);
    allowAnonymousCommands->setChecked(s.mqttAllowAnonymousCommands != 0);

    auto* broker = new QGroupBox("Broker", this);
    auto* brokerForm = new QFormLayout(broker);
    auto* address = new QHBoxLayout;
    address->addWidget(host, 1);
    address->addWidget(new QLabel("&Port:", this));
    address->addWidget(port);
    // Rows that hold more than one field need their label made here, to name its buddy.
    auto* hostLabel = new QLabel("&Host:", this);
    hostLabel->setBuddy(host);
    brokerForm->addRow(hostLabel, address);
    brokerForm->addRow("&User name:", user);
    brokerForm->addRow("Pass&word:", password);
    brokerForm->addRow(tls);
    auto* caRow = new QHBoxLayout;
    caRow->addWidget(caFile, 1);
    caRow->addWidget(browseCaFile);
    auto* caLabel = new QLabel("C&A file:", this);
    caLabel->setBuddy(caFile);
    brokerForm->addRow(caLabel, caRow);
    auto* testRow = new QHBoxLayout;
    testRow->addWidget(test);
    testRow->addWidget(testResult, 1);
    brokerForm->addRow(testRow);
    // The port label is item 1 of the address row, because the host field (item 0) and the label
    // were added before the port field (item 2). The label was made inline with no variable to
    // hold it, so it is fetched back here to be given its buddy.
    if (QLabel* portLabel = qobject_cast<QLabel*>(address->itemAt(1)->widget()))
        portLabel->setBuddy(port);

    auto* topics = new QGroupBox("Topics", this);
    auto* topicsForm = new QFormLayout(topics);
    topicsForm->addRow("T&opic:", topic);
    topicsForm->addRow(discovery);
    topicsForm->addRow("Discovery pr&efix:", discoveryPrefix);

    auto* commands = new QGroupBox("Commands", this);
    auto* commandsLayout = new QVBoxLayout(commands);
    auto* hint = new QLabel("Recording, detection, the manual trigger and PTZ presets can be switched through the "
                            "broker. Commands are taken only over a connection that logs in with a password.",
                            this);
    hint->setWordWrap(true);
    commandsLayout->addWidget(hint);
    commandsLayout->addWidget(allowAnonymousCommands);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &MqttDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(enable);
    layout->addWidget(broker);
    layout->addWidget(topics);
    layout->addWidget(commands);
    layout->addWidget(buttons);
    setMinimumWidth(520);

    connect(enable, &QCheckBox::toggled, this, &MqttDialog::updateEnabled);
    connect(tls, &QCheckBox::toggled, this, &MqttDialog::updateEnabled);
    connect(discovery, &QCheckBox::toggled, this, &MqttDialog::updateEnabled);
    connect(test, &QPushButton::clicked, this, &MqttDialog::testConnection);
    // A cancelled file dialog returns an empty string, which leaves the current path in place.
    connect(browseCaFile, &QPushButton::clicked, this, [this] {
        const QString chosen =
            QFileDialog::getOpenFileName(this, "CA File", caFile->text(), "Certificates (*.pem *.crt *.cer);;All files (*)");
        if (!chosen.isEmpty())
            caFile->setText(chosen);
    });
    // Run once so the enabled state matches the check boxes as they were loaded, before any toggle
    // fires.
    updateEnabled();
}

MqttDialog::~MqttDialog()
{
    // cancel_ exists only once a test has started. Raising it lets checkMqttConnection give up,
    // and the wait keeps the result callback, which captures this, from outliving the dialog.
    if (cancel_)
        cancel_->store(true);
    worker_.wait();
}

void MqttDialog::updateEnabled()
{
    const bool on = enable->isChecked();
    for (QWidget* field :
         std::initializer_list<QWidget*> { host, port, user, password, tls, topic, discovery, allowAnonymousCommands })
        field->setEnabled(on);
    // The CA file and its browse button only matter with TLS, and the prefix only with discovery,
    // so each needs both its own box and the master box checked.
    caFile->setEnabled(on && tls->isChecked());
    browseCaFile->setEnabled(on && tls->isChecked());
    discoveryPrefix->setEnabled(on && discovery->isChecked());
    // testDone_ is false while a test is running, which keeps the button off until finishTest()
    // sets it again.
    test->setEnabled(on && testDone_);
}

// Starts from a default record holding only the site name, lets store() write the MQTT fields into
// it, and converts that record. The saved settings are never touched.
mqtt::MqttSettings MqttDialog::fieldSettings() const
{
    common::StationSettings record;
    record.siteName = siteName_;
    store(record);
    return mqtt::mqttSettingsFrom(record);
}

// Returns an empty Refusal when MQTT is off, so a disabled dialog accepts whatever is in its
// fields.
Refusal MqttDialog::check() const
{
    if (!enable->isChecked())
        return {};
    // The port is range-checked on the field itself because store() silently replaces unparsable
    // text with kDefaultPort, so checkMqttSettings would never see a bad port.
    if (const Refusal range = checkRange(port, 1, 65535))
        return range;
    const std::string problem = mqtt::checkMqttSettings(fieldSettings());
    if (problem.empty())
        return {};
    // The field to focus is chosen by matching words in the message; the first match wins. For
    // example, a message containing both "port" and "topic" focuses the port field, and one
    // matching nothing focuses the host field.
    QWidget* focus = host;
    if (problem.find("host name") != std::string::npos)
        focus = host;
    else if (problem.find("port") != std::string::npos)
        focus = port;
    else if (problem.find("topic") != std::string::npos)
        focus = topic;
    else if (problem.find("prefix") != std::string::npos)
        focus = discoveryPrefix;
    // A message id of 0 is passed to the prompter along with the text.
    return { 0, QString::fromStdString(problem), focus };
}

void MqttDialog::store(common::StationSettings& s) const
{
    s.mqttEnabled = enable->isChecked() ? 1 : 0;
    // Host, CA file, topic and prefix are trimmed, while the user name and password are kept
    // exactly as typed.
    s.mqttHost = host->text().trimmed().toStdString();
    bool ok = false;
    const int number = port->text().trimmed().toInt(&ok);
    // Text that is not a number, including an empty field, stores the default port.
    s.mqttPort = ok ? number : mqtt::kDefaultPort;
    s.mqttUser = user->text().toStdString();
    s.mqttPassword = password->text().toStdString();
    s.mqttTls = tls->isChecked() ? 1 : 0;
    s.mqttCaFile = caFile->text().trimmed().toStdString();
    s.mqttTopic = topic->text().trimmed().toStdString();
    s.mqttDiscovery = discovery->isChecked() ? 1 : 0;
    const QString prefix = discoveryPrefix->text().trimmed();
    // An empty prefix is stored as the default prefix, never as an empty string.
    s.mqttDiscoveryPrefix = prefix.isEmpty() ? mqtt::kDefaultDiscoveryPrefix : prefix.toStdString();
    s.mqttAllowAnonymousCommands = allowAnonymousCommands->isChecked() ? 1 : 0;
}

// Overrides QDialog::accept so that a refusal shows its message, focuses the field concerned and
// leaves the dialog open.
void MqttDialog::accept()
{
    if (const Refusal refusal = check()) {
        prompter_.inform(this, refusal.messageId, refusal.text);
        if (refusal.focus)
            refusal.focus->setFocus();
        return;
    }
    QDialog::accept();
}

void MqttDialog::testConnection()
{
    // Ignores a call while a test is pending, whether the button was clicked or the slot was
    // called directly.
    if (!testDone_ || worker_.busy())
        return;
    mqtt::MqttSettings settings = fieldSettings();
    // Forced on so the test checks the fields even when the master box is off.
    settings.enabled = true;
    // A bad port is reported in the result label like a failed test, without starting the worker.
    if (const Refusal range = checkRange(port, 1, 65535)) {
        finishTest(false, range.text);
        return;
    }
    // Cleared before updateEnabled() so that the test button is disabled while the check runs.
    testDone_ = false;
    updateEnabled();
    testResult->setStyleSheet({});
    testResult->setText(QStringLiteral("Connecting to %1...").arg(host->text().trimmed()));
    // Each test gets its own flag. The worker lambda holds a copy of the shared pointer, so the
    // flag stays alive even if the dialog is destroyed first.
    cancel_ = std::make_shared<std::atomic<bool>>(false);
    // The first lambda runs the check with a 10-second limit; the second receives its result and
    // shows it.
    worker_.run(
        [settings, cancel = cancel_] { return mqtt::checkMqttConnection(settings, std::chrono::seconds(10), cancel.get()); },
        [this](const mqtt::MqttCheckResult& outcome) { finishTest(outcome.connected, QString::fromStdString(outcome.text)); });
}

// Called both for a worker result and for a port refusal, so it is the single place that sets
// testDone_ back and re-enables the button.
void MqttDialog::finishTest(bool connected, const QString& text)
{
    testDone_ = true;
    // Green for a connection, red otherwise; testConnection() clears the colour when a new test
    // starts.
    testResult->setStyleSheet(connected ? QStringLiteral("color: #1b6e20;") : QStringLiteral("color: #b00020;"));
    testResult->setText(text);
    updateEnabled();
    emit testFinished();
}

} // namespace vantry::station::ui
