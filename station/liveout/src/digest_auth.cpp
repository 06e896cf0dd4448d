/*
 * Provides the parts of Digest authentication. It parses an Authorization header into
 * DigestCredentials and computes the expected MD5 response for a password. It compares responses
 * and writes the challenge. It also issues nonces that need no stored state: eight hex digits of
 * the issuing second, then 32 hex digits of an HMAC-SHA256 over that second and the peer address.
 * check recomputes the HMAC and judges the age. The key is random per NonceIssuer, so a nonce
 * validates only with the issuer that made it.
 */
#include "liveout/digest_auth.h"

#include <glib.h>
#include <sys/random.h>

#include <cstdio>
#include <cstring>

namespace vantry::liveout {

namespace {

bool isSpace(char c)
{
    return c == ' ' || c == '\t';
}

// Visible ASCII only, less the separator characters listed.
bool isTokenChar(char c)
{
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f)
        return false;
    return std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

bool equalNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (g_ascii_tolower(a[i]) != g_ascii_tolower(b[i]))
            return false;
    return true;
}

// Lower-case hex digits of the MD5; empty if the checksum is not made.
std::string md5Hex(std::string_view text)
{
    gchar* digest = g_compute_checksum_for_data(G_CHECKSUM_MD5, reinterpret_cast<const guchar*>(text.data()), text.size());
    std::string result = digest ? digest : "";
    g_free(digest);
    return result;
}

// One auth-param of the header, from `at`; moves `at` past it and its comma. False on a
// malformed parameter.
bool nextParameter(std::string_view text, size_t& at, std::string& name, std::string& value)
{
    // Leading spaces and commas are skipped, so empty list items between parameters are harmless.
    while (at < text.size() && (isSpace(text[at]) || text[at] == ','))
        ++at;
    const size_t nameStart = at;
    while (at < text.size() && isTokenChar(text[at]))
        ++at;
    if (at == nameStart)
        return false;
    name.assign(text.substr(nameStart, at - nameStart));
    while (at < text.size() && isSpace(text[at]))
        ++at;
    if (at >= text.size() || text[at] != '=')
        return false;
    ++at;
    while (at < text.size() && isSpace(text[at]))
        ++at;
    value.clear();
    // In a quoted value, a backslash takes the next character as it is. A control character other
    // than tab refuses the parameter, and so does a missing closing quote.
    if (at < text.size() && text[at] == '"') {
        ++at;
        bool closed = false;
        while (at < text.size()) {
            const char c = text[at++];
            if (c == '"') {
                closed = true;
                break;
            }
            if (c == '\\') {
                if (at >= text.size())
                    return false;
                value.push_back(text[at++]);
                continue;
            }
            if (static_cast<unsigned char>(c) < 0x20 && c != '\t')
                return false;
            value.push_back(c);
        }
        if (!closed)
            return false;
    } else {
        const size_t valueStart = at;
        while (at < text.size() && isTokenChar(text[at]))
            ++at;
        if (at == valueStart)
            return false;
        value.assign(text.substr(valueStart, at - valueStart));
    }
    while (at < text.size() && isSpace(text[at]))
        ++at;
    // Only a comma or the end may follow a value, so `a=b c=d` is refused. `at` is left on the
    // comma for the caller to skip.
    if (at < text.size() && text[at] != ',')
        return false;
    return true;
}

std::string toHex(const uint8_t* bytes, size_t count)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(count * 2);
    for (size_t i = 0; i < count; ++i) {
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0x0f]);
    }
    return text;
}

} // namespace

