/*
 * Uploads a few snapshots of one camera to an FTP server after an event, on a thread of its own
 * for each FtpUploader. onEvent starts upload unless one is still running; an event during a run
 * adds nothing. stop sets stop_, which upload checks between pictures and, through the progress
 * callback, during a transfer. Each picture is taken from config_.frames and written as a JPEG
 * into the camera's Ftp folder. It is sent over one reused curl handle to a URL made from
 * parseFtpAddress and encodeSegment, then removed locally whatever the outcome; the first failed
 * transfer ends the run.
 */
#include "station/services/ftp_uploader.h"

#include "common/folder_prep.h"
#include "common/jpeg_encoder.h"

#include <curl/curl.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <memory>

namespace vantry::station::services {

namespace {

void initialiseCurl()
{
    static std::once_flag once;
    // curl_global_init is called once per process however many uploaders are made.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Every byte of a path segment that is not plainly safe in a URL goes percent-encoded.
std::string encodeSegment(std::string_view segment)
{
    // Letters, digits and "-_.~" pass unchanged; each other byte becomes %XX. For example, "a b/c"
    // gives "a%20b%2Fc", so a slash inside a name cannot start a new folder.
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : segment) {
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// The transfer's read and progress callbacks share this: the open picture file, and the uploader's
// stop flag.
struct FileReader {
    std::FILE* file = nullptr;
    const std::atomic<bool>* stop = nullptr;
};

size_t readChunk(char* buffer, size_t size, size_t count, void* user)
{
    auto* reader = static_cast<FileReader*>(user);
    return std::fread(buffer, size, count, reader->file);
}

int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    // A stop ends the transfer at once.
    return static_cast<FileReader*>(user)->stop->load() ? 1 : 0;
}

} // namespace

FtpTarget parseFtpAddress(std::string_view address)
{
    FtpTarget target;
    std::string text(address);
    // Spaces and tabs around the address are dropped. An all-blank address returns the target with
    // valid false.
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return target;
    text = text.substr(first, text.find_last_not_of(" \t") - first + 1);
    const size_t scheme = text.find("://");
    if (scheme != std::string::npos) {
        // A scheme other than ftp, compared without case, is refused.
        if (lower(text.substr(0, scheme)) != "ftp")
            return target;
        text.erase(0, scheme + 3);
    }
    const size_t slash = text.find('/');
    std::string hostPort = text.substr(0, slash);
    // The path keeps its leading slash; without one the server's root "/" is used.
    target.path = slash == std::string::npos ? "/" : text.substr(slash);
    const size_t colon = hostPort.rfind(':');
    if (colon != std::string::npos) {
        const std::string digits = hostPort.substr(colon + 1);
        if (digits.empty() || digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), ::isdigit))
            return target;
        target.port = std::stoi(digits);
        if (target.port < 1 || target.port > 65535)
            return target;
        hostPort.erase(colon);
    }
    // An empty host, a host with blanks or '@', or a path with CR or LF leaves valid false.
    if (hostPort.empty() || hostPort.find_first_of(" \t\r\n@") != std::string::npos
        || target.path.find_first_of("\r\n") != std::string::npos)
        return target;
    target.host = hostPort;
    target.valid = true;
    return target;
}

FtpUploader::FtpUploader(Config config, FtpSettings settings)
    : config_(std::move(config))
    , settings_(std::move(settings))
{
    initialiseCurl();
    char folder[24];
    // Cameras are numbered from 1 with two digits, so camera 0 uploads from dataFolder +
    // "/Ftp/CH01/".
    std::snprintf(folder, sizeof folder, "/Ftp/CH%02d/", config_.camera + 1);
    uploadFolder_ = config_.dataFolder + folder;
    std::string error;
    if (!common::prepareFolder(uploadFolder_, &error))
        log("Cannot prepare the FTP upload folder: " + error);
}

FtpUploader::~FtpUploader()
{
    stop();
}

void FtpUploader::log(const std::string& text) const
{
    if (config_.textLog)
        config_.textLog(text);
}

bool FtpUploader::onEvent()
{
    std::lock_guard lock(mutex_);
    if (stop_)
        return false;
    // One upload at a time per camera: an event during a run is counted in skipped_ and logged,
    // not queued.
    if (running_) {
        ++skipped_;
        log("FTP: camera " + std::to_string(config_.camera + 1) + " is still uploading; the event adds no pictures");
        return false;
    }
    // The previous run has ended here, since running_ is false. Its thread must still be joined
    // before thread_ is assigned, because assigning over a joinable std::thread terminates the
    // program.
    if (thread_.joinable())
        thread_.join();
    running_ = true;
    thread_ = std::thread([this] {
        upload();
        // running_ is cleared by the upload thread itself, so the next onEvent sees it as soon as
        // upload returns.
        running_ = false;
    });
    return true;
}

void FtpUploader::stop()
{
    std::lock_guard lock(mutex_);
    // Once stop_ is set, later events are refused. The join waits for a running upload, which ends
    // early at its next stop_ check or progress callback.
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
}

