// The store's answers come from the network: list pages, error answers, upload IDs. No answer
// may make a parser read past its text, and what they give back must stay within the text's
// size (entities only ever shrink) and carry no line breaks into headers or logs.
#include "station/offsite/offsite_objects.h"
#include "station/offsite/s3_client.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace vantry::station::offsite;
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    S3ListPage page;
    if (parseListPage(input, page)) {
        for (const S3ObjectInfo& object : page.objects) {
            if (object.key.empty() || object.key.size() > size)
                std::abort();
            // Whatever the store lists, only the station's own names are ever planned to go.
            if (const auto parts = parseObjectKey("shop", object.key)) {
                if (parts->camera < 1 || parts->camera > 99 || parts->day.size() != 10 || parts->name.empty())
                    std::abort();
            }
        }
        for (const std::string& key : planExpiredObjects("shop", page.objects, "2024-05-01", 3))
            if (key.rfind("shop/camera", 0) != 0)
                std::abort();
    }
    const std::string code = parseErrorCode(input);
    if (code.size() > 64 || code.find_first_of("\r\n ") != std::string::npos)
        std::abort();
    if (parseUploadId(input).size() > size)
        std::abort();
    return 0;
}
