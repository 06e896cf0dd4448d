#include "station/services/address_service.h"

#include <curl/curl.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>

namespace vantry::station::services {

namespace {

struct Reception {
    std::string text;
    std::size_t limit = kAddressAnswerLimit;
};

std::size_t receive(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* reception = static_cast<Reception*>(user);
    const std::size_t bytes = size * count;
    const std::size_t room = reception->limit - std::min(reception->limit, reception->text.size());
    reception->text.append(data, std::min(room, bytes));
    // Stopping here ends the transfer once the limit is reached; that is still an answer.
    return reception->text.size() >= reception->limit ? 0 : bytes;
}

} // namespace

ServiceAnswer requestAddressService(const std::string& url, const std::string* formBody, long timeoutSeconds)
{
    ServiceAnswer answer;
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!initialised) {
        answer.error = "HTTP is not available";
        return answer;
    }
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) {
        answer.error = "HTTP is not available";
        return answer;
    }
    Reception reception;
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Accept: text/*");
    headers = curl_slist_append(headers, "Cache-Control: no-cache");
    headers = curl_slist_append(headers, "Pragma: no-cache");
    if (formBody)
        headers = curl_slist_append(headers, "Content-Type: application/x-www-form-urlencoded");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers, curl_slist_free_all);
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_USERAGENT, "Orvendal");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headerList.get());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, std::min(timeoutSeconds, 10L));
    curl_easy_setopt(c, CURLOPT_TIMEOUT, timeoutSeconds);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, receive);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reception);
    if (formBody) {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, formBody->c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(formBody->size()));
    }
    const CURLcode result = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t contentLength = -1;
    curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &contentLength);
    const bool stoppedAtLimit = result == CURLE_WRITE_ERROR && reception.text.size() >= kAddressAnswerLimit;
    if (result != CURLE_OK && !stoppedAtLimit) {
        answer.error = curl_easy_strerror(result);
        return answer;
    }
    if (status < 200 || status > 299) {
        answer.error = "the service answered with status " + std::to_string(status);
        return answer;
    }
    if (contentLength == 0) {
        answer.error = "the service answered with nothing";
        return answer;
    }
    if (contentLength > 0 && static_cast<std::size_t>(contentLength) < reception.text.size())
        reception.text.resize(static_cast<std::size_t>(contentLength));
    answer.answered = true;
    answer.text = std::move(reception.text);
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
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(hex[byte >> 4]);
            out.push_back(hex[byte & 15]);
        }
    }
    return out;
}

std::string registrationBody(int connectById, const std::string& id, int streamPort, int webPort)
{
    return "CONBYID=" + std::to_string(connectById) + "&CONID=" + formValue(id) + "&VSTCPPort=" +
           std::to_string(streamPort) + "&WSTCPPort=" + std::to_string(webPort) + "&Submit=Submit\r\n";
}

int checkConnectionId(const std::string& registrationBase, const std::string& id)
{
    if (registrationBase.empty())
        return -1;
    const std::string body = "CONID=" + formValue(id) + "&Submit=Submit\r\n";
    const ServiceAnswer answer = requestAddressService(serviceUrl(registrationBase, kCheckIdPath), &body);
    if (!answer.answered)
        return -1;
    return answer.text.find("Found") != std::string::npos ? 1 : 0;
}

int registerConnectionId(const std::string& registrationBase, int connectById, const std::string& id, int streamPort,
                         int webPort)
{
    if (registrationBase.empty())
        return -1;
    const std::string body = registrationBody(connectById, id, streamPort, webPort);
    const ServiceAnswer answer = requestAddressService(serviceUrl(registrationBase, kRegisterIdPath), &body);
    if (!answer.answered)
        return -1;
    return answer.text.find("Success") != std::string::npos ? 1 : 0;
}

bool isPrivateOrSharedAddress(const std::string& dottedAddress)
{
    in_addr parsed {};
    if (::inet_pton(AF_INET, dottedAddress.c_str(), &parsed) != 1)
        return false;
    const uint32_t a = ntohl(parsed.s_addr);
    return (a >> 24) == 10 || (a >> 20) == (172u << 4 | 1u) || (a >> 16) == (192u << 8 | 168u) ||
           (a >> 22) == ((100u << 2) | 1u);
}

} // namespace vantry::station::services
