/*
 * Implements the S3 client: each operation starts from baseRequest (URL, SigV4 credentials, a
 * default payload-hash header, a 60 s time-out), adds its own headers and body, and sends through
 * run, which checks the settings, attaches the budget's pace hook and maps the answer to an
 * S3Result with s3ResultOf. putFile chooses between one PUT and putMultipart, which drives
 * createMultipartUpload, uploadPart and completeMultipartUpload while keeping the caller's
 * S3UploadState current through persist. abandon aborts an upload given up and reports an
 * unconfirmed abort through the abandoned callback. The store's XML answers are read by small
 * parsers that pull single elements and unescape them.
 */
#include "station/offsite/s3_client.h"

#include "station/offsite/content_hash.h"
#include "station/offsite/transfer_budget.h"
#include "xml_text.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>

namespace vantry::station::offsite {

namespace {

using common::HttpFailure;
using common::HttpMethod;
using common::HttpRequest;
using common::HttpResponse;

// The x-amz-content-sha256 value baseRequest puts on every request; requests with a body replace
// the whole header list with their own payload hash, while create, get, head, delete and list keep
// this one.
constexpr const char* kEmptyPayloadHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// Total time-out of requests without large bodies; file transfers set the total to 0 and use
// kStallMs as a stall time-out instead.
constexpr long kSmallRequestMs = 60000;
constexpr long kStallMs = 60000;
// Bound on listObjects' pages, so a store whose pages never end cannot keep the loop going.
constexpr int kMaxListPages = 100000;

// Metadata travels in headers: only printable ASCII without spaces survives every store and
// the signing unchanged.
std::string headerSafe(std::string_view text)
{
    // Every byte outside 0x21 to 0x7e becomes '_', so spaces, CR, LF and each byte of a multibyte
    // UTF-8 character go: "São Paulo" becomes "S__o_Paulo".
    std::string out;
    out.reserve(text.size());
    for (const char c : text)
        out.push_back(c > 0x20 && c < 0x7f ? c : '_');
    return out;
}

void addMetadata(HttpRequest& request, const S3Metadata& metadata)
{
    for (const auto& [name, value] : metadata) {
        std::string lower;
        for (const char c : headerSafe(name))
            lower.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
        // Names are lowercased in ASCII, values keep their case: {"Camera", "3"} becomes
        // "x-amz-meta-camera: 3".
        request.headers.push_back("x-amz-meta-" + lower + ": " + headerSafe(value));
    }
}

std::string xmlEscape(std::string_view text)
{
    // Only '&', '<' and '>' are escaped, since the text goes into element content, where quotes
    // need no escaping.
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        default:
            out.push_back(c);
        }
    }
    return out;
}

S3Result problem(S3Problem kind, std::string reason)
{
    // A failed result with no HTTP status and no server code.
    S3Result result;
    result.problem = kind;
    result.reason = std::move(reason);
    return result;
}

} // namespace

S3Endpoint endpointFromSettings(const common::OffsiteSettings& settings)
{
    // An empty region falls back to us-east-1; connectTo stays empty, as only tests set it.
    S3Endpoint endpoint;
    endpoint.endpoint = settings.endpoint;
    endpoint.region = settings.region.empty() ? std::string("us-east-1") : settings.region;
    endpoint.bucket = settings.bucket;
    endpoint.accessKey = settings.accessKey;
    endpoint.secretKey = settings.secretKey;
    endpoint.pathStyle = settings.pathStyle != 0;
    endpoint.caFile = settings.caFile;
    return endpoint;
}

bool isStoreWideProblem(S3Problem problem)
{
    // NoSuchKey, NoSuchUpload, Checksum, Refused, LocalFile, Cancelled and None concern one object
    // or try and return false.
    switch (problem) {
    case S3Problem::BadSettings:
    case S3Problem::CannotReach:
    case S3Problem::Certificate:
    case S3Problem::AccessDenied:
    case S3Problem::SignatureRefused:
    case S3Problem::NoSuchBucket:
    case S3Problem::ClockSkew:
    case S3Problem::ServerError:
        return true;
    default:
        return false;
    }
}

