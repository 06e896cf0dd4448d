// HTTP for tests of the web server: raw requests over a loopback socket (byte for byte what a
// hostile client would send, from a chosen loopback source address) and libcurl for what a
// browser does (Digest authentication, forms). Header-only; link CURL::libcurl.
#pragma once

#include <curl/curl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

namespace vantry::test {

// Connects to 127.0.0.1:port from `source` (any 127.x.y.z works on Linux), -1 on failure.
inline int connectLoopback(int port, const char* source = "127.0.0.1")
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in local {};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads until the peer closes or nothing arrives for `quiet`, at most `limit` in all.
inline std::string readAll(int fd, std::chrono::milliseconds quiet, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    std::string data;
    const auto end = std::chrono::steady_clock::now() + limit;
    char buffer[16384];
    while (std::chrono::steady_clock::now() < end) {
        pollfd entry { fd, POLLIN, 0 };
        if (::poll(&entry, 1, static_cast<int>(quiet.count())) <= 0)
            break;
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            break;
        data.append(buffer, static_cast<size_t>(got));
    }
    return data;
}

// Sends the bytes as they are and returns everything that comes back.
inline std::string rawRequest(int port, const std::string& bytes, const char* source = "127.0.0.1",
                              std::chrono::milliseconds quiet = std::chrono::milliseconds(1500))
{
    const int fd = connectLoopback(port, source);
    if (fd < 0)
        return {};
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string answer = readAll(fd, quiet);
    ::close(fd);
    return answer;
}

inline int statusOf(const std::string& response)
{
    if (response.compare(0, 5, "HTTP/") != 0)
        return 0;
    const size_t space = response.find(' ');
    return space == std::string::npos ? 0 : std::atoi(response.c_str() + space + 1);
}

inline std::string bodyOf(const std::string& response)
{
    const size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : response.substr(end + 4);
}

struct HttpResult {
    long status = 0;
    std::string body;
    std::string headers;
    std::string contentType;
    double seconds = 0;
};

struct HttpOptions {
    std::string password;        // Digest authentication when not empty
    std::string user = "viewer"; // any name will do
    std::string postFields;      // POST when not empty
    bool digestSha256 = false;   // insist on SHA-256 (libcurl picks what the server offers)
    long timeoutMs = 10000;
    long maxBytes = 0;  // stop after this many body bytes (live video)
    std::string source; // local address to connect from (127.x.y.z), empty: any
    std::string host;   // the Host header, empty: as curl makes it
    std::string method; // another method than GET or POST ("DELETE")
    std::string range;  // a Range header's value ("bytes=100-199"), empty: none
    // HTTPS: the scheme, and how the server's certificate is trusted (a CA file, or the
    // public key's "sha256//BASE64" pin with no other check).
    std::string scheme = "http";
    std::string caFile;
    std::string pinnedKey;
};

inline HttpOptions postForm(std::string fields, std::string password = {})
{
    HttpOptions options;
    options.postFields = std::move(fields);
    options.password = std::move(password);
    return options;
}

inline HttpOptions withDigest(std::string password, std::string user = "viewer")
{
    HttpOptions options;
    options.password = std::move(password);
    options.user = std::move(user);
    return options;
}

inline HttpOptions withTimeout(long timeoutMs)
{
    HttpOptions options;
    options.timeoutMs = timeoutMs;
    return options;
}

inline size_t httpWrite(char* data, size_t size, size_t count, void* user)
{
    auto* result = static_cast<std::pair<std::string*, long>*>(user);
    result->first->append(data, size * count);
    if (result->second > 0 && static_cast<long>(result->first->size()) >= result->second)
        return 0; // enough
    return size * count;
}

inline size_t httpHeader(char* data, size_t size, size_t count, void* user)
{
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// One exchange on a handle that may have served others before: libcurl keeps the connection
// and the Digest nonce between them (counting nc up), as a browser does.
inline HttpResult httpExchange(CURL* curl, int port, const std::string& path, const HttpOptions& options)
{
    HttpResult result;
    const std::string url = options.scheme + "://127.0.0.1:" + std::to_string(port) + path;
    std::pair<std::string*, long> sink { &result.body, options.maxBytes };
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &httpWrite);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &httpHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result.headers);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, options.timeoutMs);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (!options.source.empty())
        curl_easy_setopt(curl, CURLOPT_INTERFACE, ("host!" + options.source).c_str());
    curl_slist* headers = nullptr;
    if (!options.host.empty())
        headers = curl_slist_append(headers, ("Host: " + options.host).c_str());
    if (!options.range.empty())
        headers = curl_slist_append(headers, ("Range: " + options.range).c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (!options.password.empty()) {
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_DIGEST);
        curl_easy_setopt(curl, CURLOPT_USERNAME, options.user.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, options.password.c_str());
    }
    if (options.scheme == "https") {
        if (!options.caFile.empty()) {
            curl_easy_setopt(curl, CURLOPT_CAINFO, options.caFile.c_str());
        } else {
            curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
            curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
        }
        if (!options.pinnedKey.empty())
            curl_easy_setopt(curl, CURLOPT_PINNEDPUBLICKEY, options.pinnedKey.c_str());
    }
    if (!options.postFields.empty())
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, options.postFields.c_str());
    else
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, options.method.empty() ? nullptr : options.method.c_str());
    const auto start = std::chrono::steady_clock::now();
    curl_easy_perform(curl);
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    const char* type = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type)
        result.contentType = type;
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    return result;
}

inline HttpResult httpRequest(int port, const std::string& path, const HttpOptions& options = {})
{
    CURL* curl = curl_easy_init();
    if (!curl)
        return {};
    HttpResult result = httpExchange(curl, port, path, options);
    curl_easy_cleanup(curl);
    return result;
}

// A client that keeps its connection and its Digest nonce from one request to the next.
class HttpSession {
public:
    HttpSession(int port, HttpOptions options)
        : port_(port)
        , options_(std::move(options))
        , curl_(curl_easy_init())
    {
    }
    ~HttpSession()
    {
        if (curl_)
            curl_easy_cleanup(curl_);
    }
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    HttpResult get(const std::string& path)
    {
        HttpOptions options = options_;
        options.postFields.clear();
        return curl_ ? httpExchange(curl_, port_, path, options) : HttpResult {};
    }
    HttpResult post(const std::string& path, const std::string& fields)
    {
        HttpOptions options = options_;
        options.postFields = fields;
        return curl_ ? httpExchange(curl_, port_, path, options) : HttpResult {};
    }

private:
    int port_;
    HttpOptions options_;
    CURL* curl_;
};

// Form encoding for a command's fields.
inline std::string formEscape(const std::string& text)
{
    std::string out;
    char hex[4];
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '_' || c == '-' || c == '.') {
            out += static_cast<char>(c);
        } else {
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

} // namespace vantry::test
