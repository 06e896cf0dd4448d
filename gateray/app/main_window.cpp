/*
 * Shows the engine's mappings in a seven-column table and turns menu and toolbar actions into
 * engine requests, each of which returns false at once when the gateway is busy. Results come back
 * later through onNotice, which moves the progress bar, fills the table from engine_.rows(),
 * updates the router label and shows errors. Edit and delete find their mapping by matching the
 * selected table row to a fresh engine_.rows() list, so the table must be filled in that list's
 * order, as showRows does. deviceDialogWanted_ is set by showDeviceInfo and cleared by the
 * device-information notice that then opens the dialog.
 */
#include "main_window.h"

#include "device_info_dialog.h"
#include "port_forward_dialog.h"

#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QProgressBar>
#include <QStatusBar>
#include <QTableWidget>
#include <QToolBar>
#include <QVBoxLayout>

#include <cstdio>

namespace vantry::gateray {

MainWindow::MainWindow(PortForwardEngine& engine, QWidget* parent)
    : QMainWindow(parent)
    , engine_(engine)
{
    setWindowTitle("Gateray");
    auto* central = new QWidget;
    auto* layout = new QVBoxLayout(central);
    router_ = new QLabel("UPnP Router: ");
    router_->setObjectName("router");
    layout->addWidget(router_);
    table_ = new QTableWidget(0, 7);
    table_->setHorizontalHeaderLabels({ "WAN IP", "WAN Port", "Protocol", "LAN IP", "LAN Port", "Enabled", "Name" });
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->horizontalHeader()->setStretchLastSection(true);
    table_->verticalHeader()->hide();
    layout->addWidget(table_);
    setCentralWidget(central);

    auto* menu = menuBar()->addMenu("&Port Mapping");
    auto* toolbar = addToolBar("Port Mapping");
    // Each action is one QAction placed in both the menu and the toolbar, so either of them
    // triggers the same slot.
    const auto action = [&](const char* text, void (MainWindow::*slot)()) {
        QAction* a = menu->addAction(text);
        toolbar->addAction(a);
        connect(a, &QAction::triggered, this, slot);
    };
    action("&Refresh", &MainWindow::refresh);
    action("&Add...", &MainWindow::addMapping);
    action("&Edit...", &MainWindow::editMapping);
    action("&Delete", &MainWindow::deleteMapping);
    action("Device &Information...", &MainWindow::showDeviceInfo);
    // The clicked row is not passed on; editMapping works from the current single-row selection.
    connect(table_, &QTableWidget::cellDoubleClicked, this, [this] { editMapping(); });

    progress_ = new QProgressBar;
    // Ten matches the cap that onNotice puts on progress values.
    progress_->setRange(0, 10);
    progress_->setMaximumWidth(160);
    statusBar()->addPermanentWidget(progress_);
    resize(760, 360);
}

void MainWindow::toggle()
{
    if (isVisible()) {
        hide();
        return;
    }
    show();
    raise();
    activateWindow();
    // Showing the window always asks for the list again, so a window opened by the station is up
    // to date.
    refresh();
}

void MainWindow::refresh()
{
    // A true return only means the retrieval started; the rows arrive with its done notice.
    if (!engine_.retrieveMappings())
        statusBar()->showMessage("The gateway is busy; try again in a moment.", 4000);
}

int MainWindow::selectedRow() const
{
    const auto rows = table_->selectionModel()->selectedRows();
    // Gives -1 with no selection; callers then leave at their range check.
    return rows.isEmpty() ? -1 : rows.first().row();
}

void MainWindow::addMapping()
{
    MappingRow row;
    // Ports of 0 are refused by the dialog's accept, so the user must enter both before anything
    // is sent.
    row.internalClient = firstAdapterAddress();
    row.externalPort = "0";
    row.internalPort = "0";
    PortForwardDialog dialog(row, this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    if (!engine_.addMapping(dialog.row()))
        QMessageBox::warning(this, "Gateray", "The gateway is busy; try again in a moment.");
}

void MainWindow::editMapping()
{
    const int index = selectedRow();
    const auto rows = engine_.rows();
    // The engine's list may have changed since the table was filled, so the index is checked
    // against this list rather than the table.
    if (index < 0 || index >= static_cast<int>(rows.size()))
        return;
    PortForwardDialog dialog(rows[index], this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    // The old row goes along with the edited one, since the edit starts from the mapping as it was
    // listed.
    if (!engine_.editMapping(rows[index], dialog.row()))
        QMessageBox::warning(this, "Gateray", "The gateway is busy; try again in a moment.");
}

void MainWindow::deleteMapping()
{
    const int index = selectedRow();
    const auto rows = engine_.rows();
    if (index < 0 || index >= static_cast<int>(rows.size()))
        return;
    if (QMessageBox::question(this, "Confirmation", "Click OK to confirm deletion\n Click \"Cancel\" to cancel deletion",
                              QMessageBox::Ok | QMessageBox::Cancel)
        != QMessageBox::Ok)
        return;
    if (!engine_.deleteMapping(rows[index]))
        QMessageBox::warning(this, "Gateray", "The gateway is busy; try again in a moment.");
}

void MainWindow::showDeviceInfo()
{
    // Only a read asked for here opens the dialog; other reads, such as the one at start, just
    // update the router label.
    deviceDialogWanted_ = true;
    if (!engine_.readDeviceInfo())
        statusBar()->showMessage("The gateway is busy; try again in a moment.", 4000);
}

void MainWindow::showRows()
{
    const auto rows = engine_.rows();
    table_->setRowCount(static_cast<int>(rows.size()));
    for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
        const MappingRow& row = rows[i];
        const std::string cells[] = { row.externalAddress, row.externalPort, row.protocol,   row.internalClient,
                                      row.internalPort,    row.enabled,      row.description };
        // The cells follow the order of the header labels set in the constructor.
        for (int column = 0; column < 7; ++column)
            table_->setItem(i, column, new QTableWidgetItem(QString::fromStdString(cells[column])));
    }
}

void MainWindow::showRouterName()
{
    const DeviceInfo info = engine_.deviceInfo();
    // Without a found gateway, or with an empty friendly name, the label falls back to "<name not
    // found>".
    router_->setText(engine_.gatewayFound() && !info.friendlyName.empty()
                         ? "UPnP Router: " + QString::fromStdString(info.friendlyName)
                         : QString("UPnP Router: <name not found>"));
}

void MainWindow::saveScreenshots(const QString& folder)
{
    const auto save = [&](QWidget* widget, const char* name) {
        widget->show();
        // Processing events lets the widget lay itself out and paint before grab takes its
        // picture.
        QApplication::processEvents();
        const QString path = folder + "/" + name + ".png";
        const bool ok = widget->grab().save(path, "PNG");
        std::fprintf(stderr, "screenshots: %s %s\n", ok ? "saved" : "could not save", qPrintable(path));
    };
    table_->selectRow(0);
    save(this, "gateray-main");
    DeviceInfoDialog device(engine_.deviceInfo(), engine_.gatewayFound(), this);
    save(&device, "gateray-device-info");
    const auto rows = engine_.rows();
    // With no mappings the settings dialog shows an empty row.
    PortForwardDialog settings(rows.empty() ? MappingRow {} : rows.front(), this);
    save(&settings, "gateray-port-forwarding");
}

void MainWindow::onNotice(uint32_t code, int32_t value)
{
    // A low nibble of 1 marks a progress step; a value of 12 still shows as 10, the bar's maximum.
    if ((code & 0xF) == 1) {
        // Progress: the retrieval counts its steps to ten; the others have a step or two.
        progress_->setValue(std::min<int32_t>(value, 10));
        return;
    }
    // Any other notice ends a job: the bar fills and a value of 0 means success.
    progress_->setValue(progress_->maximum());
    const bool ok = value == 0;
    switch (code & notice::kKindMask) {
    case 0: // retrieval
        if (ok)
            showRows();
        statusBar()->showMessage(ok ? QString("%1 mappings").arg(table_->rowCount())
                                    : "Cannot read the mappings: " + QString::fromStdString(engine_.lastError()));
        return;
    case 16: // device information
        showRouterName();
        // The flag is cleared before exec, whose nested event loop may deliver another notice.
        if (deviceDialogWanted_) {
            deviceDialogWanted_ = false;
            DeviceInfoDialog dialog(engine_.deviceInfo(), engine_.gatewayFound(), this);
            dialog.exec();
        }
        return;
    case 32:
    case 64:
    case 128:
        // A failure message stays until the next message replaces it, having no timeout.
        if (!ok)
            statusBar()->showMessage(QString::fromStdString(engine_.lastError()));
        // What the station or the user changed shows in the list at once.
        if (isVisible())
            refresh();
        return;
    default:
        return;
    }
}

} // namespace vantry::gateray
