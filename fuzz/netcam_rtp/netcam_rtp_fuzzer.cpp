// What a camera sends as packets: RTP of H.264, H.265 or AAC cut anyhow, with any sequence
// numbers and marker bits. Nothing may be read past a packet's end, and what is handed on as a
// picture starts with a start code and is never much larger than what came in.
#include "rtp_depacketizer.h"

#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace vantry::netcam;
    using namespace vantry::netcam::detail;
    if (size < 2)
        return 0;
    const VideoCodec codec = data[0] & 1 ? VideoCodec::H265 : VideoCodec::H264;
    size_t handed = 0;
    VideoDepacketizer video(
        codec,
        [&](const VideoUnit& unit) {
            handed += unit.bytes.size();
            // A NAL unit of zeros reads as none in byte-stream form; the camera's garbage is
            // handed on as it came, never read past.
            if (unit.bytes.size() < 5 || unit.bytes[0] != 0 || unit.bytes[1] != 0 || unit.bytes[2] != 0 || unit.bytes[3] != 1)
                std::abort();
            (void)inspectAccessUnit(codec, unit.bytes);
            int width = 0, height = 0;
            (void)unitPictureSize(codec, unit.bytes, width, height);
        },
        (data[0] & 2) != 0);
    SoundDepacketizer sound({ SoundCodec::Aac, 1 + data[1] % 16, data[1] / 16 % 9 }, [&](const SoundFrame& frame) {
        if (frame.bytes.empty())
            std::abort();
    });
    // The rest: packets, each led by a one-byte length.
    size_t at = 2;
    size_t packetBytes = 0;
    while (at < size) {
        const size_t length = std::min<size_t>(data[at], size - at - 1);
        const uint8_t* packet = data + at + 1;
        at += 1 + length;
        RtpPacket parsed;
        if (!parseRtp(packet, length, parsed))
            continue;
        packetBytes += parsed.payloadSize;
        video.push(parsed);
        sound.push(parsed);
        (void)rtcpSaysGoodbye(packet, length);
    }
    // Start codes and rebuilt headers add at most a few bytes to each NAL unit of at least one.
    if (handed > packetBytes * 5 + 8)
        std::abort();
    int width = 0, height = 0;
    (void)spsPictureSize(codec, { data + 2, size - 2 }, width, height);
    return 0;
}
