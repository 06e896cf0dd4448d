/*
 * Manages the PTZ protocols kept in one protocol file. The left side lists the saved protocols,
 * and the right side edits the selected protocol's codes and serial settings. Selecting a row
 * loads that protocol into current_ and the widgets, and edited builds a protocol back from the
 * widgets. leaveCurrent compares the two before the selection moves, the dialog closes or a
 * protocol is added. Save, delete and add each write the file and then reload the whole list,
 * reselecting by id; currentRow_ is -1 when nothing is being edited.
 */
#include "station/ui/ptz_protocol_dialog.h"

#include "platform/ini_profile.h"
#include "station/services/ptz_command.h"
#include "station/services/ptz_templates.h"
#include "station/ui/prompter.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScrollArea>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>

namespace vantry::station::ui {

namespace {

using services::PtzProtocol;

const QString kNameExists = QStringLiteral("The PTZ protocol name already exists. Please change the PTZ protocol name.");
const QString kModified = QStringLiteral("The Protocol content has been modified! \n\n Do you want to save the change?");
const QString kInUse = QStringLiteral("The PTZ protocol cannot be removed since there is a camera using the PTZ protocol.");
const QString kNewNamePrompt = QStringLiteral("Please enter a new protocol name.");
// These are the offered baud rates. A protocol with any other rate gets that rate appended to the
// box by showProtocol.
constexpr int kBaudRates[] = { 1200, 2400, 4800, 9600, 19200 };
// The titles follow the move index used for moves_ and the focus index used for focus_. The
// constructor reads them up to kPtzMoveCount and kPtzFocusCount, so each array must be at least
// that long.
const char* const kMoveTitles[] = { "Tilt Up", "Tilt Down", "Pan Left", "Pan Right", "Zoom In", "Zoom Out" };
const char* const kFocusTitles[] = { "Auto Focus", "Focus Near", "Focus Far" };

// The validator only limits what can be typed, and text put in with setText is not validated. For
// that reason saveCurrent checks every code again through firstBadCode.
QLineEdit* codeField(QWidget* parent)
{
    auto* field = new QLineEdit(parent);
    // Two hex digits a byte, at most the 64 bytes a command can have.
    field->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9A-Fa-f]{0,128}")), field));
    field->setMaxLength(128);
    return field;
}

// Every editor text is read trimmed, so surrounding spaces never reach the file or the change
// comparison.
std::string text(const QLineEdit* field)
{
    return field->text().trimmed().toStdString();
}

} // namespace

