/*
 * Shows the gateway's device description as a list of selectable text lines, one per entry in
 * info.texts, under a first line saying no router name was found when found is false; a single
 * Close button ends it.
 */
#include "device_info_dialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QVBoxLayout>

namespace vantry::gateray {

DeviceInfoDialog::DeviceInfoDialog(const DeviceInfo& info, bool found, QWidget* parent)
    : QDialog(parent)
{
    setWindowTitle("Device Information");
    auto* layout = new QVBoxLayout(this);
    if (!found)
        layout->addWidget(new QLabel("UPnP Router: <name not found>"));
    for (const auto& [label, value] : info.texts) {
        // Each label is a template whose %s takes the value, so a label "Model: %s" with the value
        // "X1" reads "Model: X1".
        auto* line = new QLabel(QString::fromStdString(label).replace("%s", QString::fromStdString(value)));
        line->setTextInteractionFlags(Qt::TextSelectableByMouse);
        // The object name is the label up to its first colon, or the whole label when it has none,
        // because find then gives npos and substr takes everything.
        line->setObjectName(QString::fromStdString(label.substr(0, label.find(':'))));
        layout->addWidget(line);
    }
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close);
    connect(buttons, &QDialogButtonBox::rejected, this, &DeviceInfoDialog::reject);
    layout->addWidget(buttons);
}

} // namespace vantry::gateray
