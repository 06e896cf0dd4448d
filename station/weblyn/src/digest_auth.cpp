/*
 * Checks HTTP Digest authentication: it parses a client's Authorization header into its fields,
 * works out the response a password should give, and compares the two without stopping at the
 * first differing byte. DigestNonces hands out random nonces, each bound to the client address it
 * was issued to and living for a set time. The number kept is capped per address and overall. A
 * client must first get a nonce from issue, then return it: knows only checks it, while use also
 * consumes its nonce count, with a 64-bit sliding window that takes out-of-order counts once each
 * and refuses repeats. One mutex guards all of the nonce state.
 */
#include "weblyn/digest_auth.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <random>
#include <vector>

namespace vantry::weblyn {

namespace {

char lower(char c)
{
    // Only ASCII letters change; bytes outside A–Z, including those of 0x80 and above, pass
    // through untouched.
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

// Visible ASCII except the HTTP separators: space, control characters, DEL and any byte of 0x80 or
// above are refused.
bool isTokenChar(char c)
{
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F)
        return false;
    for (const char separator : std::string_view("()<>@,;:\\\"/[]?={}"))
        if (c == separator)
            return false;
    return true;
}

void skipBlanks(std::string_view text, size_t& at)
{
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t'))
        ++at;
}

// Two lowercase digits per byte, high half first, so byte 0xA3 becomes "a3".
std::string hexOf(const unsigned char* bytes, size_t size)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 15];
    }
    return out;
}

// Random bytes from the kernel's generator; it blocks only before the pool was ever seeded,
// which is long past when a web server starts.
void fillRandom(unsigned char* bytes, size_t size)
{
    size_t filled = 0;
    while (filled < size) {
        // getrandom may give fewer bytes than asked, so the loop goes on from where it stopped; an
        // interruption by a signal (EINTR) or a zero count simply tries again.
        const ssize_t got = ::getrandom(bytes + filled, size - filled, 0);
        if (got > 0) {
            filled += static_cast<size_t>(got);
        } else if (got < 0 && errno != EINTR) {
            // No getrandom (a very old kernel): the library's generator is the next best.
            std::random_device device;
            // Only the bytes still missing are filled; any the kernel already gave are kept.
            for (size_t i = filled; i < size; ++i)
                bytes[i] = static_cast<unsigned char>(device());
            break;
        }
    }
}

} // namespace

// Twice as many characters as bytes: randomHex(16) gives 32 hex digits.
std::string randomHex(size_t bytes)
{
    std::vector<unsigned char> buffer(bytes);
    fillRandom(buffer.data(), buffer.size());
    return hexOf(buffer.data(), buffer.size());
}

const char* digestAlgorithmName(DigestAlgorithm algorithm)
{
    return algorithm == DigestAlgorithm::Sha256 ? "SHA-256" : "MD5";
}

std::string digestHex(DigestAlgorithm algorithm, std::string_view text)
{
    // Sized for SHA-256's 32 bytes; MD5 fills only the first 16, and gnutls_hash_get_len makes
    // sure only that many become hex.
    std::array<unsigned char, 32> digest {};
    const gnutls_digest_algorithm_t kind = algorithm == DigestAlgorithm::Sha256 ? GNUTLS_DIG_SHA256 : GNUTLS_DIG_MD5;
    // A hashing failure gives empty text instead of a digest.
    if (gnutls_hash_fast(kind, text.data(), text.size(), digest.data()) != 0)
        return {};
    return hexOf(digest.data(), gnutls_hash_get_len(kind));
}

