#include "common/avi_codecs.h"

#include "common/avi_format.h"
#include "platform/byte_order.h"

#include <cctype>
#include <string>

namespace vantry::common {

AviVideoCodec VideoCodecOf(const AviStreamInfo& stream)
{
    // The code of the pictures is in the bitmap header; the stream header's handler often
    // repeats it and is the fallback.
    uint32_t code = stream.header.handler;
    if (stream.format.size() >= 20)
        code = platform::getLe32(stream.format.data() + 16);
    std::string text = FourccText(code);
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (code == fourcc::kVx01 || text == "H263" || text == "U263" || text == "M263")
        return AviVideoCodec::H263;
    if (text == "H264" || text == "X264" || text == "AVC1" || text == "DAVC")
        return AviVideoCodec::H264;
    // A network camera's H.265, kept as the camera sent it.
    if (text == "HEVC" || text == "H265" || text == "X265" || text == "HVC1")
        return AviVideoCodec::H265;
    return AviVideoCodec::Other;
}

AviSoundCodec SoundCodecOf(const AviStreamInfo& stream)
{
    if (stream.format.size() < 2)
        return AviSoundCodec::Other;
    switch (platform::getLe16(stream.format.data())) {
    case 0x0031:
        return AviSoundCodec::Gsm;
    case 0x0001:
        return AviSoundCodec::Pcm;
    case 0x0006:
        return AviSoundCodec::ALaw;
    case 0x0007:
        return AviSoundCodec::MuLaw;
    case 0x0055:
        return AviSoundCodec::Mp3;
    case 0x00FF:
        return AviSoundCodec::Aac;
    default:
        return AviSoundCodec::Other;
    }
}

} // namespace vantry::common
