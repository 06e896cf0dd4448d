/*
 * Parses camera addresses (rtsp, http, https and file) into CameraUrl, percent-decoding the user
 * name and password and checking the host and port. It rebuilds addresses with the credentials
 * removed, masked or replaced, and masks passwords inside free text such as error messages. The
 * scheme is matched regardless of case. A rejected address yields nullopt, with the reason written
 * to the optional error string.
 */
#include "netcam/camera_url.h"

#include <algorithm>
#include <cctype>

namespace vantry::netcam {

namespace {

constexpr std::string_view kHidden = "***";

bool isSpaceOrControl(unsigned char c)
{
    // Every byte up to and including space counts, plus DEL; bytes from 0x80 up pass.
    return c <= 0x20 || c == 0x7f;
}

std::string lower(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}

// The final return covers values outside the enum.
const char* schemeName(UrlScheme scheme)
{
    switch (scheme) {
    case UrlScheme::Rtsp:
        return "rtsp";
    case UrlScheme::Http:
        return "http";
    case UrlScheme::Https:
        return "https";
    case UrlScheme::File:
        return "file";
    }
    return "rtsp";
}

uint16_t defaultPort(UrlScheme scheme)
{
    switch (scheme) {
    case UrlScheme::Rtsp:
        return 554;
    case UrlScheme::Http:
        return 80;
    case UrlScheme::Https:
        return 443;
    case UrlScheme::File:
        return 0;
    }
    return 0;
}

// Always returns false, so callers can write return fail(...).
bool fail(std::string* error, const char* reason)
{
    if (error)
        *error = reason;
    return false;
}

bool isHostChar(unsigned char c)
{
    return std::isalnum(c) || c == '-' || c == '.' || c == '_';
}

// Accepts a bracketed IPv6 address or a name with an optional port. "[fe80::1]:8554" gives host
// fe80::1 and port 8554; "cam.local" under rtsp gives port 554 with portWritten false.
bool parseHostPort(std::string_view text, CameraUrl& url, std::string* error)
{
    std::string_view host;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string_view::npos)
            return fail(error, "the IPv6 address has no closing bracket");
        host = text.substr(1, close - 1);
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':')
                return fail(error, "unexpected text after the IPv6 address");
            port = rest.substr(1);
            url.portWritten = true;
        }
        if (host.empty()
            || !std::all_of(host.begin(), host.end(), [](unsigned char c) { return std::isxdigit(c) || c == ':' || c == '.'; }))
            return fail(error, "not an IPv6 address");
    } else {
        // The split is at the first colon, so an unbracketed IPv6 address leaves colons in the
        // port and fails the digit check.
        const size_t colon = text.find(':');
        host = text.substr(0, colon);
        if (colon != std::string_view::npos) {
            port = text.substr(colon + 1);
            url.portWritten = true;
        }
        if (host.empty())
            return fail(error, "the address names no host");
        if (!std::all_of(host.begin(), host.end(), isHostChar))
            return fail(error, "the host name has characters a host name cannot have");
    }
    url.host = std::string(host);
    url.port = defaultPort(url.scheme);
    if (url.portWritten) {
        // At most five digits keeps stoi within int range; an empty port, as in "cam:", is
        // rejected. 0 and 65536 pass this check but fail the range test below.
        if (port.empty() || port.size() > 5
            || !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }))
            return fail(error, "the port is not a number");
        const int value = std::stoi(std::string(port));
        if (value < 1 || value > 65535)
            return fail(error, "the port lies outside 1..65535");
        url.port = static_cast<uint16_t>(value);
    }
    return true;
}

