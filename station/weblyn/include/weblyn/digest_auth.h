// HTTP Digest authentication as the web server does it: reading a client's Authorization
// header, the nonces the server hands out, and checking an answer against a password.
//
// Nonces are 128 random bits, each bound to the address it was given to, alive for a few
// minutes, and each nonce count may be used once. A nonce the server no longer knows (too old,
// pushed out by others, given to another address) makes the client ask again ("stale"), which
// a browser does without bothering its user; only an answer checked against a nonce the
// server knows, and found wrong, is a wrong password.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vantry::weblyn {

enum class DigestAlgorithm { Md5, Sha256 };

// The name the challenge carries, spelled as the RFC writes it: some clients compare it
// case-sensitively.
const char* digestAlgorithmName(DigestAlgorithm algorithm);

// Lower-case hex of the algorithm's hash of text.
std::string digestHex(DigestAlgorithm algorithm, std::string_view text);

// The fields of an "Authorization: Digest ..." header.
struct DigestCredentials {
    std::string username;
    std::string realm;
    std::string nonce;
    std::string uri;
    std::string response;
    std::string algorithm; // as sent; empty means MD5
    std::string cnonce;
    std::string opaque;
    std::string qop;
    std::string nc;
};

// Nothing for another scheme, a header that does not parse, repeated fields or one longer
// than the server ever needs (kMaxAuthorizationBytes).
inline constexpr size_t kMaxAuthorizationBytes = 4096;
std::optional<DigestCredentials> parseDigestAuthorization(std::string_view header);

// The algorithm the credentials name, nothing for one the server does not offer (the "-sess"
// forms included).
std::optional<DigestAlgorithm> algorithmOf(const DigestCredentials& credentials);

// The nonce count as a number; nothing unless it is exactly eight hex digits.
std::optional<uint32_t> nonceCountOf(std::string_view nc);

// The response a client with this password would send (qop=auth).
std::string expectedDigestResponse(DigestAlgorithm algorithm, const DigestCredentials& credentials, std::string_view method,
                                   std::string_view password);

// Hex of `bytes` bytes from the system's random generator.
std::string randomHex(size_t bytes);

// Compares two texts in a time that does not depend on where they differ.
bool sameSecret(std::string_view a, std::string_view b);

class DigestNonces {
public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        std::chrono::seconds lifetime { 300 };
        size_t perAddress = 16; // a client that keeps asking pushes out only its own
        size_t total = 8192;
        uint32_t countWindow = 64; // counts this far below the highest seen may still come (parallel requests)
    };

    enum class Use {
        Fresh,   // known, for this address, alive, and the count was not used: now it is
        Unknown, // not (or no longer) ours for this address: ask again with stale=true
        Replayed // the count was used already or lies too far back
    };

    DigestNonces();
    explicit DigestNonces(Limits limits);

    // A new nonce for address (32 hex digits from the system's random generator).
    std::string issue(const std::string& address, Clock::time_point now);
    // Whether the nonce is ours for this address and still alive, without using it.
    bool knows(const std::string& nonce, const std::string& address, Clock::time_point now);
    // Marks the count used when it may be. Call only once the answer proved the password.
    Use use(const std::string& nonce, const std::string& address, uint32_t count, Clock::time_point now);
    void clear();
    size_t size() const;

private:
    struct Entry {
        std::string address;
        Clock::time_point issued;
        uint32_t highest = 0;
        uint64_t seenBelow = 0; // bit i: count highest-1-i was used
    };

    void forget(const std::string& nonce);
    void dropExpired(Clock::time_point now);

    Limits limits_;
    mutable std::mutex mutex_;
    std::map<std::string, Entry> entries_;
    std::deque<std::string> order_; // oldest first; may name nonces already forgotten
    std::map<std::string, std::deque<std::string>> byAddress_;
};

} // namespace vantry::weblyn
