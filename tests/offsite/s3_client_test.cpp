// The S3 client against a real store (s3rver behind a proxy that checks every signature with
// botocore and every checksum with the bytes that came), and its parsers and names on their own.
#include "station/offsite/content_hash.h"
#include "station/offsite/offsite_check.h"
#include "station/offsite/offsite_objects.h"
#include "station/offsite/s3_client.h"

#include "s3_store_peer.h"
#include "test_support/free_port.h"
#include "test_support/temp_folder.h"

#include <gtest/gtest.h>

#include <random>

#include <sys/stat.h>

namespace vantry::station::offsite {
namespace {

using test::readFile;
using test::S3StorePeer;

// The same seed always gives the same bytes, and the tests pass different seeds so their files
// differ.
std::string randomBytes(std::size_t size, uint32_t seed)
{
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random());
    return bytes;
}

void writeFile(const std::string& path, const std::string& bytes)
{
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is whole before anything reads it.
    std::ofstream(path, std::ios::binary) << bytes;
}

// Each test gets fresh temporary folders and its own store peer that serves the bucket "vault".
// The members are set up in declaration order, so folder exists before peer takes its path.
class S3Store : public ::testing::Test {
protected:
    vantry::test::TempFolder folder;
    vantry::test::TempFolder files;
    S3StorePeer peer { folder.path(), { "vault" } };