bool parseFileUrl(std::string_view rest, CameraUrl& url, std::string* error)
{
    // file:///path or file://localhost/path; any other host is another computer's file.
    if (rest.substr(0, 9) == "localhost")
        rest.remove_prefix(9);
    if (rest.empty() || rest.front() != '/')
        return fail(error, "a file address needs an absolute path (file:///...)");
    // The query and fragment are cut off. url.path keeps the escaped form and filePath holds the
    // decoded one.
    const size_t end = rest.find_first_of("?#");
    const std::string_view path = rest.substr(0, end);
    if (!percentDecode(path, url.filePath))
        return fail(error, "the path has a broken %-escape");
    // Rejects a decoded %00.
    if (url.filePath.find('\0') != std::string::npos)
        return fail(error, "the path has a NUL character");
    url.path = std::string(path);
    return true;
}

} // namespace

// out is cleared first and may hold a partial result when false is returned. "a%2Fb" gives "a/b";
// a '%' with fewer than two hex digits after it fails.
bool percentDecode(std::string_view text, std::string& out)
{
    out.clear();
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1]))
            || !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
            return false;
        out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
        i += 2;
    }
    return true;
}

// Keeps letters, digits and - . _ ~, and writes every other byte as %XX with uppercase digits:
// "p@ss" becomes "p%40ss".
std::string percentEncode(std::string_view text)
{
    static const char* const digits = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

std::optional<CameraUrl> parseCameraUrl(std::string_view input, std::string* error)
{
    // Whitespace is tolerated only at the ends; any inside the address is rejected just below.
    const std::string_view text = trimmed(input);
    if (std::any_of(text.begin(), text.end(), [](unsigned char c) { return isSpaceOrControl(c); })) {
        fail(error, "the address has spaces or control characters");
        return std::nullopt;
    }
    const size_t separator = text.find("://");
    if (separator == std::string_view::npos) {
        fail(error, "not an address of the form scheme://host/path");
        return std::nullopt;
    }
    const std::string scheme = lower(text.substr(0, separator));
    CameraUrl url;
    if (scheme == "rtsp")
        url.scheme = UrlScheme::Rtsp;
    else if (scheme == "http")
        url.scheme = UrlScheme::Http;
    else if (scheme == "https")
        url.scheme = UrlScheme::Https;
    else if (scheme == "file")
        url.scheme = UrlScheme::File;
    else {
        fail(error, "only rtsp://, http://, https:// and file:// addresses are cameras");
        return std::nullopt;
    }
    std::string_view rest = text.substr(separator + 3);
    if (url.scheme == UrlScheme::File) {
        if (!parseFileUrl(rest, url, error))
            return std::nullopt;
        return url;
    }

    const size_t authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
    std::string_view authority = rest.substr(0, authorityEnd);
    // The last '@' is used, so an unescaped '@' in the password stays in the user info:
    // "u:p@ss@cam" gives user "u" and password "p@ss".
    const size_t at = authority.rfind('@');
    if (at == std::string_view::npos && rest.find('@', authorityEnd) != std::string_view::npos
        && rest.substr(0, rest.find('@')).find(':') != std::string_view::npos) {
        // Most likely a password with a '/', '?' or '#' in it, which would otherwise be taken
        // for the path and sent to the camera in the clear.
        fail(error, "write the special characters of the user name or password as %XX (for example / as %2F)");
        return std::nullopt;
    }
    if (at != std::string_view::npos) {
        const std::string_view userInfo = authority.substr(0, at);
        // The first colon splits the user from the password, so a password may itself contain ':'.
        const size_t colon = userInfo.find(':');
        url.hasUser = true;
        if (!percentDecode(userInfo.substr(0, colon), url.user)) {
            fail(error, "the user name has a broken %-escape");
            return std::nullopt;
        }
        if (colon != std::string_view::npos) {
            url.hasPassword = true;
            if (!percentDecode(userInfo.substr(colon + 1), url.password)) {
                fail(error, "the password has a broken %-escape");
                return std::nullopt;
            }
        }
        authority = authority.substr(at + 1);
    }
    if (!parseHostPort(authority, url, error))
        return std::nullopt;
    std::string_view path = rest.substr(authorityEnd);
    path = path.substr(0, path.find('#'));
    url.path = path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path);
    return url;
}

