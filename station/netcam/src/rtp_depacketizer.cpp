/*
 * Turns RTP packets from a camera into whole video pictures and sound frames. parseRtp splits a
 * packet into header fields and a payload pointer into the caller's buffer.
 * VideoDepacketizer::push rebuilds H.264 or H.265 NAL units from single, aggregated and fragmented
 * payloads into one buffer per timestamp, with a four-byte start code before each NAL. finishUnit
 * then hands that buffer to the sink or drops it. A lost packet or malformed payload damages the
 * unit, and units are then dropped until one holds a key picture. SoundDepacketizer passes
 * payloads through or splits AAC payloads by their AU headers; both depacketizers extend
 * timestamps with RtpTimeline.
 */
#include "rtp_depacketizer.h"

#include <algorithm>
#include <cstring>

namespace vantry::netcam::detail {

namespace {

// Annex B start code written before each rebuilt NAL unit.
constexpr uint8_t kStartCode[4] = { 0, 0, 0, 1 };
// A picture larger than this is no camera's: a stream that builds one is broken.
constexpr size_t kMaxUnitBytes = 16u << 20;
// Bound on one AAC frame rebuilt from fragments (64 KiB).
constexpr size_t kMaxSoundFrameBytes = 1u << 16;

// Big-endian reads, as RTP, RTCP and the AU headers use them. Callers check the bounds first.
uint16_t read16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t read32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Exp-Golomb reading over an RBSP (emulation prevention bytes already taken out).
class BitReader {
public:
    explicit BitReader(std::span<const uint8_t> bytes)
        : bytes_(bytes)
    {
    }
    // Reads count bits, most significant first. Past the end it sets failed and returns 0, so
    // parsers may read on after a failure and check failed() once at the end.
    uint32_t bits(int count)
    {
        uint32_t value = 0;
        for (int i = 0; i < count; ++i) {
            if (position_ >= bytes_.size() * 8) {
                failed_ = true;
                return 0;
            }
            value = value << 1 | ((bytes_[position_ / 8] >> (7 - position_ % 8)) & 1);
            ++position_;
        }
        return value;
    }
    // Moves forward by count bits. Overshooting only sets failed, and every later read then fails
    // too.
    void skip(size_t count)
    {
        position_ += count;
        if (position_ > bytes_.size() * 8)
            failed_ = true;
    }
    // Unsigned Exp-Golomb: count the zero bits before the first 1, then read that many bits and
    // add 2^zeros - 1. Example: 00111 has 2 zeros, then 11 = 3, giving 3 + 3 = 6. More than 31
    // zeros cannot fit 32 bits and fails. Running out of bits also fails, since bits(1) then keeps
    // returning 0 and the loop sees failed_.
    uint32_t ue()
    {
        int zeros = 0;
        while (bits(1) == 0) {
            if (failed_ || ++zeros > 31) {
                failed_ = true;
                return 0;
            }
        }
        return zeros == 0 ? 0 : ((1u << zeros) - 1 + bits(zeros));
    }
    // Signed Exp-Golomb from the unsigned code: 1, 2, 3, 4 map to 1, -1, 2, -2, and 0 stays 0.
    int32_t se()
    {
        const uint32_t value = ue();
        return (value & 1) ? static_cast<int32_t>((value + 1) / 2) : -static_cast<int32_t>(value / 2);
    }
    bool failed() const { return failed_; }

private:
    std::span<const uint8_t> bytes_;
    // Bit position from the start of bytes_.
    size_t position_ = 0;
    bool failed_ = false;
};

// Removes emulation prevention bytes. A 03 after two or more zeros is dropped and the zero count
// restarts, so 00 00 03 01 becomes 00 00 01, and 00 00 03 00 00 03 loses both 03 bytes.
std::vector<uint8_t> unescape(std::span<const uint8_t> nal)
{
    std::vector<uint8_t> out;
    out.reserve(nal.size());
    int zeros = 0;
    for (const uint8_t byte : nal) {
        if (zeros >= 2 && byte == 3) {
            zeros = 0;
            continue;
        }
        zeros = byte == 0 ? zeros + 1 : 0;
        out.push_back(byte);
    }
    return out;
}

// Only advances the reader past one scaling list of size entries. Each delta is added to the last
// scale modulo 256. Once the next scale is 0, no further deltas are coded, so the loop reads no
// more bits.
void skipScalingList(BitReader& reader, int size)
{
    int last = 8, next = 8;
    for (int j = 0; j < size && !reader.failed(); ++j) {
        if (next != 0)
            next = static_cast<int>(((static_cast<int64_t>(last) + reader.se()) % 256 + 256) % 256);
        last = next == 0 ? last : next;
    }
}

// Reads an H.264 SPS that follows its NAL header and returns the cropped picture size. Fields are
// read in SPS order only to reach the width, height and cropping window; their values are thrown
// away.
bool h264Size(BitReader& r, int& width, int& height)
{
    const uint32_t profile = r.bits(8);
    r.skip(16); // constraint flags, level
    r.ue();     // seq_parameter_set_id
    uint32_t chroma = 1;
    // These profiles carry chroma format, bit depths and scaling matrices in the SPS. Other
    // profiles keep chroma 1 (4:2:0).
    if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 || profile == 83 || profile == 86
        || profile == 118 || profile == 128 || profile == 138 || profile == 139 || profile == 134 || profile == 135) {
        chroma = r.ue();
        if (chroma > 3)
            return false;
        if (chroma == 3)
            r.skip(1);
        r.ue(); // bit depths
        r.ue();
        r.skip(1);
        if (r.bits(1)) {
            // Six 4x4 lists, then two 8x8 lists, or six 8x8 lists when chroma is 3.
            for (int i = 0; i < (chroma != 3 ? 8 : 12); ++i)
                if (r.bits(1))
                    skipScalingList(r, i < 6 ? 16 : 64);
        }
    }
    r.ue(); // log2_max_frame_num_minus4
    const uint32_t pocType = r.ue();
    if (pocType == 0) {
        r.ue();
    } else if (pocType == 1) {
        r.skip(1);
        r.se();
        r.se();
        const uint32_t cycle = r.ue();
        // A count above 255 is refused, which also bounds the loop below.
        if (cycle > 255)
            return false;
        for (uint32_t i = 0; i < cycle; ++i)
            r.se();
    } else if (pocType != 2) {
        return false;
    }
    r.ue();    // max_num_ref_frames
    r.skip(1); // gaps_in_frame_num_allowed
    // Width is in macroblocks. Height is in map units, which are field macroblock pairs when
    // frameMbsOnly is 0, hence the doubling below.
    const uint32_t widthInMbs = r.ue() + 1;
    const uint32_t heightInUnits = r.ue() + 1;
    const uint32_t frameMbsOnly = r.bits(1);
    if (!frameMbsOnly)
        r.skip(1);
    r.skip(1); // direct_8x8_inference
    uint32_t left = 0, right = 0, top = 0, bottom = 0;
    if (r.bits(1)) {
        left = r.ue();
        right = r.ue();
        top = r.ue();
        bottom = r.ue();
    }
    // These bounds keep the sizes and the int casts below from overflowing. A read past the end
    // also fails here.
    if (r.failed() || widthInMbs > 1024 || heightInUnits > 1024)
        return false;
    // Crop offsets count in chroma samples. Example, 1920x1080 4:2:0 progressive: 120 macroblocks
    // wide and 68 map units high give 1088 rows, and a bottom offset of 4 times cropY 2 removes 8
    // rows, leaving 1080.
    const uint32_t cropX = chroma == 0 || chroma == 3 ? 1 : 2;
    const uint32_t cropY = (chroma == 1 ? 2 : 1) * (2 - frameMbsOnly);
    const int64_t w = static_cast<int64_t>(widthInMbs) * 16 - static_cast<int64_t>(cropX) * (left + right);
    const int64_t h = static_cast<int64_t>(heightInUnits) * 16 * (2 - frameMbsOnly) - static_cast<int64_t>(cropY) * (top + bottom);
    if (w <= 0 || h <= 0)
        return false;
    width = static_cast<int>(w);
    height = static_cast<int>(h);
    return true;
}

// Reads an H.265 SPS that follows its two-byte NAL header and returns the cropped picture size.
// The fields before the size are read only to step over them.
bool h265Size(BitReader& r, int& width, int& height)
{
    r.skip(4); // sps_video_parameter_set_id
    const uint32_t subLayers = r.bits(3);
    r.skip(1);
    // profile_tier_level: the general profile (88 bits) and level (8), then the sub-layers'.
    r.skip(96);
    // subLayers comes from 3 bits, so it is at most 7 and stays within these arrays.
    bool profilePresent[8] = {}, levelPresent[8] = {};
    for (uint32_t i = 0; i < subLayers; ++i) {
        profilePresent[i] = r.bits(1);
        levelPresent[i] = r.bits(1);
    }
    // The sub-layer flags are padded with 2 bits for each slot up to eight, but only when at least
    // one sub-layer exists.
    if (subLayers > 0)
        for (uint32_t i = subLayers; i < 8; ++i)
            r.skip(2);
    for (uint32_t i = 0; i < subLayers; ++i) {
        if (profilePresent[i])
            r.skip(88);
        if (levelPresent[i])
            r.skip(8);
    }
    r.ue(); // sps_seq_parameter_set_id
    const uint32_t chroma = r.ue();
    if (chroma > 3)
        return false;
    if (chroma == 3)
        r.skip(1);
    // Width and height are already in luma samples, so no macroblock arithmetic is needed.
    const uint32_t w = r.ue();
    const uint32_t h = r.ue();
    uint32_t left = 0, right = 0, top = 0, bottom = 0;
    if (r.bits(1)) {
        left = r.ue();
        right = r.ue();
        top = r.ue();
        bottom = r.ue();
    }
    if (r.failed() || w == 0 || h == 0 || w > 16384 || h > 16384)
        return false;
    // Crop offsets are in chroma units: halved horizontally for 4:2:0 and 4:2:2, vertically only
    // for 4:2:0. Example: 1920x1088 in 4:2:0 with a bottom offset of 4 gives 1088 - 8 = 1080.
    const uint32_t cropX = chroma == 1 || chroma == 2 ? 2 : 1;
    const uint32_t cropY = chroma == 1 ? 2 : 1;
    const int64_t cw = static_cast<int64_t>(w) - static_cast<int64_t>(cropX) * (left + right);
    const int64_t ch = static_cast<int64_t>(h) - static_cast<int64_t>(cropY) * (top + bottom);
    if (cw <= 0 || ch <= 0)
        return false;
    width = static_cast<int>(cw);
    height = static_cast<int>(ch);
    return true;
}

} // namespace

