/*
 * A modal form that shows a copy of the viewer settings, lets the user edit the storage,
 * recording, timeout and alarm options, and hands back an edited copy. The constructor builds one
 * widget per setting from the settings passed in and keeps those originals in settings_. result()
 * starts from the originals and overwrites each field from its widget, so any field without a
 * widget passes through unchanged. Nothing is applied when OK is pressed; the caller reads
 * result() while the dialog still exists.
 */
#include "viewer_ui/preferences_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace vantry::viewer_ui {

namespace {

// Puts a line edit and a narrow "..." button in one form row. The browse callback runs on each
// click and is expected to write its pick into the edit. The layout reparents the edit into the
// row.
QWidget* withBrowse(QWidget* parent, QLineEdit* edit, const std::function<void()>& browse)
{
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    // Zero margins keep the row aligned with the plain fields of the form.
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(edit);
    auto* button = new QPushButton("...", row);
    button->setFixedWidth(32);
    QObject::connect(button, &QPushButton::clicked, row, browse);
    // The label's mnemonic lands in the field, not on the row around it.
    row->setFocusProxy(edit);
    layout->addWidget(button);
    return row;
}

} // namespace

PreferencesDialog::PreferencesDialog(const viewer::ViewerSettings& settings, QWidget* parent)
    : QDialog(parent)
    , settings_(settings)
{
    setWindowTitle("Preferences");
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;

    storage_ = new QLineEdit(QString::fromStdString(settings.storagePath), this);
    // QLineEdit truncates text that is already longer than the cap, so a stored path over 256
    // characters is cut here and returned cut by result().
    storage_->setMaxLength(256);
    form->addRow("&Storage folder:", withBrowse(this, storage_, [this] {
                     const QString folder = QFileDialog::getExistingDirectory(this, "Select a folder", storage_->text());
                     // A cancelled folder picker returns an empty string, which leaves the current
                     // text in place.
                     if (!folder.isEmpty())
                         storage_->setText(folder);
                 }));
    minFree_ = new QSpinBox(this);
    // QSpinBox clamps setValue() to its range, so an out-of-range stored value is shown, and later
    // returned by result(), as the nearest bound: a stored 100 MB becomes 300 MB.
    minFree_->setRange(300, 256000);
    minFree_->setSuffix(" MB");
    minFree_->setValue(settings.minFreeSpaceMb);
    form->addRow("&Minimum free space:", minFree_);
    fileLength_ = new QSpinBox(this);
    fileLength_->setRange(5, 60);
    fileLength_->setSuffix(" min");
    fileLength_->setValue(settings.fileLengthMinutes);
    form->addRow("Record &file length:", fileLength_);
    timeout_ = new QSpinBox(this);
    timeout_->setRange(1, 300);
    timeout_->setSuffix(" s");
    timeout_->setValue(settings.timeoutSeconds);
    form->addRow("Connect &timeout:", timeout_);
    recordType_ = new QComboBox(this);
    // The item order matters. The stored recordType is used directly as the index here, and
    // result() maps index 1 back to Event and any other index to RoundTheClock.
    recordType_->addItems({ "Round-the-clock recording", "Event recording" });
    recordType_->setCurrentIndex(static_cast<int>(settings.recordType));
    form->addRow("&Record type:", recordType_);
    alarm_ = new QCheckBox("Sound the &alarm on events", this);
    // Stored flags are integers. Any non-zero value counts as checked, and result() writes each
    // flag back as exactly 0 or 1.
    alarm_->setChecked(settings.alarm != 0);
    form->addRow(alarm_);
    alarmFile_ = new QLineEdit(QString::fromStdString(settings.alarmFile), this);
    alarmFile_->setMaxLength(256);
    form->addRow("Alarm so&und:", withBrowse(this, alarmFile_, [this] {
                     const QString file =
                         QFileDialog::getOpenFileName(this, "Alarm sound", alarmFile_->text(), "Sound files (*.wav)");
                     if (!file.isEmpty())
                         alarmFile_->setText(file);
                 }));
    recycle_ = new QCheckBox("Re&cycle old records", this);
    recycle_->setChecked(settings.recycle != 0);
    form->addRow(recycle_);
    showUp_ = new QCheckBox("Bring the window to the front on &events", this);
    showUp_->setChecked(settings.showUp != 0);
    form->addRow(showUp_);
    layout->addLayout(form);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

viewer::ViewerSettings PreferencesDialog::result() const
{
    viewer::ViewerSettings s = settings_;
    // A blank or whitespace-only entry falls back to the path the dialog was opened with, so the
    // storage path is empty only if it already was.
    s.storagePath = storage_->text().trimmed().toStdString();
    if (s.storagePath.empty())
        s.storagePath = settings_.storagePath;
    s.minFreeSpaceMb = minFree_->value();
    s.fileLengthMinutes = fileLength_->value();
    s.timeoutSeconds = timeout_->value();
    s.recordType =
        static_cast<int32_t>(recordType_->currentIndex() == 1 ? viewer::RecordType::Event : viewer::RecordType::RoundTheClock);
    s.alarm = alarm_->isChecked() ? 1 : 0;
    // Unlike the storage path, the alarm file is taken untrimmed and may be empty.
    s.alarmFile = alarmFile_->text().toStdString();
    s.recycle = recycle_->isChecked() ? 1 : 0;
    s.showUp = showUp_->isChecked() ? 1 : 0;
    return s;
}

} // namespace vantry::viewer_ui
