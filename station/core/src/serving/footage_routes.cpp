/*
 * Maps the web server's footage calls onto the footage service. /api/ names a JSON query, while
 * /records/ names a download, its sum, a playback video, a picture or a deletion, and every
 * refusal becomes a JSON error reply. Media made in the background is wrapped in StreamFile so the
 * web server reads it as it grows. Whole files wait a bounded time and otherwise answer 202 with
 * the job's status. Deletions are checked against the catalog and then handed to the deleter
 * function, which deleteWithProducer can serve by running the producer program and mapping its
 * exit status to an HTTP status.
 */
#include "station/core/serving/footage_routes.h"

#include "platform/unique_fd.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

// The spawned producer inherits the station's own environment through this.
extern char** environ;

namespace vantry::station {

namespace {

using footage::MediaStream;

// A path shorter than a prefix yields a shorter substr, which never compares equal, so no length
// check is needed.
constexpr std::string_view kApi = "/api/";
constexpr std::string_view kRecords = "/records/";

weblyn::FootageReply Refuse(int status, const std::string& reason)
{
    weblyn::FootageReply reply;
    reply.status = status;
    reply.reason = reason;
    reply.body = "{\"error\": \"" + reason + "\"}";
    // The reasons are the station's own texts; a quote or back-slash would still break the JSON.
    for (size_t i = 11; i + 2 < reply.body.size(); ++i) {
        // Index 11 is just past the 11-byte lead {"error": " and i + 2 stops before the closing
        // "}, so only the reason's bytes are rewritten; control bytes become spaces.
        if (reply.body[i] == '"' || reply.body[i] == '\\')
            reply.body[i] = '\'';
        else if (static_cast<unsigned char>(reply.body[i]) < 0x20)
            reply.body[i] = ' ';
    }
    return reply;
}

weblyn::FootageReply FromAnswer(const footage::FootageAnswer& answer)
{
    if (answer.status >= 400) {
        // The service's refusals are JSON already ({"error": "TEXT"}); their text is the
        // reason to log.
        constexpr std::string_view kLead = "{\"error\": \"";
        std::string reason = answer.body;
        // E.g. a 20-byte body {"error": "bad day"} yields substr(11, 20 - 13) = "bad day"; a body
        // without the lead is kept whole as the reason.
        if (reason.size() > kLead.size() + 2 && reason.compare(0, kLead.size(), kLead) == 0)
            reason = reason.substr(kLead.size(), reason.size() - kLead.size() - 2);
        weblyn::FootageReply reply = Refuse(answer.status, reason);
        // Refuse supplies status and reason, but the service's own body and content type replace
        // its rebuilt JSON.
        reply.body = answer.body;
        reply.contentType = answer.contentType;
        return reply;
    }
    weblyn::FootageReply reply;
    reply.status = answer.status;
    reply.contentType = answer.contentType;
    reply.body = answer.body;
    return reply;
}

// A made file as the web server reads it; a failed making reads as failed, not as a wait.
class StreamFile final : public weblyn::FootageFile {
public:
    explicit StreamFile(std::shared_ptr<MediaStream> stream)
        : stream_(std::move(stream))
    {
    }
    std::optional<uint64_t> completeSize() override { return stream_->completeSize(); }
    uint64_t availableBytes() override { return stream_->availableBytes(); }
    int64_t read(uint64_t offset, uint8_t* buffer, size_t size, std::chrono::milliseconds wait) override
    {
        const int64_t got = stream_->read(offset, buffer, size, wait);
        // Only a negative result while the job has failed becomes -2; other negative results and
        // all byte counts pass through unchanged.
        if (got < 0 && stream_->progress().state == footage::JobState::Failed)
            return -2;
        return got;
    }

private:
    std::shared_ptr<MediaStream> stream_;
};

// "ID.ext" of a path below /records/: the id's text, or nothing for another extension.
std::optional<std::string> NameWithout(std::string_view name, std::string_view extension)
{
    // A name no longer than the extension has no id: ".mp4" gives nothing, while "42.mp4" gives
    // "42".
    if (name.size() <= extension.size() || name.substr(name.size() - extension.size()) != extension)
        return std::nullopt;
    return std::string(name.substr(0, name.size() - extension.size()));
}

} // namespace

// The service is owned here; an empty deleter is allowed, and remove then answers 503.
FootageRoutes::FootageRoutes(footage::FootageSettings settings, FootageDeleter deleter)
    : service_(std::make_unique<footage::FootageService>(std::move(settings)))
    , deleter_(std::move(deleter))
{
}

FootageRoutes::~FootageRoutes() = default;

weblyn::FootageReply FootageRoutes::answer(const weblyn::FootageCall& call)
{
    const std::string_view path = call.path;
    if (path.substr(0, kApi.size()) == kApi) {
        // Deletions are only accepted below /records/, so any DELETE under /api/ is refused before
        // the name is looked at.
        if (call.method == "DELETE")
            return Refuse(405, "only records and days are deleted");
        const std::string_view name = path.substr(kApi.size());
        if (name == "days")
            return FromAnswer(service_->days(call.query));
        if (name == "records")
            return FromAnswer(service_->records(call.query));
        if (name == "events")
            return FromAnswer(service_->events(call.query));
        if (name == "playback") {
            const auto id = call.query.find("id");
            // A missing id is passed as an empty string, leaving the service to answer for it.
            return FromAnswer(service_->playbackStatus(id == call.query.end() ? std::string() : id->second, call.query));
        }
        return Refuse(404, "no such footage query");
    }
    if (path.substr(0, kRecords.size()) != kRecords)
        return Refuse(404, "no such footage path");
    const std::string name(path.substr(kRecords.size()));
    if (call.method == "DELETE")
        return remove(call, name);
    // These names must be tested before the .mp4 rule, or "download.mp4" would be taken as a
    // playback of the record id "download".
    if (name == "download.mp4" || name == "download.mp4.sha256") {
        footage::MediaAnswer made = service_->download(call.query);
        if (!made.stream)
            return Refuse(made.status, made.error);
        return wholeFile(std::move(made.stream), name != "download.mp4");
    }
    // The id text goes to the service unparsed; whether it names a record is the service's answer.
    if (const auto id = NameWithout(name, ".mp4")) {
        footage::MediaAnswer made = service_->playback(*id, call.query);
        if (!made.stream)
            return Refuse(made.status, made.error);
        // Sent as it is made: the browser plays the first fragments while the rest follow.
        weblyn::FootageReply reply;
        reply.status = 200;
        reply.contentType = "video/mp4";
        reply.file = std::make_shared<StreamFile>(std::move(made.stream));
        return reply;
    }
    if (const auto id = NameWithout(name, ".jpg")) {
        footage::MediaAnswer made = service_->picture(*id, call.query);
        if (!made.stream)
            return Refuse(made.status, made.error);
        return wholeFile(std::move(made.stream), false);
    }
    return Refuse(404, "no such record");
}

weblyn::FootageReply FootageRoutes::wholeFile(std::shared_ptr<MediaStream> stream, bool sumOnly)
{
    // A false here means the stream was not finished within kFootageAnswerWait: a failed job
    // answers 500, anything else answers 202 with the service's status body.
    if (!stream->waitFor(UINT64_MAX, kFootageAnswerWait)) {
        const footage::JobProgress progress = stream->progress();
        if (progress.state == footage::JobState::Failed)
            return Refuse(500, "it cannot be made: " + progress.error);
        // Still in line or being made: the page shows where it stands and asks again.
        weblyn::FootageReply reply = FromAnswer(service_->statusOf(*stream));
        // Whatever status statusOf gave is replaced, so the page always sees 202 here.
        reply.status = 202;
        return reply;
    }
    weblyn::FootageReply reply;
    reply.status = 200;
    if (sumOnly) {
        // The sum is sent as a small text body named after the download plus .sha256; an empty sum
        // is refused with 500.
        reply.body = stream->sumText();
        if (reply.body.empty())
            return Refuse(500, "the download has no sum");
        reply.contentType = "text/plain; charset=utf-8";
        reply.fileName = stream->fileName() + ".sha256";
        return reply;
    }
    // Content type and file name are read before the stream is moved into StreamFile, after which
    // the stream pointer is empty.
    reply.contentType = stream->contentType();
    reply.fileName = stream->fileName();
    reply.file = std::make_shared<StreamFile>(std::move(stream));
    return reply;
}

weblyn::FootageReply FootageRoutes::remove(const weblyn::FootageCall& call, const std::string& name)
{
    FootageDeletion deletion;
    if (name == "day") {
        const auto camera = call.query.find("camera");
        const auto day = call.query.find("day");
        const auto number = camera != call.query.end() ? footage::ParseCameraNumber(camera->second) : std::nullopt;
        const auto span = day != call.query.end() ? footage::ParseDay(day->second) : std::nullopt;
        // Both camera=N and day=YYYY-MM-DD must be present and parse; either failing gives the
        // same 400.
        if (!number || !span)
            return Refuse(400, "camera=N and day=YYYY-MM-DD name the day to delete");
        if (!service_->catalog().hasCamera(*number))
            return Refuse(404, "no such camera");
        // The day is named by one of its finished records, as the player's tree names it (the
        // station saves its index before the deletion, so that one finished since is there).
        const auto records = service_->catalog().recordsBetween(*number, span->begin, span->end);
        // Takes the first finished record that starts inside the day; a record begun the day
        // before that reaches into it, or one still recording, does not name the day.
        const auto first = std::find_if(records.begin(), records.end(),
                                        [&](const footage::CatalogRecord& r) { return r.start >= span->begin && !r.recording; });
        if (first == records.end())
            return Refuse(404, "no records that day");
        // The producer gets camera, that record's start time and the day flag, and deletes the
        // whole day from there.
        deletion = { *number, first->start, true };
    } else {
        const auto id = footage::ParseRecordId(name);
        const auto record = id ? service_->catalog().find(*id) : std::nullopt;
        if (!record)
            return Refuse(404, "no such record");
        // A record still being written is refused with 409 rather than deleted under the recorder.
        if (record->recording)
            return Refuse(409, "the record is still being written");
        deletion = { record->id.camera, record->id.start, false };
    }
    // The deleter is only checked after the request is validated, so a bad request still gets its
    // 400 or 404.
    if (!deleter_)
        return Refuse(503, "records cannot be deleted here");
    const DeletionOutcome outcome = deleter_(deletion);
    // The deleter's status and text reach the caller unchanged.
    if (outcome.status != 200)
        return Refuse(outcome.status, outcome.text);
    weblyn::FootageReply reply;
    reply.status = 200;
    reply.body = "{\"deleted\": true}";
    return reply;
}

DeletionOutcome FootageRoutes::deleteWithProducer(const std::string& producer, const std::string& settingsPath,
                                                  const std::string& dataFolder, const FootageDeletion& deletion)
{
    std::vector<std::string> words { producer,
                                     "delete",
                                     "--settings",
                                     settingsPath,
                                     "--data",
                                     dataFolder,
                                     "--camera",
                                     std::to_string(deletion.camera),
                                     deletion.day ? "--day" : "--record",
                                     std::to_string(deletion.time) };
    // argv points into the buffers of words, so words must stay unchanged until posix_spawn
    // returns; the trailing null ends the list.
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    int ends[2];
    // Both ends close on exec; dup2 gives the child's stdout a copy without that flag, so the
    // child holds only that write end.
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return { 500, std::string("cannot start the deletion: ") + std::strerror(errno) };
    platform::UniqueFd readEnd(ends[0]);
    platform::UniqueFd writeEnd(ends[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdin and stderr go to /dev/null; only stdout is captured.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    const int started = ::posix_spawn(&child, producer.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must close right after spawning; while it stays open, read never sees
    // end-of-file and the loop below would wait forever.
    writeEnd.reset();
    if (started != 0)
        return { 500, "cannot start " + producer + ": " + std::strerror(started) };
    std::string output;
    char buffer[512];
    // Reads until end-of-file but keeps only about the first 4096 bytes (at most 4096 + 511);
    // later output is still drained so the child never blocks on a full pipe.
    for (;;) {
        const ssize_t got = ::read(readEnd.get(), buffer, sizeof buffer);
        if (got > 0 && output.size() < 4096)
            output.append(buffer, static_cast<size_t>(got));
        else if (got == 0 || (got < 0 && errno != EINTR))
            break;
    }
    int status = 0;
    // Waits for the child even through signals, so it is always reaped before its status is read.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    // The producer's last "error TEXT" line says why.
    std::string why;
    // Runs at most once: it takes the text after the last "error " up to the next newline, e.g.
    // "error no index\n" gives "no index".
    for (size_t at = output.rfind("error "); at != std::string::npos;) {
        why = output.substr(at + 6);
        why = why.substr(0, why.find('\n'));
        break;
    }
    // Exit 0 means deleted and exit 3 means not found; any other exit code or a death by signal
    // answers 500.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return { 200, "deleted" };
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3)
        return { 404, why.empty() ? "the index holds no such record" : why };
    return { 500, why.empty() ? "the deletion failed" : why };
}

} // namespace vantry::station
