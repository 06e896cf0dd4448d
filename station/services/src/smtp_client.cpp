/*
 * Sends mail over SMTP on a non-blocking IPv4 socket, upgraded to TLS either right after
 * connecting (on the implicit TLS port) or through STARTTLS. Transport owns the socket and the
 * OpenSSL objects and bounds every wait by a deadline through poll. SmtpClient drives the
 * dialogue: connect resolves the server, connects, reads the greeting, sends EHLO or HELO, may
 * upgrade, and logs in with AUTH LOGIN when a user name is set; send then runs MAIL FROM, RCPT TO
 * per receiver, DATA and the content. Every command passes through exchange, which returns the
 * reply's three-digit code or kSmtpTransportFailure, and failure_ records the step and code of the
 * last failure for smtpVerdictOf. abort may come from another thread: it shuts the socket down
 * under transportMutex_ so pending waits wake and fail.
 */
#include "station/services/smtp_client.h"

#include "station/services/mime_composer.h"

#include "platform/unique_fd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>

namespace vantry::station::services {

namespace {

using Clock = std::chrono::steady_clock;

// A reply longer than this is not a mail server talking.
constexpr size_t kMaxReplyBytes = 64 * 1024;
// AUTH LOGIN restarted on the warning handler's request at most this often.
constexpr int kMaxAuthenticationRounds = 3;

// Turns a deadline into a poll time-out in milliseconds, clamped to the int range poll takes.
int remainingMs(Clock::time_point deadline)
{
    // Rounded up: a wait never ends before its deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A passed deadline gives 0, so poll only checks readiness without waiting; 1.2 ms left
    // becomes 2.
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX));
}

// Waits for events on fd until the deadline: 1 ready, 0 time-out, -1 failure.
int waitFor(int fd, short events, Clock::time_point deadline)
{
    // An interrupted poll is retried with the time left recomputed, so a signal never stretches
    // the total wait past the deadline.
    for (;;) {
        pollfd entry { fd, events, 0 };
        const int result = ::poll(&entry, 1, remainingMs(deadline));
        if (result < 0 && errno == EINTR)
            continue;
        if (result < 0)
            return -1;
        if (result == 0)
            return 0;
        // Readiness includes error and hang-up events; the caller's next read or write finds out
        // which it was.
        return 1;
    }
}

// Drains the thread's OpenSSL error queue into one text, oldest error first, joined by "; "; empty
// when the queue holds nothing.
std::string opensslErrors()
{
    std::string text;
    while (const unsigned long code = ERR_get_error()) {
        char buffer[256] = {};
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty())
            text += "; ";
        text += buffer;
    }
    return text;
}

// Verify callback, installed only when the options accept self-signed certificates: a chain
// OpenSSL already accepted passes, and of the failures only the two self-signed kinds are
// overridden, so any other error still fails the handshake.
int acceptSelfSigned(int preverified, X509_STORE_CTX* context)
{
    if (preverified)
        return 1;
    const int failure = X509_STORE_CTX_get_error(context);
    return failure == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT || failure == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN;
}

// TLS writes go through write(2); a peer that hung up must end the write with an error, not
// the process with SIGPIPE. The signal is blocked on this thread for the write and a pending
// one taken away before it is unblocked.
class SigpipeGuard {
public:
    // Notes whether SIGPIPE was already pending before blocking it, so the destructor only removes
    // a signal raised while the guard lived.
    SigpipeGuard()
    {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe, &old_);
    }
    ~SigpipeGuard()
    {
        if (!wasPending_) {
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            const timespec zero {};
            // A zero time-out takes every pending SIGPIPE without waiting; when one was pending
            // before the guard it is left alone, since it cannot be told apart from a new one.
            while (sigtimedwait(&pipe, nullptr, &zero) > 0) {}
        }
        // Restores the earlier mask, so a thread that already blocked SIGPIPE keeps it blocked.
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    sigset_t old_ {};
    bool wasPending_ = false;
};

std::string upper(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// Scans each line of an EHLO reply for the STARTTLS keyword after the four-character code and
// separator, case-insensitively and ignoring parameters after a space: "250-starttls" matches,
// "250-STARTTLSX" does not; lines shorter than four characters are skipped.
bool offersStartTls(const std::string& reply)
{
    size_t position = 0;
    while (position < reply.size()) {
        size_t end = reply.find('\n', position);
        if (end == std::string::npos)
            end = reply.size();
        std::string line = reply.substr(position, end - position);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.size() >= 4) {
            std::string keyword = upper(line.substr(4));
            keyword = keyword.substr(0, keyword.find(' '));
            if (keyword == "STARTTLS")
                return true;
        }
        position = end + 1;
    }
    return false;
}

