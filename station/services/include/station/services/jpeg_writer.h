// The JPEG writer lives in common/jpeg_writer.h, where the record player uses it too. These
// names keep the station's own includes working until they name common/ themselves.
#pragma once

#include "common/jpeg_writer.h"

namespace vantry::station::services {

using common::convertBmpToJpeg;
using common::decodeBmp;
using common::encodeJpegBgr;
using common::kJpegQuality;

} // namespace vantry::station::services
