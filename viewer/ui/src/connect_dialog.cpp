/*
 * Builds the two dialogs that collect a connection's settings. The connect dialog edits its own
 * copy of the viewer's settings and switches between an address-and-port target and an ID target.
 * Its Advanced button opens the second dialog, which edits the quality, half-size and frame-rate
 * fields of that same copy. The caller runs the connect dialog, then reads result(),
 * saveToQuickList() and historyEntry(); the caller's settings change only when it stores the
 * result itself. The quick list shows the stored history in reverse of its stored order, and
 * clicking an entry fills the matching fields.
 */
#include "viewer_ui/connect_dialog.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>

namespace vantry::viewer_ui {

// settings_ is initialised from a const reference and later assigned to, so it is the dialog's own
// copy; openAdvanced writes into it and result() starts from it.
ConnectDialog::ConnectDialog(const viewer::ViewerSettings& settings, QWidget* parent)
    : QDialog(parent)
    , settings_(settings)
{
    setWindowTitle("Connect");
    auto* layout = new QVBoxLayout(this);

    auto* modeRow = new QHBoxLayout;
    byAddress_ = new QRadioButton("By I&P address", this);
    byId_ = new QRadioButton("By I&D", this);
    auto* modes = new QButtonGroup(this);
    modes->addButton(byAddress_);
    modes->addButton(byId_);
    modeRow->addWidget(byAddress_);
    modeRow->addWidget(byId_);
    modeRow->addStretch();
    layout->addLayout(modeRow);

    // Every mode's rows are laid out here; updateMode hides the rows that do not belong to the
    // chosen mode instead of rebuilding the grid.
    auto* form = new QGridLayout;
    addressLabel_ = new QLabel("&IP address:", this);
    address_ = new QLineEdit(QString::fromStdString(settings.ip), this);
    address_->setMaxLength(256);
    addressLabel_->setBuddy(address_);
    portLabel_ = new QLabel("&TCP port:", this);
    port_ = new QSpinBox(this);
    // The range is that of a 16-bit port, so the caller's cast of the value to uint16_t cannot
    // wrap.
    port_->setRange(0, 65535);
    port_->setValue(settings.port);
    portLabel_->setBuddy(port_);
    idLabel_ = new QLabel("&ID:", this);
    id_ = new QLineEdit(QString::fromStdString(settings.connectionId), this);
    id_->setMaxLength(255);
    idLabel_->setBuddy(id_);
    auto* cameraLabel = new QLabel("Camera:", this);
    camera_ = new QComboBox(this);
    for (int i = 1; i <= 4; ++i)
        camera_->addItem(QString("Camera %1").arg(i));
    camera_->setCurrentIndex(settings.cameraIndex);
    form->addWidget(addressLabel_, 0, 0);
    form->addWidget(address_, 0, 1);
    form->addWidget(portLabel_, 1, 0);
    form->addWidget(port_, 1, 1);
    form->addWidget(idLabel_, 2, 0);
    form->addWidget(id_, 2, 1);
    form->addWidget(cameraLabel, 3, 0);
    form->addWidget(camera_, 3, 1);
    layout->addLayout(form);

    auto* historyLabel = new QLabel("&Quick list:", this);
    history_ = new QListWidget(this);
    historyLabel->setBuddy(history_);
    // Iterating from rbegin puts the last stored entry at the top of the list.
    for (auto it = settings.history.rbegin(); it != settings.history.rend(); ++it)
        history_->addItem(QString::fromStdString(*it));
    history_->setMaximumHeight(110);
    // A single click is enough to copy an entry into the fields; the dialog is not accepted by it.
    connect(history_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) { chooseHistoryEntry(item->text()); });
    layout->addWidget(historyLabel);
    layout->addWidget(history_);

    save_ = new QCheckBox("&Save to quick list", this);
    save_->setChecked(true);
    layout->addWidget(save_);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    auto* advanced = buttons->addButton("&Advanced...", QDialogButtonBox::ActionRole);
    connect(advanced, &QPushButton::clicked, this, &ConnectDialog::openAdvanced);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);

    (settings.byIpAddress ? byAddress_ : byId_)->setChecked(true);
    connect(byAddress_, &QRadioButton::toggled, this, &ConnectDialog::updateMode);
    updateMode();
}

// The camera row stays visible in both modes; only the address/port pair and the ID pair swap.
void ConnectDialog::updateMode()
{
    const bool address = byAddress_->isChecked();
    for (QWidget* widget : { static_cast<QWidget*>(addressLabel_), static_cast<QWidget*>(address_),
                             static_cast<QWidget*>(portLabel_), static_cast<QWidget*>(port_) })
        widget->setVisible(address);
    idLabel_->setVisible(!address);
    id_->setVisible(!address);
}

