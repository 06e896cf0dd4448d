/*
 * Converts the fixed-layout AVI records (main header, stream header, bitmap info header, a GSM
 * wave format and a time mark) to and from little-endian byte images, and inspects compressed
 * video payloads to decide whether a frame starts a key picture. Each serialize writes its fields
 * at the same offsets its parse reads them from, so a round trip keeps every field except where a
 * cast narrows a value. The parsers take a bare pointer and, apart from TimeMark::parse, check no
 * length; the caller must guarantee enough bytes. Key-frame detection picks a parser from the
 * compression code: H.264 and HEVC codes go through a shared start-code walk, and any other code
 * is read as an H.263-style picture header.
 */
#include "common/avi_format.h"

namespace vantry::common {

// Bytes are taken low byte first, the order in which the code is stored in the file; for example
// 0x34363248 gives "H264". A byte outside printable ASCII becomes '?', so the result is always
// four printable characters.
std::string FourccText(uint32_t fourcc)
{
    std::string text(4, ' ');
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>((fourcc >> (8 * i)) & 0xff);
        text[static_cast<size_t>(i)] = (c >= 0x20 && c < 0x7f) ? c : '?';
    }
    return text;
}

std::array<uint8_t, AviMainHeader::kSize> AviMainHeader::serialize() const
{
    std::array<uint8_t, kSize> b {};
    // The ten words go out in this order at offsets 0, 4, ... 36; the zero-initialised array
    // supplies the remaining bytes.
    const uint32_t words[] = { microSecPerFrame, maxBytesPerSec, paddingGranularity,  flags, totalFrames,
                               initialFrames,    streams,        suggestedBufferSize, width, height };
    for (size_t i = 0; i < std::size(words); ++i)
        platform::putLe32(b.data() + 4 * i, words[i]);
    return b; // the last 16 bytes are reserved zeros
}

// Reads back the same ten words at the same offsets and ignores the reserved tail; p must have at
// least kSize readable bytes, which the reader ensures by checking the chunk size first.
AviMainHeader AviMainHeader::parse(const uint8_t* p)
{
    AviMainHeader h;
    h.microSecPerFrame = platform::getLe32(p);
    h.maxBytesPerSec = platform::getLe32(p + 4);
    h.paddingGranularity = platform::getLe32(p + 8);
    h.flags = platform::getLe32(p + 12);
    h.totalFrames = platform::getLe32(p + 16);
    h.initialFrames = platform::getLe32(p + 20);
    h.streams = platform::getLe32(p + 24);
    h.suggestedBufferSize = platform::getLe32(p + 28);
    h.width = platform::getLe32(p + 32);
    h.height = platform::getLe32(p + 36);
    return h;
}

// Thirty-two-bit words and the two 16-bit fields priority and language fill offsets 0 to 47; the
// frame rectangle follows as four 16-bit values at 48 to 55, stored by their two's-complement bit
// pattern.
std::array<uint8_t, AviStreamHeader::kSize> AviStreamHeader::serialize() const
{
    std::array<uint8_t, kSize> b {};
    uint8_t* p = b.data();
    platform::putLe32(p, type);
    platform::putLe32(p + 4, handler);
    platform::putLe32(p + 8, flags);
    platform::putLe16(p + 12, priority);
    platform::putLe16(p + 14, language);
    platform::putLe32(p + 16, initialFrames);
    platform::putLe32(p + 20, scale);
    platform::putLe32(p + 24, rate);
    platform::putLe32(p + 28, start);
    platform::putLe32(p + 32, length);
    platform::putLe32(p + 36, suggestedBufferSize);
    platform::putLe32(p + 40, quality);
    platform::putLe32(p + 44, sampleSize);
    platform::putLe16(p + 48, static_cast<uint16_t>(frameLeft));
    platform::putLe16(p + 50, static_cast<uint16_t>(frameTop));
    platform::putLe16(p + 52, static_cast<uint16_t>(frameRight));
    platform::putLe16(p + 54, static_cast<uint16_t>(frameBottom));
    return b;
}

AviStreamHeader AviStreamHeader::parse(const uint8_t* p)
{
    AviStreamHeader h;
    h.type = platform::getLe32(p);
    h.handler = platform::getLe32(p + 4);
    h.flags = platform::getLe32(p + 8);
    h.priority = platform::getLe16(p + 12);
    h.language = platform::getLe16(p + 14);
    h.initialFrames = platform::getLe32(p + 16);
    h.scale = platform::getLe32(p + 20);
    h.rate = platform::getLe32(p + 24);
    h.start = platform::getLe32(p + 28);
    h.length = platform::getLe32(p + 32);
    h.suggestedBufferSize = platform::getLe32(p + 36);
    h.quality = platform::getLe32(p + 40);
    h.sampleSize = platform::getLe32(p + 44);
    // Reinterpreting the stored bits as int16_t lets a negative rectangle edge survive a round
    // trip.
    h.frameLeft = static_cast<int16_t>(platform::getLe16(p + 48));
    h.frameTop = static_cast<int16_t>(platform::getLe16(p + 50));
    h.frameRight = static_cast<int16_t>(platform::getLe16(p + 52));
    h.frameBottom = static_cast<int16_t>(platform::getLe16(p + 54));
    return h;
}

