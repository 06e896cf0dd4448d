// What a camera says in words: its answers, session descriptions and authentication
// challenges. Nothing may be read past its end, a message read as whole must fit in what was
// given, and the answers we build from the camera's words must stay on one header line.
#include "rtp_depacketizer.h"
#include "rtsp_protocol.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace vantry::netcam;
    using namespace vantry::netcam::detail;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    RtspMessage message;
    size_t consumed = 0;
    if (parseRtspMessage(text, message, consumed) == ParseOutcome::Done) {
        if (consumed == 0 || consumed > size)
            std::abort();
        (void)message.cseq();
        const AuthChallenge challenge = chooseChallenge(message.allHeaders("WWW-Authenticate"));
        const std::string answer = authorization(challenge, "user", "password", "DESCRIBE", "rtsp://cam/", 1, "0123");
        if (answer.find('\n') != std::string::npos && challenge.scheme == AuthChallenge::Scheme::Basic)
            std::abort();
        if (const std::string* session = message.header("Session"))
            (void)parseSessionHeader(*session);
        if (const std::string* transport = message.header("Transport"))
            if (const auto channels = interleavedChannels(*transport); channels && (channels->first < 0 || channels->first > 255))
                std::abort();
        (void)resolveControl(controlBase(message, "rtsp://cam/live"), message.body.substr(0, 64));
    }

    SessionDescription description;
    if (parseSdp(text, description)) {
        size_t index = 0;
        VideoCodec codec = VideoCodec::Unknown;
        if (chooseVideo(description, index, codec) == VideoChoice::Found) {
            if (index >= description.media.size())
                std::abort();
            const std::vector<uint8_t> sets = describedParameterSets(codec, description.media[index]);
            int width = 0, height = 0;
            if (unitPictureSize(codec, sets, width, height) && (width <= 0 || height <= 0))
                std::abort();
        }
        bool other = false;
        if (const auto sound = chooseSound(description, other); sound && sound->index >= description.media.size())
            std::abort();
    }
    std::vector<uint8_t> decoded;
    (void)base64Decode(text, decoded);
    return 0;
}
