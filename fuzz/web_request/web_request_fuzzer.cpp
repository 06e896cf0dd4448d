// Request paths, command bodies, Authorization and Host headers come straight from the
// network. A path the checker accepts must be a plain relative name (no dot segments, no
// back-slashes, no absolute form), form decoding must never read past its input or produce a
// NUL byte, and the header parsers must hold up against anything.
#include "weblyn/digest_auth.h"
#include "weblyn/host_names.h"
#include "weblyn/web_request.h"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace vantry::weblyn;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find('\n');
    const std::string_view path = input.substr(0, split);
    const std::string_view body = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

    if (const auto name = checkRequestPath(path, "Index.html")) {
        if (name->empty() || name->front() == '/' || name->find('\\') != std::string::npos
            || name->find('\0') != std::string::npos)
            std::abort();
        std::string_view rest = *name;
        while (!rest.empty()) {
            const size_t slash = rest.find('/');
            const std::string_view segment = rest.substr(0, slash);
            if (segment.empty() || segment == "." || segment == "..")
                std::abort();
            rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        }
    }
    if (const auto decoded = percentDecode(path, false))
        if (decoded->find('\0') != std::string::npos)
            std::abort();
    if (const auto fields = parseFormBody(body))
        for (const auto& [key, value] : *fields)
            if (key.find('\0') != std::string::npos || value.find('\0') != std::string::npos)
                std::abort();
    if (const auto camera = pictureCameraOf(path); camera && (*camera < 0 || *camera > 3))
        std::abort();
    if (const auto camera = liveCameraOf(path); camera && (*camera < 0 || *camera > 3))
        std::abort();
    if (const auto credentials = parseDigestAuthorization(input)) {
        if (const auto algorithm = algorithmOf(*credentials))
            (void)expectedDigestResponse(*algorithm, *credentials, "GET", "password");
        (void)nonceCountOf(credentials->nc);
    }
    if (const auto host = hostOfHeader(path)) {
        if (host->empty() || host->find_first_of("/@ \t\r\n") != std::string::npos)
            std::abort();
    }
    const int channel = parseChannel(body);
    if (channel < -1 || channel > 3)
        std::abort();
    const std::string json = commandAnswerJson(channel, body);
    for (const char c : json)
        if (static_cast<unsigned char>(c) < 0x20)
            std::abort();
    // A range that is sent must lie inside the file, first before last.
    for (const std::optional<uint64_t> fileSize : { std::optional<uint64_t>(), std::optional<uint64_t>(0), std::optional<uint64_t>(1000) }) {
        const RangeAnswer range = parseByteRange(path, fileSize);
        if (range.verdict == RangeVerdict::Part && !range.range.open
            && (range.range.last < range.range.first || (fileSize && range.range.last >= *fileSize)))
            std::abort();
    }
    return 0;
}
