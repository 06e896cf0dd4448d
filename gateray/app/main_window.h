// Gateray's window: the gateway's mapping list with add, edit, delete and the device
// information. All gateway work runs on the engine's workers; the window reacts to their
// done notices.
#pragma once

#include "gateray/port_forward_engine.h"

#include <QMainWindow>

class QLabel;
class QProgressBar;
class QTableWidget;

namespace vantry::gateray {

class MainWindow : public QMainWindow {
public:
    explicit MainWindow(PortForwardEngine& engine, QWidget* parent = nullptr);

    // An engine notice on the main thread.
    void onNotice(uint32_t code, int32_t value);
    void refresh();
    void toggle();

    QTableWidget* table() const { return table_; }
    // Saves the window and its two dialogs as PNG files in folder.
    void saveScreenshots(const QString& folder);

private:
    void addMapping();
    void editMapping();
    void deleteMapping();
    void showDeviceInfo();
    void showRows();
    void showRouterName();
    int selectedRow() const;

    PortForwardEngine& engine_;
    QLabel* router_ = nullptr;
    QTableWidget* table_ = nullptr;
    QProgressBar* progress_ = nullptr;
    bool deviceDialogWanted_ = false;
};

} // namespace vantry::gateray
