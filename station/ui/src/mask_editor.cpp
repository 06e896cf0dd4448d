/*
 * Edits a camera's detection mask in a dialog that shows a MaskView of the picture above controls
 * for cell size, grid display, mask transparency, clearing and masking everything. The grid size
 * can be set by the slider or typed into the field, and both routes end in setGridSize.
 * setGridSize keeps the two controls in step and calls storeEditorSettings, which writes the grid
 * flag, the transparency and the slider's value to the channel's motion detector and repaints the
 * view. The clear and mask-all buttons act on the detector directly and then repaint.
 */
#include "station/ui/mask_editor.h"

#include "station/core/capture/camera_channel.h"
#include "station/ui/mask_view.h"
#include "station/ui/prompter.h"
#include "station/ui/ui_texts.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>

namespace vantry::station::ui {

MaskEditor::MaskEditor(CameraChannel& channel, Prompter& prompter, QWidget* parent)
    : QDialog(parent)
    , channel_(channel)
    , prompter_(prompter)
{
    setWindowTitle(QStringLiteral("Detection Mask - Camera %1").arg(channel.cameraIndex() + 1));
    const MotionSettings& settings = channel_.motion().detector().settings();
    view = new MaskView(channel_, this);
    gridSlider = new QSlider(Qt::Horizontal, this);
    // These are the same bounds that applyGridField checks typed values against, so the slider and
    // the field accept the same sizes.
    gridSlider->setRange(MotionSettings::kMinGridSize, MotionSettings::kMaxGridSize);
    gridSlider->setValue(settings.gridSize);
    gridField = new QLineEdit(QString::number(settings.gridSize), this);
    gridField->setMaximumWidth(50);
    displayGrid = new QCheckBox("Display &grid", this);
    displayGrid->setChecked(settings.displayGrid);
    transparentMask = new QCheckBox("&Transparent mask", this);
    transparentMask->setChecked(settings.transparentMask);
    clearButton = new QPushButton("&Clear mask", this);
    maskAllButton = new QPushButton("&Mask all", this);
    position = new QLabel("(0, 0)", this);
    position->setMinimumWidth(90);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(view, 0, Qt::AlignHCenter);
    layout->addWidget(new QLabel("Drag the left mouse button over the cells to leave out of detection; the right button "
                                 "(or Shift + left) puts them back.",
                                 this));
    auto* gridRow = new QHBoxLayout;
    gridRow->addWidget(new QLabel("Mask size:", this));
    gridRow->addWidget(gridSlider, 1);
    gridRow->addWidget(gridField);
    gridRow->addWidget(position);
    layout->addLayout(gridRow);
    auto* row = new QHBoxLayout;
    row->addWidget(displayGrid);
    row->addWidget(transparentMask);
    row->addStretch();
    row->addWidget(clearButton);
    row->addWidget(maskAllButton);
    layout->addLayout(row);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    // The Close button emits rejected, and routing it to accept makes closing the dialog end it as
    // accepted.
    connect(buttons, &QDialogButtonBox::rejected, this, &MaskEditor::accept);
    layout->addWidget(buttons);

    // The view reports frame-pixel coordinates, not widget coordinates, so the label shows where
    // the cursor falls in the camera picture.
    connect(view, &MaskView::cursorMoved, this,
            [this](int x, int y) { position->setText(QStringLiteral("(%1, %2)").arg(x).arg(y)); });
    connect(gridSlider, &QSlider::valueChanged, this, &MaskEditor::setGridSize);
    connect(gridField, &QLineEdit::editingFinished, this, &MaskEditor::applyGridField);
    connect(displayGrid, &QCheckBox::toggled, this, &MaskEditor::storeEditorSettings);
    connect(transparentMask, &QCheckBox::toggled, this, &MaskEditor::storeEditorSettings);
    connect(clearButton, &QPushButton::clicked, this, &MaskEditor::clearMask);
    connect(maskAllButton, &QPushButton::clicked, this, &MaskEditor::maskEverything);
}

bool MaskEditor::applyGridField()
{
    bool ok = false;
    const int size = gridField->text().trimmed().toInt(&ok);
    // A non-number or an out-of-range size is refused with a message, and the field is reset to
    // the size the detector already stores. The grid is left unchanged.
    if (!ok || size < MotionSettings::kMinGridSize || size > MotionSettings::kMaxGridSize) {
        prompter_.inform(this, text_ids::kMaskSize, UiTexts::text(text_ids::kMaskSize));
        gridField->setText(QString::number(channel_.motion().detector().settings().gridSize));
        return false;
    }
    setGridSize(size);
    return true;
}

void MaskEditor::setGridSize(int size)
{
    size = std::clamp(size, MotionSettings::kMinGridSize, MotionSettings::kMaxGridSize);
    // Controls are written only when they differ, so the slider's valueChanged cannot re-enter
    // this method endlessly. A typed 20 moves the slider once, which calls back here, finds both
    // controls at 20 and only stores.
    if (gridSlider->value() != size)
        gridSlider->setValue(size);
    if (gridField->text() != QString::number(size))
        gridField->setText(QString::number(size));
    storeEditorSettings();
}

void MaskEditor::storeEditorSettings()
{
    // The slider is the source of the grid size because setGridSize has already brought it in line
    // with the field.
    channel_.motion().detector().setEditorSettings(displayGrid->isChecked(), transparentMask->isChecked(), gridSlider->value());
    // The view paints from the detector's settings, so repainting is what makes the change
    // visible.
    view->update();
}

// The detector changes the mask itself; the view is repainted afterwards to show the result.
void MaskEditor::clearMask()
{
    channel_.motion().detector().clearMask();
    view->update();
}

void MaskEditor::maskEverything()
{
    channel_.motion().detector().maskEverything();
    view->update();
}

} // namespace vantry::station::ui
