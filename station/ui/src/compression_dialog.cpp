/*
 * Lets the user choose a video encoder, an audio encoder, a quality from 1 to 100 and whether
 * audio is recorded, starting from a CaptureSettings and writing the choice back through store.
 * The constructor fills both encoder lists from what the station offers and keeps the stored name
 * listed even when it is no longer offered. It ties the slider and the text field so that each
 * follows the other. accept refuses a quality outside 1..100 and copies the field into the slider,
 * so store, which reads the slider and the lists as they stand, gives the checked values once
 * accept has passed.
 */
#include "station/ui/compression_dialog.h"

#include "station/core/recording/encoder_list.h"
#include "station/core/recording/record_codecs.h"
#include "station/ui/dialog_checks.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QRadioButton>
#include <QSlider>
#include <QVBoxLayout>

namespace vantry::station::ui {

namespace {

// The encoders the station offers, with the current one always listed.
QStringList encoderNames(EncoderKind kind, const QString& current)
{
    QStringList names;
    for (const std::string& name : availableEncoders(kind))
        names.append(QString::fromStdString(name));
    // An empty name adds nothing. A stored name the station no longer offers goes first, so
    // setCurrentText can still select it and store writes it back unchanged: a stored encoder
    // missing from an offered pair ["a", "b"] gives it, "a", "b".
    if (!current.isEmpty() && !names.contains(current))
        names.prepend(current);
    return names;
}

} // namespace

CompressionDialog::CompressionDialog(const common::CaptureSettings& capture, bool recordAudio, bool hasAudioDevice,
                                     QWidget* parent)
    : QDialog(parent)
{
    setWindowTitle("Compression Options");
    videoCodec = new QComboBox(this);
    // A name written by hand (a factory name, other case) shows as the encoder it names.
    const auto storedVideo = findVideoCompressor(capture.videoCodec);
    // A known encoder shows under its long name; an unknown one shows as the stored text itself.
    const QString currentVideo = QString::fromStdString(storedVideo ? storedVideo->longName : capture.videoCodec);
    videoCodec->addItems(encoderNames(EncoderKind::Video, currentVideo));
    videoCodec->setCurrentText(currentVideo);
    audioCodec = new QComboBox(this);
    const auto storedAudio = findAudioCompressor(capture.audioCodec);
    const QString currentAudio = QString::fromStdString(storedAudio ? storedAudio->longName : capture.audioCodec);
    audioCodec->addItems(encoderNames(EncoderKind::Audio, currentAudio));
    audioCodec->setCurrentText(currentAudio);
    // Without an audio device the list is only disabled, so store still writes back its current
    // text.
    audioCodec->setEnabled(hasAudioDevice);
    quality = new QSlider(Qt::Horizontal, this);
    quality->setRange(1, 100);
    // A stored 0 shows as 1 and a stored 150 as 100.
    quality->setValue(std::clamp(capture.videoQuality, 1, 100));
    qualityField = new QLineEdit(QString::number(quality->value()), this);
    qualityField->setMaximumWidth(60);
    connect(quality, &QSlider::valueChanged, this, [this](int value) { qualityField->setText(QString::number(value)); });
    // Only whole numbers in range reach the slider; other text stays in the field for accept to
    // refuse.
    connect(qualityField, &QLineEdit::editingFinished, this, [this] {
        bool ok = false;
        const int value = qualityField->text().toInt(&ok);
        if (ok && value >= 1 && value <= 100)
            quality->setValue(value);
    });
    videoOnly = new QRadioButton("Record vi&deo only", this);
    // The doubled ampersand shows one literal "&"; the single ones mark the Alt keys.
    videoAndAudio = new QRadioButton("Record video && a&udio", this);
    (recordAudio ? videoAndAudio : videoOnly)->setChecked(true);

    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    form->addRow("&Video codec:", videoCodec);
    form->addRow("&Audio codec:", audioCodec);
    auto* q = new QHBoxLayout;
    q->addWidget(quality);
    q->addWidget(qualityField);
    auto* qualityLabel = new QLabel("&Quality (1..100):", this);
    // Alt+Q moves focus to the slider, not to the text field.
    qualityLabel->setBuddy(quality);
    form->addRow(qualityLabel, q);
    layout->addLayout(form);
    layout->addWidget(videoOnly);
    layout->addWidget(videoAndAudio);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &CompressionDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &CompressionDialog::reject);
    layout->addWidget(buttons);
}

void CompressionDialog::accept()
{
    // On a refusal the dialog stays open with focus on the field.
    const Refusal refusal = checkRange(qualityField, 1, 100);
    if (refusal) {
        QMessageBox::information(this, "Vantry", refusal.text);
        qualityField->setFocus();
        return;
    }
    // The field can hold a value editingFinished never passed on, so the slider takes it here,
    // since store reads the slider.
    quality->setValue(fieldValue(qualityField));
    QDialog::accept();
}

void CompressionDialog::store(common::CaptureSettings& capture, int32_t& recordAudio) const
{
    capture.videoCodec = videoCodec->currentText().toStdString();
    capture.audioCodec = audioCodec->currentText().toStdString();
    capture.videoQuality = quality->value();
    // Written as 1 or 0, not as a bool.
    recordAudio = videoAndAudio->isChecked() ? 1 : 0;
}

} // namespace vantry::station::ui
