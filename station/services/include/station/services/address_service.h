// The address services of the station: the router-address lookup and the connection-ID check
// and registration, over HTTP, and the judgements made on addresses.
//
// Requests follow one set of rules: agent "Orvendal", the system's proxy settings, "text/*"
// accepted, no caching, form posts, certificates verified. An answer is at most 4,096 bytes and
// never more than its Content-Length; a Content-Length of 0, a refused status or a failed
// transfer is no answer.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vantry::station::services {

inline constexpr std::size_t kAddressAnswerLimit = 4096;
inline constexpr const char* kLookupPath = "getip.php";
inline constexpr const char* kCheckIdPath = "vy_ip_check.php";
inline constexpr const char* kRegisterIdPath = "vy_ip_reg.php";

struct ServiceAnswer {
    bool answered = false;
    std::string text;  // the answer, when there was one
    std::string error; // why there was none
};

// GET when formBody is null, else a form POST of formBody.
ServiceAnswer requestAddressService(const std::string& url, const std::string* formBody, long timeoutSeconds = 20);

// The base URL joined with a path: exactly one '/' between them.
std::string serviceUrl(const std::string& base, std::string_view path);

// The router address of a lookup answer: the text between its first and second '#', when it
// holds a '.'; nothing otherwise.
std::optional<std::string> routerAddressFromAnswer(std::string_view answer);

// A form value as it may stand in a form body ('&', '=', '+' and the like encoded).
std::string formValue(std::string_view text);

// "CONBYID=<0|1>&CONID=<id>&VSTCPPort=<n>&WSTCPPort=<n>&Submit=Submit\r\n"
std::string registrationBody(int connectById, const std::string& id, int streamPort, int webPort);

// 1 the ID is in use, 0 it is free, -1 no answer.
int checkConnectionId(const std::string& registrationBase, const std::string& id);
// 1 the service said "Success", 0 it answered something else, -1 no answer.
int registerConnectionId(const std::string& registrationBase, int connectById, const std::string& id, int streamPort,
                         int webPort);

// True for addresses that cannot be reached from the Internet as they are: 10/8, 172.16/12,
// 192.168/16 and the carrier-grade shared range 100.64/10. A router whose own external address
// is one of these sits behind a second NAT.
bool isPrivateOrSharedAddress(const std::string& dottedAddress);

} // namespace vantry::station::services
