/*
 * Asks a registration server, by HTTP POST, which host and port belong to a connection ID.
 * buildLookupRequest splits a plain http URL into host, optional port and path and builds the form
 * body. lookupConnectionId sends it through common::performHttp. parseLookupReply pulls the
 * address out of the reply. Each step returns nullopt on failure, so a caller gets either a full
 * address or nothing.
 */
#include "viewer/connection_lookup.h"

#include "common/http_client.h"

#include <algorithm>

#include <charconv>

namespace vantry::viewer {

std::optional<LookupRequest> buildLookupRequest(std::string_view url, std::string_view id)
{
    constexpr std::string_view kScheme = "http://";
    if (url.substr(0, kScheme.size()) != kScheme)
        return std::nullopt;
    std::string_view rest = url.substr(kScheme.size());
    const size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    LookupRequest request;
    request.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    // The last colon splits off the port. Digits must fill the whole tail and lie in 1..65535, so
    // "h:" (no digits), "h:8x" and "h:0" are all rejected. Without a colon the port keeps its
    // LookupRequest default.
    const size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
        unsigned port = 0;
        const std::string_view digits = authority.substr(colon + 1);
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
        if (error != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535)
            return std::nullopt;
        request.port = static_cast<uint16_t>(port);
        authority = authority.substr(0, colon);
    }
    if (authority.empty())
        return std::nullopt;
    request.host = std::string(authority);
    // The ID goes as typed: the registration server has always received it that way.
    request.body = "CONID=" + std::string(id) + "&" + "Submit=Submit\r\n";
    return request;
}

// The reply must contain "Success" somewhere and at least three '#' after it is found. The host
// lies between the first two and the port between the second and third. "Success#h#8000#" gives
// h:8000. Text after the third '#' is ignored, and an empty host or a bad port yields nullopt.
std::optional<ServerAddress> parseLookupReply(std::string_view reply)
{
    if (reply.find("Success") == std::string_view::npos)
        return std::nullopt;
    const size_t first = reply.find('#');
    if (first == std::string_view::npos)
        return std::nullopt;
    const size_t second = reply.find('#', first + 1);
    if (second == std::string_view::npos)
        return std::nullopt;
    const size_t third = reply.find('#', second + 1);
    if (third == std::string_view::npos)
        return std::nullopt;
    ServerAddress address;
    address.host = std::string(reply.substr(first + 1, second - first - 1));
    const std::string_view portText = reply.substr(second + 1, third - second - 1);
    unsigned port = 0;
    const auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (address.host.empty() || error != std::errc() || end != portText.data() + portText.size() || port == 0 || port > 65535)
        return std::nullopt;
    address.port = static_cast<uint16_t>(port);
    return address;
}

std::optional<ServerAddress> lookupConnectionId(const std::string& url, const std::string& id, int timeoutSeconds)
{
    if (url.empty())
        return std::nullopt;
    const std::optional<LookupRequest> request = buildLookupRequest(url, id);
    if (!request)
        return std::nullopt;
    common::HttpRequest http;
    http.method = common::HttpMethod::Post;
    http.url = "http://" + request->host + ":" + std::to_string(request->port) + request->path;
    http.headers = { "Content-Type: application/x-www-form-urlencoded", "Accept: text/*", "Pragma: no-cache",
                     "Cache-Control: no-cache" };
    http.body = request->body;
    // A timeout of 0 or less is raised to one second, and the same limit bounds both connecting
    // and the whole exchange.
    http.totalTimeoutMs = std::max(1, timeoutSeconds) * 1000L;
    http.connectTimeoutMs = http.totalTimeoutMs;
    // A reply longer than the limit is read up to it; the address is at its start.
    http.answerLimit = kLookupReplyMaxBytes;
    http.overflow = common::HttpOverflow::Cut;
    const common::HttpResponse response = common::performHttp(http);
    if (!response.ok() || response.contentLength == 0)
        return std::nullopt;
    std::string_view body = response.body;
    // A positive Content-Length shorter than the body trims it. A negative length leaves the body
    // whole, and a zero length was already rejected above.
    if (response.contentLength > 0 && static_cast<size_t>(response.contentLength) < body.size())
        body = body.substr(0, static_cast<size_t>(response.contentLength));
    return parseLookupReply(body);
}

} // namespace vantry::viewer