S3Result s3ResultOf(const HttpResponse& response, const S3Endpoint& endpoint)
{
    S3Result result;
    result.status = response.status;
    // Transport failures map directly to a problem; only HttpFailure::Status goes on to read the
    // server's error code from the body.
    switch (response.failure) {
    case HttpFailure::None:
        return result;
    case HttpFailure::BadRequest:
        return problem(S3Problem::BadSettings, "the endpoint \"" + endpoint.endpoint + "\" cannot be used: " + response.error);
    case HttpFailure::CannotConnect:
    case HttpFailure::Timeout:
    case HttpFailure::Transfer:
        return problem(S3Problem::CannotReach, "cannot reach " + endpoint.endpoint + ": " + response.error);
    case HttpFailure::Tls:
        return problem(S3Problem::Certificate, "the certificate of " + endpoint.endpoint + " is not trusted: " + response.error);
    case HttpFailure::LocalFile:
        return problem(S3Problem::LocalFile, response.error);
    case HttpFailure::Cancelled:
        return problem(S3Problem::Cancelled, "cancelled");
    case HttpFailure::TooLarge:
        return problem(S3Problem::Refused, "the store's answer is too large");
    case HttpFailure::Status:
        break;
    }
    result.code = parseErrorCode(response.body);
    const std::string& code = result.code;
    // "status 403 AccessDenied", or just "status 500" when the body had no code.
    const std::string status = "status " + std::to_string(response.status) + (code.empty() ? "" : " " + code);
    // Sets the problem and reason on the result that already holds status and code, and returns a
    // copy of it.
    const auto named = [&result](S3Problem kind, std::string reason) {
        result.problem = kind;
        result.reason = std::move(reason);
        return result;
    };
    // Order matters: named codes are checked before status fallbacks, so a 403 with
    // SignatureDoesNotMatch is SignatureRefused, not AccessDenied, and a 404 with NoSuchBucket is
    // NoSuchBucket.
    const long httpStatus = response.status;
    if (code == "InvalidAccessKeyId")
        return named(S3Problem::AccessDenied, "access denied: the store does not know the access key");
    if (code == "SignatureDoesNotMatch")
        return named(S3Problem::SignatureRefused, "the store refused the signature: the secret key is wrong");
    if (code == "AccessDenied" || code == "AllAccessDisabled" || code == "AccountProblem"
        || (code.empty() && (httpStatus == 401 || httpStatus == 403)))
        return named(S3Problem::AccessDenied,
                     "access denied: the key may not use bucket \"" + endpoint.bucket + "\" (" + status + ")");
    if (code == "NoSuchBucket")
        return named(S3Problem::NoSuchBucket, "no such bucket: \"" + endpoint.bucket + "\"");
    if (code == "RequestTimeTooSkewed" || code == "RequestExpired")
        return named(S3Problem::ClockSkew, "this computer's clock differs too much from the store's: set the clock");
    if (code == "AuthorizationHeaderMalformed" || code == "InvalidRegion" || code == "PermanentRedirect")
        return named(S3Problem::BadSettings,
                     "the store expects another region or endpoint than \"" + endpoint.region + "\" (" + status + ")");
    // A 404 without a body, as a HEAD answer has, counts as a missing object.
    if (code == "NoSuchKey" || (code.empty() && httpStatus == 404))
        return named(S3Problem::NoSuchKey, "no such object (" + status + ")");
    if (code == "NoSuchUpload")
        return named(S3Problem::NoSuchUpload, "the store no longer knows the upload");
    if (code == "BadDigest" || code == "XAmzContentSHA256Mismatch" || code == "InvalidDigest" || code == "InvalidPart")
        return named(S3Problem::Checksum, "the store got other bytes than were hashed (" + status + ")");
    // 5xx, 429 and throttling codes are store-wide, so every upload waits.
    if (httpStatus >= 500 || httpStatus == 429 || code == "SlowDown" || code == "RequestTimeout")
        return named(S3Problem::ServerError, "the store failed (" + status + "); tried again later");
    // Everything else, such as a 400 with an unknown code, is a refusal of this one request.
    return named(S3Problem::Refused, "the store refused the request (" + status + ")");
}

