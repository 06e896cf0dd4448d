// The one HTTP client of the programs (libcurl underneath, kept out of this header): the address
// services, the viewer's connection lookup and the off-site copies all go through it, so that
// certificates, status codes, answer sizes, time limits and cancellation are handled one way.
//
// Rules every request follows:
// - Only http and https, never another scheme a URL might name; redirects are not followed.
// - Certificates and host names are always verified. A user's own CA file (a NAS with a
//   certificate of its own) is an explicit opt-in: caFile adds trust, it never turns checking off.
// - A status outside 200..299 is a failure that carries the status and a short reason.
// - An answer kept in memory is bounded (answerLimit); an answer written to a file is bounded by
//   the file system only and lands under its final name only when it is whole.
// - A transfer ends at its time limits: the connection within connectTimeoutMs, the whole
//   request within totalTimeoutMs (0: none), and a transfer that moves nothing for
//   stallTimeoutMs (0: none), so that a large upload is limited by its progress, not its size.
// - cancel() ends a running request from any thread within a fraction of a second.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vantry::common {

enum class HttpMethod : uint8_t { Get, Post, Put, Delete, Head };

enum class HttpFailure : uint8_t {
    None,
    BadRequest,    // a URL or option the client refuses before sending anything
    CannotConnect, // name not resolved, connection refused, network unreachable
    Timeout,       // a time limit ran out
    Tls,           // certificate not trusted, wrong host name, handshake failed
    Status,        // the server answered outside 2xx
    TooLarge,      // the answer passed its limit (only with HttpOverflow::Fail)
    LocalFile,     // the body file cannot be read, or the answer file cannot be written
    Cancelled,     // cancel() or the pace hook said stop
    Transfer,      // the connection broke off, or another transfer error
};

// What happens when an answer kept in memory reaches answerLimit.
enum class HttpOverflow : uint8_t {
    Cut,  // keep the first answerLimit bytes and count it an answer
    Fail, // the request fails with TooLarge
};

// Called as body bytes are about to go out (uploads) or have come in (downloads), on the
// thread that runs the request. Returns how many of `wanted` bytes may move now, at least 1;
// it may wait before it answers. 0 cancels the request. For bandwidth and CPU budgets.
using HttpPaceHook = std::function<std::size_t(std::size_t wanted)>;

struct HttpRequest {
    HttpMethod method = HttpMethod::Get;
    std::string url;
    // Extra header lines, "Name: value". "Name:" removes a header the library would add.
    std::vector<std::string> headers;

    // The body of a POST or PUT: bodyFile when set (bodyLength bytes from bodyOffset; the
    // rest of the file when bodyLength is kNoLength), else body.
    static constexpr uint64_t kNoLength = UINT64_MAX;
    std::string body;
    std::string bodyFile;
    uint64_t bodyOffset = 0;
    uint64_t bodyLength = kNoLength;

    // The answer's body: into answerFile when set (written as answerFile + ".part", renamed
    // when whole, removed otherwise), else into memory up to answerLimit.
    std::string answerFile;
    std::size_t answerLimit = 64 * 1024;
    HttpOverflow overflow = HttpOverflow::Fail;
    // A status outside 2xx keeps at most this much of its answer, for the reason.
    std::size_t errorAnswerLimit = 16 * 1024;

    long connectTimeoutMs = 10000;
    long totalTimeoutMs = 60000;
    long stallTimeoutMs = 0;

    std::string caFile; // an extra trusted CA bundle (PEM), chosen by the user
    std::string userAgent = "Orvendal";
    // Request signing by libcurl (AWS Signature Version 4): "aws:amz:REGION:SERVICE", with the
    // key pair.
    std::string awsSigV4;
    std::string awsAccessKey;
    std::string awsSecretKey;
    // HTTP authentication (Digest or Basic, whichever the server asks for), for devices such as
    // network cameras that guard their services with a user and password. Not with awsSigV4.
    std::string authUser;
    std::string authPassword;
    // Tests: "HOST:PORT:ADDRESS:PORT" lines that send a named host to another address.
    std::vector<std::string> connectTo;

    HttpPaceHook pace;
};

struct HttpResponse {
    HttpFailure failure = HttpFailure::None;
    long status = 0;        // the HTTP status, 0 when none came
    std::string body;       // the answer in memory (also a refused status's, bounded)
    bool truncated = false; // the answer in memory was cut at its limit
    int64_t contentLength = -1;
    std::vector<std::pair<std::string, std::string>> headers; // names in lower case
    std::string error;                                        // a short reason when failed, for logs and dialogs
    uint64_t bytesSent = 0;
    uint64_t bytesReceived = 0;

    bool ok() const { return failure == HttpFailure::None; }
    // The first header of that name (lower case), or empty.
    std::string header(std::string_view lowerCaseName) const;
};

// One connection's worth of requests: the handle and its connection are kept between requests,
// so that a series of requests to one server (the parts of an upload) reuses the connection.
// One thread uses a client at a time; cancel() may come from any thread.
class HttpClient {
public:
    HttpClient();
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    HttpResponse perform(const HttpRequest& request);

    // Ends the running request (and any later one) with Cancelled, until resetCancel().
    void cancel();
    void resetCancel();
    bool cancelled() const { return cancelled_.load(); }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::atomic<bool> cancelled_ { false };
};

// A single request on a client of its own.
HttpResponse performHttp(const HttpRequest& request);

// Percent-encoding of everything but the unreserved characters (A-Z a-z 0-9 - _ . ~); '/' stays
// as it is when keepSlash.
std::string percentEncode(std::string_view text, bool keepSlash = false);

} // namespace vantry::common