// inUse is asked, by protocol id, whether a camera uses a protocol before it is deleted. It may be
// empty, in which case nothing counts as in use.
PtzProtocolDialog::PtzProtocolDialog(const std::string& protocolFilePath, std::function<bool(int32_t)> inUse, Prompter& prompter,
                                     QWidget* parent)
    : QDialog(parent)
    , file_(protocolFilePath)
    , inUse_(std::move(inUse))
    , prompter_(prompter)
{
    setWindowTitle(QStringLiteral("PTZ Protocol Manager"));
    list_ = new QListWidget(this);
    auto* add = new QPushButton(QStringLiteral("&Add..."), this);
    auto* remove = new QPushButton(QStringLiteral("&Delete"), this);
    auto* save = new QPushButton(QStringLiteral("&Save"), this);
    auto* left = new QVBoxLayout;
    left->addWidget(list_);
    auto* listButtons = new QHBoxLayout;
    listButtons->addWidget(add);
    listButtons->addWidget(remove);
    listButtons->addWidget(save);
    left->addLayout(listButtons);

    auto* editor = new QWidget(this);
    auto* grid = new QGridLayout(editor);
    int row = 0;
    name_ = new QLineEdit(editor);
    name_->setMaxLength(259);
    grid->addWidget(new QLabel(QStringLiteral("Name:"), editor), row, 0);
    grid->addWidget(name_, row++, 1, 1, 3);
    grid->addWidget(new QLabel(QStringLiteral("Action code"), editor), row, 2);
    grid->addWidget(new QLabel(QStringLiteral("Stop code"), editor), row++, 3);
    // Each move row has an action field in column 2 and a stop field in column 3, held in
    // moves_[m][0] and moves_[m][1]. codeFields_ records both fields with a title such as "Tilt
    // Up, stop code" for error messages.
    for (int m = 0; m < services::kPtzMoveCount; ++m) {
        grid->addWidget(new QLabel(QString::fromLatin1(kMoveTitles[m]), editor), row, 0, 1, 2);
        for (int k = 0; k < 2; ++k) {
            QLineEdit* field = codeField(editor);
            moves_[static_cast<size_t>(m)][static_cast<size_t>(k)] = field;
            grid->addWidget(field, row, 2 + k);
            codeFields_.emplace_back(
                field,
                QStringLiteral("%1, %2").arg(QString::fromLatin1(kMoveTitles[m]),
                                             k == 0 ? QStringLiteral("action code") : QStringLiteral("stop code")));
        }
        ++row;
    }
    // Adds one row for a focus, preset or custom entry: a checkbox, a name field for custom rows
    // only, and two code fields registered in codeFields_. It advances the shared row counter, so
    // rows appear in call order.
    const auto enabledRow = [&](EnabledCodes& codes, const QString& title, bool named, const QString& firstCode,
                                const QString& secondCode) {
        codes.enable = new QCheckBox(title, editor);
        grid->addWidget(codes.enable, row, 0);
        if (named) {
            codes.name = new QLineEdit(editor);
            codes.name->setPlaceholderText(QStringLiteral("name"));
            codes.name->setMaxLength(259);
            grid->addWidget(codes.name, row, 1);
        }
        codes.first = codeField(editor);
        codes.second = codeField(editor);
        grid->addWidget(codes.first, row, 2);
        grid->addWidget(codes.second, row, 3);
        codeFields_.emplace_back(codes.first, title + QStringLiteral(", ") + firstCode);
        codeFields_.emplace_back(codes.second, title + QStringLiteral(", ") + secondCode);
        ++row;
    };
    const QString action = QStringLiteral("action code"), stop = QStringLiteral("stop code");
    for (int f = 0; f < services::kPtzFocusCount; ++f)
        enabledRow(focus_[static_cast<size_t>(f)], QString::fromLatin1(kFocusTitles[f]), false, action, stop);
    // A heading row sits above the preset rows, whose two codes mean go to and set instead of
    // action and stop.
    grid->addWidget(new QLabel(QStringLiteral("Go to code / Set code"), editor), row++, 2, 1, 2);
    for (int i = 0; i < services::kPtzPresetCount; ++i)
        enabledRow(presets_[static_cast<size_t>(i)], QStringLiteral("Preset %1").arg(i + 1), false, QStringLiteral("go to code"),
                   QStringLiteral("set code"));
    for (int i = 0; i < services::kPtzCustomCount; ++i)
        enabledRow(customs_[static_cast<size_t>(i)], QStringLiteral("Custom %1").arg(i + 1), true, action, stop);

    // The serial settings ("COM Settings") of the protocol.
    auto* serial = new QGroupBox(QStringLiteral("COM Settings"), this);
    auto* form = new QFormLayout(serial);
    baud_ = new QComboBox(serial);
    for (const int rate : kBaudRates)
        baud_->addItem(QString::number(rate), rate);
    dataBits_ = new QSpinBox(serial);
    // Data bits are limited to 5 through 8.
    dataBits_->setRange(5, 8);
    parity_ = new QComboBox(serial);
    parity_->addItems({ QStringLiteral("None"), QStringLiteral("Odd"), QStringLiteral("Even"), QStringLiteral("Mark"),
                        QStringLiteral("Space") });
    stopBits_ = new QComboBox(serial);
    // Parity and stop bits are saved as the index into these lists, so list order is the stored
    // value: Odd is 1, and "1.5" stop bits is 1.
    stopBits_->addItems({ QStringLiteral("1"), QStringLiteral("1.5"), QStringLiteral("2") });
    autoChecksum_ = new QCheckBox(QStringLiteral("Last byte is the XOR checksum"), serial);
    cmdLength_ = new QSpinBox(serial);
    // A command length runs from 1 byte up to kPtzMaxCommandBytes.
    cmdLength_->setRange(1, services::kPtzMaxCommandBytes);
    form->addRow(QStringLiteral("Baud rate:"), baud_);
    form->addRow(QStringLiteral("Data bits:"), dataBits_);
    form->addRow(QStringLiteral("Parity:"), parity_);
    form->addRow(QStringLiteral("Stop bits:"), stopBits_);
    form->addRow(QStringLiteral("Command length:"), cmdLength_);
    form->addRow(autoChecksum_);

    auto* scroll = new QScrollArea(this);
    scroll->setWidget(editor);
    scroll->setWidgetResizable(true);
    auto* right = new QVBoxLayout;
    right->addWidget(scroll, 1);
    right->addWidget(serial);
    auto* columns = new QHBoxLayout;
    columns->addLayout(left, 1);
    columns->addLayout(right, 3);
    auto* close = new QDialogButtonBox(QDialogButtonBox::Close, this);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(columns);
    layout->addWidget(close);
    resize(900, 640);

    connect(add, &QPushButton::clicked, this, &PtzProtocolDialog::onAdd);
    connect(remove, &QPushButton::clicked, this, [this] { deleteCurrent(); });
    connect(save, &QPushButton::clicked, this, [this] { saveCurrent(); });
    // Closing goes through leaveCurrent, so unsaved edits are asked about. If the user chooses to
    // save and the save fails, the dialog stays open.
    connect(close, &QDialogButtonBox::rejected, this, [this] {
        if (leaveCurrent())
            reject();
    });
    // A click on another row first settles the current one. If that is refused, the list is put
    // back on the old row with signals blocked, so this handler does not run a second time.
    connect(list_, &QListWidget::currentRowChanged, this, [this](int rowIndex) {
        if (rowIndex == currentRow_)
            return;
        if (!leaveCurrent()) {
            const QSignalBlocker block(list_);
            list_->setCurrentRow(currentRow_);
            return;
        }
        selectRow(rowIndex);
    });
    // Fills the list and selects the protocol with id 0 if one is listed, otherwise the first row.
    reloadList(0);
}

