#pragma once

#include "station/services/ptz_protocol.h"

#include <QDialog>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <QString>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QListWidget;
class QSpinBox;

namespace vantry::station::ui {

class Prompter;

// "PTZ Protocol Manager": the protocols of ptzprotocol.ini, each edited as its hex codes, its
// serial settings, and added empty or from a ready template.
class PtzProtocolDialog final : public QDialog {
public:
    // inUse: whether a camera uses the protocol with that id (such a protocol stays).
    PtzProtocolDialog(const std::string& protocolFilePath, std::function<bool(int32_t id)> inUse, Prompter& prompter,
                      QWidget* parent = nullptr);

    // What the buttons do, callable without the clicks. Template 0 is empty, then the
    // templates in their order; address is the camera's for a template.
    int32_t addProtocol(const std::string& name, int templateIndex = 0, int address = 1);
    bool saveCurrent();
    bool deleteCurrent();
    void selectRow(int row);

    QListWidget* list() const { return list_; }
    QLineEdit* nameField() const { return name_; }
    QLineEdit* moveField(services::PtzMove move, bool stopCode) const;
    QComboBox* baudRateBox() const { return baud_; }
    QComboBox* parityBox() const { return parity_; }
    services::PtzProtocol edited() const;
    int32_t currentId() const { return current_.id; }

private:
    void reloadList(int32_t selectId);
    void showProtocol(const services::PtzProtocol& protocol);
    bool leaveCurrent(); // asks to save a modified protocol; false: stay
    void onAdd();
    // The first code field holding something other than hex digits (a hand-edited file), or
    // null; such a code would go out as zero bits.
    QLineEdit* firstBadCode(QString* title) const;

    services::PtzProtocolFile file_;
    std::function<bool(int32_t)> inUse_;
    Prompter& prompter_;
    services::PtzProtocol current_;
    int currentRow_ = -1;
    QListWidget* list_ = nullptr;
    QLineEdit* name_ = nullptr;
    std::array<std::array<QLineEdit*, 2>, services::kPtzMoveCount> moves_ {};
    struct EnabledCodes {
        QCheckBox* enable = nullptr;
        QLineEdit* first = nullptr;
        QLineEdit* second = nullptr;
        QLineEdit* name = nullptr; // custom commands only
    };
    std::array<EnabledCodes, services::kPtzFocusCount> focus_ {};
    std::array<EnabledCodes, services::kPtzPresetCount> presets_ {};
    std::array<EnabledCodes, services::kPtzCustomCount> customs_ {};
    QComboBox* baud_ = nullptr;
    QSpinBox* dataBits_ = nullptr;
    QComboBox* parity_ = nullptr;
    QComboBox* stopBits_ = nullptr;
    QCheckBox* autoChecksum_ = nullptr;
    QSpinBox* cmdLength_ = nullptr;
    std::vector<std::pair<QLineEdit*, QString>> codeFields_; // every code field and its title
};

} // namespace vantry::station::ui