std::optional<DigestCredentials> parseDigestAuthorization(std::string_view header)
{
    // Refused: a header over the size limit, a scheme other than "Digest" (any case), or a scheme
    // not followed by a space or tab.
    if (header.size() > kMaxAuthorizationBytes)
        return std::nullopt;
    size_t at = 0;
    while (at < header.size() && isSpace(header[at]))
        ++at;
    constexpr std::string_view kScheme = "Digest";
    // The size test also refuses "Digest" alone, and keeps header[at + kScheme.size()] inside the
    // text.
    if (header.size() - at <= kScheme.size() || !equalNoCase(header.substr(at, kScheme.size()), kScheme)
        || !isSpace(header[at + kScheme.size()]))
        return std::nullopt;
    at += kScheme.size();

    DigestCredentials credentials;
    struct Field {
        const char* name;
        std::string DigestCredentials::*member;
        bool seen;
    };
    Field fields[] = {
        { "username", &DigestCredentials::username, false }, { "realm", &DigestCredentials::realm, false },
        { "nonce", &DigestCredentials::nonce, false },       { "uri", &DigestCredentials::uri, false },
        { "response", &DigestCredentials::response, false }, { "algorithm", &DigestCredentials::algorithm, false },
        { "qop", &DigestCredentials::qop, false },           { "nc", &DigestCredentials::nc, false },
        { "cnonce", &DigestCredentials::cnonce, false },     { "opaque", &DigestCredentials::opaque, false },
    };
    std::string name;
    std::string value;
    while (true) {
        while (at < header.size() && (isSpace(header[at]) || header[at] == ','))
            ++at;
        if (at >= header.size())
            break;
        if (!nextParameter(header, at, name, value))
            return std::nullopt;
        // A name that matches no field is ignored. A known field given twice refuses the whole
        // header.
        for (Field& field : fields) {
            if (!equalNoCase(name, field.name))
                continue;
            if (field.seen)
                return std::nullopt;
            field.seen = true;
            credentials.*field.member = value;
        }
    }
    // username, realm, nonce, uri and response must all appear; nonce, uri and response must also
    // be non-empty.
    for (const Field& field : fields) {
        const bool needed = std::string_view(field.name) == "username" || std::string_view(field.name) == "realm"
            || std::string_view(field.name) == "nonce" || std::string_view(field.name) == "uri"
            || std::string_view(field.name) == "response";
        if (needed && !field.seen)
            return std::nullopt;
    }
    if (credentials.nonce.empty() || credentials.uri.empty() || credentials.response.empty())
        return std::nullopt;
    // The algorithm may be absent or MD5. A qop must be "auth" and needs nc and cnonce.
    if (!credentials.algorithm.empty() && !equalNoCase(credentials.algorithm, "MD5"))
        return std::nullopt;
    if (!credentials.qop.empty()) {
        if (!equalNoCase(credentials.qop, "auth") || credentials.nc.empty() || credentials.cnonce.empty())
            return std::nullopt;
    }
    return credentials;
}

// Returns MD5(A:nonce:[nc:cnonce:qop:]B), with A the hex MD5 of username:realm:password and B the
// hex MD5 of method:uri. The bracketed part is present only when the client sent a qop.
std::string digestResponse(const DigestCredentials& credentials, std::string_view method, std::string_view password)
{
    std::string first = credentials.username;
    first += ':';
    first += credentials.realm;
    first += ':';
    first += password;
    std::string second(method);
    second += ':';
    second += credentials.uri;
    std::string whole = md5Hex(first);
    whole += ':';
    whole += credentials.nonce;
    whole += ':';
    if (!credentials.qop.empty()) {
        whole += credentials.nc;
        whole += ':';
        whole += credentials.cnonce;
        whole += ':';
        whole += credentials.qop;
        whole += ':';
    }
    whole += md5Hex(second);
    return md5Hex(whole);
}

// Every character is compared, ignoring case, wherever the first difference lies; an empty
// expected value never matches.
bool sameDigest(std::string_view expected, std::string_view given)
{
    if (expected.size() != given.size() || expected.empty())
        return false;
    unsigned difference = 0;
    for (size_t i = 0; i < expected.size(); ++i)
        difference |= static_cast<unsigned>(g_ascii_tolower(expected[i]) ^ g_ascii_tolower(given[i]));
    return difference == 0;
}