// Checks only the scheme; the rest of the address is not validated.
bool isCameraUrl(std::string_view deviceName)
{
    const size_t separator = deviceName.find("://");
    if (separator == std::string_view::npos)
        return false;
    const std::string scheme = lower(trimmed(deviceName.substr(0, separator)));
    return scheme == "rtsp" || scheme == "http" || scheme == "https" || scheme == "file";
}

std::string CameraUrl::withoutCredentials() const
{
    std::string out = std::string(schemeName(scheme)) + "://";
    if (scheme == UrlScheme::File)
        return out + path;
    // A host containing ':' can only have come from brackets, so the brackets are put back. The
    // port appears only if it was written.
    out += host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (portWritten)
        out += ":" + std::to_string(port);
    return out + path;
}

std::string CameraUrl::redacted() const
{
    if (!hasUser)
        return withoutCredentials();
    std::string out = withoutCredentials();
    const size_t hostStart = out.find("://") + 3;
    std::string userInfo = percentEncode(user);
    if (hasPassword)
        userInfo += ":" + std::string(kHidden);
    out.insert(hostStart, userInfo + "@");
    return out;
}

std::string redactUrl(std::string_view url)
{
    return redactText(url);
}

std::string redactText(std::string_view text, std::string_view password)
{
    std::string out;
    out.reserve(text.size());
    size_t copied = 0;
    size_t search = 0;
    while (true) {
        const size_t separator = text.find("://", search);
        if (separator == std::string_view::npos)
            break;
        const size_t start = separator + 3;
        size_t tokenEnd = start;
        while (tokenEnd < text.size()) {
            const unsigned char c = static_cast<unsigned char>(text[tokenEnd]);
            if (isSpaceOrControl(c) || c == '"' || c == '\'' || c == '<' || c == '>')
                break;
            ++tokenEnd;
        }
        const std::string_view token = text.substr(start, tokenEnd - start);
        const size_t authorityEnd = std::min(token.find_first_of("/?#"), token.size());
        size_t at = token.substr(0, authorityEnd).rfind('@');
        if (at == std::string_view::npos)
            at = token.rfind('@'); // an unescaped '/' or '?' inside the password
        if (at != std::string_view::npos) {
            // With no ':' before the '@' there is only a user name, and nothing is hidden.
            const size_t colon = token.substr(0, at).find(':');
            if (colon != std::string_view::npos) {
                out.append(text.substr(copied, start + colon + 1 - copied));
                out.append(kHidden);
                // copied moves to the '@', so the '@' and the host are copied later unchanged.
                copied = start + at;
            }
        }
        // An empty token still moves the search past "://", so the loop always advances.
        search = tokenEnd > start ? tokenEnd : start;
    }
    out.append(text.substr(copied));

    // Only passwords of three or more characters are searched for in the rest of the text.
    if (password.size() >= 3) {
        for (const std::string& secret : { std::string(password), percentEncode(password) }) {
            // Each new search starts after the inserted mask, so the mask itself is not scanned
            // again.
            for (size_t position = out.find(secret); position != std::string::npos;
                 position = out.find(secret, position + kHidden.size()))
                out.replace(position, secret.size(), kHidden);
        }
    }
    return out;
}

// Replaces any user info already in the address. An empty user removes the credentials, and a
// password without a user is dropped. Input that does not parse, and file addresses, come back
// unchanged.
std::string withCredentials(std::string_view text, std::string_view user, std::string_view password)
{
    std::optional<CameraUrl> url = parseCameraUrl(text);
    if (!url || url->scheme == UrlScheme::File)
        return std::string(text);
    url->user = std::string(user);
    url->password = std::string(password);
    url->hasUser = !user.empty();
    url->hasPassword = !user.empty() && !password.empty();
    std::string out = url->withoutCredentials();
    if (url->hasUser) {
        std::string userInfo = percentEncode(url->user);
        if (url->hasPassword)
            userInfo += ":" + percentEncode(url->password);
        out.insert(out.find("://") + 3, userInfo + "@");
    }
    return out;
}

} // namespace vantry::netcam