// Fields follow the BITMAPINFOHEADER order: 4+4+4+2+2 bytes, then six 32-bit words, 40 bytes in
// total. Signed width, height and resolution are written by their bit pattern.
std::vector<uint8_t> serializeBitmapInfoHeader(const codec::BitmapInfoHeader& header)
{
    std::vector<uint8_t> b;
    b.reserve(codec::BitmapInfoHeader::kSize);
    // The stored header is always the 40-byte form, whatever size a parsed one claimed.
    platform::appendLe32(b, codec::BitmapInfoHeader::kSize);
    platform::appendLe32(b, static_cast<uint32_t>(header.width));
    platform::appendLe32(b, static_cast<uint32_t>(header.height));
    platform::appendLe16(b, header.planes);
    platform::appendLe16(b, header.bitCount);
    platform::appendLe32(b, header.compression);
    platform::appendLe32(b, header.sizeImage);
    platform::appendLe32(b, static_cast<uint32_t>(header.xPelsPerMeter));
    platform::appendLe32(b, static_cast<uint32_t>(header.yPelsPerMeter));
    platform::appendLe32(b, header.clrUsed);
    platform::appendLe32(b, header.clrImportant);
    return b;
}

// Unlike serialize, keeps the size field as stored in the file; the 40 bytes read here must be
// present, which this function does not check.
codec::BitmapInfoHeader parseBitmapInfoHeader(const uint8_t* p)
{
    codec::BitmapInfoHeader h;
    h.size = platform::getLe32(p);
    h.width = static_cast<int32_t>(platform::getLe32(p + 4));
    h.height = static_cast<int32_t>(platform::getLe32(p + 8));
    h.planes = platform::getLe16(p + 12);
    h.bitCount = platform::getLe16(p + 14);
    h.compression = platform::getLe32(p + 16);
    h.sizeImage = platform::getLe32(p + 20);
    h.xPelsPerMeter = static_cast<int32_t>(platform::getLe32(p + 24));
    h.yPelsPerMeter = static_cast<int32_t>(platform::getLe32(p + 28));
    h.clrUsed = platform::getLe32(p + 32);
    h.clrImportant = platform::getLe32(p + 36);
    return h;
}

// Fields not set here keep whatever defaults codec::BitmapInfoHeader gives them; RecordAviSetup
// passes width x height x 3 as sizeImage, matching the 24 bits per pixel set here.
codec::BitmapInfoHeader recordVideoBitmapHeader(int32_t width, int32_t height, uint32_t compression, uint32_t sizeImage)
{
    codec::BitmapInfoHeader h;
    h.width = width;
    h.height = height;
    h.bitCount = 24;
    h.compression = compression;
    h.sizeImage = sizeImage;
    return h;
}

// Produces 20 bytes: an 18-byte wave format header whose last word says two extra bytes follow,
// then the samples per block. RecordAudioStream uses the same block size as the stream's scale and
// sample size, so the format and the stream header agree.
std::vector<uint8_t> GsmWaveFormat()
{
    std::vector<uint8_t> b;
    platform::appendLe16(b, kWaveFormatGsm610);
    platform::appendLe16(b, 1); // mono
    platform::appendLe32(b, kGsmSampleRate);
    platform::appendLe32(b, kGsmBytesPerSecond);
    platform::appendLe16(b, static_cast<uint16_t>(kGsmBlockBytes));
    platform::appendLe16(b, 0); // bits per sample: not meaningful for GSM
    platform::appendLe16(b, 2); // extra bytes
    platform::appendLe16(b, static_cast<uint16_t>(kGsmBlockSamples));
    return b;
}

std::array<uint8_t, TimeMark::kSize> TimeMark::serialize() const
{
    std::array<uint8_t, kSize> b {};
    // The tag at the front is what TimeMark::parse checks; the writer stores this record as the
    // payload of a JUNK chunk.
    platform::putLe32(b.data(), fourcc::kTimeMark);
    platform::putLe32(b.data() + 4, static_cast<uint32_t>(firstFrameTime));
    platform::putLe32(b.data() + 8, static_cast<uint32_t>(lastFrameTime));
    platform::putLe32(b.data() + 12, videoFrames);
    platform::putLe32(b.data() + 16, kind);
    return b;
}

bool TimeMark::parse(const uint8_t* p, size_t size, TimeMark& out)
{
    // A short buffer or a wrong tag returns false and leaves out untouched.
    if (size < kSize || platform::getLe32(p) != fourcc::kTimeMark)
        return false;
    out.firstFrameTime = static_cast<int32_t>(platform::getLe32(p + 4));
    out.lastFrameTime = static_cast<int32_t>(platform::getLe32(p + 8));
    out.videoFrames = platform::getLe32(p + 12);
    // Any nonzero stored kind reads back as 1.
    out.kind = platform::getLe32(p + 16) ? 1u : 0u;
    return true;
}