// Splits an RTP packet whose version must be 2. The header grows by 4 bytes per CSRC. With the
// extension bit set, it grows by a further 4 bytes plus the extension length in 32-bit words: no
// CSRC and length 1 give 12 + 4 + 4 = 20. With the padding bit, the last byte counts the padding
// to strip; it must be non-zero and fit within the payload. payload points into data, so it is
// valid only as long as data is.
bool parseRtp(const uint8_t* data, size_t size, RtpPacket& packet)
{
    if (size < 12 || (data[0] >> 6) != 2)
        return false;
    const size_t csrcCount = data[0] & 0x0f;
    size_t header = 12 + 4 * csrcCount;
    if (size < header)
        return false;
    if (data[0] & 0x10) {
        if (size < header + 4)
            return false;
        header += 4 + 4 * static_cast<size_t>(read16(data + header + 2));
        if (size < header)
            return false;
    }
    size_t end = size;
    if (data[0] & 0x20) {
        const size_t padding = data[size - 1];
        if (padding == 0 || padding > end - header)
            return false;
        end -= padding;
    }
    packet.marker = (data[1] & 0x80) != 0;
    packet.payloadType = data[1] & 0x7f;
    packet.sequence = read16(data + 2);
    packet.timestamp = read32(data + 4);
    packet.ssrc = read32(data + 8);
    packet.payload = data + header;
    packet.payloadSize = end - header;
    return true;
}

