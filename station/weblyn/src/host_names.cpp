/*
 * Decides which Host header values the station answers to. hostOfHeader checks a header value and
 * turns it into a lowercase name, or into an address in canonical inet_ntop form, dropping any
 * port. HostNames::allows then accepts a host if it is localhost, a loopback address, the address
 * the connection arrived on, a configured name, the computer's name (also with ".local"), or one
 * of the machine's interface addresses. The interface list is read again at most every five
 * seconds, and one mutex guards it together with the configured names.
 */
#include "weblyn/host_names.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <climits>

namespace vantry::weblyn {

namespace {

// Interface addresses are read again at most this often (a laptop changes networks).
constexpr auto kInterfaceRefresh = std::chrono::seconds(5);

std::string lowerText(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool isNameChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// One to five digits with a value up to 65535; "host:" with an empty port is refused, while
// "08080" passes as 8080.
bool validPort(std::string_view digits)
{
    if (digits.empty() || digits.size() > 5)
        return false;
    unsigned value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value <= 65535;
}

// An address in the canonical text inet_ntop gives, so that "::0001" and "::1" meet.
std::string canonicalAddress(const std::string& text)
{
    // IPv4 is tried first; text that is neither kind comes back unchanged.
    in_addr v4 {};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        char out[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &v4, out, sizeof out);
        return out;
    }
    in6_addr v6 {};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        char out[INET6_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET6, &v6, out, sizeof out);
        return out;
    }
    return text;
}

bool isLoopback(const std::string& address)
{
    in_addr v4 {};
    // Every 127.x.x.x address counts as loopback; for IPv6 only ::1 does.
    if (::inet_pton(AF_INET, address.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6 {};
    return ::inet_pton(AF_INET6, address.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

} // namespace

std::optional<std::string> hostOfHeader(std::string_view header)
{
    while (!header.empty() && (header.front() == ' ' || header.front() == '\t'))
        header.remove_prefix(1);
    while (!header.empty() && (header.back() == ' ' || header.back() == '\t'))
        header.remove_suffix(1);
    // Blanks around the value are trimmed first; values longer than 255 characters are refused.
    if (header.empty() || header.size() > 255)
        return std::nullopt;
    // A bracketed IPv6 address, optionally followed by ":port": "[::0001]:8080" gives "::1".
    // Anything else after the bracket is refused.
    if (header.front() == '[') {
        const size_t close = header.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        const std::string inner(header.substr(1, close - 1));
        const std::string_view rest = header.substr(close + 1);
        if (!rest.empty() && (rest.front() != ':' || !validPort(rest.substr(1))))
            return std::nullopt;
        in6_addr v6 {};
        if (::inet_pton(AF_INET6, inner.c_str(), &v6) != 1)
            return std::nullopt;
        return canonicalAddress(inner);
    }
    // The first colon splits the name from the port. An unbracketed IPv6 address such as "fe80::1"
    // therefore fails, because its "port" holds a colon.
    const size_t colon = header.find(':');
    std::string_view name = header.substr(0, colon);
    if (colon != std::string_view::npos && !validPort(header.substr(colon + 1)))
        return std::nullopt;
    // A trailing dot names the same host ("station.lan.").
    if (!name.empty() && name.back() == '.')
        name.remove_suffix(1);
    // "." alone or ":80" leaves no name and is refused.
    if (name.empty())
        return std::nullopt;
    for (const char c : name)
        if (!isNameChar(c))
            return std::nullopt;
    const std::string host = lowerText(name);
    return isAddressLiteral(host) ? canonicalAddress(host) : host;
}

bool isAddressLiteral(std::string_view text)
{
    // The copy gives inet_pton the terminated string it needs.
    const std::string copy(text);
    in_addr v4 {};
    in6_addr v6 {};
    return ::inet_pton(AF_INET, copy.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, copy.c_str(), &v6) == 1;
}

HostNames::HostNames() = default;

// Names are parsed the same way as a Host header, so "Station.LAN." is stored as "station.lan".
// Values that fail are dropped without notice, and the new set replaces the old one under the
// lock.
void HostNames::setNames(const std::vector<std::string>& names)
{
    std::set<std::string> parsed;
    for (const std::string& name : names)
        if (const auto host = hostOfHeader(name))
            parsed.insert(*host);
    std::lock_guard lock(mutex_);
    names_ = std::move(parsed);
}

bool HostNames::allows(const std::string& host, const std::string& localAddress)
{
    if (host == "localhost" || host.ends_with(".localhost"))
        return true;
    if (isAddressLiteral(host)) {
        // The local address is made canonical so that it meets the canonical form hostOfHeader
        // produced.
        if (isLoopback(host) || host == canonicalAddress(localAddress))
            return true;
    }
    {
        std::lock_guard lock(mutex_);
        if (names_.count(host))
            return true;
    }
    // Passing one byte less than the buffer keeps a terminating zero even if the name is cut
    // short.
    char computer[HOST_NAME_MAX + 1] = {};
    if (::gethostname(computer, sizeof computer - 1) == 0 && computer[0] != '\0') {
        const std::string own = lowerText(computer);
        // The computer's name, also as the local network's multicast DNS announces it.
        if (host == own || host == own + ".local")
            return true;
    }
    // The interface list is consulted only for address literals, and only after every cheaper
    // check has failed.
    return isAddressLiteral(host) && isLocalAddress(host);
}

bool HostNames::isLocalAddress(const std::string& host)
{
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    // The list is read when it never was (the default time point) or is older than five seconds.
    // It is cleared first, so a failing getifaddrs leaves it empty until the next refresh.
    if (interfacesRead_ == std::chrono::steady_clock::time_point {} || now - interfacesRead_ > kInterfaceRefresh) {
        interfacesRead_ = now;
        interfaceAddresses_.clear();
        ifaddrs* list = nullptr;
        if (::getifaddrs(&list) == 0) {
            for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
                if (!entry->ifa_addr)
                    continue;
                char text[INET6_ADDRSTRLEN] = {};
                if (entry->ifa_addr->sa_family == AF_INET)
                    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof text);
                else if (entry->ifa_addr->sa_family == AF_INET6)
                    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr, text, sizeof text);
                // Families other than IPv4 and IPv6 leave the text empty and are skipped.
                // inet_ntop gives the same canonical form as canonicalAddress, so the lookup below
                // matches.
                if (text[0] != '\0')
                    interfaceAddresses_.insert(text);
            }
            ::freeifaddrs(list);
        }
    }
    return interfaceAddresses_.count(host) != 0;
}

} // namespace vantry::weblyn
