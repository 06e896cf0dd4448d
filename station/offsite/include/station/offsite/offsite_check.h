// The settings dialog's "Test": writes a small object under the station's prefix, reads it back,
// compares and deletes it, and says in one sentence what failed (cannot reach, access denied,
// no such bucket, clock skew, signature refused, ...).
#pragma once

#include "station/offsite/s3_client.h"

#include <string>

namespace vantry::station::offsite {

struct OffsiteCheck {
    bool ok = false;
    S3Problem problem = S3Problem::None;
    std::string text; // for the user: what was done, or what failed and why
};

OffsiteCheck checkOffsite(const S3Endpoint& endpoint, const std::string& prefix);

} // namespace vantry::station::offsite