// Walks a compound RTCP packet and reports whether any part has type 203, a BYE. A part that is
// not version 2 ends the walk with false.
bool rtcpSaysGoodbye(const uint8_t* data, size_t size)
{
    size_t at = 0;
    while (at + 4 <= size) {
        if ((data[at] >> 6) != 2)
            return false;
        if (data[at + 1] == 203)
            return true;
        // The length field counts 32-bit words minus one, so each part spans 4 * (length + 1)
        // bytes.
        at += 4 * (static_cast<size_t>(read16(data + at + 2)) + 1);
    }
    return false;
}

// Extends 32-bit RTP timestamps to 64 bits by adding the signed difference from the last one.
// After 0xFFFFFFF0, timestamp 0x10 adds 0x20 instead of jumping back, and a step back of less than
// 2^31 counts as backward. The first call returns the timestamp itself.
int64_t RtpTimeline::unwrap(uint32_t timestamp)
{
    if (!started_) {
        started_ = true;
        last_ = timestamp;
        extended_ = timestamp;
        return extended_;
    }
    extended_ += static_cast<int32_t>(timestamp - last_);
    last_ = timestamp;
    return extended_;
}

// Reserves 256 KiB up front, since every unit reuses this buffer.
VideoDepacketizer::VideoDepacketizer(VideoCodec codec, Sink sink, bool withDecodingOrder)
    : codec_(codec)
    , sink_(std::move(sink))
    , withDecodingOrder_(withDecodingOrder)
{
    unit_.reserve(256 * 1024);
}

