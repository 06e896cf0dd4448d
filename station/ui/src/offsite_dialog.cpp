/*
 * Edits the off-site copy settings for S3-style object storage: the store, what to copy, an upload
 * rate limit and how long copies are kept. settings() overlays the fields on the settings the
 * dialog opened with, so both the test and the caller see the values as they now stand. The test
 * runs checkOffsite through testWorker_ and shows its verdict in showCheck(). When a state source
 * is given, a one-second timer polls it and shows the copy queue's current state, including store
 * problems.
 */
#include "station/ui/offsite_dialog.h"

#include "station/offsite/offsite_check.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>

#include <ctime>

namespace vantry::station::ui {

// state may be empty, in which case the dialog has no "Copies now" panel and no timer.
OffsiteDialog::OffsiteDialog(const common::OffsiteSettings& s, QWidget* parent, StateSource state)
    : QDialog(parent)
    , original_(s)
    , stateSource_(std::move(state))
{
    setWindowTitle("Off-site Copies");
    enable_ = new QCheckBox("&Copy event records and pictures to object storage (S3)", this);
    enable_->setChecked(s.enabled != 0);

    auto* store = new QGroupBox("Store", this);
    endpoint_ = new QLineEdit(QString::fromStdString(s.endpoint), store);
    endpoint_->setPlaceholderText("https://s3.example.com or http://nas.local:9000");
    region_ = new QLineEdit(QString::fromStdString(s.region), store);
    bucket_ = new QLineEdit(QString::fromStdString(s.bucket), store);
    prefix_ = new QLineEdit(QString::fromStdString(s.prefix), store);
    prefix_->setToolTip("Objects are named PREFIX/cameraNN/YYYY-MM-DD/NAME");
    accessKey_ = new QLineEdit(QString::fromStdString(s.accessKey), store);
    secretKey_ = new QLineEdit(QString::fromStdString(s.secretKey), store);
    secretKey_->setEchoMode(QLineEdit::Password);
    pathStyle_ = new QCheckBox("&Path-style addresses (most NAS and self-hosted stores)", store);
    pathStyle_->setChecked(s.pathStyle != 0);
    caFile_ = new QLineEdit(QString::fromStdString(s.caFile), store);
    caFile_->setPlaceholderText("only for a store with a certificate of its own");
    auto* browse = new QPushButton("B&rowse...", store);
    auto* caRow = new QHBoxLayout;
    caRow->addWidget(caFile_, 1);
    caRow->addWidget(browse);
    auto* storeForm = new QFormLayout(store);
    storeForm->addRow("&Endpoint:", endpoint_);
    storeForm->addRow("Re&gion:", region_);
    storeForm->addRow("&Bucket:", bucket_);
    storeForm->addRow("Pre&fix:", prefix_);
    storeForm->addRow("&Access key:", accessKey_);
    storeForm->addRow("&Secret key:", secretKey_);
    storeForm->addRow(QString(), pathStyle_);
    // A row of a field and its button: the label is made here, so that its key reaches the field.
    auto* caLabel = new QLabel("CA f&ile:", store);
    caLabel->setBuddy(caFile_);
    storeForm->addRow(caLabel, caRow);

    auto* what = new QGroupBox("What and how", this);
    what_ = new QComboBox(what);
    what_->addItem("Event records and event pictures");
    what_->addItem("Every record, and event pictures");
    // Only a stored value of 1 selects the second choice; any other value shows the first.
    what_->setCurrentIndex(s.what == 1 ? 1 : 0);
    maxKBps_ = new QSpinBox(what);
    // A value of 0 displays as "No limit" through the special value text.
    maxKBps_->setRange(0, 1000000);
    maxKBps_->setSuffix(" KB/s");
    maxKBps_->setSpecialValueText("No limit");
    // Negative stored values are clamped to 0, shown as no limit, because the spin box minimum is
    // 0.
    maxKBps_->setValue(std::max(0, s.maxKBps));
    keepDays_ = new QSpinBox(what);
    // 0 displays as "Forever"; the upper bound is 36500 days.
    keepDays_->setRange(0, 36500);
    keepDays_->setSuffix(" days");
    keepDays_->setSpecialValueText("Forever");
    keepDays_->setValue(std::max(0, s.keepDays));
    auto* whatForm = new QFormLayout(what);
    whatForm->addRow("C&opy:", what_);
    whatForm->addRow("&Upload at most:", maxKBps_);
    whatForm->addRow("&Keep copies:", keepDays_);

    test_ = new QPushButton("&Test", this);
    result_ = new QLabel(this);
    result_->setWordWrap(true);
    result_->setMinimumHeight(40);
    auto* testRow = new QHBoxLayout;
    testRow->addWidget(test_, 0, Qt::AlignTop);
    testRow->addWidget(result_, 1);

    // Left null without a state source, so the layout below only adds the panel when it exists.
    QGroupBox* now = nullptr;
    if (stateSource_) {
        // Store problems are in vantry.log at once, but only this shows them where the user
        // looks: the copies' settings.
        now = new QGroupBox("Copies now", this);
        state_ = new QLabel(now);
        state_->setWordWrap(true);
        state_->setTextInteractionFlags(Qt::TextSelectableByMouse);
        auto* nowLayout = new QVBoxLayout(now);
        nowLayout->addWidget(state_);
        stateTimer_ = new QTimer(this);
        stateTimer_->setInterval(1000);
        connect(stateTimer_, &QTimer::timeout, this, &OffsiteDialog::refreshState);
        stateTimer_->start();
        // Called once immediately so the panel does not sit empty for the first second.
        refreshState();
    }

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(enable_);
    layout->addWidget(store);
    layout->addWidget(what);
    layout->addLayout(testRow);
    if (now)
        layout->addWidget(now);
    layout->addWidget(buttons);
    setMinimumWidth(520);

    // OK closes without any validation; the caller reads settings() afterwards.
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(test_, &QPushButton::clicked, this, &OffsiteDialog::startTest);
    connect(browse, &QPushButton::clicked, this, [this] {
        const QString file =
            QFileDialog::getOpenFileName(this, "CA certificate", caFile_->text(), "Certificates (*.pem *.crt);;All files (*)");
        if (!file.isEmpty())
            caFile_->setText(file);
    });
}

// Fields not shown in the dialog keep their values because the copy starts from original_.
common::OffsiteSettings OffsiteDialog::settings() const
{
    common::OffsiteSettings s = original_;
    s.enabled = enable_->isChecked() ? 1 : 0;
    s.endpoint = endpoint_->text().trimmed().toStdString();
    // An empty region becomes "us-east-1".
    s.region = region_->text().trimmed().isEmpty() ? std::string("us-east-1") : region_->text().trimmed().toStdString();
    s.bucket = bucket_->text().trimmed().toStdString();
    const std::string prefix = prefix_->text().trimmed().toStdString();
    // An empty prefix would mix the station's objects with everything else in the bucket.
    s.prefix = prefix.empty() ? original_.prefix : prefix;
    s.accessKey = accessKey_->text().trimmed().toStdString();
    // The secret key is not trimmed, unlike the other text fields.
    s.secretKey = secretKey_->text().toStdString();
    s.pathStyle = pathStyle_->isChecked() ? 1 : 0;
    s.what = what_->currentIndex();
    s.maxKBps = maxKBps_->value();
    s.keepDays = keepDays_->value();
    s.caFile = caFile_->text().trimmed().toStdString();
    return s;
}

// The button stays disabled until showCheck() runs with the result.
void OffsiteDialog::startTest()
{
    test_->setEnabled(false);
    result_->setText("Testing...");
    const common::OffsiteSettings s = settings();
    // The endpoint and prefix are computed here and captured by value, so the worker needs no
    // access to the widgets.
    const offsite::S3Endpoint endpoint = offsite::endpointFromSettings(s);
    // The store may take its time to answer; the window goes on meanwhile.
    testWorker_.run([endpoint, prefix = s.prefix] { return offsite::checkOffsite(endpoint, prefix); },
                    [this](const offsite::OffsiteCheck& check) { showCheck(check.ok, QString::fromStdString(check.text)); });
}

// Re-enables the test button, shows the result in green or red, and emits testFinished(ok).
void OffsiteDialog::showCheck(bool ok, const QString& text)
{
    test_->setEnabled(true);
    result_->setText(text);
    result_->setStyleSheet(ok ? "color: #1a6b1a;" : "color: #b00000;");
    emit testFinished(ok);
}

// Returns the text currently shown, which is "Testing..." while a check is pending.
QString OffsiteDialog::testResult() const
{
    return result_->text();
}

// Empty when the dialog was made without a state source.
QString OffsiteDialog::stateText() const
{
    return state_ ? state_->text() : QString();
}

// Polled by the timer once a second. It asks the source for the queue state and formats it against
// the current time.
void OffsiteDialog::refreshState()
{
    if (!stateSource_ || !state_)
        return;
    const common::OffsiteQueueState state = stateSource_();
    state_->setText(QString::fromStdString(common::offsiteStateText(state, std::time(nullptr))));
    // The text turns red only while copying is on and a problem is reported; otherwise the default
    // colour is restored.
    state_->setStyleSheet(state.on && !state.problem.empty() ? "color: #b00000;" : QString());
}

} // namespace vantry::station::ui