// The move enum indexes the first dimension, and stopCode picks column 1 over column 0.
QLineEdit* PtzProtocolDialog::moveField(services::PtzMove move, bool stopCode) const
{
    return moves_[static_cast<size_t>(move)][stopCode ? 1 : 0];
}

// Rebuilds the list from the file, skipping nameless protocols, and selects the row whose id is
// selectId. It falls back to the first row when no id matches, and to no row when the list is
// empty. Signals stay blocked so that clearing and refilling do not run the row-change handler and
// its unsaved-change prompt against a list being rebuilt.
void PtzProtocolDialog::reloadList(int32_t selectId)
{
    const QSignalBlocker block(list_);
    list_->clear();
    int selectRowIndex = 0;
    const std::vector<PtzProtocol> all = file_.loadAll();
    for (const PtzProtocol& p : all) {
        if (p.name.empty())
            continue;
        if (p.id == selectId)
            selectRowIndex = list_->count();
        auto* item = new QListWidgetItem(QString::fromStdString(p.name), list_);
        // The id is stored on the item so selectRow can load the protocol by id later.
        item->setData(Qt::UserRole, p.id);
    }
    currentRow_ = -1;
    selectRow(list_->count() > 0 ? selectRowIndex : -1);
}

// A row out of range, such as -1 for an empty list, shows a default protocol and sets currentRow_
// to -1. Save and delete then do nothing.
void PtzProtocolDialog::selectRow(int row)
{
    PtzProtocol protocol;
    if (row >= 0 && row < list_->count())
        file_.load(list_->item(row)->data(Qt::UserRole).toInt(), protocol);
    else
        row = -1;
    currentRow_ = row;
    {
        const QSignalBlocker block(list_);
        list_->setCurrentRow(row);
    }
    showProtocol(protocol);
}