// Marks the open unit for dropping and makes later units wait for a key picture. Any open fragment
// is closed, so its later pieces are refused. badPacket separates a malformed packet, which is
// counted, from a mere gap in the sequence.
void VideoDepacketizer::damage(bool badPacket)
{
    if (badPacket)
        ++badPackets_;
    damaged_ = true;
    waitingForKey_ = true;
    fragmentOpen_ = false;
}

// Accumulates what the open unit holds. For H.264, type 5 marks a key picture, 1 to 5 any picture,
// and 7 and 8 the parameter sets. For H.265, 16 to 23 are key pictures, 0 to 31 pictures, and 32
// to 34 VPS, SPS and PPS.
void VideoDepacketizer::noteType(int type)
{
    if (codec_ == VideoCodec::H264) {
        key_ = key_ || type == 5;
        picture_ = picture_ || (type >= 1 && type <= 5);
        sps_ = sps_ || type == 7;
        pps_ = pps_ || type == 8;
    } else {
        key_ = key_ || (type >= 16 && type <= 23);
        picture_ = picture_ || type <= 31;
        vps_ = vps_ || type == 32;
        sps_ = sps_ || type == 33;
        pps_ = pps_ || type == 34;
    }
}

void VideoDepacketizer::beginNal(const uint8_t* header, size_t headerSize)
{
    appendBytes(kStartCode, 4);
    appendBytes(header, headerSize);
}

// A unit that would grow past 16 MiB is damaged and these bytes are dropped, so the buffer never
// exceeds the cap.
void VideoDepacketizer::appendBytes(const uint8_t* data, size_t size)
{
    if (unit_.size() + size > kMaxUnitBytes) {
        damage(true);
        return;
    }
    unit_.insert(unit_.end(), data, data + size);
}

// The type comes from the low five bits of the first byte for H.264, and from bits 1 to 6 of it
// for H.265.
void VideoDepacketizer::addNal(const uint8_t* data, size_t size)
{
    if (size == 0)
        return;
    noteType(codec_ == VideoCodec::H264 ? data[0] & 0x1f : (data[0] >> 1) & 0x3f);
    beginNal(data, size);
}

void VideoDepacketizer::push(const RtpPacket& packet)
{
    if (haveSequence_ && packet.sequence != nextSequence_) {
        // Something was lost on the way (or the camera restarted its count): whatever unit
        // this packet belongs to, and the one before it, cannot be trusted.
        damage(false);
    }
    haveSequence_ = true;
    // The uint16 arithmetic wraps 65535 to 0, matching the RTP sequence counter.
    nextSequence_ = static_cast<uint16_t>(packet.sequence + 1);

    if (unitOpen_ && packet.timestamp != unitTimestamp_)
        finishUnit(); // a camera that never sets the marker bit
    // A unit's time is that of its first packet, extended by the timeline.
    if (!unitOpen_) {
        unitOpen_ = true;
        unitTimestamp_ = packet.timestamp;
        unitTime_ = timeline_.unwrap(packet.timestamp);
    }
    // An empty payload cannot hold even a NAL header.
    if (packet.payloadSize == 0) {
        damage(true);
    } else if (codec_ == VideoCodec::H264) {
        pushH264(packet.payload, packet.payloadSize);
    } else {
        pushH265(packet.payload, packet.payloadSize);
    }
    // The marker bit closes the unit after its last packet.
    if (packet.marker)
        finishUnit();
}

