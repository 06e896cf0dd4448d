// A browser's SDP offer comes straight from the network. The reader must never read past it
// nor grow without bound, and a chosen format must be one the offer listed, in a section the
// viewer receives, in packetization mode 1.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "liveout/whep_offer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace vantry::liveout;
    const std::string_view offer(reinterpret_cast<const char*>(data), size);
    const auto media = parseOffer(offer, 65536);
    if (!media)
        return 0;
    if (media->size() > 32)
        std::abort();
    for (const auto& section : *media)
        if (section.codecs.size() > 64)
            std::abort();
    for (const char* profile : { "42e01f", "640032", "", "zz" }) {
        if (const auto video = chooseH264(*media, profile)) {
            if (video->mediaIndex >= media->size())
                std::abort();
            const OfferedMedia& section = (*media)[video->mediaIndex];
            if (section.kind != "video" || formatParameter(video->codec.fmtp, "packetization-mode") != "1")
                std::abort();
            if (section.direction == MediaDirection::SendOnly || section.direction == MediaDirection::Inactive)
                std::abort();
        }
    }
    for (const SoundCodec feed : { SoundCodec::Pcma, SoundCodec::Pcmu, SoundCodec::Opus }) {
        if (const auto sound = chooseSound(*media, feed)) {
            if (sound->mediaIndex >= media->size() || (*media)[sound->mediaIndex].kind != "audio"
                || soundCodecOf(sound->codec) == SoundCodec::None)
                std::abort();
        }
    }
    return 0;
}
