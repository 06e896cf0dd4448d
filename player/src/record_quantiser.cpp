#include "player/record_quantiser.h"

#include "codec/bit_reader.h"
#include "codec/picture_header.h"
#include "common/avi_format.h"

#include <algorithm>
#include <fstream>
#include <vector>

namespace vantry::player {

namespace {

// A picture header with its extended type fits well within this many bytes.
constexpr size_t kHeaderBytes = 64;

} // namespace

int RecordPictureQuantiser(const std::string& path, const common::AviFileInfo& info)
{
    const common::AviStreamInfo* video = info.videoStream();
    if (video == nullptr || info.moviListPos == 0)
        return 0;
    const auto number = static_cast<size_t>(video - info.streams.data());
    const char tens = static_cast<char>('0' + number / 10 % 10);
    const char ones = static_cast<char>('0' + number % 10);
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return 0;
    // The chunks of the movi list, walked in file order (into 'rec ' lists too); every size is
    // held to the list's end, which is held to the file's.
    const uint64_t end = std::min(info.moviEnd, info.fileSize);
    uint64_t position = info.moviListPos + 12;
    std::vector<int> quantisers;
    int32_t width = 0, height = 0;
    while (position + 8 <= end && quantisers.size() < kQuantiserSamples) {
        uint8_t header[8] = {};
        file.seekg(static_cast<std::streamoff>(position));
        if (!file.read(reinterpret_cast<char*>(header), sizeof header))
            break;
        const uint32_t id = platform::getLe32(header);
        const uint64_t size = platform::getLe32(header + 4);
        if (id == common::fourcc::kList) {
            position += 12; // into the list: its chunks follow its type
            continue;
        }
        if (size > end - position - 8)
            break;
        if (header[0] == tens && header[1] == ones && header[2] == 'd' && size > 0) {
            uint8_t picture[kHeaderBytes] = {};
            const auto bytes = static_cast<std::streamsize>(std::min<uint64_t>(size, kHeaderBytes));
            if (!file.read(reinterpret_cast<char*>(picture), bytes))
                break;
            codec::BitReader reader(picture, static_cast<size_t>(bytes));
            codec::PictureHeader parsed;
            if (codec::readPictureHeader(reader, parsed, width, height) == codec::HeaderStatus::Ok) {
                width = parsed.width;
                height = parsed.height;
                quantisers.push_back(parsed.quantiser);
            }
        }
        position += 8 + size + (size & 1);
    }
    if (quantisers.empty())
        return 0;
    std::nth_element(quantisers.begin(), quantisers.begin() + static_cast<std::ptrdiff_t>(quantisers.size() / 2),
                     quantisers.end());
    return quantisers[quantisers.size() / 2];
}

} // namespace vantry::player
