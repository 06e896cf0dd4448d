// An RTSP client that speaks the requests itself, for what players do not let a test choose:
// the address a request comes from, a wrong or right Digest answer, a client that stops
// reading or goes quiet. The digest is computed here from the RFC, not by the server's code.
#pragma once

#include <arpa/inet.h>
#include <glib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>

namespace vantry::liveout::test {

// The answer to one request as readReply leaves it; header() returns an empty string for a header
// the reply lacks, so a test can compare a value without first checking that it is there.
struct RtspReply {
    int status = 0;                             // 0: no answer (closed, timed out)
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;
    std::string header(const std::string& name) const
    {
        const auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// Returns the MD5 of the text as lower-case hex from GLib, which is the form the Digest
// computation hashes again; the GLib string is freed after it is copied.
inline std::string md5Of(const std::string& text)
{
    gchar* digest = g_compute_checksum_for_string(G_CHECKSUM_MD5, text.c_str(), static_cast<gssize>(text.size()));
    std::string result = digest;
    g_free(digest);
    return result;
}

// The value of a parameter in a WWW-Authenticate header ("nonce").
inline std::string challengeParameter(const std::string& challenge, const std::string& name)
{
    // Matches only the quoted form name="..."; an unquoted or absent parameter gives an empty
    // string. If the closing quote is missing, end is npos and substr takes the rest of the
    // header.
    const std::string key = name + "=\"";
    const size_t at = challenge.find(key);
    if (at == std::string::npos)
        return {};
    const size_t end = challenge.find('"', at + key.size());
    return challenge.substr(at + key.size(), end - at - key.size());
}

// Builds a Digest Authorization header without qop: response =
// MD5(MD5(user:realm:password):nonce:MD5(method:uri)), so no cnonce or nc is sent. A wrong
// password still gives a well-formed header, with a response the server must refuse.
inline std::string digestAuthorization(const std::string& user, const std::string& password, const std::string& realm,
                                       const std::string& nonce, const std::string& method, const std::string& uri)
{
    const std::string response =
        md5Of(md5Of(user + ":" + realm + ":" + password) + ":" + nonce + ":" + md5Of(method + ":" + uri));
    return "Digest username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" + nonce + "\", uri=\"" + uri + "\", response=\""
        + response + "\"";
}

// One TCP connection to an RTSP server on the loopback. Requests go out through send and replies
// come back through readReply, which keeps unread bytes in pending_ between calls. This handles a
// reply split over several reads, and several replies arriving in one read.
class RtspTextClient {
public:
    ~RtspTextClient() { close(); }

    // Connects to 127.0.0.1:port from fromAddress; a small receive buffer makes a client
    // that stops reading stall the server's sending soon.
    bool connect(int port, const std::string& fromAddress = "127.0.0.1", int receiveBufferBytes = 0)
    {
        // A second connect drops the earlier socket and any bytes still buffered from it.
        close();
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0)
            return false;
        // The option is set before connect so that the size applies to the connection's receive
        // window.
        if (receiveBufferBytes > 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof receiveBufferBytes);
        sockaddr_in local {};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, fromAddress.c_str(), &local.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            return false;
        sockaddr_in server {};
        server.sin_family = AF_INET;
        server.sin_port = htons(static_cast<uint16_t>(port));
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A failed bind or connect leaves fd_ open; the destructor or the next connect closes it.
        return ::connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0;
    }

    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
        // sequence_ is not reset here, so CSeq keeps counting across reconnects.
        pending_.clear();
    }

    // CSeq rises by one per request, starting at 1. Each line in headers must end in \r\n, because
    // only one blank line is appended to end the head. False means the whole request did not go
    // out in one send.
    bool send(const std::string& method, const std::string& uri, const std::string& headers = {})
    {
        const std::string text =
            method + " " + uri + " RTSP/1.0\r\nCSeq: " + std::to_string(++sequence_) + "\r\n" + headers + "\r\n";
        return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }

    // Sends the request and reads its answer, skipping interleaved data.
    RtspReply request(const std::string& method, const std::string& uri, const std::string& headers = {},
                      std::chrono::milliseconds limit = std::chrono::seconds(15))
    {
        // A failed send returns a reply with status 0, the same result as no answer at all.
        if (!send(method, uri, headers))
            return {};
        return readReply(limit);
    }