// Handles H.264 payloads: single NAL unit types 1 to 23, STAP-A and FU-A; any other type damages
// the unit. A new single or aggregated NAL arriving while a fragment is open means the fragment's
// end was lost.
void VideoDepacketizer::pushH264(const uint8_t* p, size_t size)
{
    const int type = p[0] & 0x1f;
    if (p[0] & 0x80) {
        damage(true); // forbidden bit: the sender says the unit is broken
        return;
    }
    if (type >= 1 && type <= 23) {
        if (fragmentOpen_) // a fragmented NAL never ended
            damage(true);
        addNal(p, size);
    } else if (type == 24) { // STAP-A
        if (fragmentOpen_)
            damage(true);
        // After the one-byte STAP-A header, each NAL is preceded by a 16-bit length. A zero
        // length, or one that runs past the packet, damages the unit; NALs already added stay in
        // it.
        size_t at = 1;
        while (at < size) {
            if (at + 2 > size) {
                damage(true);
                return;
            }
            const size_t length = read16(p + at);
            at += 2;
            if (length == 0 || at + length > size) {
                damage(true);
                return;
            }
            addNal(p + at, length);
            at += length;
        }
    } else if (type == 28) { // FU-A
        if (size < 3) {
            damage(true);
            return;
        }
        const bool start = p[1] & 0x80;
        const bool end = p[1] & 0x40;
        if (start) {
            if (fragmentOpen_)
                damage(true);
            // Rebuilds the NAL header from the indicator's forbidden and NRI bits and the FU
            // header's type. Indicator 0x7C with FU header 0x85 gives 0x65, a type 5 NAL.
            const uint8_t header = static_cast<uint8_t>((p[0] & 0xe0) | (p[1] & 0x1f));
            noteType(header & 0x1f);
            beginNal(&header, 1);
            fragmentOpen_ = true;
        } else if (!fragmentOpen_) {
            damage(true); // its start was lost
            return;
        }
        // Appends the payload after the indicator and FU header. The NAL stays open until a
        // fragment with the end bit arrives.
        appendBytes(p + 2, size - 2);
        if (end)
            fragmentOpen_ = false;
    } else {
        damage(true); // STAP-B, MTAP, FU-B: not sent in the packetisation cameras use
    }
}

// Handles H.265 payloads, which start with a two-byte payload header. withDecodingOrder adds a
// 2-byte DONL before the first aggregated NAL and after the FU header of a start fragment, and a
// 1-byte DOND before each later aggregated NAL.
void VideoDepacketizer::pushH265(const uint8_t* p, size_t size)
{
    if (size < 3 || (p[0] & 0x80)) {
        damage(true);
        return;
    }
    const int type = (p[0] >> 1) & 0x3f;
    const size_t don = withDecodingOrder_ ? 2 : 0;
    if (type <= 47) {
        if (fragmentOpen_)
            damage(true);
        addNal(p, size);
    } else if (type == 48) { // aggregation packet
        if (fragmentOpen_)
            damage(true);
        size_t at = 2;
        bool first = true;
        while (at < size) {
            at += first ? don : (withDecodingOrder_ ? 1 : 0);
            first = false;
            if (at + 2 > size) {
                damage(true);
                return;
            }
            const size_t length = read16(p + at);
            at += 2;
            // Each aggregated NAL needs at least its two-byte header.
            if (length < 2 || at + length > size) {
                damage(true);
                return;
            }
            addNal(p + at, length);
            at += length;
        }
    } else if (type == 49) { // fragmentation unit
        const uint8_t fu = p[2];
        const bool start = fu & 0x80;
        const bool end = fu & 0x40;
        // Example: a start fragment with DON has 3 + 2 = 5 header bytes, and a middle fragment has
        // 3. A packet no longer than its header holds no data and is refused.
        const size_t headerSize = 3 + (start ? don : 0);
        if (size <= headerSize) {
            damage(true);
            return;
        }
        if (start) {
            if (fragmentOpen_)
                damage(true);
            // Rebuilt header: the forbidden bit and the layer id's top bit come from the payload
            // header, the type comes from the FU header, and the second byte is copied unchanged.
            const uint8_t header[2] = { static_cast<uint8_t>((p[0] & 0x81) | ((fu & 0x3f) << 1)), p[1] };
            noteType(fu & 0x3f);
            beginNal(header, 2);
            fragmentOpen_ = true;
        } else if (!fragmentOpen_) {
            damage(true);
            return;
        }
        appendBytes(p + headerSize, size - headerSize);
        if (end)
            fragmentOpen_ = false;
    } else {
        damage(true); // PACI and reserved types
    }
}

