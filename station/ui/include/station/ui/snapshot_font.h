#pragma once

#include "common/service_settings.h"

#include <QColor>
#include <QFont>

namespace vantry::station::ui {

// The caption font of the Snapshot dialog as stored in section Snap: the stored fields of a
// font description mapped onto a QFont and back. Fields Qt has no use for (escapement,
// precision, pitch) keep their stored values; the face name is kept as given.
QFont snapshotFont(const common::SnapFontSettings& settings);
QColor snapshotColor(const common::SnapFontSettings& settings);
void storeSnapshotFont(common::SnapFontSettings& settings, const QFont& font, const QColor& color);

} // namespace vantry::station::ui