// The prompt of an AUTH LOGIN challenge: "Username:" as most servers send it, and the
// spellings some send instead ("User Name", with or without a colon or a trailing NUL).
std::string loginPrompt(const std::string& reply)
{
    // Skips the code and separator before decoding; a reply of four characters or fewer gives an
    // empty prompt, which matches neither expected prompt.
    const std::string decoded = base64Decode(reply.size() > 4 ? reply.substr(4) : std::string());
    std::string prompt;
    // Spaces, colons and NULs are dropped and letters upper-cased, so "User Name:" and "username"
    // both become USERNAME.
    for (const char c : decoded) {
        if (c != ' ' && c != ':' && c != '\0')
            prompt += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return prompt;
}

bool hasLineBreak(const std::string& text)
{
    return text.find_first_of("\r\n") != std::string::npos;
}

// The server's answer for a sentence: its last line, or what happened when there was none.
std::string replyOrSilence(int code, const std::string& reply)
{
    if (code == kSmtpTransportFailure)
        return "the connection failed";
    // Multi-line replies keep their inner line breaks in lastReply_, so the text after the last
    // '\n' is the final status line; a one-line reply is returned whole.
    const size_t lastLine = reply.rfind('\n');
    return lastLine == std::string::npos ? reply : reply.substr(lastLine + 1);
}

} // namespace

// ----- transport ------------------------------------------------------------------------

class SmtpClient::Transport {
public:
    // Destruction releases the TLS objects and the socket through close, whatever state the
    // connection reached.
    ~Transport() { close(); }

