// "Port Forwarding Settings": one mapping to add or to edit.
#pragma once

#include "gateray/mapping_row.h"

#include <QDialog>

class QLineEdit;
class QSpinBox;
class QRadioButton;
class QCheckBox;

namespace vantry::gateray {

class PortForwardDialog : public QDialog {
public:
    PortForwardDialog(const MappingRow& row, QWidget* parent = nullptr);
    MappingRow row() const;
    void accept() override;

private:
    QLineEdit* name_ = nullptr;
    QLineEdit* localAddress_ = nullptr;
    QSpinBox* externalPort_ = nullptr;
    QSpinBox* localPort_ = nullptr;
    QRadioButton* tcp_ = nullptr;
    QRadioButton* udp_ = nullptr;
    QCheckBox* disabled_ = nullptr;
};

// The first network adapter's IPv4 address, the default local address of a new mapping.
std::string firstAdapterAddress();

} // namespace vantry::gateray
