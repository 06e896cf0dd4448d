/*
 * Reads whole numbers typed into line edits, ignoring surrounding spaces: checkRange returns an
 * empty Refusal when the value lies within low..high inclusive, otherwise one carrying the message
 * and field.
 */
#include "station/ui/dialog_checks.h"

#include <QLineEdit>

namespace vantry::station::ui {

QString rangeText(int low, int high)
{
    return QStringLiteral("Please enter an integer between %1 and %2.").arg(low).arg(high);
}

Refusal checkRange(QLineEdit* field, int low, int high)
{
    bool ok = false;
    const qlonglong value = field->text().trimmed().toLongLong(&ok);
    if (ok && value >= low && value <= high)
        return {};
    return Refusal { 0, rangeText(low, high), field };
}

int fieldValue(const QLineEdit* field)
{
    // Text that is not an int yields 0.
    return field->text().trimmed().toInt();
}

} // namespace vantry::station::ui