    // The defaults match the peer's own credentials and bucket, so passing another secret or
    // bucket gives an endpoint that the store refuses.
    S3Endpoint endpoint(const std::string& secret = "S3RVER", const std::string& bucket = "vault") const
    {
        return peer.store(bucket, secret);
    }
    // Every request the store got was signed right and carried the right hashes.
    void expectAllVerified()
    {
        const auto requests = peer.requests();
        // With no requests at all the loop below would pass without checking anything, so an empty
        // list fails here.
        ASSERT_FALSE(requests.empty());
        for (const std::string& line : requests)
            EXPECT_EQ(test::jsonField(line, "verified"), "true") << line;
    }
};

TEST_F(S3Store, ObjectsGoAndComeBackWholeInBothAddressStyles)
{
    // A port of 0 or less means the store peer did not start, and nothing after this could pass.
    ASSERT_GT(peer.port(), 0) << "s3rver is missing: run scripts/setup-deps";
    const std::string bytes = randomBytes(300 * 1024, 1);
    writeFile(files / "zt101500102000k.avi", bytes);
    // The whole round trip runs twice: once with the bucket in the path, and once with the bucket
    // in the host name.
    for (const bool pathStyle : { true, false }) {
        S3Endpoint e = endpoint();
        e.pathStyle = pathStyle;
        if (!pathStyle) {
            // BUCKET.s3.localhost, sent to the loopback whatever the resolver thinks of it.
            e.endpoint = "http://s3.localhost:" + std::to_string(peer.port());
            e.connectTo = { "vault.s3.localhost:" + std::to_string(peer.port()) + ":127.0.0.1:" + std::to_string(peer.port()) };
        }
        S3Client client(e);
        // The key holds a space, "$" and "&", so their encoding in the URL and in the signature is
        // exercised; the "a" and "b" give each pass its own key.
        const std::string key = std::string("shop/camera01/2024-05-01/") + (pathStyle ? "a" : "b") + " $&.avi";
        S3UploadState state;
        const S3Result put = client.putFile(key, files / "zt101500102000k.avi", "video/x-msvideo",
                                            { { "camera", "1" }, { "motion", "10:15:03-10:15:20" } }, state);
        ASSERT_TRUE(put.ok()) << put.reason;
        std::string back;
        ASSERT_TRUE(client.getBytes(key, back, 1024 * 1024).ok());
        EXPECT_EQ(sha256Of(back).hex(), sha256Of(bytes).hex());
        uint64_t size = 0;
        S3Metadata metadata;
        // The metadata comes back as name and value pairs, so the check searches for the pair that
        // was sent with the put.
        ASSERT_TRUE(client.headObject(key, &size, &metadata).ok());
        EXPECT_EQ(size, bytes.size());
        EXPECT_NE(std::find(metadata.begin(), metadata.end(), std::pair<std::string, std::string>("motion", "10:15:03-10:15:20")),
                  metadata.end());
        ASSERT_TRUE(client.getToFile(key, files / "fetched.avi").ok());
        EXPECT_EQ(readFile(files / "fetched.avi"), bytes);
        std::vector<S3ObjectInfo> listed;
        ASSERT_TRUE(client.listObjects("shop/camera01/", listed).ok());
        // One object on each pass: the first pass deletes its key before the second pass puts its
        // own.
        EXPECT_EQ(listed.size(), 1u);
        ASSERT_TRUE(client.deleteObject(key).ok());
        // Once the object is deleted, a head request must tell a missing key apart from other
        // failures.
        EXPECT_EQ(client.headObject(key).problem, S3Problem::NoSuchKey);
        // A fetch that fails leaves no file behind, not even a part of one.
        EXPECT_FALSE(client.getToFile(key, files / "gone.avi").ok());
        EXPECT_FALSE(std::filesystem::exists(files / "gone.avi"));
        EXPECT_FALSE(std::filesystem::exists(files / "gone.avi.part"));
    }
    expectAllVerified();
}

TEST_F(S3Store, LargeFilesGoInPartsAndResumeWhereTheyStopped)
{
    ASSERT_GT(peer.port(), 0) << "s3rver is missing: run scripts/setup-deps";
    // 40 MiB and a little: five full parts and a short last one.
    const std::string bytes = randomBytes(40 * 1024 * 1024 + 4321, 2);
    const std::string path = files / "zt110000111000k.avi";
    writeFile(path, bytes);
    S3Client client(endpoint());
    const std::string key = "shop/camera02/2024-05-01/zt110000111000k.avi";

    // As if the station stopped after two parts: the state it kept goes on from there.
    S3UploadState state;
    // Starts the multipart upload by hand, as an earlier run of the station would have done, and
    // keeps its upload id in the state.
    ASSERT_TRUE(client.createMultipartUpload(key, "video/x-msvideo", { { "camera", "2" } }, state.uploadId).ok());
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    state.fileSize = bytes.size();
    // The state records the file's size and its modification time in nanoseconds (seconds ×
    // 1,000,000,000 + nanoseconds), which putFile can compare to tell whether the file is still
    // the one whose parts were sent.
    state.fileModifiedNs = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    for (int number = 1; number <= 2; ++number) {
        S3Part part;
        ASSERT_TRUE(
            client.uploadPart(key, state.uploadId, number, path, (number - 1) * S3Client::kPartSize, S3Client::kPartSize, part)
                .ok());
        state.parts.push_back(part);
    }
    std::vector<S3UploadState> kept;
    // The callback receives each state that putFile hands out while it works; kept.front() is used
    // below as a state saved in the middle of the upload.
    const S3Result put =
        client.putFile(key, path, "video/x-msvideo", {}, state, [&](const S3UploadState& s) { kept.push_back(s); });
    ASSERT_TRUE(put.ok()) << put.reason;
    EXPECT_TRUE(state.uploadId.empty()) << "a finished upload leaves no state to go on from";
    std::string back;
    ASSERT_TRUE(client.getBytes(key, back, 64 * 1024 * 1024).ok());
    EXPECT_EQ(sha256Of(back).hex(), sha256Of(bytes).hex());

    int partPuts = 0, completes = 0;
    for (const std::string& line : peer.requests()) {
        const std::string query = test::jsonField(line, "query");
        // Counts every part upload, and each of them must carry a SHA-256 checksum header.
        if (test::jsonField(line, "method") == "PUT" && query.find("partNumber=") != std::string::npos) {
            ++partPuts;
            EXPECT_NE(line.find("x-amz-checksum-sha256"), std::string::npos) << line;
        }
        if (test::jsonField(line, "method") == "POST" && query.rfind("uploadId=", 0) == 0)
            ++completes;
    }
    EXPECT_EQ(partPuts, 6) << "two parts before the stop, four after it, none twice";
    EXPECT_EQ(completes, 1);
    expectAllVerified();

    // A file that changed since its upload began never has its old parts joined to it: the
    // store is told to drop them (it keeps and bills them otherwise) and the file goes anew.
    S3UploadState changed = kept.front();
    ASSERT_FALSE(changed.uploadId.empty());
    const std::string uploadId = changed.uploadId;
    // Cutting the file to 100 bytes changes its size, so the saved state no longer matches the
    // file.
    std::filesystem::resize_file(path, 100);
    const S3Result again = client.putFile(key, path, "video/x-msvideo", {}, changed);
    ASSERT_TRUE(again.ok()) << again.reason;
    EXPECT_TRUE(changed.uploadId.empty());
    ASSERT_TRUE(client.getBytes(key, back, 1024).ok());
    // Truncation keeps the start of the file, so the object must hold exactly the first 100 bytes
    // of the original.
    EXPECT_EQ(back, bytes.substr(0, 100));
    bool aborted = false;
    for (const std::string& line : peer.requests())
        aborted |= test::jsonField(line, "method") == "DELETE" && test::jsonField(line, "query") == "uploadId=" + uploadId;
    EXPECT_TRUE(aborted);
}

TEST_F(S3Store, TheTestSaysWhatFailed)
{
    ASSERT_GT(peer.port(), 0) << "s3rver is missing: run scripts/setup-deps";
    struct Case {
        const char* what;
        S3Endpoint endpoint;
        S3Problem problem;
        const char* words;
    };
    S3Endpoint unknownKey = endpoint();
    unknownKey.accessKey = "NOBODY";
    S3Endpoint nowhere = endpoint();
    // Nothing listens on a free port, so the connection fails and the problem is CannotReach.
    nowhere.endpoint = "http://127.0.0.1:" + std::to_string(vantry::test::freePort());
    S3Endpoint notUrl = endpoint();
    // An endpoint without a scheme is refused as bad settings before any request is made.
    notUrl.endpoint = "nas.local:9000";
    const Case cases[] = {
        { "works", endpoint(), S3Problem::None, "read back and deleted" },
        { "wrong secret", endpoint("WRONG"), S3Problem::SignatureRefused, "secret key is wrong" },
        { "unknown key", unknownKey, S3Problem::AccessDenied, "access denied" },
        { "no bucket", endpoint("S3RVER", "nothere"), S3Problem::NoSuchBucket, "no such bucket" },
        { "nobody listens", nowhere, S3Problem::CannotReach, "cannot reach" },
        { "no URL", notUrl, S3Problem::BadSettings, "no http:// or https://" },
    };
    // For each case the problem, the ok flag and the words in the text shown to the user must all
    // agree.
    for (const Case& c : cases) {
        const OffsiteCheck check = checkOffsite(c.endpoint, "shop");
        EXPECT_EQ(check.problem, c.problem) << c.what << ": " << check.text;
        EXPECT_EQ(check.ok, c.problem == S3Problem::None) << c.what;
        EXPECT_NE(check.text.find(c.words), std::string::npos) << c.what << ": " << check.text;
    }
    // Asks the peer to skew by 3600, which must be reported as ClockSkew with "clock" in the text;
    // "skew 0" puts it back for the checks that follow.
    ASSERT_TRUE(peer.command("skew 3600"));
    const OffsiteCheck skewed = checkOffsite(endpoint(), "shop");
    EXPECT_EQ(skewed.problem, S3Problem::ClockSkew) << skewed.text;
    EXPECT_NE(skewed.text.find("clock"), std::string::npos) << skewed.text;
    ASSERT_TRUE(peer.command("skew 0"));
    // The test object is gone again, and it lay under the station's prefix.
    S3Client client(endpoint());
    std::vector<S3ObjectInfo> left;
    // The listing of the whole bucket is empty, so the check removed its test object after it was
    // done.
    ASSERT_TRUE(client.listObjects("", left).ok());
    EXPECT_TRUE(left.empty());
    bool wroteUnderPrefix = false;
    for (const std::string& line : peer.requests())
        wroteUnderPrefix |= test::jsonField(line, "path").rfind("/vault/shop/vantry-test-", 0) == 0;
    EXPECT_TRUE(wroteUnderPrefix);
}

TEST(S3Answers, ParsersTakeOnlyWhatIsThere)
{
    S3ListPage page;
    // Entities are decoded ("a/b &amp; c&#x2F;d" becomes "a/b & c/d", "&quot;" becomes a quote),
    // the entry with an empty key is dropped, and the size "zz" reads as 0.
    ASSERT_TRUE(parseListPage("<ListBucketResult><IsTruncated>true</IsTruncated><NextContinuationToken>t&amp;1"
                              "</NextContinuationToken><Contents><Key>a/b &amp; c&#x2F;d</Key><Size>12</Size>"
                              "<ETag>&quot;x&quot;</ETag></Contents><Contents><Key></Key></Contents>"
                              "<Contents><Key>e</Key><Size>zz</Size></Contents></ListBucketResult>",
                              page));
    ASSERT_EQ(page.objects.size(), 2u) << "an object without a key is left out";
    EXPECT_EQ(page.objects[0].key, "a/b & c/d");
    EXPECT_EQ(page.objects[0].size, 12u);
    EXPECT_EQ(page.objects[0].etag, "\"x\"");
    EXPECT_EQ(page.objects[1].size, 0u);
    EXPECT_TRUE(page.truncated);
    EXPECT_EQ(page.nextToken, "t&1");
    // An error document is not a listing, so parsing it fails.
    EXPECT_FALSE(parseListPage("<Error><Code>NoSuchBucket</Code></Error>", page));
    // A document cut off in the middle must either fail or yield no objects.
    EXPECT_FALSE(parseListPage("<ListBucketResult><Contents><Key>cut off", page) && !page.objects.empty());

    EXPECT_EQ(parseErrorCode("<?xml version=\"1.0\"?><Error><Code>SignatureDoesNotMatch</Code></Error>"),
              "SignatureDoesNotMatch");
    // The carriage return, the line feed and the space each become "_", so the code comes back as
    // a single line with no spaces.
    EXPECT_EQ(parseErrorCode("<Error><Code>Bad\r\nInjected: yes</Code></Error>"), "Bad__Injected:_yes");
    EXPECT_EQ(parseErrorCode("not xml"), "");
    EXPECT_EQ(parseUploadId("<InitiateMultipartUploadResult><UploadId>abc.-_</UploadId></InitiateMultipartUploadResult>"),
              "abc.-_");
    // "UploadIdMarker" must not be taken for "UploadId".
    EXPECT_EQ(parseUploadId("<UploadIdMarker>x</UploadIdMarker>"), "") << "names are matched whole";
}

TEST(S3Answers, FailuresAreNamedForTheUser)
{
    struct Case {
        common::HttpFailure failure;
        long status;
        const char* body;
        S3Problem problem;
        bool storeWide;
    };
    // Each row maps a transport failure, a status and a body to a problem, and says whether that
    // problem concerns the whole store or only one object.
    const Case cases[] = {
        { common::HttpFailure::CannotConnect, 0, "", S3Problem::CannotReach, true },
        { common::HttpFailure::Timeout, 0, "", S3Problem::CannotReach, true },
        { common::HttpFailure::Tls, 0, "", S3Problem::Certificate, true },
        { common::HttpFailure::Status, 403, "<Error><Code>InvalidAccessKeyId</Code></Error>", S3Problem::AccessDenied, true },
        { common::HttpFailure::Status, 403, "<Error><Code>AccessDenied</Code></Error>", S3Problem::AccessDenied, true },
        { common::HttpFailure::Status, 403, "", S3Problem::AccessDenied, true },
        { common::HttpFailure::Status, 403, "<Error><Code>SignatureDoesNotMatch</Code></Error>", S3Problem::SignatureRefused,
          true },
        { common::HttpFailure::Status, 404, "<Error><Code>NoSuchBucket</Code></Error>", S3Problem::NoSuchBucket, true },
        { common::HttpFailure::Status, 403, "<Error><Code>RequestTimeTooSkewed</Code></Error>", S3Problem::ClockSkew, true },
        { common::HttpFailure::Status, 400, "<Error><Code>AuthorizationHeaderMalformed</Code></Error>", S3Problem::BadSettings,
          true },
        { common::HttpFailure::Status, 404, "", S3Problem::NoSuchKey, false },
        { common::HttpFailure::Status, 404, "<Error><Code>NoSuchUpload</Code></Error>", S3Problem::NoSuchUpload, false },
        { common::HttpFailure::Status, 400, "<Error><Code>BadDigest</Code></Error>", S3Problem::Checksum, false },
        { common::HttpFailure::Status, 503, "<Error><Code>SlowDown</Code></Error>", S3Problem::ServerError, true },
        { common::HttpFailure::Status, 500, "", S3Problem::ServerError, true },
        { common::HttpFailure::Status, 400, "<Error><Code>EntityTooSmall</Code></Error>", S3Problem::Refused, false },
        { common::HttpFailure::LocalFile, 0, "", S3Problem::LocalFile, false },
    };
    S3Endpoint e;
    e.endpoint = "https://s3.example.com";
    e.bucket = "vault";
    for (const Case& c : cases) {
        common::HttpResponse response;
        response.failure = c.failure;
        response.status = c.status;
        response.body = c.body;
        // Every result must carry a reason, whatever the failure.
        response.error = "detail";
        const S3Result result = s3ResultOf(response, e);
        EXPECT_EQ(result.problem, c.problem) << c.status << " " << c.body;
        EXPECT_EQ(isStoreWideProblem(result.problem), c.storeWide) << c.body;
        EXPECT_FALSE(result.reason.empty());
    }
}

TEST(OffsiteObjects, NamesAndWhatIsOldEnoughToGo)
{
    // The camera number is written with two digits ("camera02"), and the prefix's trailing slash
    // is not doubled.
    EXPECT_EQ(objectKeyFor("shop/", 2, "2024-05-01", "zt101500102000k.avi"), "shop/camera02/2024-05-01/zt101500102000k.avi");
    // Reading a key reverses the naming: "camera12" gives camera 12, then the day and the file
    // name.
    const auto parts = parseObjectKey("shop", "shop/camera12/2024-05-01/zt1.avi");
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->camera, 12);
    EXPECT_EQ(parts->day, "2024-05-01");
    EXPECT_EQ(parts->name, "zt1.avi");

