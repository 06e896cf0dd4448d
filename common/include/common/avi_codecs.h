// Which codes a record's video and sound streams carry, as the programs that hand records on
// (export, the footage service) need to tell them apart.
#pragma once

#include "common/avi_reader.h"

namespace vantry::common {

enum class AviVideoCodec { H263, H264, H265, Other }; // H263 includes our VX01
enum class AviSoundCodec { Gsm, Pcm, ALaw, MuLaw, Mp3, Aac, Other };

AviVideoCodec VideoCodecOf(const AviStreamInfo& stream);
AviSoundCodec SoundCodecOf(const AviStreamInfo& stream);

} // namespace vantry::common