// Closes the open unit. A unit that is not broken, holds no picture and stays under 1 MiB is not
// delivered. Its bytes and parameter-set flags carry over into the next unit, so they go out
// together with the picture that follows.
void VideoDepacketizer::finishUnit()
{
    const bool broken = damaged_ || fragmentOpen_;
    if (!broken && !picture_ && !unit_.empty() && unit_.size() < (1u << 20)) {
        // Parameter sets or messages sent as a unit of their own (some cameras mark them so):
        // they belong to the picture that follows.
        unitOpen_ = false;
        return;
    }
    // A broken unit always counts as dropped, even when empty. An intact unit is also dropped
    // while waiting for a key picture after damage. A delivered unit passes a copy of the buffer
    // to the sink and ends the wait for a key picture.
    if (!unit_.empty() || broken) {
        if (broken) {
            ++droppedUnits_;
            waitingForKey_ = true;
        } else if (waitingForKey_ && !key_) {
            ++droppedUnits_;
        } else {
            waitingForKey_ = false;
            VideoUnit unit;
            unit.bytes = unit_;
            unit.rtpTime = unitTime_;
            unit.keyFrame = key_;
            // For H.265, the flag also needs the VPS.
            unit.hasParameterSets = sps_ && pps_ && (codec_ == VideoCodec::H264 || vps_);
            ++deliveredUnits_;
            sink_(unit);
        }
    }
    // Every path except the carry-over above resets the state for the next unit.
    unit_.clear();
    unitOpen_ = false;
    fragmentOpen_ = false;
    damaged_ = false;
    key_ = picture_ = vps_ = sps_ = pps_ = false;
}

SoundDepacketizer::SoundDepacketizer(SoundFormat format, Sink sink)
    : format_(format)
    , sink_(std::move(sink))
{
}

// A sequence gap drops any half-built AAC frame. Every packet advances the timeline, even one that
// yields no frame. For other codecs, each non-empty payload becomes one frame.
void SoundDepacketizer::push(const RtpPacket& packet)
{
    if (haveSequence_ && packet.sequence != nextSequence_) {
        fragment_.clear(); // half a frame is no frame
        fragmentSize_ = 0;
    }
    haveSequence_ = true;
    nextSequence_ = static_cast<uint16_t>(packet.sequence + 1);
    const int64_t time = timeline_.unwrap(packet.timestamp);
    if (format_.codec == SoundCodec::Aac) {
        pushAac(packet, time);
        return;
    }
    if (packet.payloadSize == 0)
        return;
    SoundFrame frame;
    frame.bytes = { packet.payload, packet.payloadSize };
    frame.rtpTime = time;
    sink_(frame);
}

// AAC with AU headers: the first 16 bits give the length of the header section in bits. Each
// header holds sizeLength bits of frame size and then indexLength bits of index, which are never
// read. Example: sizeLength 13 and indexLength 3 make 16 bits per header, so a length of 32 means
// two frames, 4 header bytes, and data starting at byte 6.
void SoundDepacketizer::pushAac(const RtpPacket& packet, int64_t time)
{
    const uint8_t* p = packet.payload;
    const size_t size = packet.payloadSize;
    if (size < 2) {
        ++badPackets_;
        return;
    }
    const size_t headerBits = read16(p);
    const size_t headerBytes = (headerBits + 7) / 8;
    const size_t perHeader = static_cast<size_t>(format_.sizeLength + format_.indexLength);
    // Refused when there are no headers, the format gives no header width, the length is not a
    // whole number of headers, or the headers run past the packet.
    if (headerBits == 0 || perHeader == 0 || headerBits % perHeader != 0 || 2 + headerBytes > size) {
        ++badPackets_;
        return;
    }
    const size_t count = headerBits / perHeader;
    std::vector<size_t> sizes;
    sizes.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        size_t value = 0;
        for (int b = 0; b < format_.sizeLength; ++b) {
            const size_t bit = i * perHeader + static_cast<size_t>(b);
            value = value << 1 | ((p[2 + bit / 8] >> (7 - bit % 8)) & 1);
        }
        sizes.push_back(value);
    }
    const uint8_t* data = p + 2 + headerBytes;
    const size_t available = size - 2 - headerBytes;
    if (count == 1 && (sizes[0] > available || !fragment_.empty())) {
        // One frame over several packets: its header gives the whole frame's size each time.
        if (fragment_.empty()) {
            fragmentSize_ = sizes[0];
            fragmentTime_ = time;
        }
        // Refused when the repeated size changes, the pieces would exceed it, or it passes 64 KiB;
        // the partial frame is then dropped.
        if (sizes[0] != fragmentSize_ || fragment_.size() + available > fragmentSize_ || fragmentSize_ > kMaxSoundFrameBytes) {
            ++badPackets_;
            fragment_.clear();
            return;
        }
        fragment_.insert(fragment_.end(), data, data + available);
        // Once complete, the frame is delivered with the time of its first fragment. A marker
        // before completion means the rest will never arrive.
        if (fragment_.size() == fragmentSize_) {
            SoundFrame frame;
            frame.bytes = fragment_;
            frame.rtpTime = fragmentTime_;
            sink_(frame);
            fragment_.clear();
        } else if (packet.marker) {
            ++badPackets_;
            fragment_.clear();
        }
        return;
    }
    size_t at = 0;
    for (size_t i = 0; i < count; ++i) {
        // A zero size, or a frame that runs past the data, ends the packet; frames already
        // delivered stay delivered.
        if (sizes[i] == 0 || at + sizes[i] > available) {
            ++badPackets_;
            return;
        }
        SoundFrame frame;
        frame.bytes = { data + at, sizes[i] };
        frame.rtpTime = time + static_cast<int64_t>(i) * 1024; // an AAC frame holds 1024 samples
        sink_(frame);
        at += sizes[i];
    }
}

