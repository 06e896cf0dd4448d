// RTP packets of a camera back into what was coded: whole H.264 / H.265 access units in
// byte-stream form, and AAC frames or G.711 samples. A unit that lost a packet is never handed
// on as whole: it is dropped, and so is everything after it up to the next key frame, which is
// the first picture a decoder or a record file can use again.
#pragma once

#include "netcam/access_unit.h"
#include "netcam/network_source.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace vantry::netcam::detail {

struct RtpPacket {
    int payloadType = 0;
    bool marker = false;
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    const uint8_t* payload = nullptr;
    size_t payloadSize = 0;
};

// False for anything that is not an RTP version 2 packet with room for what its header claims.
bool parseRtp(const uint8_t* data, size_t size, RtpPacket& packet);

// True when an RTCP compound packet says goodbye (a BYE): the camera ended the stream.
bool rtcpSaysGoodbye(const uint8_t* data, size_t size);

// 32-bit RTP times onto a line that does not wrap; a jump back counts as a wrap only when it
// is more than half the range.
class RtpTimeline {
public:
    int64_t unwrap(uint32_t timestamp);
    void reset() { started_ = false; }

private:
    bool started_ = false;
    uint32_t last_ = 0;
    int64_t extended_ = 0;
};

struct VideoUnit {
    std::span<const uint8_t> bytes; // byte-stream form, four-byte start codes
    int64_t rtpTime = 0;            // unwrapped
    bool keyFrame = false;          // it holds an IDR (H.264) or IRAP (H.265) picture
    bool hasParameterSets = false;  // it holds SPS and PPS (and VPS for H.265)
};

class VideoDepacketizer {
public:
    using Sink = std::function<void(const VideoUnit&)>;
    // `withDecodingOrder`: the stream carries decoding-order numbers (H.265 with
    // sprop-max-don-diff above 0).
    VideoDepacketizer(VideoCodec codec, Sink sink, bool withDecodingOrder = false);

    void push(const RtpPacket& packet);
    // Counts of what could not be used, for telling a broken camera from a quiet one.
    uint64_t badPackets() const { return badPackets_; }
    uint64_t droppedUnits() const { return droppedUnits_; }
    uint64_t deliveredUnits() const { return deliveredUnits_; }

private:
    void pushH264(const uint8_t* payload, size_t size);
    void pushH265(const uint8_t* payload, size_t size);
    void beginNal(const uint8_t* header, size_t headerSize);
    void appendBytes(const uint8_t* data, size_t size);
    void addNal(const uint8_t* data, size_t size);
    void noteType(int type);
    void damage(bool badPacket);
    void finishUnit();

    VideoCodec codec_;
    Sink sink_;
    bool withDecodingOrder_;
    RtpTimeline timeline_;
    std::vector<uint8_t> unit_;
    bool unitOpen_ = false;
    uint32_t unitTimestamp_ = 0;
    int64_t unitTime_ = 0;
    bool fragmentOpen_ = false;
    bool damaged_ = false;
    bool waitingForKey_ = false;
    bool haveSequence_ = false;
    uint16_t nextSequence_ = 0;
    bool key_ = false;
    bool picture_ = false;
    bool vps_ = false, sps_ = false, pps_ = false;
    uint64_t badPackets_ = 0;
    uint64_t droppedUnits_ = 0;
    uint64_t deliveredUnits_ = 0;
};

struct SoundFrame {
    std::span<const uint8_t> bytes; // AAC: one raw frame; G.711: samples
    int64_t rtpTime = 0;
};

struct SoundFormat {
    SoundCodec codec = SoundCodec::None;
    int sizeLength = 13; // AAC headers: bits of the frame size
    int indexLength = 3; // and of the index after it
};

class SoundDepacketizer {
public:
    using Sink = std::function<void(const SoundFrame&)>;
    SoundDepacketizer(SoundFormat format, Sink sink);
    void push(const RtpPacket& packet);
    uint64_t badPackets() const { return badPackets_; }

private:
    void pushAac(const RtpPacket& packet, int64_t time);

    SoundFormat format_;
    Sink sink_;
    RtpTimeline timeline_;
    bool haveSequence_ = false;
    uint16_t nextSequence_ = 0;
    std::vector<uint8_t> fragment_; // an AAC frame spread over packets
    size_t fragmentSize_ = 0;
    int64_t fragmentTime_ = 0;
    uint64_t badPackets_ = 0;
};

// The picture size an SPS (its NAL unit, header included) gives, after its cropping.
bool spsPictureSize(VideoCodec codec, std::span<const uint8_t> nal, int& width, int& height);
// The first SPS of a byte-stream unit and the size it gives.
bool unitPictureSize(VideoCodec codec, std::span<const uint8_t> unit, int& width, int& height);

} // namespace vantry::netcam::detail
