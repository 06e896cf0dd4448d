// The station's recordings for browsers: maps the web server's footage requests onto the
// footage service (lists of days, records and events; a record as MP4, a picture, a download
// with its SHA-256 sum) and a deletion onto the record player's own delete, run by the footage
// producer so that the station's index and a running player hear of it as from the player.
// Called on the web server's connection threads.
#pragma once

#include "footage/footage_service.h"
#include "weblyn/web_server.h"

#include <functional>
#include <memory>
#include <string>

namespace vantry::station {

// A deletion asked for over the web: a record (its start) or a day (any second of it) of a
// camera (1-based).
struct FootageDeletion {
    int camera = 0;
    int32_t time = 0;
    bool day = false;
};
// HTTP status and one line: 200 when deleted, 404 when the index holds no such record or day.
struct DeletionOutcome {
    int status = 500;
    std::string text;
};
using FootageDeleter = std::function<DeletionOutcome(const FootageDeletion& deletion)>;

// Pictures and downloads are sent whole: their making is waited for this long, and past it
// the browser is told where the job stands (202) and asks again.
inline constexpr std::chrono::milliseconds kFootageAnswerWait { 15'000 };

class FootageRoutes {
public:
    FootageRoutes(footage::FootageSettings settings, FootageDeleter deleter);
    ~FootageRoutes();
    FootageRoutes(const FootageRoutes&) = delete;
    FootageRoutes& operator=(const FootageRoutes&) = delete;

    weblyn::FootageReply answer(const weblyn::FootageCall& call);
    footage::FootageService& service() { return *service_; }

    // The deletion through the record player's delete, as "vyfootage delete" carries it out
    // for the station at settingsPath with its data folder.
    static DeletionOutcome deleteWithProducer(const std::string& producer, const std::string& settingsPath,
                                              const std::string& dataFolder, const FootageDeletion& deletion);

private:
    weblyn::FootageReply wholeFile(std::shared_ptr<footage::MediaStream> stream, bool sumOnly);
    weblyn::FootageReply remove(const weblyn::FootageCall& call, const std::string& name);

    std::unique_ptr<footage::FootageService> service_;
    FootageDeleter deleter_;
};

} // namespace vantry::station
