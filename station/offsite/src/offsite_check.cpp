/*
 * Tests a store end to end with one throwaway object: it writes a randomly named text object under
 * the prefix, reads it back, deletes it, and turns the first failing step into an OffsiteCheck
 * that names the step and carries the S3Result's reason and problem.
 */
#include "station/offsite/offsite_check.h"

#include <chrono>
#include <random>

namespace vantry::station::offsite {

namespace {

OffsiteCheck failed(const char* step, const S3Result& result)
{
    OffsiteCheck check;
    check.problem = result.problem;
    check.text = std::string(step) + " failed: " + result.reason + ".";
    return check;
}

} // namespace

OffsiteCheck checkOffsite(const S3Endpoint& endpoint, const std::string& prefix)
{
    S3Client client(endpoint);
    std::random_device seed;
    // Random device and clock together make the name unlikely to repeat; with prefix "cams/" the
    // key looks like "cams/vantry-test-123456.txt".
    std::mt19937_64 random(seed() ^ static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::string folder = prefix;
    while (!folder.empty() && folder.back() == '/')
        folder.pop_back();
    const std::string key =
        (folder.empty() ? std::string() : folder + "/") + "vantry-test-" + std::to_string(random() % 1000000000000ull) + ".txt";
    const std::string content = "Vantry off-site test object " + key + "\n";

    if (const S3Result written = client.putBytes(key, content, "text/plain"); !written.ok())
        return failed("Writing a test object", written);
    std::string readBack;
    const S3Result read = client.getBytes(key, readBack, 4096);
    // The delete is sent even when the read failed, so a failed check leaves no test object
    // behind; its result counts only once the read and the comparison passed.
    const S3Result removed = client.deleteObject(key);
    if (!read.ok())
        return failed("Reading the test object back", read);
    if (readBack != content) {
        OffsiteCheck check;
        check.problem = S3Problem::Checksum;
        check.text = "Reading the test object back failed: the store returned other bytes than were written.";
        return check;
    }
    if (!removed.ok())
        return failed("Deleting the test object", removed);
    OffsiteCheck check;
    check.ok = true;
    check.text = "The store works: a test object was written to bucket \"" + endpoint.bucket + "\", read back and deleted.";
    return check;
}

} // namespace vantry::station::offsite