    // Connects within the time-out; address is in host byte order. An immediate success returns at
    // once, EINPROGRESS waits for writability, and the socket's pending error then tells whether
    // the connection really came up.
    bool connect(uint32_t address, int port, std::chrono::milliseconds timeout, std::string& errorText)
    {
        // Non-blocking from the start so every later read and write can be bounded by poll;
        // CLOEXEC keeps the socket out of child processes.
        fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd_) {
            errorText = std::strerror(errno);
            return false;
        }
        sockaddr_in peer {};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(static_cast<uint16_t>(port));
        peer.sin_addr.s_addr = htonl(address);
        if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0)
            return true;
        if (errno != EINPROGRESS) {
            errorText = std::strerror(errno);
            return false;
        }
        const int ready = waitFor(fd_.get(), POLLOUT, Clock::now() + timeout);
        if (ready <= 0) {
            errorText = ready == 0 ? "no answer within the connect time-out" : std::strerror(errno);
            return false;
        }
        int failure = 0;
        socklen_t length = sizeof failure;
        // A refused connection also makes the socket writable; SO_ERROR tells it apart, for
        // example with ECONNREFUSED.
        if (::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &failure, &length) != 0 || failure != 0) {
            errorText = std::strerror(failure ? failure : errno);
            return false;
        }
        return true;
    }

    // Runs the TLS handshake over the connected socket, either before the greeting or after the
    // server answered 220 to STARTTLS; one deadline covers the whole handshake. On failure the
    // context and TLS object stay set until close frees them.
    bool startTls(const std::string& host, const SmtpOptions& options, Clock::time_point deadline, std::string& errorText)
    {
        // Old errors left on this thread's OpenSSL queue would otherwise show up in this
        // handshake's error text.
        ERR_clear_error();
        context_ = SSL_CTX_new(TLS_client_method());
        if (!context_) {
            errorText = "cannot set up TLS: " + opensslErrors();
            return false;
        }
        SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
        // An empty certificate file means the system's default trust store.
        const bool trusted = options.trustedCertificateFile.empty()
            ? SSL_CTX_set_default_verify_paths(context_) == 1
            : SSL_CTX_load_verify_locations(context_, options.trustedCertificateFile.c_str(), nullptr) == 1;
        if (!trusted) {
            errorText = "cannot load the trusted certificates: " + opensslErrors();
            return false;
        }
        // Peer verification is always requested; the callback only widens it to self-signed
        // certificates when the options say so.
        SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, options.acceptSelfSignedCertificate ? acceptSelfSigned : nullptr);
        ssl_ = SSL_new(context_);
        if (!ssl_ || SSL_set_fd(ssl_, fd_.get()) != 1) {
            errorText = "cannot set up TLS: " + opensslErrors();
            return false;
        }
        // Lets a retried SSL_write pass a buffer at a different address than the attempt that
        // asked for the retry.
        SSL_set_mode(ssl_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        in_addr numeric {};
        // A numeric host is checked against the certificate's IP addresses; a name is sent as SNI
        // and checked against the certificate's host names.
        if (::inet_pton(AF_INET, host.c_str(), &numeric) == 1) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str());
        } else {
            SSL_set_tlsext_host_name(ssl_, host.c_str());
            SSL_set1_host(ssl_, host.c_str());
        }
        // The handshake writes to the socket too, so SIGPIPE stays blocked for the whole loop.
        SigpipeGuard guard;
        for (;;) {
            const int result = SSL_connect(ssl_);
            if (result == 1)
                return true;
            // WANT_READ and WANT_WRITE mean the non-blocking socket is not ready: the loop waits
            // for that event and retries; any other reason leaves ready at -1 and fails.
            const int reason = SSL_get_error(ssl_, result);
            int ready = -1;
            if (reason == SSL_ERROR_WANT_READ)
                ready = waitFor(fd_.get(), POLLIN, deadline);
            else if (reason == SSL_ERROR_WANT_WRITE)
                ready = waitFor(fd_.get(), POLLOUT, deadline);
            if (ready == 1)
                continue;
            if (ready == 0) {
                errorText = "no TLS handshake within the time-out";
            } else {
                // A failed certificate check is reported by its verification reason rather than
                // the generic OpenSSL queue.
                const long verify = SSL_get_verify_result(ssl_);
                errorText = verify != X509_V_OK
                    ? std::string("the server's certificate is not trusted: ") + X509_verify_cert_error_string(verify)
                    : "the TLS handshake failed: " + opensslErrors();
            }
            return false;
        }
    }

    bool secure() const { return ssl_ != nullptr; }
    bool usable() const { return fd_.valid(); }

    // Writes every byte before the deadline, through TLS once it is set up, else with plain send;
    // false on a hard error or time-out. A TLS write that reports WANT_READ waits for input
    // instead of output.
    bool sendAll(const char* data, size_t length, Clock::time_point deadline)
    {
        SigpipeGuard guard;
        while (length > 0) {
            ssize_t sent = 0;
            short waitEvents = POLLOUT;
            if (ssl_) {
                const int n = SSL_write(ssl_, data, static_cast<int>(std::min<size_t>(length, INT_MAX)));
                if (n > 0) {
                    sent = n;
                } else {
                    const int reason = SSL_get_error(ssl_, n);
                    if (reason == SSL_ERROR_WANT_READ)
                        waitEvents = POLLIN;
                    else if (reason != SSL_ERROR_WANT_WRITE)
                        return false;
                }
            } else {
                // MSG_NOSIGNAL keeps the plain path from raising SIGPIPE; the guard is there for
                // the TLS writes.
                sent = ::send(fd_.get(), data, length, MSG_NOSIGNAL);
                if (sent < 0) {
                    if (errno == EINTR)
                        continue;
                    if (errno != EAGAIN && errno != EWOULDBLOCK)
                        return false;
                    // Would-block counts as nothing sent and falls through to the wait below.
                    sent = 0;
                }
            }
            if (sent > 0) {
                data += sent;
                length -= static_cast<size_t>(sent);
                continue;
            }
            // Waits only when nothing went out, then retries the same bytes.
            if (waitFor(fd_.get(), waitEvents, deadline) != 1)
                return false;
        }
        return true;
    }

    // Used by exchange after the last chunk, within the same write deadline.
    bool waitWritable(Clock::time_point deadline) { return waitFor(fd_.get(), POLLOUT, deadline) == 1; }

    // Bytes received, 0 when the peer closed, -1 on failure or time-out.
    ssize_t receive(char* buffer, size_t size, Clock::time_point deadline)
    {
        for (;;) {
            short waitEvents = POLLIN;
            if (ssl_) {
                // Callers pass a buffer of kSmtpChunkBytes, which the cast to int must hold.
                const int n = SSL_read(ssl_, buffer, static_cast<int>(size));
                if (n > 0)
                    return n;
                const int reason = SSL_get_error(ssl_, n);
                // The peer's TLS close notify counts as the connection closing, like recv
                // returning 0.
                if (reason == SSL_ERROR_ZERO_RETURN)
                    return 0;
                if (reason == SSL_ERROR_WANT_WRITE)
                    waitEvents = POLLOUT;
                else if (reason != SSL_ERROR_WANT_READ)
                    return -1;
            } else {
                const ssize_t n = ::recv(fd_.get(), buffer, size, 0);
                if (n >= 0)
                    return n;
                if (errno == EINTR)
                    continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    return -1;
            }
            if (waitFor(fd_.get(), waitEvents, deadline) != 1)
                return -1;
        }
    }

    // Drops what the server sent unasked, so that the next reply read is the answer.
    void discardPending()
    {
        // With TLS, bytes already decrypted inside OpenSSL count as pending even when the socket
        // itself has nothing to read; otherwise a zero-time poll checks the socket without
        // waiting. Reading stops at the first empty, closed or failed read.
        char buffer[kSmtpChunkBytes];
        for (;;) {
            if (ssl_) {
                if (SSL_pending(ssl_) == 0 && waitFor(fd_.get(), POLLIN, Clock::now()) != 1)
                    return;
                // A record that has only partly arrived makes SSL_read return at most 0 with
                // WANT_READ, which ends the draining.
                if (SSL_read(ssl_, buffer, sizeof buffer) <= 0)
                    return;
            } else if (::recv(fd_.get(), buffer, sizeof buffer, MSG_DONTWAIT) <= 0) {
                return;
            }
        }
    }

    // From another thread: wakes every wait on the socket; the next step fails.
    void abort()
    {
        // The mutex keeps this from racing close's release of the descriptor; shutdown leaves the
        // descriptor number valid for the thread still polling it and makes its poll report the
        // socket ready, so its read or write fails.
        std::lock_guard lock(fdMutex_);
        if (fd_)
            ::shutdown(fd_.get(), SHUT_RDWR);
    }

    void close()
    {
        std::lock_guard lock(fdMutex_);
        // The TLS object goes before the context it came from, and both before the socket.
        if (ssl_) {
            SigpipeGuard guard;
            SSL_shutdown(ssl_); // best effort: the socket is non-blocking and closes next
            SSL_free(ssl_);
            ssl_ = nullptr;
        }
        if (context_) {
            SSL_CTX_free(context_);
            context_ = nullptr;
        }
        // Shut down before release so that any other thread waiting on the descriptor wakes first.
        if (fd_) {
            ::shutdown(fd_.get(), SHUT_RDWR);
            fd_.reset();
        }
    }

