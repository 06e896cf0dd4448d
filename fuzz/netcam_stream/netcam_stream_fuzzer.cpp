// What a camera sends and what a user types: coded pictures read for their key frames and
// parameter sets, and camera addresses with their passwords. Nothing may be read past its end,
// a redacted text must never keep the password, and a unit cleaned of repeated sets must only
// get shorter.
#include "netcam/access_unit.h"
#include "netcam/camera_url.h"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace vantry::netcam;
    if (size == 0)
        return 0;
    const std::span<const uint8_t> bytes(data + 1, size - 1);
    const VideoCodec codec = data[0] % 3 == 0 ? VideoCodec::H264 : data[0] % 3 == 1 ? VideoCodec::H265 : VideoCodec::Mjpeg;

    const AccessUnitInfo info = inspectAccessUnit(codec, bytes);
    std::vector<uint8_t> out;
    if (dropRepeatedParameterSets(codec, bytes, out) && out.size() >= bytes.size())
        std::abort();
    ParameterSetCache cache(codec);
    cache.remember(bytes);
    if (cache.complete(bytes, out) && (!info.keyFrame || inspectAccessUnit(codec, out).nalUnits < info.nalUnits))
        std::abort();

    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::string error;
    if (const auto url = parseCameraUrl(text, &error)) {
        if (url->hasPassword && url->password.size() >= 1) {
            const std::string shown = url->redacted();
            if (shown.find(":***@") == std::string::npos)
                std::abort();
        }
        (void)url->withoutCredentials();
        (void)withCredentials(text, "user", "pass");
    }
    (void)redactText(text, "secret");
    return 0;
}
