/*
 * Runs HTTP and HTTPS requests through a libcurl easy handle kept by HttpClient. perform sets all
 * options anew for each request and passes a Transfer to the callbacks, which stream the body from
 * memory or from a file range, store the answer in memory under a size limit or in a ".part" file
 * renamed on success, collect the headers and watch the cancel flag. The result of curl, the flags
 * the callbacks left and the status are then turned into an HttpFailure and a readable error text.
 */
#include "common/http_client.h"

#include <curl/curl.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>

namespace vantry::common {

namespace {

bool curlReady()
{
    static std::once_flag once;
    static bool ready = false;
    // Global init runs once per process; if it fails, every later client gets no handle.
    std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return ready;
}

// What one running request needs in its callbacks.
struct Transfer {
    const HttpRequest* request = nullptr;
    HttpResponse* response = nullptr;
    const std::atomic<bool>* cancelled = nullptr;
    CURL* curl = nullptr;

    // Upload side.
    int bodyFd = -1;
    uint64_t bodyPosition = 0; // next byte of the body to send, counted from its start
    uint64_t bodySize = 0;
    bool bodyReadFailed = false;
    // Set when the pace callback grants nothing, so the stop is reported as cancelled.
    bool pacedStop = false;

    // Download side.
    FILE* answerOut = nullptr;
    bool answerWriteFailed = false;
    // Set only for a success answer that passes its limit under HttpOverflow::Fail.
    bool overflowed = false;
    // Status cached at the first piece of the answer; -1 until then and again after each new
    // status line.
    long statusSeen = -1;
};

bool statusIsSuccess(long status)
{
    return status >= 200 && status <= 299;
}

long currentStatus(Transfer& transfer)
{
    long status = 0;
    curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

// Returning 0 tells curl the body is complete, and CURL_READFUNC_ABORT ends the transfer.
std::size_t readBody(char* buffer, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    if (transfer.cancelled->load())
        return CURL_READFUNC_ABORT;
    const uint64_t left = transfer.bodySize - transfer.bodyPosition;
    std::size_t wanted = static_cast<std::size_t>(std::min<uint64_t>(left, size * count));
    if (wanted == 0)
        return 0;
    // The pace callback may grant fewer bytes than asked, which shortens this piece; 0 stops the
    // upload.
    if (transfer.request->pace) {
        const std::size_t granted = transfer.request->pace(wanted);
        if (granted == 0 || transfer.cancelled->load()) {
            transfer.pacedStop = true;
            return CURL_READFUNC_ABORT;
        }
        wanted = std::min(wanted, granted);
    }
    if (transfer.bodyFd >= 0) {
        // The file range starts at bodyOffset; a short pread is accepted and the rest asked for in
        // the next call.
        const off_t at = static_cast<off_t>(transfer.request->bodyOffset + transfer.bodyPosition);
        const ssize_t got = ::pread(transfer.bodyFd, buffer, wanted, at);
        if (got <= 0) {
            // A file that shrank under us must not go out as a shorter object.
            transfer.bodyReadFailed = true;
            return CURL_READFUNC_ABORT;
        }
        wanted = static_cast<std::size_t>(got);
    } else {
        std::copy_n(transfer.request->body.data() + transfer.bodyPosition, wanted, buffer);
    }
    transfer.bodyPosition += wanted;
    transfer.response->bytesSent += wanted;
    return wanted;
}

std::size_t writeAnswer(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    // Returning fewer bytes than given makes curl stop with CURLE_WRITE_ERROR, which perform sorts
    // out through the flags set here.
    if (transfer.cancelled->load())
        return 0;
    if (transfer.statusSeen < 0)
        transfer.statusSeen = currentStatus(transfer);
    const HttpRequest& request = *transfer.request;
    HttpResponse& response = *transfer.response;
    response.bytesReceived += bytes;
    const bool success = statusIsSuccess(transfer.statusSeen);
    // Only a success answer goes to the file; an error answer is kept in memory under
    // errorAnswerLimit for its reason.
    if (success && transfer.answerOut) {
        if (request.pace && request.pace(bytes) == 0) {
            transfer.pacedStop = true;
            return 0;
        }
        if (std::fwrite(data, 1, bytes, transfer.answerOut) != bytes) {
            transfer.answerWriteFailed = true;
            return 0;
        }
        return bytes;
    }
    const std::size_t limit = success ? request.answerLimit : request.errorAnswerLimit;
    // Room is never negative. Example: limit 1000, 900 kept, a piece of 300 gives room 100, so 100
    // bytes are appended, truncated is set and the transfer stops.
    const std::size_t room = limit - std::min(limit, response.body.size());
    response.body.append(data, std::min(room, bytes));
    if (bytes > room) {
        response.truncated = true;
        // A refused status's answer is only read for its reason: the rest is not needed.
        if (success && request.overflow == HttpOverflow::Fail)
            transfer.overflowed = true;
        return 0;
    }
    return bytes;
}

std::size_t takeHeader(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    std::string_view line(data, bytes);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    auto& headers = transfer.response->headers;
    if (line.rfind("HTTP/", 0) == 0) {
        // A new status line (after 100 Continue): the headers before it were not the answer's.
        headers.clear();
        transfer.statusSeen = -1;
        return bytes;
    }
    const std::size_t colon = line.find(':');
    // Lines without a colon, such as the blank line ending the headers, are skipped, and at most
    // 200 headers are kept.
    if (colon == std::string_view::npos || headers.size() >= 200)
        return bytes;
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    // Names are stored in lower case; values lose leading blanks and are cut to 8192 bytes.
    headers.emplace_back(std::move(name), std::string(value.substr(0, 8192)));
    return bytes;
}

int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    const auto& transfer = *static_cast<Transfer*>(user);
    // A nonzero return makes curl end with CURLE_ABORTED_BY_CALLBACK.
    return transfer.cancelled->load() ? 1 : 0;
}

HttpFailure failureOf(CURLcode code)
{
    switch (code) {
    case CURLE_OK:
        return HttpFailure::None;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_BAD_FUNCTION_ARGUMENT:
        return HttpFailure::BadRequest;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
        return HttpFailure::CannotConnect;
    case CURLE_OPERATION_TIMEDOUT:
        return HttpFailure::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
        return HttpFailure::Tls;
    case CURLE_ABORTED_BY_CALLBACK:
        return HttpFailure::Cancelled;
    default:
        return HttpFailure::Transfer;
    }
}

std::string reasonOfStatus(long status)
{
    switch (status) {
    case 400:
        return "the server refused the request as malformed (status 400)";
    case 401:
        return "the server asks for a login (status 401)";
    case 403:
        return "access denied (status 403)";
    case 404:
        return "not found (status 404)";
    case 408:
        return "the server gave up waiting (status 408)";
    case 409:
        return "conflict (status 409)";
    case 413:
        return "too large for the server (status 413)";
    case 429:
        return "the server asks to slow down (status 429)";
    case 500:
        return "the server failed (status 500)";
    case 502:
        return "bad gateway (status 502)";
    case 503:
        return "the server is not available (status 503)";
    case 504:
        return "gateway timeout (status 504)";
    default:
        // Other statuses give a generic text with the number.
        return "the server answered with status " + std::to_string(status);
    }
}

void setMethod(CURL* c, const HttpRequest& request, const Transfer& transfer)
{
    const auto bodySize = static_cast<curl_off_t>(transfer.bodySize);
    switch (request.method) {
    case HttpMethod::Get:
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
        break;
    case HttpMethod::Head:
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
        break;
    case HttpMethod::Delete:
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "DELETE");
        break;
    // With no POSTFIELDS set, curl takes the POST body from the read callback, as it does for PUT.
    case HttpMethod::Post:
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, bodySize);
        break;
    case HttpMethod::Put:
        curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, bodySize);
        break;
    }
}

} // namespace