void FtpUploader::upload()
{
    const FtpTarget target = parseFtpAddress(settings_.address);
    if (!target.valid) {
        log("FTP: not an FTP address: \"" + settings_.address + "\"");
        return;
    }
    // The folder on the server, from its root; the file name follows.
    std::string folderUrl = "ftp://" + target.host + ":" + std::to_string(target.port) + "/%2F";
    size_t position = 0;
    // Each path segment is encoded on its own and empty ones are skipped. For example, "/up//cam"
    // gives ".../%2Fup/cam/".
    while (position < target.path.size()) {
        const size_t next = std::min(target.path.find('/', position), target.path.size());
        if (next > position)
            folderUrl += encodeSegment(std::string_view(target.path).substr(position, next - position)) + "/";
        position = next + 1;
    }

    // One handle serves every picture of this run, so curl can keep the connection between files;
    // only the URL and size change per file.
    const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) {
        log("FTP: cannot set up the transfer");
        return;
    }
    FileReader reader;
    reader.stop = &stop_;
    char errorText[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(curl.get(), CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_READFUNCTION, readChunk);
    curl_easy_setopt(curl.get(), CURLOPT_READDATA, &reader);
    curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, progress);
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &reader);
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "ftp");
    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, static_cast<long>(config_.connectTimeout.count()));
    curl_easy_setopt(curl.get(), CURLOPT_FTP_RESPONSE_TIMEOUT, static_cast<long>(config_.responseTimeout.count()));
    // A stalled data connection ends the transfer rather than holding the upload for ever.
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, static_cast<long>(config_.responseTimeout.count()));
    // curl sends one CWD to the whole folder path rather than one per folder.
    curl_easy_setopt(curl.get(), CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_SINGLECWD));
    curl_easy_setopt(curl.get(), CURLOPT_TRANSFERTEXT, 0L); // image mode (TYPE I)
    // Active mode is used unless passive is set; "-" lets curl pick its own address for the PORT
    // command.
    if (!settings_.passive)
        curl_easy_setopt(curl.get(), CURLOPT_FTPPORT, "-");
    if (!settings_.userName.empty()) {
        curl_easy_setopt(curl.get(), CURLOPT_USERNAME, settings_.userName.c_str());
        curl_easy_setopt(curl.get(), CURLOPT_PASSWORD, settings_.password.c_str());
    }

    // The count is clamped again here, so settings not made by ftpSettingsFor still send 1 to 5
    // pictures.
    const int pictures = std::clamp(settings_.pictureCount, 1, kMaxMailPictures);
    common::JpegEncoder encoder;
    std::vector<uint8_t> jpeg;
    // With no size for the code, 0 by 0 is passed, which asks the frame source for the captured
    // size.
    const auto pictureSize = snapshotSizeOf(settings_.sizeCode);
    for (int picture = 0; picture < pictures && !stop_; ++picture) {
        std::time_t captureTime = 0;
        // A missing frame is logged and the loop goes on to the next picture; it is not retried.
        if (!config_.frames
            || !config_.frames(config_.camera, pictureSize ? pictureSize->first : 0, pictureSize ? pictureSize->second : 0,
                               encoder, jpeg, captureTime)) {
            log("FTP: camera " + std::to_string(config_.camera + 1) + " gave no picture");
        } else {
            std::string error;
            const auto name = common::writeJpegFile(
                jpeg, uploadFolder_, common::jpegNameFor(common::snapshotBmpName(config_.camera, captureTime)), &error);
            if (!name) {
                log("FTP: cannot store the picture: " + error);
            } else {
                const std::string localPath = uploadFolder_ + *name;
                reader.file = std::fopen(localPath.c_str(), "rb");
                CURLcode result = CURLE_READ_ERROR;
                if (reader.file) {
                    // The file's size is measured so curl can announce it to the server before
                    // sending.
                    std::fseek(reader.file, 0, SEEK_END);
                    const long size = std::ftell(reader.file);
                    std::fseek(reader.file, 0, SEEK_SET);
                    const std::string url = folderUrl + encodeSegment(*name);
                    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
                    curl_easy_setopt(curl.get(), CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
                    // The error buffer is cleared so a message left from an earlier picture is not
                    // shown for this one.
                    errorText[0] = '\0';
                    result = curl_easy_perform(curl.get());
                    std::fclose(reader.file);
                    reader.file = nullptr;
                }
                ::unlink(localPath.c_str());
                if (result != CURLE_OK) {
                    log("FTP: uploading " + *name + " to " + target.host
                        + " failed: " + (errorText[0] ? std::string(errorText) : std::string(curl_easy_strerror(result))));
                    // The remaining pictures of this event are dropped after a failed transfer.
                    return; // the next event tries again
                }
                ++uploaded_;
            }
        }
        // The pause between pictures ends early on a stop.
        const auto until = std::chrono::steady_clock::now() + config_.pictureInterval;
        // No pause follows the last picture. The wait is polled every 20 ms so a stop ends it at
        // once.
        while (picture + 1 < pictures && !stop_ && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace vantry::station::services