// Reads the picture size from one SPS NAL unit, header included: 1 header byte for H.264, 2 for
// H.265. At most 4096 bytes after the header are unescaped, which bounds the copy.
bool spsPictureSize(VideoCodec codec, std::span<const uint8_t> nal, int& width, int& height)
{
    const size_t headerSize = codec == VideoCodec::H265 ? 2 : 1;
    if (nal.size() <= headerSize)
        return false;
    const std::vector<uint8_t> rbsp = unescape(nal.subspan(headerSize, std::min<size_t>(nal.size() - headerSize, 4096)));
    BitReader reader(rbsp);
    if (codec == VideoCodec::H264)
        return h264Size(reader, width, height);
    if (codec == VideoCodec::H265)
        return h265Size(reader, width, height);
    return false;
}

// Finds the first SPS in a unit with start codes and reads its size through spsPictureSize.
// Returns false when there is no SPS or it does not parse.
bool unitPictureSize(VideoCodec codec, std::span<const uint8_t> unit, int& width, int& height)
{
    // Units from the depacketiser put four-byte start codes before every NAL unit; a plain
    // scan for 00 00 01 finds them (and three-byte ones from the description).
    size_t at = 0;
    while (at + 3 < unit.size()) {
        // Searches for a 1 starting at at + 2, leaving room for two zeros before it. A 1 not
        // preceded by two zeros makes the search resume just past that 1.
        const uint8_t* found = static_cast<const uint8_t*>(std::memchr(unit.data() + at + 2, 1, unit.size() - at - 2));
        if (!found)
            return false;
        const size_t one = static_cast<size_t>(found - unit.data());
        if (unit[one - 1] != 0 || unit[one - 2] != 0) {
            at = one - 1;
            continue;
        }
        const size_t begin = one + 1;
        if (begin >= unit.size())
            return false;
        const int type = codec == VideoCodec::H265 ? (unit[begin] >> 1) & 0x3f : unit[begin] & 0x1f;
        if ((codec == VideoCodec::H264 && type == 7) || (codec == VideoCodec::H265 && type == 33)) {
            // To the next start code, or the end.
            size_t end = begin;
            // The SPS ends at the next 00 00 01 or 00 00 00, which also catches a four-byte start
            // code. With neither, it runs to the end of the unit.
            while (end + 2 < unit.size() && !(unit[end] == 0 && unit[end + 1] == 0 && (unit[end + 2] == 1 || unit[end + 2] == 0)))
                ++end;
            if (end + 2 >= unit.size())
                end = unit.size();
            return spsPictureSize(codec, unit.subspan(begin, end - begin), width, height);
        }
        // Not an SPS: continue from this NAL's header so the next start code is found.
        at = begin;
    }
    return false;
}

} // namespace vantry::netcam::detail