S3Client::S3Client(S3Endpoint endpoint)
    : endpoint_(std::move(endpoint))
{
    std::string_view url = endpoint_.endpoint;
    while (!url.empty() && url.back() == '/')
        url.remove_suffix(1);
    const std::size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos)
        return;
    std::string scheme(url.substr(0, schemeEnd));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (scheme != "http" && scheme != "https")
        return;
    std::string_view rest = url.substr(schemeEnd + 3);
    const std::size_t slash = rest.find('/');
    const std::string_view host = rest.substr(0, slash);
    // A host with user info, a query, a fragment or a space is rejected.
    if (host.empty() || host.find_first_of("@?# ") != std::string_view::npos)
        return;
    scheme_ = scheme;
    host_ = std::string(host);
    if (slash != std::string_view::npos)
        basePath_ = std::string(rest.substr(slash));
}

S3Result S3Client::settingsProblem() const
{
    if (host_.empty())
        return problem(S3Problem::BadSettings, "the endpoint \"" + endpoint_.endpoint + "\" is no http:// or https:// address");
    if (endpoint_.bucket.empty())
        return problem(S3Problem::BadSettings, "no bucket is set");
    if (endpoint_.accessKey.empty() || endpoint_.secretKey.empty())
        return problem(S3Problem::BadSettings, "the access key or the secret key is missing");
    return {};
}

std::string S3Client::objectUrl(std::string_view key, std::string_view canonicalQuery) const
{
    std::string url = scheme_ + "://";
    if (endpoint_.pathStyle) {
        url += host_ + basePath_ + "/" + common::percentEncode(endpoint_.bucket);
        if (!key.empty())
            url += "/" + common::percentEncode(key, true);
        else
            url += "/";
    } else {
        url += endpoint_.bucket + "." + host_ + basePath_ + "/" + common::percentEncode(key, true);
    }
    if (!canonicalQuery.empty())
        url += "?" + std::string(canonicalQuery);
    return url;
}

HttpRequest S3Client::baseRequest(HttpMethod method, std::string_view key, std::string_view canonicalQuery) const
{
    HttpRequest request;
    request.method = method;
    request.url = objectUrl(key, canonicalQuery);
    // libcurl's SigV4 parameter, provider1:provider2:region:service.
    request.awsSigV4 = "aws:amz:" + endpoint_.region + ":s3";
    request.awsAccessKey = endpoint_.accessKey;
    request.awsSecretKey = endpoint_.secretKey;
    request.caFile = endpoint_.caFile;
    request.connectTo = endpoint_.connectTo;
    request.userAgent = "Vantry";
    request.totalTimeoutMs = kSmallRequestMs;
    request.headers.push_back(std::string("x-amz-content-sha256: ") + kEmptyPayloadHash);
    return request;
}

S3Result S3Client::run(HttpRequest& request, HttpResponse* answer)
{
    // Settings are checked before any network traffic, so a client with bad settings fails every
    // call without connecting.
    if (S3Result bad = settingsProblem(); !bad.ok())
        return bad;
    // The hook holds the budget pointer, so the budget must outlive the request; without a budget
    // nothing is paced.
    if (budget_)
        request.pace = [budget = budget_](std::size_t wanted) { return budget->pace(wanted); };
    HttpResponse response = http_.perform(request);
    // The response is moved into answer only after s3ResultOf has read its body.
    S3Result result = s3ResultOf(response, endpoint_);
    if (answer)
        *answer = std::move(response);
    return result;
}