private:
    // Guards fd_ between close on the client's thread and abort from another.
    std::mutex fdMutex_;
    platform::UniqueFd fd_;
    // Both OpenSSL objects are owned here and freed only in close.
    SSL_CTX* context_ = nullptr;
    SSL* ssl_ = nullptr;
};

// ----- helpers --------------------------------------------------------------------------

SmtpServerAddress parseSmtpServer(std::string_view server, int defaultPort)
{
    // Trims blanks, splits an optional port at the last colon and checks the host; any bad part
    // leaves valid false. "mail.example.com:587" gives that host and port 587; "mail:0" and
    // "mail:abc" are invalid, and "mail" keeps defaultPort.
    SmtpServerAddress result;
    std::string host(server);
    const size_t first = host.find_first_not_of(" \t");
    // An all-blank text becomes empty and fails the host check below.
    host = first == std::string::npos ? std::string() : host.substr(first, host.find_last_not_of(" \t") - first + 1);
    result.port = defaultPort;
    const size_t colon = host.rfind(':');
    if (colon != std::string::npos) {
        const std::string digits = host.substr(colon + 1);
        // At most five digits keeps stoi from overflowing; the range check then rejects 0 and
        // values above 65535, such as 99999.
        if (digits.empty() || digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), ::isdigit))
            return result;
        const int port = std::stoi(digits);
        if (port < 1 || port > 65535)
            return result;
        result.port = port;
        host.erase(colon);
    }
    // A host longer than 259 characters, or with blanks or line breaks inside, leaves the address
    // invalid.
    if (host.empty() || host.size() > 259 || host.find_first_of(" \t\r\n") != std::string::npos)
        return result;
    result.host = host;
    result.valid = true;
    return result;
}

// Maps the step and reply code of a failure to what the caller should do. None means delivered;
// transport failures and 4xx codes are temporary; 503 is a protocol fault; other 5xx answers are
// refusals, except during login or for MAIL FROM codes that point at the login settings.
SmtpVerdict smtpVerdictOf(const SmtpFailure& failure)
{
    const int code = failure.code;
    switch (failure.step) {
    case SmtpStep::None:
        return SmtpVerdict::Delivered;
    case SmtpStep::Connect:
    case SmtpStep::Greeting:
    case SmtpStep::StartTls:
        // The server, the network or the certificate: nothing about this mail.
        return code == 503 ? SmtpVerdict::Protocol : SmtpVerdict::TryLater;
    case SmtpStep::Authentication:
        // 454 during login tries later; 535 for bad credentials and 0 for a withheld password
        // become Configuration.
        if (code == kSmtpTransportFailure || (code >= 400 && code < 500))
            return SmtpVerdict::TryLater;
        return code == 503 ? SmtpVerdict::Protocol : SmtpVerdict::Configuration;
    default:
        break;
    }
    if (code == kSmtpTransportFailure || (code >= 400 && code < 500))
        return SmtpVerdict::TryLater;
    if (code == 503)
        return SmtpVerdict::Protocol;
    // The server wants a login (or a stronger one, or encryption) before it takes any mail.
    if (failure.step == SmtpStep::MailFrom && (code == 530 || code == 534 || code == 538))
        return SmtpVerdict::Configuration;
    // 550 for a receiver gives Refused, while a 250 to DATA falls through to Protocol.
    if (code >= 500 && code < 600)
        return SmtpVerdict::Refused;
    // Anything else is no answer a mail server gives to this step.
    return SmtpVerdict::Protocol;
}

bool isLocalNetworkAddress(uint32_t a)
{
    return (a >> 24) == 127 || (a >> 24) == 10 || (a >> 20) == (172u << 4 | 1u) || (a >> 16) == (192u << 8 | 168u)
        || (a >> 16) == (169u << 8 | 254u);
}

// ----- client ---------------------------------------------------------------------------

SmtpClient::SmtpClient(SmtpOptions options)
    : options_(std::move(options))
{
    // The port is taken once: the system's smtp service when it knows one, else 25.
    if (const servent* service = ::getservbyname("smtp", "tcp"))
        port_ = ntohs(static_cast<uint16_t>(service->s_port));
}

// Closing here sends QUIT when a session is still open.
SmtpClient::~SmtpClient()
{
    close();
}

