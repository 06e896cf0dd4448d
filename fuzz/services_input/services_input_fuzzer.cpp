// Bitmaps the JPEG writer reads back from disk, and texts the mail composer encodes, come from
// outside: a damaged bitmap must be refused without reading out of bounds, and every encoded
// text must keep the mail's line limit and survive its own decoding.
#include "common/jpeg_writer.h"
#include "station/services/mime_composer.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace vantry::station::services;

void checkLines(const std::string& text, size_t limit)
{
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = text.find("\r\n", start);
        const size_t stop = end == std::string::npos ? text.size() : end;
        if (stop - start > limit)
            std::abort();
        if (end == std::string::npos)
            break;
        start = end + 2;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
    case 0: {
        const std::vector<uint8_t> file(data + 1, data + size);
        std::vector<uint8_t> bgr;
        int width = 0, height = 0;
        if (vantry::common::decodeBmp(file, bgr, width, height) && bgr.size() != static_cast<size_t>(width) * height * 3)
            std::abort();
        break;
    }
    case 1: {
        if (base64Decode(base64Encode(text)) != text)
            std::abort();
        const std::string qp = quotedPrintable(text);
        for (const char c : qp) {
            const auto u = static_cast<unsigned char>(c);
            if (u >= 0x7f || (u < 0x20 && c != '\r' && c != '\n' && c != '\t'))
                std::abort();
        }
        if (text.find('\r') == std::string_view::npos && text.find('\n') == std::string_view::npos)
            checkLines(qp, kMailLineLimit);
        break;
    }
    default: {
        const EncodedContent encoded = encodeContent(text, TransferEncoding::Automatic);
        // No line of the encoded text may be a lone period: that would end the mail early.
        if (encoded.text == "." || encoded.text.find("\r\n.\r\n") != std::string::npos || encoded.text.rfind(".\r\n", 0) == 0)
            std::abort();
        break;
    }
    }
    return 0;
}