S3Result S3Client::putBytes(const std::string& key, const std::string& bytes, const std::string& contentType,
                            const S3Metadata& metadata)
{
    const Sha256Digest digest = sha256Of(bytes);
    HttpRequest request = baseRequest(HttpMethod::Put, key);
    // Replaces the base headers: the payload hash goes into the signature in hex, and the same
    // digest in base64 lets the store check the bytes it got.
    request.headers = { "x-amz-content-sha256: " + digest.hex(), "x-amz-checksum-sha256: " + digest.base64(),
                        "Content-Type: " + contentType };
    addMetadata(request, metadata);
    request.body = bytes;
    return run(request);
}

S3Result S3Client::putFile(const std::string& key, const std::string& path, const std::string& contentType,
                           const S3Metadata& metadata, S3UploadState& state,
                           const std::function<void(const S3UploadState&)>& persist)
{
    if (S3Result bad = settingsProblem(); !bad.ok())
        return bad;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return problem(S3Problem::LocalFile, "cannot read " + path);
    const auto size = static_cast<uint64_t>(info.st_size);
    // Size and modification time together identify the file version a multipart upload belongs to.
    const int64_t modifiedNs = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    // A saved upload of another version of the file is aborted and forgotten, and the empty state
    // is persisted before anything else goes.
    if (!state.uploadId.empty() && (state.fileSize != size || state.fileModifiedNs != modifiedNs)) {
        // The file changed since its upload began: the parts in the store are of other bytes.
        abandon(key, state.uploadId);
        state = {};
        if (persist)
            persist(state);
    }
    // Files above the limit, and resumed uploads of the unchanged file, go in parts; a file of 20
    // MiB becomes parts of 8, 8 and 4 MiB.
    if (size > kSinglePutLimit || !state.uploadId.empty()) {
        state.fileSize = size;
        state.fileModifiedNs = modifiedNs;
        return putMultipart(key, path, size, contentType, metadata, state, persist);
    }

    Sha256Digest digest;
    // The whole file is hashed before it is sent; if it changes between hashing and sending, the
    // store's checksum check refuses it as Checksum.
    if (!sha256OfFile(path, 0, size, digest, budget_))
        return problem(S3Problem::LocalFile, "cannot read " + path);
    HttpRequest request = baseRequest(HttpMethod::Put, key);
    request.headers = { "x-amz-content-sha256: " + digest.hex(), "x-amz-checksum-sha256: " + digest.base64(),
                        "Content-Type: " + contentType };
    addMetadata(request, metadata);
    request.bodyFile = path;
    request.bodyLength = size;
    // No total time-out for a body of any size, only the stall time-out.
    request.totalTimeoutMs = 0;
    request.stallTimeoutMs = kStallMs;
    return run(request);
}