// Read by connect and by send's MAIL FROM retry; an empty user name means no login is tried.
void SmtpClient::setCredentials(std::string userName, std::string password)
{
    userName_ = std::move(userName);
    password_ = std::move(password);
}

// False before connect and after close, when there is no transport.
bool SmtpClient::isSecure() const
{
    return transport_ && transport_->secure();
}

// Default warning hook: returning 0 means a refused login (535) is not restarted.
int SmtpClient::onWarning(int, const std::string&)
{
    return 0;
}
// Default error hook; the client ignores what onError returns.
int SmtpClient::onError(int, const std::string&)
{
    return 0;
}
// Called after every well-formed reply with the command that was sent, which is null for the
// greeting.
void SmtpClient::onReply(const char*, int, const std::string&)
{
}
// Default progress hook: 1 keeps a long write going, 0 would end the connection.
int SmtpClient::onProgress(const char*, size_t, size_t)
{
    return 1;
}

void SmtpClient::log(const std::string& text) const
{
    // Without a log sink, messages are dropped.
    if (log_)
        log_(text);
}

// Records the failure in failure_, logs it and hands the code back, so callers can return its
// result directly.
int SmtpClient::fail(SmtpStep step, int code, const std::string& text)
{
    failure_ = { step, code, text };
    log("SMTP: " + text);
    return code;
}

int SmtpClient::error(int code)
{
    // A dead connection gets no QUIT.
    if (code == kSmtpTransportFailure)
        open_ = false;
    // Reports the code with the reply that came with it, which is still in lastReply_.
    onError(code, lastReply_);
    return code;
}

int SmtpClient::command(const char* text)
{
    // A null text sends nothing and only reads a reply; connect uses that for the greeting.
    return exchange(text, text ? std::strlen(text) : 0);
}

int SmtpClient::command(std::string_view text)
{
    return exchange(text.data(), text.size());
}

// Sends one command or a whole mail body and returns the code of the server's reply. Writes go in
// chunks within one write deadline; the reply is read until its last complete line lacks the '-'
// continuation mark, within one reply deadline. A transport fault, time-out, oversized or
// malformed reply closes the transport and returns kSmtpTransportFailure.
int SmtpClient::exchange(const char* text, size_t length)
{
    const auto transportFailed = [&]() {
        // Nothing more can be said over this connection: later exchanges fail at once rather
        // than each waiting out its time-out, and Close sends no QUIT.
        open_ = false;
        if (transport_)
            transport_->close();
        return kSmtpTransportFailure;
    };
    // A transport closed by an earlier failure fails here at once, without waiting.
    if (!transport_ || !transport_->usable())
        return kSmtpTransportFailure;
    if (text) {
        // Only before a write: a read-only exchange such as the greeting must not drop the very
        // reply it waits for.
        transport_->discardPending();
        const auto writeDeadline = Clock::now() + options_.writeTimeout;
        size_t sent = 0;
        while (sent < length) {
            // A body of two and a half chunks goes out as two full chunks and a half one, all
            // within the one write deadline.
            const size_t chunk = std::min(kSmtpChunkBytes, length - sent);
            if (!transport_->sendAll(text + sent, chunk, writeDeadline)) {
                log("SMTP: sending to " + host_ + " failed or timed out");
                return transportFailed();
            }
            sent += chunk;
            // Half a command leaves the server waiting for the rest: the connection is done.
            if (length > kSmtpChunkBytes && onProgress(text, sent, length) == 0)
                return transportFailed();
        }
        // The last chunk must also be taken by the socket within the write deadline before the
        // reply is read.
        if (!transport_->waitWritable(writeDeadline))
            return transportFailed();
    }

    std::string received;
    // The reply deadline starts after the write, so a slow upload does not eat into the server's
    // time to answer.
    const auto deadline = Clock::now() + options_.replyTimeout;
    for (;;) {
        char buffer[kSmtpChunkBytes];
        const ssize_t n = transport_->receive(buffer, sizeof buffer, deadline);
        if (n <= 0) {
            log(n == 0 ? "SMTP: " + host_ + " closed the connection" : "SMTP: no reply from " + host_ + " within the time-out");
            return transportFailed();
        }
        received.append(buffer, static_cast<size_t>(n));
        // kMaxReplyBytes bounds the buffer against a peer that never ends its reply.
        if (received.size() > kMaxReplyBytes) {
            log("SMTP: the reply of " + host_ + " is too long");
            return transportFailed();
        }
        // Only the last complete line is checked: with "250-a\r\n250 b\r\n" received it is "250
        // b\r", whose fourth character is a space, so the reply is complete; a partial line after
        // it makes the loop read on.
        const size_t lastLf = received.rfind('\n');
        if (lastLf == std::string::npos)
            continue;
        // A '\n' at the very start has no earlier line, and rfind from lastLf - 1 would wrap
        // around.
        const size_t previousLf = lastLf == 0 ? std::string::npos : received.rfind('\n', lastLf - 1);
        const size_t lineStart = previousLf == std::string::npos ? 0 : previousLf + 1;
        const std::string_view line(received.data() + lineStart, lastLf - lineStart);
        if (line.size() >= 4 && line[3] == '-')
            continue;
        // Cuts only the final CRLF: the example above becomes "250-a\r\n250 b", and inner lines
        // keep theirs, which offersStartTls and replyOrSilence split on.
        received.erase(lastLf);
        if (!received.empty() && received.back() == '\r')
            received.pop_back();
        break;
    }
    lastReply_ = received;
    if (lastReply_.size() < 3 || !std::isdigit(static_cast<unsigned char>(lastReply_[0]))
        || !std::isdigit(static_cast<unsigned char>(lastReply_[1])) || !std::isdigit(static_cast<unsigned char>(lastReply_[2]))) {
        // Not an SMTP reply: taken as a broken connection, never as a code that could pass
        // for success.
        log("SMTP: " + host_ + " answered something that is not an SMTP reply");
        return transportFailed();
    }
    // Only the first three characters count, so "250-..." gives 250; they were checked to be
    // digits, so stoi cannot throw.
    const int code = std::stoi(lastReply_.substr(0, 3));
    onReply(text, code, lastReply_);
    return code;
}

