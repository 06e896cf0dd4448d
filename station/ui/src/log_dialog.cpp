/*
 * Shows the event log's records in a list filtered by type, and edits the log's capacity and its
 * two counting switches. The constructor loads every field from the log's current values, connects
 * the type list to fill and fills the list once. fill reads the whole log, turns each kept record
 * into a row and then calls fitDescription, which the resize and show events call again because
 * the list's visible width changes with the window. Close runs accept: it checks the capacity
 * field first and writes the switches and capacity to the log only when the check passes.
 */
#include "station/ui/log_dialog.h"

#include "station/ui/prompter.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace vantry::station::ui {

namespace {

// Indexed by record.type. The order matches the first four entries of the type list, so a list
// index of 0..3 equals the record type it shows.
const char* const kTypeNames[4] = { "Operation", "Event", "Option", "Connection" };

} // namespace

LogDialog::LogDialog(common::EventLog& log, Prompter& prompter, QWidget* parent)
    : QDialog(parent)
    , log_(log)
    , prompter_(prompter)
{
    setWindowTitle("Log");
    resize(960, 520);
    typeList = new QComboBox(this);
    typeList->addItems({ "Operation Logs", "Event Logs", "Option Logs", "Connection Logs", "All Logs" });
    // Index 4, "All Logs", is one past the four types, and fill treats any index of 4 or more as
    // no filter.
    typeList->setCurrentIndex(4);
    list = new QTreeWidget(this);
    list->setColumnCount(4);
    list->setHeaderLabels({ "Time", "Type", "Camera ", "Description" });
    list->setRootIsDecorated(false);
    list->setUniformRowHeights(true);
    // A description is never cut short: its column is as wide as its longest line, and the
    // list scrolls sideways when the window is narrower (fitDescription). A stretched last
    // column would take the window's width instead and cut long lines.
    list->header()->setStretchLastSection(false);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    list->setColumnWidth(0, 150);
    list->setColumnWidth(1, 90);
    list->setColumnWidth(2, 80);
    // The field starts at the log's current capacity as text. apply reads it back as a number
    // through fieldValue.
    numberOfLogs = new QLineEdit(QString::number(log.capacity()), this);
    numberOfLogs->setMaximumWidth(80);
    logMotionEvents = new QCheckBox("Log motion &events", this);
    logMotionEvents->setChecked(log.countMotionEvents());
    logRemoteConnections = new QCheckBox("Log &remote connections", this);
    logRemoteConnections->setChecked(log.countRemoteConnections());
    currentConnections = new QPushButton("&Current connections from Remote programs...", this);
    closeButton = new QPushButton("&Close", this);

    auto* layout = new QVBoxLayout(this);
    auto* top = new QFormLayout;
    top->addRow("&Log type:", typeList);
    layout->addLayout(top);
    layout->addWidget(list, 1);
    auto* settings = new QFormLayout;
    settings->addRow("The &number of logs (100..1000):", numberOfLogs);
    layout->addLayout(settings);
    layout->addWidget(logMotionEvents);
    layout->addWidget(logRemoteConnections);
    auto* row = new QHBoxLayout;
    row->addWidget(currentConnections);
    row->addStretch();
    row->addWidget(closeButton);
    layout->addLayout(row);

    // Each change of type clears the list and rereads the whole log.
    connect(typeList, &QComboBox::currentIndexChanged, this, &LogDialog::fill);
    connect(closeButton, &QPushButton::clicked, this, &LogDialog::accept);
    connect(currentConnections, &QPushButton::clicked, this, &LogDialog::connectionsRequested);
    fill();
}

void LogDialog::fill()
{
    list->clear();
    const int type = typeList->currentIndex();
    // When readAll gives no result, the list stays cleared and nothing is shown.
    const auto records = log_.readAll();
    if (!records)
        return;
    QList<QTreeWidgetItem*> items;
    for (const common::LogRecord& record : *records) {
        // With "All Logs" (index 4) every record passes. With index 1, only records of type 1
        // ("Event") are kept.
        if (type < 4 && record.type != type)
            continue;
        // The stored time counts seconds since the epoch and is shown in local time.
        const QString when = QDateTime::fromSecsSinceEpoch(record.time).toString("yyyy/MM/dd HH:mm:ss");
        // A type outside 0..3 is shown as its bare number, for example 7 becomes "7".
        const QString kind = record.type >= 0 && record.type < 4 ? kTypeNames[record.type] : QString::number(record.type);
        // A negative camera marks a system record. Camera indexes start at 0, so index 0 is shown
        // as "Camera 1".
        const QString camera = record.camera < 0 ? QStringLiteral("System") : QStringLiteral("Camera %1").arg(record.camera + 1);
        const QString text = QString::fromLocal8Bit(record.text.c_str());
        auto* item = new QTreeWidgetItem({ when, kind, camera, text });
        // The tooltip holds the full description, even when the column is scrolled out of view.
        item->setToolTip(3, text);
        items.append(item);
    }
    // All rows are added in one call, after the loop.
    list->addTopLevelItems(items);
    fitDescription();
    // The newest entries are the ones worth seeing first.
    list->scrollToBottom();
}

void LogDialog::fitDescription()
{
    // Adds up the widths of the first three columns (150 + 90 + 80 = 320 with the constructor's
    // widths).
    int others = 0;
    for (int column = 0; column < 3; ++column)
        others += list->header()->sectionSize(column);
    // The width left for the description. For example, a 900-pixel viewport leaves 900 − 320 =
    // 580.
    const int room = list->viewport()->width() - others;
    // The column first takes the width of its longest line. If that is narrower than the room, it
    // is widened to the room so it still reaches the right edge. If it is wider, it stays wider
    // and the scroll bar appears.
    list->resizeColumnToContents(3);
    if (list->header()->sectionSize(3) < room)
        list->header()->resizeSection(3, room);
}

void LogDialog::resizeEvent(QResizeEvent* event)
{
    // The base handler runs first, then the description column is refit to the new viewport width.
    QDialog::resizeEvent(event);
    fitDescription();
}

void LogDialog::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // Before the dialog is shown the viewport has no final width, so the fit done in fill is
    // repeated here.
    fitDescription();
}

Refusal LogDialog::check() const
{
    // The capacity must lie in 100..1000. The result names the message to show when it does not.
    return checkRange(numberOfLogs, 100, 1000);
}

bool LogDialog::apply()
{
    // Both switches are written before the capacity, so they take effect even when the resize
    // below reports failure.
    log_.setCountMotionEvents(logMotionEvents->isChecked());
    log_.setCountRemoteConnections(logRemoteConnections->isChecked());
    const int wanted = fieldValue(numberOfLogs);
    // An unchanged capacity needs no resize and counts as success.
    if (wanted == log_.capacity())
        return true;
    // The log gets both the old and the new capacity, and its answer is returned.
    return log_.resize(log_.capacity(), wanted);
}

void LogDialog::accept()
{
    const Refusal refusal = check();
    // On a refusal the message is shown, focus goes to the capacity field and the dialog stays
    // open.
    if (refusal) {
        prompter_.inform(this, refusal.messageId, refusal.text);
        numberOfLogs->setFocus();
        return;
    }
    // apply's result does not keep the dialog open: it closes after apply in any case.
    apply();
    QDialog::accept();
}

} // namespace vantry::station::ui