    std::vector<S3ObjectInfo> objects;
    for (const char* key : {
             "shop/camera01/2024-04-20/old.avi",    // older than 7 days: goes
             "shop/camera04/2024-04-23/edge.jpg",   // 8 days before: goes
             "shop/camera01/2024-04-24/kept.avi",   // 7 days before: kept
             "shop/camera01/2024-05-01/today.avi",  // today
             "shop2/camera01/2024-01-01/other.avi", // another station whose prefix starts alike
             "shop/notes/2024-01-01/mine.txt",      // the user's own
             "shop/camera01/2024-01-01/sub/x.avi",  // not a name the station makes
             "shop/camera00/2024-01-01/x.avi",
             "shop/camera01/2024-1-01/x.avi",
             "shop/vantry-test-1.txt",
             "other/camera01/2024-01-01/x.avi",
         })
        objects.push_back({ key, 1, {}, {} });
    // With the day 2024-05-01 and 7 days kept, 04-20 (11 days before) and 04-23 (8 days before)
    // go, while 04-24 (exactly 7 days before) stays; keys that do not follow the station's naming
    // under this prefix are never planned.
    EXPECT_EQ(planExpiredObjects("shop", objects, "2024-05-01", 7),
              (std::vector<std::string> { "shop/camera01/2024-04-20/old.avi", "shop/camera04/2024-04-23/edge.jpg" }));
    EXPECT_TRUE(planExpiredObjects("shop", objects, "2024-05-01", 0).empty()) << "0 keeps forever";
    // Across a month's and a year's end.
    EXPECT_EQ(planExpiredObjects("shop", { { "shop/camera01/2023-12-30/a.avi", 1, {}, {} } }, "2024-01-02", 2).size(), 1u);
    EXPECT_TRUE(planExpiredObjects("shop", { { "shop/camera01/2023-12-31/a.avi", 1, {}, {} } }, "2024-01-02", 2).empty());

    EXPECT_EQ(recycledBeforeCopyText(3, "zt101500102000k.avi"),
              "Camera 3: zt101500102000k.avi was recycled before its off-site copy.");
}

} // namespace
} // namespace vantry::station::offsite