std::string digestChallenge(std::string_view realm, std::string_view nonce, bool stale)
{
    std::string text = "Digest realm=\"";
    text += realm;
    text += "\", nonce=\"";
    text += nonce;
    text += "\", algorithm=MD5";
    // stale=TRUE says the nonce is too old, not that the password is wrong.
    if (stale)
        text += ", stale=TRUE";
    return text;
}

NonceIssuer::NonceIssuer()
{
    // getrandom may fill only part of the key at a time, so it is called until the key is full. On
    // failure, the rest comes from GLib's random numbers.
    size_t filled = 0;
    while (filled < key_.size()) {
        const ssize_t got = ::getrandom(key_.data() + filled, key_.size() - filled, 0);
        if (got <= 0) {
            // Without the kernel's randomness the key still differs per run and per object.
            for (size_t i = filled; i < key_.size(); ++i)
                key_[i] = static_cast<uint8_t>(g_random_int());
            break;
        }
        filled += static_cast<size_t>(got);
    }
}

NonceIssuer::NonceIssuer(const std::array<uint8_t, 32>& key)
    : key_(key)
{
}

// The second goes in as four big-endian bytes, followed by the address text. Only the first 16
// bytes of the HMAC are kept, giving 32 hex digits.
std::string NonceIssuer::mac(uint32_t issuedSecond, std::string_view peerAddress) const
{
    GHmac* hmac = g_hmac_new(G_CHECKSUM_SHA256, key_.data(), key_.size());
    const uint8_t second[4] = { static_cast<uint8_t>(issuedSecond >> 24), static_cast<uint8_t>(issuedSecond >> 16),
                                static_cast<uint8_t>(issuedSecond >> 8), static_cast<uint8_t>(issuedSecond) };
    g_hmac_update(hmac, second, sizeof second);
    g_hmac_update(hmac, reinterpret_cast<const guchar*>(peerAddress.data()), static_cast<gssize>(peerAddress.size()));
    uint8_t digest[32] = {};
    gsize length = sizeof digest;
    g_hmac_get_digest(hmac, digest, &length);
    g_hmac_unref(hmac);
    return toHex(digest, 16);
}

std::string NonceIssuer::issue(std::string_view peerAddress, int64_t nowSeconds) const
{
    // Only the low 32 bits of the time are kept. Second 0x12345678 gives the prefix "12345678",
    // making a 40-character nonce.
    const auto second = static_cast<uint32_t>(nowSeconds);
    char prefix[9] = {};
    std::snprintf(prefix, sizeof prefix, "%08x", second);
    return std::string(prefix) + mac(second, peerAddress);
}

NonceState NonceIssuer::check(std::string_view nonce, std::string_view peerAddress, int64_t nowSeconds,
                              int64_t lifetimeSeconds) const
{
    // Forged covers a wrong length, a prefix with a non-hex digit, and a MAC that does not match,
    // which includes a nonce issued to another address.
    if (nonce.size() != 40)
        return NonceState::Forged;
    uint32_t second = 0;
    for (size_t i = 0; i < 8; ++i) {
        const int digit = g_ascii_xdigit_value(nonce[i]);
        if (digit < 0)
            return NonceState::Forged;
        second = (second << 4) | static_cast<uint32_t>(digit);
    }
    if (!sameDigest(mac(second, peerAddress), nonce.substr(8)))
        return NonceState::Forged;
    // Seconds wrap at 2^32; a nonce "from the future" is as useless as an old one.
    const int64_t age = static_cast<int32_t>(static_cast<uint32_t>(nowSeconds) - second);
    if (age < 0 || age > lifetimeSeconds)
        return NonceState::Stale;
    return NonceState::Valid;
}

std::string_view uriPath(std::string_view uri)
{
    const size_t scheme = uri.find("://");
    if (scheme == std::string_view::npos)
        return uri;
    const size_t path = uri.find('/', scheme + 3);
    return path == std::string_view::npos ? std::string_view("/") : uri.substr(path);
}

} // namespace vantry::liveout