    // Loops until a complete reply is in pending_, or until readMore fails on the deadline, on a
    // poll timeout or on the server closing; the last three give status 0.
    RtspReply readReply(std::chrono::milliseconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            // Interleaved RTP: '$', channel, 16-bit length, payload.
            while (!pending_.empty() && pending_[0] == '$') {
                // An incomplete frame stays in pending_ until more is read. Example: '$', 0, 0x01,
                // 0x00 announces 256 payload bytes, so the frame is dropped once 260 bytes are
                // buffered.
                if (pending_.size() < 4)
                    break;
                const size_t length = (static_cast<unsigned char>(pending_[2]) << 8) | static_cast<unsigned char>(pending_[3]);
                if (pending_.size() < 4 + length)
                    break;
                pending_.erase(0, 4 + length);
            }
            const size_t end = pending_.find("\r\n\r\n");
            // The '$' check keeps a partial interleaved frame from being parsed as a reply head.
            if (!pending_.empty() && pending_[0] != '$' && end != std::string::npos) {
                RtspReply reply = parseHead(pending_.substr(0, end));
                // Without Content-Length, strtoul gets an empty string and the body length is 0.
                const size_t length = std::strtoul(reply.header("content-length").c_str(), nullptr, 10);
                // The body may still be arriving; the head is parsed again after the next read.
                if (pending_.size() >= end + 4 + length) {
                    reply.body = pending_.substr(end + 4, length);
                    pending_.erase(0, end + 4 + length);
                    return reply;
                }
            }
            if (!readMore(deadline))
                return {};
        }
    }

    // True when the server closed the connection within the limit (reading what comes).
    bool closedByServer(std::chrono::milliseconds limit)
    {
        // Discards whatever arrives, clearing pending_ each round. Returns true only when recv
        // reports end of stream or an error before the deadline; a poll timeout returns false
        // unless eof_ was already set.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            pending_.clear();
            if (!readMore(deadline))
                return eof_;
        }
        return false;
    }

    // The raw socket, for tests that must act on it directly.
    int fd() const { return fd_; }

private:
    // Waits on poll for at most the time left. Returns false when the deadline has passed, on a
    // poll timeout or error, and on end of stream or a recv error, which alone set eof_.
    bool readMore(std::chrono::steady_clock::time_point deadline)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd wait { fd_, POLLIN, 0 };
        if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char buffer[65536];
        const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
        if (got <= 0) {
            eof_ = true;
            return false;
        }
        pending_.append(buffer, static_cast<size_t>(got));
        return true;
    }

    static RtspReply parseHead(const std::string& head)
    {
        RtspReply reply;
        size_t lineEnd = head.find("\r\n");
        const std::string status = head.substr(0, lineEnd);
        // Example: "RTSP/1.0 401 Unauthorized" gives 401 through atoi on the text after the
        // 9-character prefix; a head without that prefix keeps status 0.
        if (status.rfind("RTSP/1.0 ", 0) == 0)
            reply.status = std::atoi(status.c_str() + 9);
        while (lineEnd != std::string::npos) {
            const size_t start = lineEnd + 2;
            lineEnd = head.find("\r\n", start);
            const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
            // Lines without a colon are skipped; when a header name repeats, the last value wins.
            const size_t colon = line.find(':');
            if (colon == std::string::npos)
                continue;
            std::string name = line.substr(0, colon);
            for (char& c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            size_t valueStart = colon + 1;
            // Only spaces after the colon are dropped; trailing whitespace stays in the value.
            while (valueStart < line.size() && line[valueStart] == ' ')
                ++valueStart;
            reply.headers[name] = line.substr(valueStart);
        }
        return reply;
    }

    int fd_ = -1;
    // Count of requests sent through this client, used as the next CSeq.
    int sequence_ = 0;
    // Set when the server closes or recv fails; close and connect leave it as it is.
    bool eof_ = false;
    std::string pending_;
};

} // namespace vantry::liveout::test