void PtzProtocolDialog::showProtocol(const PtzProtocol& p)
{
    // current_ becomes the baseline that leaveCurrent compares against and that edited starts
    // from.
    current_ = p;
    name_->setText(QString::fromStdString(p.name));
    for (int m = 0; m < services::kPtzMoveCount; ++m) {
        moves_[static_cast<size_t>(m)][0]->setText(QString::fromStdString(p.moves[static_cast<size_t>(m)].act));
        moves_[static_cast<size_t>(m)][1]->setText(QString::fromStdString(p.moves[static_cast<size_t>(m)].pause));
    }
    for (int f = 0; f < services::kPtzFocusCount; ++f) {
        focus_[static_cast<size_t>(f)].enable->setChecked(p.focus[static_cast<size_t>(f)].enable != 0);
        focus_[static_cast<size_t>(f)].first->setText(QString::fromStdString(p.focus[static_cast<size_t>(f)].act));
        focus_[static_cast<size_t>(f)].second->setText(QString::fromStdString(p.focus[static_cast<size_t>(f)].pause));
    }
    for (int i = 0; i < services::kPtzPresetCount; ++i) {
        presets_[static_cast<size_t>(i)].enable->setChecked(p.presets[static_cast<size_t>(i)].enable != 0);
        presets_[static_cast<size_t>(i)].first->setText(QString::fromStdString(p.presets[static_cast<size_t>(i)].act));
        presets_[static_cast<size_t>(i)].second->setText(QString::fromStdString(p.presets[static_cast<size_t>(i)].set));
    }
    for (int i = 0; i < services::kPtzCustomCount; ++i) {
        const auto& c = p.customs[static_cast<size_t>(i)];
        customs_[static_cast<size_t>(i)].enable->setChecked(c.enable != 0);
        customs_[static_cast<size_t>(i)].first->setText(QString::fromStdString(c.act));
        customs_[static_cast<size_t>(i)].second->setText(QString::fromStdString(c.pause));
        customs_[static_cast<size_t>(i)].name->setText(QString::fromStdString(c.name));
    }
    // findData gives -1 for a rate not in the list. A rate of 38400, for example, is appended and
    // selected, and it stays in the box for protocols shown later.
    int baudIndex = baud_->findData(p.baudRate);
    if (baudIndex < 0) {
        // A rate set by hand in the file stays as it is.
        baud_->addItem(QString::number(p.baudRate), p.baudRate);
        baudIndex = baud_->count() - 1;
    }
    baud_->setCurrentIndex(baudIndex);
    dataBits_->setValue(p.dataBits);
    // Stored values outside the lists are clamped. A parity of 7 shows as index 4, Space, and is
    // saved as 4 if the protocol is saved.
    parity_->setCurrentIndex(std::clamp(p.parity, 0, 4));
    stopBits_->setCurrentIndex(std::clamp(p.stopBits, 0, 2));
    autoChecksum_->setChecked(p.autoChecksum != 0);
    cmdLength_->setValue(p.cmdLength);
    setEnabled(true);
}

