/*
 * Lets the user rename the four presets. The constructor puts each given name into its own field,
 * in order, and names returns the field texts, trimmed, in the same order.
 */
#include "station/ui/preset_name_dialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QVBoxLayout>

namespace vantry::station::ui {

namespace {
// A settings value holds 259 characters at most; a longer name would come back cut.
constexpr int kNameMaxChars = 259;
} // namespace

PresetNameDialog::PresetNameDialog(const std::array<std::string, 4>& names, QWidget* parent)
    : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Preset Name"));
    auto* form = new QFormLayout;
    // Row i shows names[i] under the label "Preset i+1", and fields_[i] keeps that field so names
    // can read it back by the same index.
    for (int i = 0; i < 4; ++i) {
        auto* field = new QLineEdit(QString::fromStdString(names[static_cast<size_t>(i)]), this);
        field->setMaxLength(kNameMaxChars);
        form->addRow(QStringLiteral("Preset %1:").arg(i + 1), field);
        fields_[static_cast<size_t>(i)] = field;
    }
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(buttons);
}

// Leading and trailing spaces are dropped, so "  Gate " comes back as "Gate" and a field holding
// only spaces gives an empty name.
std::array<std::string, 4> PresetNameDialog::names() const
{
    std::array<std::string, 4> out;
    for (int i = 0; i < 4; ++i)
        out[static_cast<size_t>(i)] = fields_[static_cast<size_t>(i)]->text().trimmed().toStdString();
    return out;
}

} // namespace vantry::station::ui
