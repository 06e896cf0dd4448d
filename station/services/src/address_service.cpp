/*
 * Talks to the address service over HTTP and judges the addresses it reports.
 * requestAddressService is the one way out to the network: it sends a GET, or a POST with a form
 * body, and hands back the text of the answer. checkConnectionId and registerConnectionId build
 * their forms under a registration base and turn the answer into 1, 0 or -1.
 * routerAddressFromAnswer and isPrivateOrSharedAddress only look at text and do no network
 * traffic.
 */
#include "station/services/address_service.h"

#include "common/http_client.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace vantry::station::services {

ServiceAnswer requestAddressService(const std::string& url, const std::string* formBody, long timeoutSeconds)
{
    common::HttpRequest request;
    // A body makes the request a form POST; a null formBody makes it a plain GET.
    request.method = formBody ? common::HttpMethod::Post : common::HttpMethod::Get;
    request.url = url;
    request.headers = { "Accept: text/*", "Cache-Control: no-cache", "Pragma: no-cache" };
    if (formBody) {
        request.headers.push_back("Content-Type: application/x-www-form-urlencoded");
        request.body = *formBody;
    }
    // The connect time-out is capped at 10 seconds, while the whole exchange may use all of
    // timeoutSeconds. For example, 30 gives a 10000 ms connect limit and a 30000 ms total.
    request.connectTimeoutMs = std::min(timeoutSeconds, 10L) * 1000;
    request.totalTimeoutMs = timeoutSeconds * 1000;
    // An answer longer than the limit is cut there; the address is at its start.
    request.answerLimit = kAddressAnswerLimit;
    request.overflow = common::HttpOverflow::Cut;

    ServiceAnswer answer;
    common::HttpResponse response = common::performHttp(request);
    if (!response.ok()) {
        answer.error = response.error;
        return answer;
    }
    // A declared length of zero counts as no answer. Other negative lengths are not checked here
    // and fall through to the trim below.
    if (response.contentLength == 0) {
        answer.error = "the service answered with nothing";
        return answer;
    }
    // A body longer than the length the server declared is cut back to that length, so bytes past
    // the declared end never reach the caller.
    if (response.contentLength > 0 && static_cast<std::size_t>(response.contentLength) < response.body.size())
        response.body.resize(static_cast<std::size_t>(response.contentLength));
    answer.answered = true;
    answer.text = std::move(response.body);
    return answer;
}

std::string serviceUrl(const std::string& base, std::string_view path)
{
    std::string url = base;
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    return url + "/" + std::string(path);
}

std::optional<std::string> routerAddressFromAnswer(std::string_view answer)
{
    const auto first = answer.find('#');
    if (first == std::string_view::npos)
        return std::nullopt;
    const auto second = answer.find('#', first + 1);
    if (second == std::string_view::npos)
        return std::nullopt;
    std::string address(answer.substr(first + 1, second - first - 1));
    if (address.find('.') == std::string::npos)
        return std::nullopt;
    // Only an address goes on into logs, mails and the settings file.
    in_addr parsed {};
    if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1)
        return std::nullopt;
    return address;
}

std::string formValue(std::string_view text)
{
    return common::percentEncode(text);
}

std::string registrationBody(int connectById, const std::string& id, int streamPort, int webPort)
{
    return "CONBYID=" + std::to_string(connectById) + "&CONID=" + formValue(id) + "&VSTCPPort=" + std::to_string(streamPort)
        + "&WSTCPPort=" + std::to_string(webPort) + "&Submit=Submit\r\n";
}

int checkConnectionId(const std::string& registrationBase, const std::string& id)
{
    // -1 means the service could not be asked (no base, or no answer). 0 means it answered without
    // the word "Found".
    if (registrationBase.empty())
        return -1;
    const std::string body = "CONID=" + formValue(id) + "&Submit=Submit\r\n";
    const ServiceAnswer answer = requestAddressService(serviceUrl(registrationBase, kCheckIdPath), &body);
    if (!answer.answered)
        return -1;
    // The answer is only searched for the word, so "Found" anywhere in the text gives 1.
    return answer.text.find("Found") != std::string::npos ? 1 : 0;
}

int registerConnectionId(const std::string& registrationBase, int connectById, const std::string& id, int streamPort, int webPort)
{
    if (registrationBase.empty())
        return -1;
    const std::string body = registrationBody(connectById, id, streamPort, webPort);
    const ServiceAnswer answer = requestAddressService(serviceUrl(registrationBase, kRegisterIdPath), &body);
    if (!answer.answered)
        return -1;
    // The same three results as checkConnectionId, but keyed on "Success".
    return answer.text.find("Success") != std::string::npos ? 1 : 0;
}

bool isPrivateOrSharedAddress(const std::string& dottedAddress)
{
    in_addr parsed {};
    if (::inet_pton(AF_INET, dottedAddress.c_str(), &parsed) != 1)
        return false;
    const uint32_t a = ntohl(parsed.s_addr);
    return (a >> 24) == 10 || (a >> 20) == (172u << 4 | 1u) || (a >> 16) == (192u << 8 | 168u) || (a >> 22) == ((100u << 2) | 1u);
}

} // namespace vantry::station::services
