// A footage request's id and query fields come straight from the network: the first line is
// the record id of the path (/records/ID.mp4), the second the query string. An id the parser
// takes must be the one canonical spelling of a record of a camera; whatever the fields say,
// the service answers with a status and never reaches a file but its own camera's records
// (here: one camera with one record that is no playable AVI, so that a request that gets
// through to it is refused for its content, and nothing is ever made).
#include "footage/footage_query.h"
#include "footage/footage_service.h"
#include "weblyn/web_request.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

using namespace vantry::footage;

constexpr int32_t kRecordStart = 1'765'620'000;

FootageService& Service()
{
    static FootageService* service = [] {
        const std::string root = std::filesystem::temp_directory_path().string() + "/footage-fuzz-" + std::to_string(::getpid());
        const std::string camera = root + "/camera01";
        const std::string day = camera + "/" + DayText(kRecordStart);
        std::filesystem::create_directories(day);
        std::ofstream(day + "/zt0000000000100.avi") << "not a record";
        FootageSettings settings;
        settings.cameras = { { 1, camera } };
        settings.cacheFolder = root + "/cache";
        settings.producerProgram = "/nonexistent/vyfootage";
        return new FootageService(settings);
    }();
    return *service;
}

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find('\n');
    const std::string_view idText = input.substr(0, split);
    const std::string_view query = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

    if (const auto id = ParseRecordId(idText)) {
        Check(FormatRecordId(*id) == idText);
        Check(id->camera >= 1 && id->camera <= kMaxCameraNumber && id->start > 0);
    }
    const auto fields = vantry::weblyn::parseFormBody(query);
    if (!fields)
        return 0;
    const QueryArgs& args = *fields;
    if (const auto day = args.find("day"); day != args.end())
        if (const auto span = ParseDay(day->second))
            Check(DayText(span->begin) == day->second && span->end > span->begin);
    if (const auto t = args.find("t"); t != args.end())
        if (const auto offset = ParseOffsetMs(t->second))
            Check(*offset >= 0 && *offset <= 2 * 86400 * 1000);
    if (const auto span = ParseSpan(args))
        Check(span->from <= span->to);

    FootageService& service = Service();
    for (const FootageAnswer& answer :
         { service.days(args), service.records(args), service.events(args), service.playbackStatus(idText, args) })
        Check(answer.status == 200 || (answer.status >= 400 && answer.status < 600));
    for (const MediaAnswer& answer : { service.playback(idText, args), service.picture(idText, args), service.download(args) }) {
        // The only record is no playable AVI: nothing may be started for it.
        Check(answer.status >= 400 && !answer.stream);
    }
    return 0;
}