// Records the failure and closes; QUIT goes out only if open_ was already set.
bool SmtpClient::failConnect(SmtpStep step, int code, const std::string& text)
{
    fail(step, code, text);
    close();
    return false;
}

// Each call starts over: an earlier session is closed and failure_ cleared. Then it resolves,
// connects, does implicit TLS on implicitTlsPort, expects a 220 greeting, sends EHLO or HELO,
// upgrades with STARTTLS when offered, and logs in when a user name is set. True only with a
// session ready for send; on false failure_ names the failed step.
bool SmtpClient::connect(const std::string& server)
{
    close();
    failure_ = {};
    startTlsRefused_ = false;
    // After abort, no new connection is made.
    if (aborted_)
        return failConnect(SmtpStep::Connect, kSmtpTransportFailure, "the mail sender stops");
    const SmtpServerAddress address = parseSmtpServer(server, port_);
    if (!address.valid)
        return failConnect(SmtpStep::Connect, 0, "not a server address: \"" + server + "\"");
    in_addr numeric {};
    // A name is resolved to its first IPv4 address; a dotted address is used as it is.
    if (::inet_pton(AF_INET, address.host.c_str(), &numeric) != 1) {
        addrinfo hints {};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (::getaddrinfo(address.host.c_str(), nullptr, &hints, &found) != 0 || !found)
            return failConnect(SmtpStep::Connect, 0, "cannot find the server " + address.host);
        numeric = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
        ::freeaddrinfo(found);
    }
    // host_ serves the certificate check and the messages; peerAddress_ serves the local-network
    // rule of passwordMayBeSent.
    host_ = address.host;
    peerAddress_ = ntohl(numeric.s_addr);
    {
        // Under transportMutex_, so a concurrent abort finds either no transport or a whole one.
        std::lock_guard lock(transportMutex_);
        transport_ = std::make_unique<Transport>();
    }
    std::string reason;
    if (!transport_->connect(peerAddress_, address.port, options_.connectTimeout, reason))
        return failConnect(SmtpStep::Connect, kSmtpTransportFailure, "cannot connect to " + server + ": " + reason);
    // On the implicit TLS port the handshake comes first, and the greeting is then read over TLS.
    if (address.port == options_.implicitTlsPort
        && !transport_->startTls(host_, options_, Clock::now() + options_.replyTimeout, reason))
        return failConnect(SmtpStep::Connect, kSmtpTransportFailure, server + ": " + reason);
    int code = command(nullptr);
    if (code != 220) {
        error(code);
        return failConnect(SmtpStep::Greeting, code, server + " did not greet: " + replyOrSilence(code, lastReply_));
    }
    code = greet();
    if (code != 250)
        return failConnect(SmtpStep::Greeting, code, server + " refused the greeting: " + replyOrSilence(code, lastReply_));
    // Only after EHLO, whose reply greet left in lastReply_, and only while not on TLS already.
    if (extended_ && !transport_->secure() && offersStartTls(lastReply_)) {
        code = command("STARTTLS\r\n");
        if (code == 220) {
            if (!transport_->startTls(host_, options_, Clock::now() + options_.replyTimeout, reason)) {
                error(kSmtpTransportFailure);
                return failConnect(SmtpStep::StartTls, kSmtpTransportFailure, server + ": " + reason);
            }
            // What the server offered before the handshake no longer counts: greet again.
            extended_ = false;
            code = greet();
            if (code != 250)
                return failConnect(SmtpStep::Greeting, code,
                                   server + " refused the greeting: " + replyOrSilence(code, lastReply_));
        } else if (code == kSmtpTransportFailure) {
            error(code);
            return failConnect(SmtpStep::StartTls, code, server + " did not answer STARTTLS");
        } else {
            // Whoever refused the encryption it offered may be in the middle: no password
            // goes to it in clear unless the user said so.
            startTlsRefused_ = true;
            log("SMTP: " + host_ + " refused STARTTLS: " + lastReply_);
        }
    }
    // From here on close sends QUIT.
    open_ = true;
    if (extended_ && !userName_.empty()) {
        // Without a login the server would only refuse the mail; nothing is sent after a
        // login that failed.
        if (!passwordMayBeSent()) {
            fail(SmtpStep::Authentication, 0,
                 startTlsRefused_ ? "the password is not sent to " + host_
                         + " without encryption: the server refused STARTTLS (a setting allows it)"
                                  : "the password is not sent to " + host_
                         + " over a connection without encryption; the server offers no STARTTLS (a setting allows it)");
            close();
            return false;
        }
        code = authenticate();
        if (code != 235) {
            fail(SmtpStep::Authentication, code, loginFailureText(code));
            close();
            return false;
        }
    }
    return true;
}

