/*
 * Reads an AVI recording's structure without loading its media: checks the RIFF AVI form header,
 * walks the top-level chunks up to the smaller of the declared form end and the file size, parses
 * the first hdrl list into the main header and stream headers with their formats, and records
 * where the first movi list and the idx1 index lie. From which of these are complete it sets the
 * file's state to Finished or Unfinished, then parses any record info stored after the form. File
 * offsets of the parsed header payloads are stored next to the values. Fixed caps bound the work
 * done on damaged input.
 */
#include "common/avi_reader.h"

#include "record_file_io.h"

#include <algorithm>
#include <fcntl.h>

namespace vantry::common {

namespace {

// Caps: an hdrl list over 1 MiB stops the walk, streams past the sixteenth are skipped, and at
// most 4096 top-level chunks are visited.
constexpr uint32_t kMaxHeaderListBytes = 1u << 20;
constexpr size_t kMaxStreams = 16;
constexpr int kMaxTopLevelChunks = 4096;

// data is the hdrl payload after its list type and filePos its offset in the file, so recorded
// positions are absolute. Succeeds only with a main header and at least one stream that had a strh
// chunk.
bool ParseHeaderList(const uint8_t* data, size_t size, uint64_t filePos, AviFileInfo& out)
{
    bool haveMain = false;
    size_t pos = 0;
    while (pos + 8 <= size) {
        const uint32_t id = platform::getLe32(data + pos);
        const size_t chunkSize = platform::getLe32(data + pos + 4);
        // The subtraction cannot wrap because the loop condition guarantees pos + 8 <= size; a
        // chunk claiming more bytes than remain ends the walk.
        if (chunkSize > size - pos - 8)
            break;
        const uint8_t* payload = data + pos + 8;
        if (id == fourcc::kAvih && chunkSize >= AviMainHeader::kSize) {
            out.mainHeader = AviMainHeader::parse(payload);
            // Example: an avih chunk at pos 0 of a list read from file offset 24 puts the header
            // payload at 24 + 0 + 8 = 32.
            out.mainHeaderPos = filePos + pos + 8;
            haveMain = true;
        } else if (id == fourcc::kList && chunkSize >= 4 && platform::getLe32(payload) == fourcc::kStrl
                   && out.streams.size() < kMaxStreams) {
            AviStreamInfo stream;
            bool haveHeader = false;
            size_t inner = 4;
            while (inner + 8 <= chunkSize) {
                const uint32_t innerId = platform::getLe32(payload + inner);
                const size_t innerSize = platform::getLe32(payload + inner + 4);
                if (innerSize > chunkSize - inner - 8)
                    break;
                if (innerId == fourcc::kStrh && innerSize >= AviStreamHeader::kSize) {
                    stream.header = AviStreamHeader::parse(payload + inner + 8);
                    stream.headerPos = filePos + pos + 8 + inner + 8;
                    haveHeader = true;
                } else if (innerId == fourcc::kStrf) {
                    stream.format.assign(payload + inner + 8, payload + inner + 8 + innerSize);
                }
                // Chunks are padded to even length: an inner size of 21 advances 8 + 21 + 1 = 30
                // bytes.
                inner += 8 + innerSize + (innerSize & 1);
            }
            if (haveHeader)
                out.streams.push_back(std::move(stream));
        }
        pos += 8 + chunkSize + (chunkSize & 1);
    }
    return haveMain && !out.streams.empty();
}

} // namespace

double AviFileInfo::durationSeconds() const
{
    // Computed in double, so the product cannot overflow: 300 frames at 66666 microseconds give
    // about 20.0 s.
    return static_cast<double>(mainHeader.totalFrames) * mainHeader.microSecPerFrame / 1000000.0;
}

const AviStreamInfo* AviFileInfo::videoStream() const
{
    for (const auto& s : streams)
        if (s.header.type == fourcc::kVids)
            return &s;
    return nullptr;
}

const AviStreamInfo* AviFileInfo::audioStream() const
{
    for (const auto& s : streams)
        if (s.header.type == fourcc::kAuds)
            return &s;
    return nullptr;
}

// Returns -1 when the file cannot be opened, is under 12 bytes, is not a RIFF AVI form or has no
// usable hdrl list; otherwise 0. out is reset first, so a failure leaves no stale fields.
int ReadAviFile(const std::string& path, AviFileInfo& out)
{
    out = AviFileInfo {};
    detail::FileHandle file;
    if (!file.open(path, O_RDONLY))
        return -1;
    const int64_t fileSize = file.size();
    if (fileSize < 12)
        return -1;
    out.fileSize = static_cast<uint64_t>(fileSize);
    uint8_t head[12];
    if (!file.preadExact(head, sizeof head, 0) || platform::getLe32(head) != fourcc::kRiff
        || platform::getLe32(head + 8) != fourcc::kAvi)
        return -1;
    // riffEnd exceeds the file size when a recording was cut off, and the walk then stops at the
    // file end.
    out.riffEnd = 8ull + platform::getLe32(head + 4);
    const uint64_t limit = std::min(out.riffEnd, out.fileSize);

    bool haveHeaders = false;
    bool moviComplete = false;
    uint64_t pos = 12;
    for (int n = 0; n < kMaxTopLevelChunks && pos + 8 <= limit; ++n) {
        // Twelve bytes also take in a list's type; zeroing the buffer means a read of 8 to 11
        // bytes leaves the type zero, which matches no list.
        uint8_t chunk[12] = {};
        if (file.pread(chunk, sizeof chunk, pos) < 8)
            break;
        const uint32_t id = platform::getLe32(chunk);
        const uint64_t size = platform::getLe32(chunk + 4);
        const uint64_t end = pos + 8 + size;
        if (id == fourcc::kList && size >= 4 && platform::getLe32(chunk + 8) == fourcc::kHdrl && !haveHeaders) {
            // The list payload is size - 4 bytes starting at pos + 12, after the list type.
            if (size > kMaxHeaderListBytes || end > out.fileSize)
                break;
            std::vector<uint8_t> list(static_cast<size_t>(size - 4));
            if (!file.preadExact(list.data(), list.size(), pos + 12))
                break;
            haveHeaders = ParseHeaderList(list.data(), list.size(), pos + 12, out);
        } else if (id == fourcc::kList && size >= 4 && platform::getLe32(chunk + 8) == fourcc::kMovi && out.moviListPos == 0) {
            out.moviListPos = pos;
            out.moviEnd = end;
            // A movi list whose declared end lies past the limit marks the file as unfinished.
            moviComplete = end <= limit;
        } else if (id == fourcc::kIdx1 && out.moviListPos != 0) {
            out.hasIndex = end <= limit;
            // idx1 entries are 16 bytes each: a 4800-byte index holds 300 entries. An index seen
            // before any movi list is ignored.
            out.indexEntries = static_cast<uint32_t>(size / 16);
        }
        pos = end + (size & 1);
    }
    if (!haveHeaders)
        return -1;
    const bool formComplete = out.riffEnd <= out.fileSize;
    // Finished requires the whole form inside the file, a complete movi list and a complete index.
    out.state = (formComplete && moviComplete && out.hasIndex) ? AviState::Finished : AviState::Unfinished;

    // Record info is looked for only after a complete form with at least 12 bytes beyond it, read
    // from the even-aligned form end and limited to 1 MiB.
    if (formComplete && out.fileSize >= out.riffEnd + 12) {
        const uint64_t infoPos = out.riffEnd + (out.riffEnd & 1);
        const uint64_t available = std::min<uint64_t>(out.fileSize - std::min(infoPos, out.fileSize), 1u << 20);
        std::vector<uint8_t> bytes(static_cast<size_t>(available));
        if (!bytes.empty() && file.preadExact(bytes.data(), bytes.size(), infoPos))
            out.hasRecordInfo = ParseRecordInfo(bytes.data(), bytes.size(), out.recordInfo);
    }
    return 0;
}

} // namespace vantry::common