// Exact comparison, so the name must be passed in lower case; the first match wins and a missing
// header gives an empty string.
std::string HttpResponse::header(std::string_view lowerCaseName) const
{
    for (const auto& [name, value] : headers)
        if (name == lowerCaseName)
            return value;
    return {};
}

std::string percentEncode(std::string_view text, bool keepSlash)
{
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Letters, digits and "-_.~" pass unchanged, "/" too when keepSlash is set; any other byte
        // becomes %XX in upper-case hex, so a space becomes "%20" and, without keepSlash, "a/b"
        // becomes "a%2Fb".
        if (std::isalnum(byte) || c == '-' || c == '_' || c == '.' || c == '~' || (keepSlash && c == '/')) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(hex[byte >> 4]);
            out.push_back(hex[byte & 15]);
        }
    }
    return out;
}

struct HttpClient::Impl {
    CURL* curl = nullptr;
    ~Impl()
    {
        if (curl)
            curl_easy_cleanup(curl);
    }
};

HttpClient::HttpClient()
    : impl_(std::make_unique<Impl>())
{
    // The handle stays null when libcurl is not ready, and perform then fails with BadRequest.
    if (curlReady())
        impl_->curl = curl_easy_init();
}

HttpClient::~HttpClient() = default;

void HttpClient::cancel()
{
    // Seen by the callbacks during a transfer; it stays set, and perform refuses new requests,
    // until resetCancel.
    cancelled_ = true;
}

