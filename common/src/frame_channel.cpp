/*
 * Links a camera station that writes video frames to readers in other processes through a
 * per-camera named shared-memory object and a named mutex, both named from the camera index. The
 * object holds one record: a second stamp, a count stamp and a payload length as little-endian
 * 32-bit words, then the payload. The writer grows the object by recreating it when a frame does
 * not fit; the reader maps it on first use and maps it again when it has been replaced or has
 * outgrown the mapping. Helpers build and parse the format, password and name blocks and map media
 * subtype GUIDs to pixel formats.
 */
#include "common/frame_channel.h"

#include "common/avi_format.h"
#include "platform/byte_order.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace vantry::common {

namespace {

constexpr const char* kCannotCreate = "Cannot create buffer!";
constexpr const char* kCannotOpen = "Cannot open buffer!";

// Lays the fields out as a GUID in memory: the first three little-endian, the last eight bytes as
// given.
SubtypeGuid makeGuid(uint32_t data1, uint16_t data2, uint16_t data3, std::array<uint8_t, 8> data4)
{
    SubtypeGuid guid {};
    platform::putLe32(guid.data(), data1);
    platform::putLe16(guid.data() + 4, data2);
    platform::putLe16(guid.data() + 6, data3);
    std::copy(data4.begin(), data4.end(), guid.begin() + 8);
    return guid;
}

// Shared tail of the four RGB subtypes; only their first field differs.
constexpr std::array<uint8_t, 8> kRgbTail { 0x9f, 0x53, 0x00, 0x20, 0xaf, 0x0b, 0xa7, 0x70 };

std::string numbered(const char* base, int cameraIndex)
{
    char name[40];
    // The number is one-based and at least two digits: camera index 0 gives base + "01", index 11
    // gives base + "12".
    std::snprintf(name, sizeof name, "%s%02d", base, cameraIndex + 1);
    return name;
}

} // namespace

std::string frameMappingName(int cameraIndex)
{
    return numbered("ZtMemMapFile", cameraIndex);
}
std::string frameMutexName(int cameraIndex)
{
    return numbered("ZtMemMapFileMutex", cameraIndex);
}

SubtypeGuid fourccSubtype(uint32_t fourcc)
{
    // The fourcc goes into the first field under a common tail, so each fourcc gives its own GUID.
    return makeGuid(fourcc, 0x0000, 0x0010, { 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71 });
}
SubtypeGuid rgb24Subtype()
{
    return makeGuid(0xe436eb7d, 0x524f, 0x11ce, kRgbTail);
}
SubtypeGuid rgb32Subtype()
{
    return makeGuid(0xe436eb7e, 0x524f, 0x11ce, kRgbTail);
}
SubtypeGuid rgb555Subtype()
{
    return makeGuid(0xe436eb7c, 0x524f, 0x11ce, kRgbTail);
}
SubtypeGuid rgb565Subtype()
{
    return makeGuid(0xe436eb7b, 0x524f, 0x11ce, kRgbTail);
}

codec::PixelFormat pixelFormatOfSubtype(const SubtypeGuid& subtype)
{
    using codec::PixelFormat;
    struct Known {
        SubtypeGuid guid;
        PixelFormat format;
    };
    // Built once on first call; two fourccs each map to Yvu9 and to I420, and rgb565Subtype has no
    // entry, so it gives Unknown.
    static const Known known[] = {
        { fourccSubtype(MakeFourcc('Y', 'U', 'Y', '2')), PixelFormat::Yuy2 },
        { fourccSubtype(MakeFourcc('Y', 'V', 'U', '9')), PixelFormat::Yvu9 },
        { fourccSubtype(MakeFourcc('I', 'F', '0', '9')), PixelFormat::Yvu9 },
        { fourccSubtype(MakeFourcc('I', 'Y', 'U', 'V')), PixelFormat::I420 },
        { fourccSubtype(MakeFourcc('I', '4', '2', '0')), PixelFormat::I420 },
        { fourccSubtype(MakeFourcc('Y', 'V', '1', '2')), PixelFormat::Yv12 },
        { rgb24Subtype(), PixelFormat::Rgb24 },
        { rgb32Subtype(), PixelFormat::Rgb32 },
        { rgb555Subtype(), PixelFormat::Rgb555 },
    };
    for (const Known& entry : known)
        if (entry.guid == subtype)
            return entry.format;
    return PixelFormat::Unknown;
}

