// HTTP-style Digest authentication as RTSP players speak it: reading the Authorization
// header, the response a password gives, and nonces that carry their own age and the
// address they were given to, so that the server keeps no table of them. Pure functions over
// text that comes from the network.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantry::liveout {

// Longest Authorization header looked at; longer ones are refused unread.
inline constexpr size_t kMaxAuthorizationBytes = 4096;

struct DigestCredentials {
    std::string username;
    std::string realm;
    std::string nonce;
    std::string uri;
    std::string response;
    std::string algorithm; // empty or "MD5"
    std::string qop;       // empty or "auth"
    std::string nc;
    std::string cnonce;
    std::string opaque;
};

// The fields of a "Digest ..." header value. Nothing for another scheme, a broken quote,
// a field named twice, a header past kMaxAuthorizationBytes, a missing username, realm,
// nonce, uri or response, an algorithm other than MD5, or a qop other than "auth" (which
// then needs nc and cnonce).
std::optional<DigestCredentials> parseDigestAuthorization(std::string_view header);

// The response (32 lower-case hex digits) that `password` gives for these credentials and
// the request's method.
std::string digestResponse(const DigestCredentials& credentials, std::string_view method, std::string_view password);

// Equal hex digests, compared in constant time and without regard to letter case.
bool sameDigest(std::string_view expected, std::string_view given);

// The challenge header value for a nonce: Digest realm="...", nonce="...", stale=TRUE|FALSE.
std::string digestChallenge(std::string_view realm, std::string_view nonce, bool stale);

enum class NonceState : uint8_t { Valid, Stale, Forged };

// Nonces of the form <8 hex digits: issue second><32 hex digits: HMAC-SHA256 over the second
// and the peer address, truncated>. The key is random per issuer (per server run), so a nonce
// is good only for this run, this address, and its lifetime.
class NonceIssuer {
public:
    NonceIssuer();
    explicit NonceIssuer(const std::array<uint8_t, 32>& key);

    std::string issue(std::string_view peerAddress, int64_t nowSeconds) const;
    NonceState check(std::string_view nonce, std::string_view peerAddress, int64_t nowSeconds, int64_t lifetimeSeconds) const;

private:
    std::string mac(uint32_t issuedSecond, std::string_view peerAddress) const;
    std::array<uint8_t, 32> key_ {};
};

// The path of an RTSP or HTTP URI ("rtsp://host:8554/cam1/stream=0" -> "/cam1/stream=0";
// a bare path stays as it is), so that a digest's uri can be matched with the request's.
std::string_view uriPath(std::string_view uri);

} // namespace vantry::liveout
