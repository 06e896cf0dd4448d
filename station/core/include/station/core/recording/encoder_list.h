// The encoders whose output a record file can carry, as the compression options list them. The dialogs
// ask here instead of asking GStreamer themselves.
#pragma once

#include <string>
#include <vector>

namespace vantry::station {

enum class EncoderKind { Video, Audio };

// The long names of the installed recordable encoders of that kind (the built-in GSM 6.10 and
// PCM among the sound ones), sorted without regard to case and without repeats; before the
// media framework is initialised only the built-in ones.
std::vector<std::string> availableEncoders(EncoderKind kind);

} // namespace vantry::station
