#include "common/avi_codecs.h"

#include "common/avi_format.h"

#include <cctype>
#include <string>

namespace vantry::common {

AviVideoCodec VideoCodecOf(const AviStreamInfo& stream)
{
    // The code of the pictures is in the bitmap header; the stream header's handler often
    // repeats it and is the fallback.
    uint32_t code = stream.header.handler;
    if (stream.format.size() >= 20)
        code = GetLe32(stream.format.data() + 16);
    std::string text = FourccText(code);
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (code == fourcc::kVx01 || text == "H263" || text == "U263" || text == "M263")
        return AviVideoCodec::H263;
    if (text == "H264" || text == "X264" || text == "AVC1" || text == "DAVC")
        return AviVideoCodec::H264;
    return AviVideoCodec::Other;
}

AviSoundCodec SoundCodecOf(const AviStreamInfo& stream)
{
    if (stream.format.size() < 2)
        return AviSoundCodec::Other;
    switch (GetLe16(stream.format.data())) {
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
    default:
        return AviSoundCodec::Other;
    }
}

} // namespace vantry::common
