// An RTSP player's Authorization header comes straight from the network. The reader must
// never read past it, and what it accepts must be complete; a nonce it did not issue must
// never pass the check, whatever the header claims.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "liveout/digest_auth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace vantry::liveout;
    const std::string_view header(reinterpret_cast<const char*>(data), size);
    if (const auto credentials = parseDigestAuthorization(header)) {
        if (credentials->nonce.empty() || credentials->uri.empty() || credentials->response.empty())
            std::abort();
        if (!credentials->qop.empty() && (credentials->nc.empty() || credentials->cnonce.empty()))
            std::abort();
        const std::string response = digestResponse(*credentials, "DESCRIBE", "secret");
        if (response.size() != 32)
            std::abort();
        static const NonceIssuer issuer;
        if (issuer.check(credentials->nonce, "10.0.0.5", 1000, 600) == NonceState::Valid)
            std::abort(); // nobody can make up a nonce this run gave out
        const std::string_view path = uriPath(credentials->uri);
        if (path.size() > credentials->uri.size())
            std::abort();
    }
    sameDigest(header, header);
    return 0;
}