S3Result S3Client::putMultipart(const std::string& key, const std::string& path, uint64_t size, const std::string& contentType,
                                const S3Metadata& metadata, S3UploadState& state,
                                const std::function<void(const S3UploadState&)>& persist)
{
    // Hands the current state to the caller, when persist is given.
    const auto keep = [&] {
        if (persist)
            persist(state);
    };
    // Used when the upload cannot succeed any more: the file is unreadable or changed, or the
    // store refused the bytes.
    const auto giveUp = [&](S3Result result) {
        // The store keeps the parts of an unfinished upload (and bills them) until told.
        abandon(key, state.uploadId);
        state = {};
        keep();
        return result;
    };
    // Ceiling division, at least one part.
    const uint64_t partCount = std::max<uint64_t>(1, (size + kPartSize - 1) / kPartSize);
    // More saved parts than the file now has means the file shrank since they were sent.
    if (state.parts.size() > partCount)
        return giveUp(problem(S3Problem::LocalFile, path + " became shorter than what was sent of it"));
    // A new upload is persisted right after creation, so a restart goes on with this upload ID
    // instead of creating another.
    if (state.uploadId.empty()) {
        state.parts.clear();
        state.fileSize = size;
        if (S3Result created = createMultipartUpload(key, contentType, metadata, state.uploadId); !created.ok())
            return created;
        keep();
    }
    // Resumes at the first part not yet confirmed; saved parts are numbered 1 to n in order, part
    // i starting at (i - 1) * kPartSize.
    for (uint64_t index = state.parts.size(); index < partCount; ++index) {
        const uint64_t offset = index * kPartSize;
        const uint64_t length = std::min(kPartSize, size - offset);
        S3Part part;
        S3Result sent = uploadPart(key, state.uploadId, static_cast<int>(index + 1), path, offset, length, part);
        // No abort is sent, as the store does not know the upload; the failure is returned and the
        // next try creates a new one.
        if (sent.problem == S3Problem::NoSuchUpload) {
            // The store forgot the upload (restarted, cleaned up): begin again.
            state.uploadId.clear();
            state.parts.clear();
            keep();
            return sent;
        }
        if (sent.problem == S3Problem::LocalFile || sent.problem == S3Problem::Checksum)
            return giveUp(sent);
        // Network and server failures keep the state, so the next try resumes from this part.
        if (!sent.ok())
            return sent;
        // Persisted after each part, so a restart resends at most the part that was under way.
        state.parts.push_back(part);
        keep();
    }
    S3Result completed = completeMultipartUpload(key, state.uploadId, state.parts);
    // A complete that went through just before a stop leaves state with an upload the store no
    // longer knows; a HEAD with the right size turns that into success, and the state is reset
    // either way.
    if (completed.problem == S3Problem::NoSuchUpload) {
        // A try that completed just before this process stopped leaves the object in place.
        uint64_t storedSize = 0;
        if (headObject(key, &storedSize).ok() && storedSize == size)
            completed = {};
        state = {};
        keep();
        return completed;
    }
    if (completed.problem == S3Problem::Checksum)
        return giveUp(completed);
    // Other failures keep the state, so the next try resends only the complete.
    if (completed.ok()) {
        state = {};
        keep();
    }
    return completed;
}

S3Result S3Client::createMultipartUpload(const std::string& key, const std::string& contentType, const S3Metadata& metadata,
                                         std::string& uploadId)
{
    // "uploads=" with its '=' as libcurl's signer needs it; no body, so the base payload hash
    // header stays.
    HttpRequest request = baseRequest(HttpMethod::Post, key, "uploads=");
    request.headers.push_back("Content-Type: " + contentType);
    // Announces SHA-256 as the checksum algorithm of this upload's parts.
    request.headers.push_back("x-amz-checksum-algorithm: SHA256");
    addMetadata(request, metadata);
    HttpResponse answer;
    S3Result result = run(request, &answer);
    if (!result.ok())
        return result;
    // Success without an upload ID is turned into a refusal, so putMultipart never goes on with an
    // empty ID.
    uploadId = parseUploadId(answer.body);
    if (uploadId.empty())
        return problem(S3Problem::Refused, "the store's answer to a multipart upload has no upload ID");
    return result;
}

S3Result S3Client::uploadPart(const std::string& key, const std::string& uploadId, int partNumber, const std::string& path,
                              uint64_t offset, uint64_t length, S3Part& part)
{
    Sha256Digest digest;
    if (!sha256OfFile(path, offset, length, digest, budget_))
        return problem(S3Problem::LocalFile, "cannot read " + path);
    // Parameters in sorted order, partNumber before uploadId, as the signature wants them.
    const std::string query = "partNumber=" + std::to_string(partNumber) + "&uploadId=" + common::percentEncode(uploadId);
    HttpRequest request = baseRequest(HttpMethod::Put, key, query);
    // Replaces the base headers; parts carry no Content-Type, which the create request set for the
    // object.
    request.headers = { "x-amz-content-sha256: " + digest.hex(), "x-amz-checksum-sha256: " + digest.base64() };
    request.bodyFile = path;
    request.bodyOffset = offset;
    request.bodyLength = length;
    request.totalTimeoutMs = 0;
    request.stallTimeoutMs = kStallMs;
    HttpResponse answer;
    S3Result result = run(request, &answer);
    if (!result.ok())
        return result;
    part.number = partNumber;
    // The ETag, quotes included, is filtered by headerSafe before it goes back into the complete's
    // XML.
    part.etag = headerSafe(answer.header("etag"));
    // Kept for the complete, which lists each part's checksum.
    part.checksum = digest.base64();
    // Without an ETag the part cannot be named in the complete, so it counts as refused and
    // putMultipart does not record it.
    if (part.etag.empty())
        return problem(S3Problem::Refused, "the store's answer to a part has no ETag");
    return result;
}