int SmtpClient::greet()
{
    // The name is greetingName, else the machine's host name, else "localhost", cut to 63
    // characters.
    std::string name = options_.greetingName;
    if (name.empty()) {
        char computer[256] = {};
        // Passing one byte less than the buffer keeps a terminating NUL even if the name is cut
        // off.
        if (::gethostname(computer, sizeof computer - 1) != 0 || !computer[0])
            std::strcpy(computer, "localhost");
        name = computer;
    }
    if (name.size() > 63)
        name.resize(63);
    // extended_ is set only on an EHLO 250; any other reply to EHLO falls back to HELO.
    if (options_.useEhlo) {
        const int code = command("EHLO " + name + "\r\n");
        if (code == 250) {
            extended_ = true;
            return code;
        }
        // A dead connection gets no HELO attempt.
        if (code == kSmtpTransportFailure)
            return error(code);
    }
    const int code = command("HELO " + name + "\r\n");
    if (code != 250)
        return error(code);
    return code;
}

bool SmtpClient::passwordMayBeSent() const
{
    // A password goes out in clear only when the options allow it, or to a local-network address
    // that did not refuse a STARTTLS it offered.
    if (isSecure() || options_.allowPlainPassword)
        return true;
    return isLocalNetworkAddress(peerAddress_) && !startTlsRefused_;
}

// AUTH LOGIN: answers each 334 challenge with the base64 user name or password by its prompt until
// 235. A 535 asks onWarning, and a 1 restarts the whole exchange, up to kMaxAuthenticationRounds
// rounds; any other answer is reported through error and returned.
int SmtpClient::authenticate()
{
    for (int round = 0; round < kMaxAuthenticationRounds; ++round) {
        int code = command("AUTH LOGIN\r\n");
        if (code != 334) {
            onWarning(code, lastReply_);
            if (code == kSmtpTransportFailure)
                error(code);
            return code;
        }
        bool restart = false;
        while (!restart) {
            const std::string prompt = loginPrompt(lastReply_);
            std::string line;
            if (prompt == "USERNAME") {
                line = base64Encode(userName_) + "\r\n";
            } else if (prompt == "PASSWORD") {
                line = base64Encode(password_) + "\r\n";
            } else {
                // The server waits for an answer: cancel, so that the next command is read
                // as a command again.
                log("SMTP: " + host_ + " asked for something other than the user name or password");
                command("*\r\n");
                // 334 stands for the unexpected challenge, which loginFailureText turns into its
                // own message.
                return error(334);
            }
            code = command(line);
            // Another challenge: the loop reads its prompt from the new lastReply_.
            if (code == 334)
                continue;
            if (code == 235)
                return code;
            if (code == 535) {
                if (onWarning(code, lastReply_) == 1) {
                    restart = true;
                    continue;
                }
                return error(code);
            }
            return error(code);
        }
    }
    // Every round ended in a restart, so the last answer, a 535, is returned.
    return 535;
}

std::string SmtpClient::refusalText(int code, const std::string& what) const
{
    // With no reply to quote, the text says where the connection was lost.
    if (code == kSmtpTransportFailure)
        return "the connection to " + host_ + " failed before it took " + what;
    return host_ + " refused " + what + ": " + replyOrSilence(code, lastReply_);
}

std::string SmtpClient::loginFailureText(int code) const
{
    if (code == kSmtpTransportFailure)
        return "the connection to " + host_ + " failed during the login";
    if (code == 334)
        return host_ + " asked for something other than the user name or password";
    if (code == 535)
        return host_ + " refused the user name or password: " + replyOrSilence(code, lastReply_);
    return host_ + " refused the login: " + replyOrSilence(code, lastReply_);
}

void SmtpClient::resetTransaction()
{
    // A server that answered for a mail it did not take still holds its envelope: without
    // RSET the next mail's MAIL FROM would be out of order. A server that will not reset is
    // left, and the next mail gets a new connection.
    if (!open_)
        return;
    // A server that will not reset is closed, so the next mail connects anew.
    if (command("RSET\r\n") != 250) {
        log("SMTP: " + host_ + " did not reset after a failed mail: " + replyOrSilence(kSmtpTransportFailure, lastReply_));
        close();
    }
}

