// A client of S3-compatible object storage (a cloud bucket, a NAS, a cluster of one's own):
// objects are written, read, listed and deleted over the common HTTP client, every request
// signed with AWS Signature Version 4 by libcurl. Every object and every part carries
// x-amz-checksum-sha256, so that the store verifies what it got, and the payload's SHA-256 is
// signed too. Files up to kSinglePutLimit go in one PUT, larger ones as a multipart upload of
// kPartSize parts that can be resumed after a restart.
//
// libcurl's signer signs the path and the query as they stand in the URL, so this client writes
// both in canonical form itself: keys percent-encoded, query parameters sorted and each with
// its '=' (a bare "?uploads" is signed wrongly otherwise), and no Date header (libcurl would
// take its text for the signing time).
#pragma once

#include "common/http_client.h"
#include "common/service_settings.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantry::station::offsite {

class TransferBudget;

struct S3Endpoint {
    std::string endpoint; // "https://s3.example.com", "http://nas.local:9000"
    std::string region = "us-east-1";
    std::string bucket;
    std::string accessKey;
    std::string secretKey;
    bool pathStyle = true;
    std::string caFile; // an extra CA the user trusts
    // Tests: libcurl CONNECT_TO lines ("HOST:PORT:ADDRESS:PORT").
    std::vector<std::string> connectTo;
};

S3Endpoint endpointFromSettings(const common::OffsiteSettings& settings);

// Why a request failed, in the terms a user can act on.
enum class S3Problem : uint8_t {
    None,
    BadSettings,      // no endpoint, bucket or keys, or an endpoint that is no http(s) URL
    CannotReach,      // name, connection, time-out, broken transfer
    Certificate,      // the server's certificate is not trusted or does not fit its name
    AccessDenied,     // the key is not known, or it may not do this
    SignatureRefused, // the server computed another signature: the secret key is wrong
    NoSuchBucket,
    ClockSkew, // this computer's clock is too far from the server's
    NoSuchKey,
    NoSuchUpload, // a multipart upload the server no longer knows
    Checksum,     // the server got other bytes than were hashed (the file changed)
    ServerError,  // 5xx, "slow down": try again later
    Refused,      // another refusal
    LocalFile,    // the local file cannot be read or written
    Cancelled,
};

struct S3Result {
    S3Problem problem = S3Problem::None;
    long status = 0;    // HTTP status, 0 when none came
    std::string code;   // the server's error code ("NoSuchBucket"), when it gave one
    std::string reason; // one line for logs and dialogs

    bool ok() const { return problem == S3Problem::None; }
};

// Whether a failure is the object's own (retrying the same object later may help, the others
// need not wait) or the store's or settings' (every object waits).
bool isStoreWideProblem(S3Problem problem);

struct S3ObjectInfo {
    std::string key;
    uint64_t size = 0;
    std::string lastModified; // as the server wrote it (ISO 8601)
    std::string etag;
};

// One part of a multipart upload that the server has.
struct S3Part {
    int number = 0;
    std::string etag;
    std::string checksum; // base64 SHA-256
};

// The state of a multipart upload, kept by the caller between tries and restarts.
struct S3UploadState {
    std::string uploadId;
    std::vector<S3Part> parts; // done so far, in order
    // The file as it was when the upload began: parts of another file's bytes never join it.
    uint64_t fileSize = 0;
    int64_t fileModifiedNs = 0;
};

using S3Metadata = std::vector<std::pair<std::string, std::string>>; // names without "x-amz-meta-"

class S3Client {
public:
    static constexpr uint64_t kSinglePutLimit = 16ull * 1024 * 1024;
    static constexpr uint64_t kPartSize = 8ull * 1024 * 1024;
    static constexpr std::size_t kListAnswerLimit = 4 * 1024 * 1024;

    explicit S3Client(S3Endpoint endpoint);