// A 40-byte bitmap header with bytes 24 to 39 left zero, followed by the 16-byte subtype at offset
// 40, 56 bytes in all.
std::vector<uint8_t> buildFormatBlock(const FrameBitmapHeader& header, const SubtypeGuid& subtype)
{
    std::vector<uint8_t> out(40 + subtype.size(), 0);
    platform::putLe32(out.data(), 40);
    platform::putLe32(out.data() + 4, static_cast<uint32_t>(header.width));
    platform::putLe32(out.data() + 8, static_cast<uint32_t>(header.height));
    platform::putLe16(out.data() + 12, static_cast<uint16_t>(header.planes));
    platform::putLe16(out.data() + 14, static_cast<uint16_t>(header.bitCount));
    platform::putLe32(out.data() + 16, header.compression);
    platform::putLe32(out.data() + 20, header.sizeImage);
    std::copy(subtype.begin(), subtype.end(), out.begin() + 40);
    return out;
}

std::optional<FormatBlock> parseFormatBlock(std::span<const uint8_t> data)
{
    if (data.size() < 40)
        return std::nullopt;
    const uint32_t headerSize = platform::getLe32(data.data());
    // The header size may be larger than 40 (up to 1024), and the subtype is taken right after it,
    // so a 48-byte header puts it at offset 48; only the first 24 header bytes are read.
    if (headerSize < 40 || headerSize > 1024 || data.size() < headerSize + 16)
        return std::nullopt;
    FormatBlock block;
    block.header.size = headerSize;
    block.header.width = static_cast<int32_t>(platform::getLe32(data.data() + 4));
    block.header.height = static_cast<int32_t>(platform::getLe32(data.data() + 8));
    block.header.planes = platform::getLe16(data.data() + 12);
    block.header.bitCount = platform::getLe16(data.data() + 14);
    block.header.compression = platform::getLe32(data.data() + 16);
    block.header.sizeImage = platform::getLe32(data.data() + 20);
    std::copy_n(data.begin() + headerSize, 16, block.subtype.begin());
    return block;
}

// A 32-bit length, the password bytes and two zero bytes: "abc" gives 9 bytes.
std::vector<uint8_t> buildPasswordBlock(std::string_view password)
{
    std::vector<uint8_t> out(4 + password.size() + 2, 0);
    platform::putLe32(out.data(), static_cast<uint32_t>(password.size()));
    std::memcpy(out.data() + 4, password.data(), password.size());
    return out;
}

// The name followed by a single NUL.
std::vector<uint8_t> buildNameBlock(std::string_view name)
{
    std::vector<uint8_t> out(name.begin(), name.end());
    out.push_back(0);
    return out;
}

// ---------------------------------------------------------------------------------------
// FrameChannelWriter

FrameChannelWriter::FrameChannelWriter(int cameraIndex)
    : cameraIndex_(cameraIndex)
{
}

FrameChannelWriter::~FrameChannelWriter()
{
    release();
}

// Dropping the memory removes the name for readers, as the comment in create says; the mutex is
// dropped with it.
void FrameChannelWriter::release()
{
    memory_.reset();
    mutex_.reset();
}

size_t FrameChannelWriter::mappingBytes() const
{
    return memory_ ? memory_->size() : 0;
}

// Returns 1 on success, 0 with lastError_ set when the payload is over the limit or creation
// fails.
int FrameChannelWriter::create(size_t payloadBytes)
{
    if (payloadBytes > kMaxFramePayloadBytes) {
        lastError_ = kCannotCreate;
        return 0;
    }
    // Payloads below kMinFramePayloadBytes still get the minimum size, so small frames do not
    // force a recreate each time they grow a little.
    const size_t wanted = std::max(payloadBytes, kMinFramePayloadBytes) + kFrameRecordHeaderBytes;
    // An object already large enough, with its mutex, is kept.
    if (memory_ && memory_->size() >= wanted && mutex_)
        return 1;
    std::string error;
    // Dropping the creator removes the name, so the old object goes before the new one is
    // made; a reader still on the old one sees it replaced and maps the new one.
    memory_.reset();
    auto memory = platform::SharedMemory::create(frameMappingName(cameraIndex_), wanted, &error);
    std::unique_ptr<platform::NamedMutex> mutex;
    if (memory) {
        // An existing mutex is reused; only a first creation makes a new one.
        mutex = mutex_ ? std::move(mutex_) : platform::NamedMutex::create(frameMutexName(cameraIndex_), &error);
    }
    // On failure both objects are gone, so the next write tries to create them again.
    if (!memory || !mutex) {
        release();
        lastError_ = kCannotCreate;
        return 0;
    }
    memory_ = std::move(memory);
    mutex_ = std::move(mutex);
    return 1;
}