// Sends one mail over the session connect opened: checks the addresses, then MAIL FROM, one RCPT
// TO per receiver, DATA and the content. Returns 0 when the server took the mail, else the failing
// code with failure_ set; a failure with a real reply resets the envelope for the next mail.
int SmtpClient::send(MailMessage& message)
{
    failure_ = {};
    const std::string& sender = message.sender().mailbox;
    if (sender.empty() || (message.primaryRecipient().empty() && message.cc().empty())) {
        // Recorded without touching the connection, which stays usable for the next mail.
        failure_ = { SmtpStep::MailFrom, kSmtpTransportFailure, "the mail has no sender or no receiver" };
        return kSmtpTransportFailure;
    }
    // An address with a line break would smuggle commands of its own into the exchange.
    const auto unsafe = [](const std::vector<MailAddress>& list) {
        return std::any_of(list.begin(), list.end(), [](const MailAddress& a) { return hasLineBreak(a.mailbox); });
    };
    if (hasLineBreak(sender) || hasLineBreak(message.primaryRecipient()) || unsafe(message.cc()) || unsafe(message.bcc())) {
        failure_ = { SmtpStep::MailFrom, kSmtpTransportFailure, "a mail address holds a line break; the mail is not sent" };
        log("SMTP: " + failure_.text);
        return kSmtpTransportFailure;
    }
    // Transport failures skip RSET, as the connection is already closed.
    const auto failed = [&](SmtpStep step, int code, const std::string& text) {
        fail(step, code, text);
        if (code != kSmtpTransportFailure)
            resetTransaction();
        return code;
    };
    const std::string mailFrom = "MAIL FROM: <" + sender + ">\r\n";
    int code = command(mailFrom);
    // 530 means the server wants a login first: each retry logs in again and repeats MAIL FROM, up
    // to mailFromRetries times.
    for (int retry = 0; code == 530 && retry < options_.mailFromRetries && !userName_.empty(); ++retry) {
        const int login = authenticate();
        // Nothing goes to a server after a login it refused.
        if (login != 235)
            return failed(SmtpStep::Authentication, login, loginFailureText(login));
        code = command(mailFrom);
    }
    if (code != 250) {
        error(code);
        return failed(SmtpStep::MailFrom, code, refusalText(code, "the sender " + sender));
    }

    // The mail goes on as long as the server took at least one receiver.
    int accepted = 0;
    int refusedCode = 0;
    std::string refused;
    const auto recipient = [&](const std::string& mailbox) {
        code = command("RCPT TO: <" + mailbox + ">\r\n");
        if (code == 250 || code == 251) {
            ++accepted;
            return;
        }
        onWarning(code, lastReply_);
        // A receiver the server only cannot take now counts for the whole mail: it is kept.
        if (refused.empty() || (code >= 400 && code < 500)) {
            // 550 then 451 keeps 451; 451 then 550 also keeps 451; two 550s keep the first.
            refusedCode = code;
            refused = refusalText(code, "the receiver " + mailbox);
        }
    };
    if (!message.primaryRecipient().empty())
        recipient(message.primaryRecipient());
    for (const MailAddress& address : message.cc())
        recipient(address.mailbox);
    for (const MailAddress& address : message.bcc())
        recipient(address.mailbox);
    // With no receiver taken DATA would be refused, so the kept refusal is reported instead.
    if (accepted == 0) {
        error(refusedCode);
        return failed(SmtpStep::Recipient, refusedCode, refused);
    }

    code = command("DATA\r\n");
    if (code != 354) {
        error(code);
        return failed(SmtpStep::Data, code, refusalText(code, "the mail"));
    }
    std::string text = composeMail(message);
    // The lone dot line ends the DATA section; its reply is the verdict on the whole mail.
    text += "\r\n.\r\n";
    // The whole mail goes as one exchange, chunked and reported through onProgress when longer
    // than a chunk.
    code = command(text);
    if (code != 250) {
        error(code);
        return failed(SmtpStep::Content, code, refusalText(code, "the mail"));
    }
    return 0;
}

void SmtpClient::close()
{
    // QUIT only on an open session with a live socket; an answer other than 221 is reported, not
    // acted on.
    if (open_ && transport_ && transport_->usable()) {
        const int code = command("QUIT\r\n");
        if (code != 221)
            onError(code, lastReply_);
    }
    open_ = false;
    extended_ = false;
    // The transport is released under transportMutex_, so abort never reaches a freed transport.
    std::lock_guard lock(transportMutex_);
    if (transport_)
        transport_->close();
    transport_.reset();
}

void SmtpClient::abort()
{
    // The flag stops later connects; the shutdown makes a running exchange fail at its next wait.
    aborted_ = true;
    std::lock_guard lock(transportMutex_);
    if (transport_)
        transport_->abort();
}

} // namespace vantry::station::services
