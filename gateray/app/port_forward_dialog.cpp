/*
 * Edits one port mapping in a modal dialog: the constructor fills the fields from a MappingRow's
 * text, accept refuses to close until the local address is IPv4 dotted decimal and both ports lie
 * between 1 and 65535, and row() builds a new MappingRow from the fields. firstAdapterAddress
 * supplies the default local address for a new mapping.
 */
#include "port_forward_dialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

namespace vantry::gateray {

// Returns the first up, non-loopback IPv4 interface address in getifaddrs order as dotted text, or
// an empty string when there is none or getifaddrs fails.
std::string firstAdapterAddress()
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return {};
    std::string address;
    // The loop stops at the first address found, and the list is freed on every path once
    // getifaddrs has succeeded.
    for (ifaddrs* entry = list; entry && address.empty(); entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || (entry->ifa_flags & IFF_LOOPBACK)
            || !(entry->ifa_flags & IFF_UP))
            continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text))
            address = text;
    }
    ::freeifaddrs(list);
    return address;
}

PortForwardDialog::PortForwardDialog(const MappingRow& row, QWidget* parent)
    : QDialog(parent)
{
    setWindowTitle("Port Forwarding Settings");
    auto* form = new QFormLayout;
    name_ = new QLineEdit(QString::fromStdString(row.description));
    name_->setMaxLength(127);
    localAddress_ = new QLineEdit(QString::fromStdString(row.internalClient));
    localAddress_->setMaxLength(63);
    externalPort_ = new QSpinBox;
    externalPort_->setRange(0, 65535);
    // toInt gives 0 for text that is not a number, which accept then refuses; the spin box clamps
    // anything outside 0 to 65535.
    externalPort_->setValue(QString::fromStdString(row.externalPort).toInt());
    localPort_ = new QSpinBox;
    localPort_->setRange(0, 65535);
    localPort_->setValue(QString::fromStdString(row.internalPort).toInt());
    form->addRow("Name:", name_);
    form->addRow("Local IP address:", localAddress_);
    form->addRow("External port number:", externalPort_);
    form->addRow("Local port number:", localPort_);

    auto* protocolBox = new QGroupBox("IP protocol");
    tcp_ = new QRadioButton("TCP");
    udp_ = new QRadioButton("UDP");
    (row.protocol == "UDP" ? udp_ : tcp_)->setChecked(true);
    auto* protocolLayout = new QHBoxLayout(protocolBox);
    protocolLayout->addWidget(tcp_);
    protocolLayout->addWidget(udp_);
    auto* stateBox = new QGroupBox("State");
    disabled_ = new QCheckBox("Disabled");
    // Only "No" ticks Disabled; any other text reads as enabled, and row() writes it back as
    // "Yes".
    disabled_->setChecked(row.enabled == "No");
    auto* stateLayout = new QHBoxLayout(stateBox);
    stateLayout->addWidget(disabled_);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    connect(buttons, &QDialogButtonBox::accepted, this, &PortForwardDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &PortForwardDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(protocolBox);
    layout->addWidget(stateBox);
    layout->addWidget(buttons);
}

MappingRow PortForwardDialog::row() const
{
    MappingRow row;
    row.description = name_->text().toStdString();
    // The address is trimmed just as accept trims it before checking, so the text that passed is
    // the text returned; the name is kept as typed.
    row.internalClient = localAddress_->text().trimmed().toStdString();
    row.externalPort = std::to_string(externalPort_->value());
    row.internalPort = std::to_string(localPort_->value());
    row.protocol = udp_->isChecked() ? "UDP" : "TCP";
    row.enabled = disabled_->isChecked() ? "No" : "Yes";
    return row;
}

void PortForwardDialog::accept()
{
    // A gateway refuses these anyway; saying so here is kinder than a failed request.
    in_addr address {};
    if (::inet_pton(AF_INET, localAddress_->text().trimmed().toStdString().c_str(), &address) != 1) {
        QMessageBox::warning(this, windowTitle(), "Please enter the local IP address as four numbers, like 192.168.1.20.");
        localAddress_->setFocus();
        return;
    }
    if (externalPort_->value() == 0 || localPort_->value() == 0) {
        QMessageBox::warning(this, windowTitle(), "Please enter port numbers from 1 to 65535.");
        (externalPort_->value() == 0 ? externalPort_ : localPort_)->setFocus();
        return;
    }
    // The dialog closes as Accepted only after both checks pass; Cancel goes through reject and
    // skips them.
    QDialog::accept();
}

} // namespace vantry::gateray