void HttpClient::resetCancel()
{
    cancelled_ = false;
}

HttpResponse HttpClient::perform(const HttpRequest& request)
{
    HttpResponse response;
    CURL* c = impl_->curl;
    if (!c) {
        response.failure = HttpFailure::BadRequest;
        response.error = "HTTP is not available";
        return response;
    }
    if (cancelled_) {
        response.failure = HttpFailure::Cancelled;
        response.error = "cancelled";
        return response;
    }
    // The handle keeps its connections across the reset; every option is set anew.
    curl_easy_reset(c);

    Transfer transfer;
    transfer.request = &request;
    transfer.response = &response;
    transfer.cancelled = &cancelled_;
    transfer.curl = c;

    const bool sendsBody = request.method == HttpMethod::Post || request.method == HttpMethod::Put;
    struct FdCloser {
        int fd = -1;
        ~FdCloser()
        {
            if (fd >= 0)
                ::close(fd);
        }
    } bodyFd;
    // A body file must be a regular file holding the whole range. Example: a 1000-byte file with
    // offset 400 and no length sends 600 bytes; a length of 700 fails as too short.
    if (sendsBody && !request.bodyFile.empty()) {
        bodyFd.fd = ::open(request.bodyFile.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat info {};
        if (bodyFd.fd < 0 || ::fstat(bodyFd.fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            response.failure = HttpFailure::LocalFile;
            response.error = "cannot read " + request.bodyFile;
            return response;
        }
        const auto fileSize = static_cast<uint64_t>(info.st_size);
        if (request.bodyOffset > fileSize) {
            response.failure = HttpFailure::LocalFile;
            response.error = request.bodyFile + " is shorter than expected";
            return response;
        }
        const uint64_t rest = fileSize - request.bodyOffset;
        if (request.bodyLength != HttpRequest::kNoLength && request.bodyLength > rest) {
            response.failure = HttpFailure::LocalFile;
            response.error = request.bodyFile + " is shorter than expected";
            return response;
        }
        transfer.bodyFd = bodyFd.fd;
        transfer.bodySize = request.bodyLength == HttpRequest::kNoLength ? rest : request.bodyLength;
    } else if (sendsBody) {
        // Without a body file, POST and PUT send request.body.
        transfer.bodySize = request.body.size();
    }

    std::string partPath;
    struct FileCloser {
        FILE* file = nullptr;
        ~FileCloser()
        {
            if (file)
                std::fclose(file);
        }
    } answerFile;
    if (!request.answerFile.empty()) {
        partPath = request.answerFile + ".part";
        // The answer goes to a ".part" file and replaces answerFile only on success; "e" opens it
        // close-on-exec under glibc.
        answerFile.file = std::fopen(partPath.c_str(), "wbe");
        if (!answerFile.file) {
            response.failure = HttpFailure::LocalFile;
            response.error = "cannot write " + partPath;
            return response;
        }
        transfer.answerOut = answerFile.file;
    }

    curl_slist* headerList = nullptr;
    for (const std::string& line : request.headers)
        headerList = curl_slist_append(headerList, line.c_str());
    // The header and connect-to lists must outlive curl_easy_perform, so they are freed only when
    // perform returns.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(headerList, curl_slist_free_all);
    curl_slist* connectList = nullptr;
    for (const std::string& line : request.connectTo)
        connectList = curl_slist_append(connectList, line.c_str());
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> connectTo(connectList, curl_slist_free_all);

    char errorBuffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    // Only HTTP and HTTPS are allowed, and redirects are not followed, so a 3xx status is reported
    // as a failed status.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps curl from using signals for its timeouts, which matters when several threads run
    // transfers.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(c, CURLOPT_USERAGENT, request.userAgent.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    if (connectTo)
        curl_easy_setopt(c, CURLOPT_CONNECT_TO, connectTo.get());
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!request.caFile.empty()) {
        // The user's CA comes on top of the system's, never in place of checking.
        curl_easy_setopt(c, CURLOPT_CAINFO, request.caFile.c_str());
        curl_easy_setopt(c, CURLOPT_CAPATH, "/etc/ssl/certs");
    }
    // The connect timeout is at least 1 ms; a total timeout of 0, or a negative one clamped to 0,
    // leaves the transfer without an overall limit.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, std::max(1L, request.connectTimeoutMs));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, std::max(0L, request.totalTimeoutMs));
    if (request.stallTimeoutMs > 0) {
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        // A stall is less than 1 byte per second for stallTimeoutMs in whole seconds, at least 1:
        // 2500 ms gives 2 seconds.
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::max(1L, request.stallTimeoutMs / 1000));
    }
    // SigV4 signing takes precedence over user and password; curl may pick digest or basic for the
    // latter.
    if (!request.awsSigV4.empty()) {
        curl_easy_setopt(c, CURLOPT_AWS_SIGV4, request.awsSigV4.c_str());
        curl_easy_setopt(c, CURLOPT_USERNAME, request.awsAccessKey.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, request.awsSecretKey.c_str());
    } else if (!request.authUser.empty()) {
        curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_DIGEST | CURLAUTH_BASIC);
        curl_easy_setopt(c, CURLOPT_USERNAME, request.authUser.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, request.authPassword.c_str());
    }
    curl_easy_setopt(c, CURLOPT_READFUNCTION, readBody);
    curl_easy_setopt(c, CURLOPT_READDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, writeAnswer);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, takeHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
    // Progress must be on for the progress callback, and so the cancel check, to run.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    // Large pieces keep the cost per byte low on fast links.
    curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024L);
    setMethod(c, request, transfer);

    const CURLcode code = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    curl_off_t length = -1;
    curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // -1 when the answer gave no length.
    response.contentLength = static_cast<int64_t>(length);

    // Flushes and syncs the part file before renaming it over the answer file; a part file that is
    // not kept is removed. Returns false only when keeping fails.
    const auto finishAnswerFile = [&](bool keep) {
        if (!answerFile.file)
            return true;
        const bool flushed = std::fflush(answerFile.file) == 0 && ::fsync(::fileno(answerFile.file)) == 0;
        std::fclose(answerFile.file);
        answerFile.file = nullptr;
        if (keep && flushed && std::rename(partPath.c_str(), request.answerFile.c_str()) == 0)
            return true;
        std::remove(partPath.c_str());
        return !keep;
    };

    if (code != CURLE_OK) {
        // A write error is only a cut answer when the memory limit was reached without an overflow
        // failure, a file write failure or cancellation.
        const bool cutAnswer =
            code == CURLE_WRITE_ERROR && response.truncated && !transfer.overflowed && !transfer.answerWriteFailed && !cancelled_;
        // A cut answer is accepted under HttpOverflow::Cut, and for an error status, whose kept
        // part then serves as the reason in the status check below.
        if (cutAnswer && (request.overflow == HttpOverflow::Cut || !statusIsSuccess(response.status))) {
            // The limit was reached: what was kept is the answer.
        } else {
            finishAnswerFile(false);
            // The checks run in this order, so a cancellation wins over any other cause the
            // callbacks recorded.
            if (cancelled_ || transfer.pacedStop) {
                response.failure = HttpFailure::Cancelled;
                response.error = "cancelled";
            } else if (transfer.bodyReadFailed) {
                response.failure = HttpFailure::LocalFile;
                response.error = "cannot read " + request.bodyFile + " to its end";
            } else if (transfer.answerWriteFailed) {
                response.failure = HttpFailure::LocalFile;
                response.error = "cannot write " + partPath;
            } else if (transfer.overflowed) {
                response.failure = HttpFailure::TooLarge;
                response.error = "the answer is larger than " + std::to_string(request.answerLimit) + " bytes";
            } else {
                response.failure = failureOf(code);
                response.error = errorBuffer[0] ? std::string(errorBuffer) : std::string(curl_easy_strerror(code));
            }
            return response;
        }
    }
    // A transfer that curl completed still fails on a status outside 200 to 299, and any part file
    // is then removed.
    if (!statusIsSuccess(response.status)) {
        finishAnswerFile(false);
        response.failure = HttpFailure::Status;
        response.error = reasonOfStatus(response.status);
        return response;
    }
    if (!finishAnswerFile(true)) {
        response.failure = HttpFailure::LocalFile;
        response.error = "cannot write " + request.answerFile;
    }
    return response;
}

HttpResponse performHttp(const HttpRequest& request)
{
    // Each call uses a new client, so no connection is reused between calls.
    HttpClient client;
    return client.perform(request);
}

} // namespace vantry::common
