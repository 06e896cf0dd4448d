// The snapshot writer lives in common/snapshot.h, where the record player uses it too. These
// names keep the station's own includes working until they name common/ themselves.
#pragma once

#include "common/snapshot.h"

namespace vantry::station::services {

using common::bitmapRowBytes;
using common::colorTableBytes;
using common::isValidFrame;
using common::jpegNameFor;
using common::kMaxSnapshotSide;
using common::makeFrame24;
using common::scaleFrame;
using common::SnapshotFrame;
using common::snapshotBmpName;
using common::writeBmpSnapshot;
using common::writeJpegSnapshot;

} // namespace vantry::station::services