// Starts from current_, so fields the editor does not show, such as the id, carry over unchanged.
PtzProtocol PtzProtocolDialog::edited() const
{
    PtzProtocol p = current_;
    p.name = text(name_);
    for (int m = 0; m < services::kPtzMoveCount; ++m) {
        p.moves[static_cast<size_t>(m)].act = text(moves_[static_cast<size_t>(m)][0]);
        p.moves[static_cast<size_t>(m)].pause = text(moves_[static_cast<size_t>(m)][1]);
    }
    for (int f = 0; f < services::kPtzFocusCount; ++f)
        p.focus[static_cast<size_t>(f)] = { focus_[static_cast<size_t>(f)].enable->isChecked() ? 1 : 0,
                                            text(focus_[static_cast<size_t>(f)].first),
                                            text(focus_[static_cast<size_t>(f)].second) };
    for (int i = 0; i < services::kPtzPresetCount; ++i)
        p.presets[static_cast<size_t>(i)] = { presets_[static_cast<size_t>(i)].enable->isChecked() ? 1 : 0,
                                              text(presets_[static_cast<size_t>(i)].first),
                                              text(presets_[static_cast<size_t>(i)].second) };
    for (int i = 0; i < services::kPtzCustomCount; ++i) {
        const EnabledCodes& c = customs_[static_cast<size_t>(i)];
        p.customs[static_cast<size_t>(i)] = { c.enable->isChecked() ? 1 : 0, text(c.first), text(c.second), text(c.name) };
    }
    p.baudRate = baud_->currentData().toInt();
    p.dataBits = dataBits_->value();
    p.parity = parity_->currentIndex();
    p.stopBits = stopBits_->currentIndex();
    p.autoChecksum = autoChecksum_->isChecked() ? 1 : 0;
    p.cmdLength = cmdLength_->value();
    return p;
}

// Returns true when the editor may move on. That happens when no row is current, nothing changed,
// the user declined to save (the edits are dropped), or the save succeeded. Both protocols are
// written, serial settings included, under the same section name, and their serialized text is
// compared, so only real content differences count as a change.
bool PtzProtocolDialog::leaveCurrent()
{
    if (currentRow_ < 0)
        return true;
    const PtzProtocol now = edited();
    platform::IniDocument a, b;
    now.write(a, "p", PtzProtocol::SerialSettings::Include);
    current_.write(b, "p", PtzProtocol::SerialSettings::Include);
    if (a.serialize() == b.serialize())
        return true;
    if (!prompter_.ask(this, 0, kModified))
        return true; // the change is dropped
    return saveCurrent();
}

// Checks in order that there is a name, that a changed name is not taken by another protocol, and
// that every code field is hexadecimal, then writes the file. Keeping the same name passes even
// though findId finds it, because the match is this protocol itself.
bool PtzProtocolDialog::saveCurrent()
{
    if (currentRow_ < 0)
        return false;
    const PtzProtocol p = edited();
    if (p.name.empty()) {
        prompter_.inform(this, 0, kNewNamePrompt);
        return false;
    }
    if (p.name != current_.name && file_.findId(p.name) != 0) {
        prompter_.inform(this, 0, kNameExists);
        return false;
    }
    QString title;
    // The first bad field, counted from the top, gets focus with its text selected so it can be
    // retyped at once.
    if (QLineEdit* bad = firstBadCode(&title)) {
        prompter_.inform(this, 0,
                         QStringLiteral("The code of %1 is not made of hexadecimal digits: \"%2\".\n\n"
                                        "Please write two digits 0-9 or A-F for each byte, without spaces.")
                             .arg(title, bad->text()));
        bad->setFocus();
        bad->selectAll();
        return false;
    }
    std::string error;
    if (!file_.update(p, PtzProtocol::SerialSettings::Include, &error)) {
        prompter_.inform(this, 0, QString::fromStdString("Cannot save the protocol: " + error));
        return false;
    }
    // Reloading reselects the saved protocol and resets current_ to the saved content, so
    // leaveCurrent then sees no change.
    reloadList(p.id);
    return true;
}