S3Result S3Client::completeMultipartUpload(const std::string& key, const std::string& uploadId, const std::vector<S3Part>& parts)
{
    std::string xml = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
    // Parts in state order, each with checksum, ETag and number.
    for (const S3Part& part : parts)
        xml += "<Part><ChecksumSHA256>" + xmlEscape(part.checksum) + "</ChecksumSHA256><ETag>" + xmlEscape(part.etag)
            + "</ETag><PartNumber>" + std::to_string(part.number) + "</PartNumber></Part>";
    xml += "</CompleteMultipartUpload>";
    HttpRequest request = baseRequest(HttpMethod::Post, key, "uploadId=" + common::percentEncode(uploadId));
    // Replaces the base headers with the hash of this XML body.
    request.headers = { "x-amz-content-sha256: " + sha256Of(xml).hex(), "Content-Type: application/xml" };
    request.body = std::move(xml);
    // Putting many parts together may take the store a while.
    request.totalTimeoutMs = 10 * 60 * 1000;
    HttpResponse answer;
    S3Result result = run(request, &answer);
    // The store may also report a failure inside a 200 answer, after it started to answer.
    if (result.ok() && answer.body.find("<Error>") != std::string::npos) {
        answer.failure = HttpFailure::Status;
        answer.status = 500;
        result = s3ResultOf(answer, endpoint_);
    }
    return result;
}

void S3Client::abandon(const std::string& key, const std::string& uploadId)
{
    const S3Result aborted = abortMultipartUpload(key, uploadId);
    // NoSuchUpload counts as aborted; any other failure goes to the abandoned callback when one is
    // set.
    if (!aborted.ok() && aborted.problem != S3Problem::NoSuchUpload && abandoned_)
        abandoned_(key, uploadId);
}

S3Result S3Client::abortMultipartUpload(const std::string& key, const std::string& uploadId)
{
    // Nothing to abort: success without a request.
    if (uploadId.empty())
        return {};
    HttpRequest request = baseRequest(HttpMethod::Delete, key, "uploadId=" + common::percentEncode(uploadId));
    return run(request);
}

S3Result S3Client::getBytes(const std::string& key, std::string& bytes, std::size_t limit)
{
    HttpRequest request = baseRequest(HttpMethod::Get, key);
    // An answer over the limit fails as TooLarge, which s3ResultOf maps to Refused; bytes is left
    // as it was on any failure.
    request.answerLimit = limit;
    HttpResponse answer;
    S3Result result = run(request, &answer);
    if (result.ok())
        bytes = std::move(answer.body);
    return result;
}

S3Result S3Client::getToFile(const std::string& key, const std::string& path)
{
    HttpRequest request = baseRequest(HttpMethod::Get, key);
    request.answerFile = path;
    // No total time-out, as an object may be large; only the stall time-out applies.
    request.totalTimeoutMs = 0;
    request.stallTimeoutMs = kStallMs;
    return run(request);
}

