#pragma once

#include <QDialog>

#include <array>
#include <string>

class QLineEdit;

namespace vantry::station::ui {

// "Preset Name": the names a camera's four PTZ presets carry in the PTZ menu ("Go to %s").
class PresetNameDialog final : public QDialog {
public:
    explicit PresetNameDialog(const std::array<std::string, 4>& names, QWidget* parent = nullptr);

    std::array<std::string, 4> names() const;
    QLineEdit* nameField(int index) const { return fields_[static_cast<size_t>(index & 3)]; }

private:
    std::array<QLineEdit*, 4> fields_ {};
};

} // namespace vantry::station::ui
