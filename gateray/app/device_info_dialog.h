// The gateway's device description, one line per text.
#pragma once

#include "gateray/upnp_gateway.h"

#include <QDialog>

namespace vantry::gateray {

class DeviceInfoDialog : public QDialog {
public:
    DeviceInfoDialog(const DeviceInfo& info, bool found, QWidget* parent = nullptr);
};

} // namespace vantry::gateray