std::optional<DigestCredentials> parseDigestAuthorization(std::string_view header)
{
    // Oversized headers are refused before any scanning.
    if (header.size() > kMaxAuthorizationBytes)
        return std::nullopt;
    size_t at = 0;
    skipBlanks(header, at);
    // The scheme word is matched without regard to case and must be followed by a blank, so
    // "Digestx" and a bare "Digest" are refused; the size test makes header[at + 6] safe to read.
    if (header.size() - at < 7 || !equalsNoCase(header.substr(at, 6), "Digest")
        || (header[at + 6] != ' ' && header[at + 6] != '\t'))
        return std::nullopt;
    at += 7;
    DigestCredentials credentials;
    std::map<std::string, bool> seen;
    while (true) {
        skipBlanks(header, at);
        // Empty list items such as ",," are skipped.
        while (at < header.size() && header[at] == ',') {
            ++at;
            skipBlanks(header, at);
        }
        if (at >= header.size())
            break;
        const size_t nameStart = at;
        while (at < header.size() && isTokenChar(header[at]))
            ++at;
        if (at == nameStart)
            return std::nullopt;
        // Names are lowercased, so "Username" and "username" count as the same field, and the
        // duplicate check below catches them in any case.
        std::string name(header.substr(nameStart, at - nameStart));
        for (char& c : name)
            c = lower(c);
        skipBlanks(header, at);
        if (at >= header.size() || header[at] != '=')
            return std::nullopt;
        ++at;
        skipBlanks(header, at);
        std::string value;
        // A quoted value: a backslash takes the next character literally ("a\"b" gives a"b). A
        // control character other than tab, a trailing backslash or a missing closing quote
        // refuses the whole header.
        if (at < header.size() && header[at] == '"') {
            ++at;
            bool closed = false;
            while (at < header.size()) {
                char c = header[at++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                if (c == '\\') {
                    if (at >= header.size())
                        return std::nullopt;
                    c = header[at++];
                }
                if (static_cast<unsigned char>(c) < 0x20 && c != '\t')
                    return std::nullopt;
                value += c;
            }
            if (!closed)
                return std::nullopt;
        } else {
            const size_t valueStart = at;
            while (at < header.size() && isTokenChar(header[at]))
                ++at;
            // A bare value must hold at least one token character.
            if (at == valueStart)
                return std::nullopt;
            value = header.substr(valueStart, at - valueStart);
        }
        skipBlanks(header, at);
        // After a value, only a comma or the end of the header may follow.
        if (at < header.size() && header[at] != ',')
            return std::nullopt;
        // A field given twice could mean one thing to us and another to a proxy.
        if (seen[name])
            return std::nullopt;
        seen[name] = true;
        if (name == "username")
            credentials.username = std::move(value);
        else if (name == "realm")
            credentials.realm = std::move(value);
        else if (name == "nonce")
            credentials.nonce = std::move(value);
        else if (name == "uri")
            credentials.uri = std::move(value);
        else if (name == "response")
            credentials.response = std::move(value);
        else if (name == "algorithm")
            credentials.algorithm = std::move(value);
        else if (name == "cnonce")
            credentials.cnonce = std::move(value);
        else if (name == "opaque")
            credentials.opaque = std::move(value);
        else if (name == "qop")
            credentials.qop = std::move(value);
        else if (name == "nc")
            credentials.nc = std::move(value);
        // Other fields (userhash, extensions) are not used.
    }
    // Fields that were not sent stay empty.
    return credentials;
}

std::optional<DigestAlgorithm> algorithmOf(const DigestCredentials& credentials)
{
    // A missing algorithm means MD5.
    if (credentials.algorithm.empty() || equalsNoCase(credentials.algorithm, "MD5"))
        return DigestAlgorithm::Md5;
    if (equalsNoCase(credentials.algorithm, "SHA-256"))
        return DigestAlgorithm::Sha256;
    return std::nullopt;
}

std::optional<uint32_t> nonceCountOf(std::string_view nc)
{
    // Exactly eight hex digits, in either case: "0000000a" gives 10. Eight digits at most fill 32
    // bits, so the value cannot overflow.
    if (nc.size() != 8)
        return std::nullopt;
    uint32_t value = 0;
    for (const char c : nc) {
        int digit = -1;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        if (digit < 0)
            return std::nullopt;
        value = value * 16 + static_cast<uint32_t>(digit);
    }
    return value;
}

std::string expectedDigestResponse(DigestAlgorithm algorithm, const DigestCredentials& credentials, std::string_view method,
                                   std::string_view password)
{
    // HA1 = H(username:realm:password), HA2 = H(method:uri), and the response is
    // H(HA1:nonce:nc:cnonce:qop:HA2). Every field is used exactly as the client sent it.
    const std::string ha1 = digestHex(algorithm, credentials.username + ":" + credentials.realm + ":" + std::string(password));
    const std::string ha2 = digestHex(algorithm, std::string(method) + ":" + credentials.uri);
    return digestHex(algorithm,
                     ha1 + ":" + credentials.nonce + ":" + credentials.nc + ":" + credentials.cnonce + ":" + credentials.qop + ":"
                         + ha2);
}

bool sameSecret(std::string_view a, std::string_view b)
{
    // A length mismatch is recorded, but the loop still runs over the shorter length. Differences
    // are OR-ed together, so nothing returns early.
    unsigned difference = a.size() == b.size() ? 0u : 1u;
    const size_t length = std::min(a.size(), b.size());
    for (size_t i = 0; i < length; ++i)
        difference |= static_cast<unsigned>(static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
    return difference == 0;
}

// ---------------------------------------------------------------------------------------

DigestNonces::DigestNonces()
    : DigestNonces(Limits {})
{
}

DigestNonces::DigestNonces(Limits limits)
    : limits_(limits)
{
}

std::string DigestNonces::issue(const std::string& address, Clock::time_point now)
{
    // The random value is made before the lock is taken, so the lock is held only for the
    // bookkeeping.
    std::string nonce = randomHex(16);
    std::lock_guard lock(mutex_);
    // Expired nonces go first, so they do not count against either cap.
    dropExpired(now);
    auto& mine = byAddress_[address];
    // One address asking again and again pushes out only its own older nonces.
    while (mine.size() >= limits_.perAddress) {
        // This address's oldest nonce goes first; forgetting a name already gone is harmless.
        forget(mine.front());
        mine.pop_front();
    }
    // The overall cap evicts the oldest nonce of any address.
    while (entries_.size() >= limits_.total && !order_.empty()) {
        forget(order_.front());
        order_.pop_front();
    }
    // A new nonce starts with no count used.
    entries_[nonce] = Entry { address, now, 0, 0 };
    order_.push_back(nonce);
    mine.push_back(nonce);
    // The order lists keep names of nonces forgotten in between; they are swept when they
    // grow well past what is alive.
    if (order_.size() > 2 * limits_.total + 16) {
        std::deque<std::string> alive;
        for (auto& name : order_)
            if (entries_.count(name))
                alive.push_back(std::move(name));
        order_ = std::move(alive);
        for (auto it = byAddress_.begin(); it != byAddress_.end();) {
            std::deque<std::string> kept;
            for (auto& name : it->second)
                if (entries_.count(name))
                    kept.push_back(std::move(name));
            it->second = std::move(kept);
            it = it->second.empty() && it->first != address ? byAddress_.erase(it) : std::next(it);
        }
    }
    return nonce;
}

// Checks that the nonce exists, belongs to this address and is still within its lifetime, without
// consuming a count.
bool DigestNonces::knows(const std::string& nonce, const std::string& address, Clock::time_point now)
{
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(nonce);
    return it != entries_.end() && it->second.address == address && now - it->second.issued < limits_.lifetime;
}

DigestNonces::Use DigestNonces::use(const std::string& nonce, const std::string& address, uint32_t count, Clock::time_point now)
{
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(nonce);
    // A nonce sent from another address, or after its lifetime, is Unknown; the client must fetch
    // a new one.
    if (it == entries_.end() || it->second.address != address || now - it->second.issued >= limits_.lifetime)
        return Use::Unknown;
    Entry& entry = it->second;
    // Counts start at 1, so zero is never taken.
    if (count == 0)
        return Use::Replayed;
    // Bit k−1 of seenBelow marks count highest−k as used. Example: highest 5, then 7 arrives: the
    // step is 2, the bits shift by 2 and bit 1 (count 5) is set. A later 6 is back 1, bit 0 is
    // clear, so it is Fresh once; a second 6 is Replayed.
    if (count > entry.highest) {
        const uint32_t step = count - entry.highest;
        // The bits move down by the step; the previous highest becomes "used" at its place.
        if (entry.highest == 0 || step > 64)
            entry.seenBelow = 0; // nothing used yet, or all of it out of reach now
        else if (step == 64)
            entry.seenBelow = uint64_t { 1 } << 63;
        else
            entry.seenBelow = (entry.seenBelow << step) | (uint64_t { 1 } << (step - 1));
        entry.highest = count;
        return Use::Fresh;
    }
    if (count == entry.highest)
        return Use::Replayed;
    // Below the highest: parallel requests of one browser may arrive out of order, each once.
    const uint32_t back = entry.highest - count; // 1 = just below the highest
    // Counts further back than countWindow, or than the 64 bits can reach, are refused.
    if (back > limits_.countWindow || back > 64)
        return Use::Replayed;
    const uint64_t bit = uint64_t { 1 } << (back - 1);
    if (entry.seenBelow & bit)
        return Use::Replayed;
    entry.seenBelow |= bit;
    return Use::Fresh;
}

void DigestNonces::clear()
{
    std::lock_guard lock(mutex_);
    entries_.clear();
    order_.clear();
    byAddress_.clear();
}

size_t DigestNonces::size() const
{
    std::lock_guard lock(mutex_);
    return entries_.size();
}

// Only the entry is erased; its name stays in the order lists until dropExpired or the sweep in
// issue removes it.
void DigestNonces::forget(const std::string& nonce)
{
    entries_.erase(nonce);
}

void DigestNonces::dropExpired(Clock::time_point now)
{
    // order_ runs in issue order, so the walk stops at the first live nonce. Names whose entries
    // were already forgotten are popped along the way.
    while (!order_.empty()) {
        const auto it = entries_.find(order_.front());
        if (it != entries_.end() && now - it->second.issued < limits_.lifetime)
            break;
        if (it != entries_.end())
            entries_.erase(it);
        order_.pop_front();
    }
}

} // namespace vantry::weblyn
