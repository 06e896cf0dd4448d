#include "station/core/recording/encoder_list.h"

#include "station/core/recording/record_codecs.h"

#include <algorithm>
#include <strings.h>

namespace vantry::station {

std::vector<std::string> availableEncoders(EncoderKind kind)
{
    // Only what the record file can carry: an encoder the recorder cannot write would be a
    // choice that silently records with the defaults.
    std::vector<std::string> names;
    if (kind == EncoderKind::Video) {
        for (const VideoCompressor& v : recordableVideoCompressors())
            names.push_back(v.longName);
    } else {
        for (const AudioCompressor& a : recordableAudioCompressors())
            names.push_back(a.longName);
    }
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return ::strcasecmp(a.c_str(), b.c_str()) < 0; });
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

} // namespace vantry::station