bool IsIntraPicture(const uint8_t* data, size_t size)
{
    // Picture start code (22 bits), temporal reference (8), then PTYPE whose ninth bit is the
    // picture coding type: 0 intra, 1 inter.
    if (size < 5 || data[0] != 0 || data[1] != 0 || (data[2] & 0xfc) != 0x80)
        return true;
    // The coding-type bit is bit 38 counted from the start of the buffer; 38 / 8 = 4 and 7 - 38 %
    // 8 = 1, so the test reads bit 1 (mask 0x02) of data[4], which the size check makes readable.
    constexpr int kCodingTypeBit = 22 + 8 + 8;
    const int byteIndex = kCodingTypeBit / 8;
    const int bitInByte = 7 - kCodingTypeBit % 8;
    return ((data[byteIndex] >> bitInByte) & 1) == 0;
}

bool IsH264Compression(uint32_t compression)
{
    // The codes other writers use for the same byte-stream layout.
    for (uint32_t code :
         { fourcc::kH264, MakeFourcc('h', '2', '6', '4'), MakeFourcc('X', '2', '6', '4'), MakeFourcc('x', '2', '6', '4') })
        if (compression == code)
            return true;
    return false;
}

namespace {

// The role a codec-specific lambda assigns to the first header byte after a start code.
enum class NalRole { KeySlice, OtherSlice, SequenceParameters, Other };

// Walks an access unit's start codes (00 00 01; a four-byte 00 00 00 01 ends in the same three
// bytes): the first coded slice decides; without one within size, a sequence parameter set
// seen counts as a key frame, its slice lying beyond what was read.
template <typename Classify> bool FirstSliceIsKey(const uint8_t* data, size_t size, Classify roleOf)
{
    bool sawSps = false;
    size_t i = 0;
    // i + 3 < size keeps the header byte after the start code readable; an empty or too-short
    // buffer returns false. After a match the scan skips the start code and header byte and
    // continues byte by byte. Example: 00 00 00 01 67 ... 00 00 01 65 first matches at i = 1 (type
    // 7, parameters seen), then the later 65 gives type 5 and returns true.
    while (i + 3 < size) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) {
            ++i;
            continue;
        }
        switch (roleOf(data[i + 3])) {
        case NalRole::KeySlice:
            return true;
        case NalRole::OtherSlice:
            return false;
        case NalRole::SequenceParameters:
            sawSps = true;
            break;
        case NalRole::Other:
            break;
        }
        i += 4;
    }
    return sawSps;
}

} // namespace

bool IsH264KeyFrame(const uint8_t* data, size_t size)
{
    return FirstSliceIsKey(data, size, [](uint8_t header) {
        // H.264 keeps the NAL type in the low five bits: 0x65 gives 5 (key slice), 0x41 gives 1
        // (other slice), 0x67 gives 7 (sequence parameters).
        const int type = header & 0x1f;
        if (type >= 1 && type <= 5)
            return type == 5 ? NalRole::KeySlice : NalRole::OtherSlice; // 5: IDR
        return type == 7 ? NalRole::SequenceParameters : NalRole::Other;
    });
}

bool IsHevcCompression(uint32_t compression)
{
    for (uint32_t code :
         { fourcc::kHevc, MakeFourcc('h', 'e', 'v', 'c'), MakeFourcc('H', '2', '6', '5'), MakeFourcc('h', '2', '6', '5') })
        if (compression == code)
            return true;
    return false;
}

bool IsHevcKeyFrame(const uint8_t* data, size_t size)
{
    return FirstSliceIsKey(data, size, [](uint8_t header) {
        // HEVC keeps the NAL type in bits 1 to 6 of the first header byte: 0x26 gives 19 (key
        // slice), 0x02 gives 1 (other slice), 0x42 gives 33 (sequence parameters), 0x40 gives 32
        // (other).
        const int type = (header >> 1) & 0x3f;
        if (type < 32) // a coded slice; 16..23 are intra random-access pictures (BLA, IDR, CRA)
            return type >= 16 && type <= 23 ? NalRole::KeySlice : NalRole::OtherSlice;
        return type == 33 ? NalRole::SequenceParameters : NalRole::Other;
    });
}

// Codes that are neither H.264 nor HEVC go to the H.263 check, which treats anything it cannot
// read as intra.
bool IsVideoKeyFrame(uint32_t compression, const uint8_t* data, size_t size)
{
    if (IsH264Compression(compression))
        return IsH264KeyFrame(data, size);
    if (IsHevcCompression(compression))
        return IsHevcKeyFrame(data, size);
    return IsIntraPicture(data, size);
}

} // namespace vantry::common
