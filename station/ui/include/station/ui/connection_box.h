// The Remote Viewing Options dialog's connection information: the computer's and the
// router's addresses, what a viewer types to reach the station (or why it cannot), "&Rescan"
// and "Veri&fy ID". It follows the dialog's switches, ports and ID as they are edited.
#pragma once

#include <QGroupBox>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTimer;

namespace vantry::station {
class AddressWatch;
}

namespace vantry::station::ui {

class Prompter;
class RemoteViewingDialog;

class ConnectionBox final : public QGroupBox {
    Q_OBJECT
public:
    // watch may be null (no address watch runs): the box then says that no address is known.
    ConnectionBox(RemoteViewingDialog& dialog, AddressWatch* watch, Prompter& prompter);

    void refresh();
    QString text() const;
    QLabel* computerLabel = nullptr;
    QLabel* computerAddress = nullptr;
    QLabel* routerLabel = nullptr;
    QLabel* routerAddress = nullptr;
    QPlainTextEdit* information = nullptr;
    QPushButton* rescan = nullptr;
    QPushButton* verifyId = nullptr;

private:
    void verify();

    RemoteViewingDialog& dialog_;
    AddressWatch* watch_;
    Prompter& prompter_;
    QTimer* refreshTimer_ = nullptr;
};

// Adds the box to the dialog above its buttons.
ConnectionBox* attachConnectionBox(RemoteViewingDialog& dialog, AddressWatch* watch, Prompter& prompter);

} // namespace vantry::station::ui