size_t FrameChannelWriter::write(std::span<const uint8_t> data, FrameStamps stamps)
{
    if (data.size() > kMaxFramePayloadBytes)
        return 0;
    // The object is recreated only when this frame does not fit.
    if ((!memory_ || memory_->size() < data.size() + kFrameRecordHeaderBytes) && !create(data.size()))
        return 0;
    // The record is written only under the named mutex, so a reader never copies a half-written
    // frame.
    platform::NamedMutexLock lock(*mutex_);
    if (!lock.ownsLock())
        return 0;
    uint8_t* record = memory_->data();
    platform::putLe32(record, stamps.second);
    platform::putLe32(record + 4, stamps.count);
    platform::putLe32(record + 8, static_cast<uint32_t>(data.size()));
    if (!data.empty())
        std::memcpy(record + kFrameRecordHeaderBytes, data.data(), data.size());
    // Returns the payload length; an empty frame also gives 0, the same value as a failure.
    return data.size();
}

// ---------------------------------------------------------------------------------------
// FrameChannelReader

FrameChannelReader::FrameChannelReader(int cameraIndex)
    : cameraIndex_(cameraIndex)
{
}

FrameChannelReader::~FrameChannelReader()
{
    close();
}

void FrameChannelReader::close()
{
    memory_.reset();
    mutex_.reset();
}

// Returns 1 when both the memory and the mutex open, else 0 with lastError_ set and nothing held.
int FrameChannelReader::open()
{
    close();
    std::string error;
    auto memory = platform::SharedMemory::open(frameMappingName(cameraIndex_), kFrameRecordHeaderBytes, &error);
    auto mutex = memory ? platform::NamedMutex::open(frameMutexName(cameraIndex_), &error) : nullptr;
    if (!memory || !mutex) {
        lastError_ = kCannotOpen;
        return 0;
    }
    memory_ = std::move(memory);
    mutex_ = std::move(mutex);
    return 1;
}

// Copy runs under the named mutex with a pointer into the mapping and the length, and must not
// keep the pointer. Returns the stored length, or nullopt when the objects cannot be opened, the
// lock is not had within lockTimeoutMs or the record does not fit after one remap.
template <typename Copy> std::optional<size_t> FrameChannelReader::readWith(FrameStamps* stamps, int lockTimeoutMs, Copy copy)
{
    // A station that ended and started again made new objects under the same names.
    if (memory_ && memory_->isReplaced())
        close();
    if (!memory_ && !open())
        return std::nullopt;
    for (int attempt = 0; attempt < 2; ++attempt) {
        size_t length = 0;
        bool fits = false;
        {
            platform::NamedMutexLock lock(*mutex_, lockTimeoutMs);
            if (!lock.ownsLock())
                return std::nullopt;
            const uint8_t* record = memory_->data();
            length = platform::getLe32(record + 8);
            // The stored length is compared with the mapped size so a length written after the
            // object grew cannot read past this mapping.
            fits = length <= memory_->size() - kFrameRecordHeaderBytes;
            if (fits) {
                if (stamps) {
                    stamps->second = platform::getLe32(record);
                    stamps->count = platform::getLe32(record + 4);
                }
                copy(record + kFrameRecordHeaderBytes, length);
                return length;
            }
        }
        // The station grew the object after we mapped it: map it again, once.
        if (length > kMaxFramePayloadBytes || !open())
            return std::nullopt;
    }
    return std::nullopt;
}

std::optional<size_t> FrameChannelReader::read(std::vector<uint8_t>* data, FrameStamps* stamps, int lockTimeoutMs)
{
    // A null data still returns the length and stamps without copying.
    return readWith(stamps, lockTimeoutMs, [data](const uint8_t* bytes, size_t length) {
        if (data)
            data->assign(bytes, bytes + length);
    });
}

std::optional<size_t> FrameChannelReader::readInto(uint8_t* buffer, size_t expectedBytes, FrameStamps* stamps, int lockTimeoutMs)
{
    // Copies only when the frame has exactly expectedBytes; otherwise the length is returned and
    // the buffer is left untouched, so callers must compare the result.
    return readWith(stamps, lockTimeoutMs, [buffer, expectedBytes](const uint8_t* bytes, size_t length) {
        if (buffer && length == expectedBytes)
            std::memcpy(buffer, bytes, length);
    });
}

} // namespace vantry::common