S3Result S3Client::headObject(const std::string& key, uint64_t* size, S3Metadata* metadata)
{
    HttpRequest request = baseRequest(HttpMethod::Head, key);
    HttpResponse answer;
    S3Result result = run(request, &answer);
    if (!result.ok())
        return result;
    if (size)
        *size = answer.contentLength > 0 ? static_cast<uint64_t>(answer.contentLength) : 0;
    if (metadata) {
        // Only headers starting with lowercase "x-amz-meta-" count, returned without those 11
        // characters.
        metadata->clear();
        for (const auto& [name, value] : answer.headers)
            if (name.rfind("x-amz-meta-", 0) == 0)
                metadata->emplace_back(name.substr(11), value);
    }
    return result;
}

S3Result S3Client::deleteObject(const std::string& key)
{
    HttpRequest request = baseRequest(HttpMethod::Delete, key);
    return run(request);
}

S3Result S3Client::listObjects(const std::string& prefix, std::vector<S3ObjectInfo>& objects)
{
    // Pages append to objects, so on a failure it holds the pages read before it.
    objects.clear();
    std::string token;
    for (int page = 0; page < kMaxListPages; ++page) {
        // Parameters in the order the signature wants them: sorted by name.
        std::string query;
        if (!token.empty())
            query += "continuation-token=" + common::percentEncode(token) + "&";
        // continuation-token, list-type and prefix are in sorted order for the signature.
        query += "list-type=2&prefix=" + common::percentEncode(prefix);
        HttpRequest request = baseRequest(HttpMethod::Get, {}, query);
        request.answerLimit = kListAnswerLimit;
        HttpResponse answer;
        S3Result result = run(request, &answer);
        if (!result.ok())
            return result;
        S3ListPage listed;
        if (!parseListPage(answer.body, listed))
            return problem(S3Problem::Refused, "the store's list of objects cannot be read");
        for (S3ObjectInfo& object : listed.objects)
            objects.push_back(std::move(object));
        if (!listed.truncated)
            return result;
        // A truncated page without a new token would fetch the same page again.
        if (listed.nextToken.empty() || listed.nextToken == token)
            return problem(S3Problem::Refused, "the store's list of objects does not go on");
        token = listed.nextToken;
    }
    return problem(S3Problem::Refused, "the store's list of objects does not end");
}

bool parseListPage(std::string_view xml, S3ListPage& page)
{
    // Without ListBucketResult the text is not a listing, and false makes listObjects refuse it.
    page = {};
    if (xml.find("<ListBucketResult") == std::string_view::npos)
        return false;
    for (const std::string_view contents : xmlElements(xml, "Contents")) {
        S3ObjectInfo object;
        object.key = xmlUnescape(xmlFirst(contents, "Key"));
        // Entries without a key are skipped.
        if (object.key.empty())
            continue;
        const std::string_view size = xmlFirst(contents, "Size");
        // A size that is no number leaves 0, as from_chars does not touch the value on failure.
        std::from_chars(size.data(), size.data() + size.size(), object.size);
        object.lastModified = xmlUnescape(xmlFirst(contents, "LastModified"));
        object.etag = xmlUnescape(xmlFirst(contents, "ETag"));
        page.objects.push_back(std::move(object));
    }
    // Keys come escaped, so no element name can hide inside one.
    page.truncated = xmlFirst(xml, "IsTruncated") == "true";
    page.nextToken = xmlUnescape(xmlFirst(xml, "NextContinuationToken"));
    return true;
}

std::string parseErrorCode(std::string_view xml)
{
    // Looks in the Error element when there is one, else in the whole text; an empty or codeless
    // body gives an empty code.
    const std::string_view error = xmlFirst(xml, "Error");
    // Cut to 64 characters and filtered by headerSafe, since the code goes into reasons and log
    // lines.
    return headerSafe(xmlUnescape(xmlFirst(error.empty() ? xml : error, "Code")).substr(0, 64));
}

std::string parseUploadId(std::string_view xml)
{
    // Empty when the answer has no UploadId, which createMultipartUpload treats as a refusal.
    return xmlUnescape(xmlFirst(xml, "UploadId"));
}

} // namespace vantry::station::offsite
