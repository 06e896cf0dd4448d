// The encoders the media framework offers, as the compression options list them. The dialogs
// ask here instead of asking GStreamer themselves.
#pragma once

#include <string>
#include <vector>

namespace vantry::station {

enum class EncoderKind { Video, Audio };

// The long names of the installed encoders of that kind, sorted without regard to case and
// without repeats; empty before the media framework is initialised.
std::vector<std::string> availableEncoders(EncoderKind kind);

} // namespace vantry::station
