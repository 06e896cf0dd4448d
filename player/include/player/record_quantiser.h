// The quantiser a VX01 record was coded with, so that an export that turns its pictures into
// H.264 keeps about their quality (neither blurring them nor spending bytes on detail that was
// never there).
#pragma once

#include "common/avi_reader.h"

#include <string>

namespace vantry::player {

// The median PQUANT of the first pictures (up to kQuantiserSamples) of the record's video
// stream, read from their H.263 picture headers; 0 when no picture header can be read.
inline constexpr int kQuantiserSamples = 30;
int RecordPictureQuantiser(const std::string& path, const common::AviFileInfo& info);

} // namespace vantry::player