    // Bytes and processor time go through the budget (null: no limits).
    void setBudget(TransferBudget* budget) { budget_ = budget; }
    // An upload putFile gave up (its file changed or went) whose abort the store did not
    // confirm: the caller keeps it and asks again later, or the store keeps its parts.
    void setAbandonedUploads(std::function<void(const std::string& key, const std::string& uploadId)> abandoned)
    {
        abandoned_ = std::move(abandoned);
    }
    // Ends a running request from any thread; later requests fail with Cancelled.
    void cancel() { http_.cancel(); }

    // Writes a file as the object `key`: one PUT up to kSinglePutLimit, else a multipart upload
    // that goes on from `state` (empty: a new one). persist is called after each part and after
    // the upload began, so that the caller can keep `state` on disk. A multipart upload the
    // server no longer knows starts again; one whose file changed or went is aborted.
    S3Result putFile(const std::string& key, const std::string& path, const std::string& contentType, const S3Metadata& metadata,
                     S3UploadState& state, const std::function<void(const S3UploadState&)>& persist = {});
    S3Result putBytes(const std::string& key, const std::string& bytes, const std::string& contentType,
                      const S3Metadata& metadata = {});
    // An object into memory (at most `limit` bytes) or into a file (made whole or not at all).
    S3Result getBytes(const std::string& key, std::string& bytes, std::size_t limit = 1024 * 1024);
    S3Result getToFile(const std::string& key, const std::string& path);
    S3Result headObject(const std::string& key, uint64_t* size = nullptr, S3Metadata* metadata = nullptr);
    S3Result deleteObject(const std::string& key);
    // Every object whose key starts with prefix, in the server's order, all pages.
    S3Result listObjects(const std::string& prefix, std::vector<S3ObjectInfo>& objects);

    S3Result createMultipartUpload(const std::string& key, const std::string& contentType, const S3Metadata& metadata,
                                   std::string& uploadId);
    S3Result uploadPart(const std::string& key, const std::string& uploadId, int partNumber, const std::string& path,
                        uint64_t offset, uint64_t length, S3Part& part);
    S3Result completeMultipartUpload(const std::string& key, const std::string& uploadId, const std::vector<S3Part>& parts);
    S3Result abortMultipartUpload(const std::string& key, const std::string& uploadId);

    // The URL of an object (key empty: the bucket) with a canonical query ("a=1&b=2", sorted,
    // encoded), as it is sent and signed.
    std::string objectUrl(std::string_view key, std::string_view canonicalQuery = {}) const;
    // What libcurl signs with: the request as this client would send it, without its body.
    common::HttpRequest baseRequest(common::HttpMethod method, std::string_view key, std::string_view canonicalQuery = {}) const;

    const S3Endpoint& endpoint() const { return endpoint_; }

private:
    S3Result run(common::HttpRequest& request, common::HttpResponse* answer = nullptr);
    S3Result settingsProblem() const;
    // Aborts an upload given up, and tells when that did not go through.
    void abandon(const std::string& key, const std::string& uploadId);
    S3Result putMultipart(const std::string& key, const std::string& path, uint64_t size, const std::string& contentType,
                          const S3Metadata& metadata, S3UploadState& state,
                          const std::function<void(const S3UploadState&)>& persist);

    S3Endpoint endpoint_;
    std::string scheme_;   // "http" or "https"
    std::string host_;     // host[:port] of the endpoint
    std::string basePath_; // any path of the endpoint, without a trailing '/'
    common::HttpClient http_;
    TransferBudget* budget_ = nullptr;
    std::function<void(const std::string&, const std::string&)> abandoned_;
};

// The reason of a failed HTTP exchange with an S3 store: the server's error code when its
// answer has one, else what the transport said.
S3Result s3ResultOf(const common::HttpResponse& response, const S3Endpoint& endpoint);

// Parsers of the store's XML answers (bounded, never trusting the text).
struct S3ListPage {
    std::vector<S3ObjectInfo> objects;
    bool truncated = false;
    std::string nextToken;
};
bool parseListPage(std::string_view xml, S3ListPage& page);
std::string parseErrorCode(std::string_view xml);
std::string parseUploadId(std::string_view xml);

} // namespace vantry::station::offsite