bool PtzProtocolDialog::deleteCurrent()
{
    if (currentRow_ < 0)
        return false;
    // The camera check runs before anything is removed from the file.
    if (inUse_ && inUse_(current_.id)) {
        prompter_.inform(this, 0, kInUse);
        return false;
    }
    std::string error;
    // remove returns the id of the protocol to select next, or a negative value when it fails.
    const int32_t next = file_.remove(current_.id, &error);
    if (next < 0) {
        prompter_.inform(this, 0, QString::fromStdString("Cannot delete the protocol: " + error));
        return false;
    }
    reloadList(next);
    return true;
}

// Walks codeFields_ in creation order (moves, focus, presets, customs), so the topmost bad field
// is reported and its title written to *title. Returns null when every code passes.
QLineEdit* PtzProtocolDialog::firstBadCode(QString* title) const
{
    for (const auto& [field, name] : codeFields_)
        if (!services::isPtzHexCode(text(field))) {
            *title = name;
            return field;
        }
    return nullptr;
}

// Returns the new id, or 0 when anything stops it: unsaved edits not settled, an empty or taken
// name, a bad template address, or a failed write. templateIndex 1 starts from the Pelco D
// template, 2 from Pelco P, and any other value from an empty protocol.
int32_t PtzProtocolDialog::addProtocol(const std::string& name, int templateIndex, int address)
{
    if (!leaveCurrent())
        return 0;
    if (name.empty()) {
        prompter_.inform(this, 0, kNewNamePrompt);
        return 0;
    }
    if (file_.findId(name) != 0) {
        prompter_.inform(this, 0, kNameExists);
        return 0;
    }
    PtzProtocol p;
    if (templateIndex == 1 || templateIndex == 2) {
        const auto kind = templateIndex == 1 ? services::PtzTemplate::PelcoD : services::PtzTemplate::PelcoP;
        if (!services::makePtzTemplate(kind, address, p)) {
            prompter_.inform(this, 0, QStringLiteral("The camera address must be 1 to 255."));
            return 0;
        }
    }
    // The given name replaces any name the template set.
    p.name = name;
    std::string error;
    const int32_t id = file_.add(p, &error);
    if (id == 0) {
        prompter_.inform(this, 0, QString::fromStdString("Cannot add the protocol: " + error));
        return 0;
    }
    reloadList(id);
    return id;
}

// Asks in up to three steps: the starting point, then a camera address only when a template was
// picked, then the name, prefilled with the template's suggested name. Cancelling any step adds
// nothing.
void PtzProtocolDialog::onAdd()
{
    QStringList choices { QStringLiteral("Empty protocol") };
    for (const std::string& name : services::ptzTemplateNames())
        choices << QString::fromStdString(name);
    bool ok = false;
    const QString choice =
        QInputDialog::getItem(this, QStringLiteral("New Protocol Name"), QStringLiteral("Start from:"), choices, 0, false, &ok);
    if (!ok)
        return;
    // The chosen text is mapped back to its position, with 0 for the empty protocol. addProtocol
    // treats positions 1 and 2 as the two templates.
    const int templateIndex = static_cast<int>(choices.indexOf(choice));
    int address = 1;
    if (templateIndex > 0) {
        address = QInputDialog::getInt(this, QStringLiteral("New Protocol Name"), QStringLiteral("Camera address:"), 1,
                                       services::kPtzTemplateMinAddress, services::kPtzTemplateMaxAddress, 1, &ok);
        if (!ok)
            return;
    }
    services::PtzProtocol suggested;
    // The result is not checked here; addProtocol builds the template again and reports a bad
    // address.
    if (templateIndex > 0)
        services::makePtzTemplate(templateIndex == 1 ? services::PtzTemplate::PelcoD : services::PtzTemplate::PelcoP, address,
                                  suggested);
    const QString name = QInputDialog::getText(this, QStringLiteral("New Protocol Name"), kNewNamePrompt, QLineEdit::Normal,
                                               QString::fromStdString(suggested.name), &ok);
    if (!ok)
        return;
    addProtocol(name.trimmed().toStdString(), templateIndex, address);
}

} // namespace vantry::station::ui