void ConnectDialog::chooseHistoryEntry(const QString& entry)
{
    // The last colon splits host and port, so "name:8000" gives host "name" and port 8000. Text
    // after the colon that is not a number gives 0. An entry without any colon is taken as an ID.
    const int colon = entry.lastIndexOf(':');
    if (colon >= 0) {
        byAddress_->setChecked(true);
        address_->setText(entry.left(colon));
        port_->setValue(entry.mid(colon + 1).toInt());
    } else {
        byId_->setChecked(true);
        id_->setText(entry);
    }
    updateMode();
}

void ConnectDialog::openAdvanced()
{
    // The advanced dialog starts from the copy's values and writes back only on OK, so Cancel
    // leaves every field as it was.
    AdvancedDialog dialog(settings_.quality, settings_.halfSize, settings_.frameRate, this);
    if (dialog.exec() == QDialog::Accepted) {
        settings_.quality = dialog.quality();
        settings_.halfSize = dialog.halfSize();
        settings_.frameRate = dialog.frameRate();
    }
}

// Starting from the copy keeps the Advanced choices and every field this dialog does not show.
// Both the address and the ID are written whatever the mode; only the address is trimmed.
viewer::ViewerSettings ConnectDialog::result() const
{
    viewer::ViewerSettings s = settings_;
    s.byIpAddress = byAddress_->isChecked() ? 1 : 0;
    s.ip = address_->text().trimmed().toStdString();
    s.port = port_->value();
    s.connectionId = id_->text().toStdString();
    s.cameraIndex = camera_->currentIndex();
    return s;
}

bool ConnectDialog::saveToQuickList() const
{
    return save_->isChecked();
}

QString ConnectDialog::historyEntry() const
{
    // Produces the same "host:port" form that chooseHistoryEntry splits at its last colon, so a
    // saved entry restores both fields.
    if (byAddress_->isChecked())
        return address_->text().trimmed() + ":" + QString::number(port_->value());
    return id_->text();
}

AdvancedDialog::AdvancedDialog(int quality, int halfSize, int frameRate, QWidget* parent)
    : QDialog(parent)
{
    setWindowTitle("Advanced Settings");
    auto* layout = new QVBoxLayout(this);
    auto* qualityLabel = new QLabel("Video &quality :", this);
    slider_ = new QSlider(Qt::Horizontal, this);
    slider_->setRange(1, 12);
    // The slider runs opposite to the quality number: quality 1 sits at position 12, the "Best"
    // end, and quality 12 at position 1. A quality outside 1..12 is clamped by the slider's range.
    slider_->setValue(13 - quality);
    qualityLabel->setBuddy(slider_);
    layout->addWidget(qualityLabel);
    layout->addWidget(slider_);
    auto* marks = new QHBoxLayout;
    marks->addWidget(new QLabel("Normal", this));
    marks->addStretch();
    marks->addWidget(new QLabel("Good", this));
    marks->addStretch();
    marks->addWidget(new QLabel("Best", this));
    layout->addLayout(marks);

    auto* sizeLabel = new QLabel("&Video size:", this);
    size_ = new QComboBox(this);
    size_->addItems({ "Full video size", "Half video size" });
    // Any non-zero halfSize selects the second item, and halfSize() returns only 0 or 1.
    size_->setCurrentIndex(halfSize ? 1 : 0);
    sizeLabel->setBuddy(size_);
    layout->addWidget(sizeLabel);
    layout->addWidget(size_);
    auto* note =
        new QLabel("The half video size is effective when the remote video size is larger than or equal to 640x480.", this);
    note->setWordWrap(true);
    layout->addWidget(note);

    auto* rateLabel = new QLabel("&Frame rate:", this);
    rate_ = new QComboBox(this);
    for (const int rate : common::kViewerFrameRates)
        rate_->addItem(QString("%1 fps").arg(rate), rate);
    // The stored rate is first moved to the nearest listed rate. If findData still returns -1,
    // std::max falls back to the first item.
    rate_->setCurrentIndex(std::max(0, rate_->findData(common::nearestViewerFrameRate(frameRate))));
    rateLabel->setBuddy(rate_);
    layout->addWidget(rateLabel);
    layout->addWidget(rate_);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

int AdvancedDialog::quality() const
{
    // Inverse of the constructor's mapping: position 12 gives quality 1.
    return 13 - slider_->value();
}
int AdvancedDialog::halfSize() const
{
    return size_->currentIndex();
}
int AdvancedDialog::frameRate() const
{
    return rate_->currentData().toInt();
}
// Takes a raw slider position, not a quality: position p later reads back as quality 13 - p.
void AdvancedDialog::setSliderPosition(int position)
{
    slider_->setValue(position);
}

} // namespace vantry::viewer_ui
