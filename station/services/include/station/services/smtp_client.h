// The SMTP client that delivers the station's mails: one connection, any number of mails,
// QUIT at the end. Plain SMTP with EHLO (HELO when refused), STARTTLS when the server offers
// it, TLS from the start on port 465, and AUTH LOGIN when a user name is set. Every wait on
// the network is bounded, so that a dead server never holds the mail thread.
#pragma once

#include "station/services/mail_message.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace vantry::station::services {

struct SmtpOptions {
    bool useEhlo = true;
    std::chrono::milliseconds replyTimeout { 30000 };
    std::chrono::milliseconds connectTimeout { 10000 };
    std::chrono::milliseconds writeTimeout { 30000 };
    // MAIL FROM is tried again after a 530 reply and a new AUTH LOGIN at most this often.
    int mailFromRetries = 2;
    // Accept a server certificate that is signed by itself (home servers, appliances).
    bool acceptSelfSignedCertificate = false;
    // Send the password over a connection without encryption to a server outside the local
    // network, or to any server that refused STARTTLS.
    bool allowPlainPassword = false;
    // Certificates to trust instead of the system's store (empty: the system's store).
    std::string trustedCertificateFile;
    // The name given in EHLO; empty: the computer's name.
    std::string greetingName;
    // A server on this port speaks TLS from the first byte.
    int implicitTlsPort = 465;
};

// The transport failure code of every operation.
inline constexpr int kSmtpTransportFailure = -1;
inline constexpr size_t kSmtpChunkBytes = 1024;

// The step of the exchange that failed last.
enum class SmtpStep {
    None,
    Connect,        // address, TCP connection, TLS from the start
    Greeting,       // the server's 220, EHLO/HELO
    StartTls,       // STARTTLS and its handshake
    Authentication, // AUTH LOGIN, or the password held back
    MailFrom,
    Recipient,
    Data,    // the DATA command
    Content, // the mail text and its final reply
};

// What went wrong last: the step, the reply code (-1: the connection, 0: no reply was
// involved) and a sentence for the user.
struct SmtpFailure {
    SmtpStep step = SmtpStep::None;
    int code = 0;
    std::string text;
};

// What the mail sender does with a mail after a failure.
enum class SmtpVerdict {
    Delivered,
    TryLater,      // the connection, the server busy (4xx): the same mail goes out later
    Configuration, // the station's own settings (login, password, encryption): keep every mail
    Protocol,      // the server lost track of the exchange (503): keep the mail, new connection
    Refused,       // the server refused this mail for good (5xx)
};
SmtpVerdict smtpVerdictOf(const SmtpFailure& failure);

// "host", "host:port"; the port defaults to the system's smtp service, else 25.
struct SmtpServerAddress {
    std::string host;
    int port = 25;
    bool valid = false;
};
SmtpServerAddress parseSmtpServer(std::string_view server, int defaultPort);
// True for loopback, private (RFC 1918) and link-local IPv4 addresses.
bool isLocalNetworkAddress(uint32_t hostOrderAddress);

class SmtpClient {
public:
    explicit SmtpClient(SmtpOptions options = {});
    virtual ~SmtpClient();
    SmtpClient(const SmtpClient&) = delete;
    SmtpClient& operator=(const SmtpClient&) = delete;

    void setCredentials(std::string userName, std::string password);
    // Where refusals and failures of the connection are told (the station's text log).
    void setLog(std::function<void(const std::string&)> log) { log_ = std::move(log); }
    SmtpOptions& options() { return options_; }

    // server: "host" or "host:port" (port 465: TLS from the start). Resolves, connects, reads
    // the greeting, greets, upgrades to TLS when offered, authenticates. True when open.
    bool connect(const std::string& server);
    // One mail transaction: 0, the failing reply code, or -1.
    int send(MailMessage& message);
    // QUIT when open, then the connection is closed.
    void close();
    // From another thread: ends whatever the client waits for on the network at once (the
    // step fails with -1), and every later step. For a quick stop of the mail thread.
    void abort();
    // The exchange primitive: sends text (unless null), reads one reply, returns its code or -1.
    int command(const char* text);
    int command(std::string_view text);

    const std::string& lastReply() const { return lastReply_; }
    // The last failure of Connect or Send; reset when either starts.
    const SmtpFailure& failure() const { return failure_; }
    bool isOpen() const { return open_; }
    bool isExtended() const { return extended_; }
    bool isSecure() const;
    int port() const { return port_; }

protected:
    // Notifications; a specialisation may replace them.
    virtual int onWarning(int code, const std::string& reply);
    virtual int onError(int code, const std::string& reply);
    virtual void onReply(const char* command, int code, const std::string& reply);
    virtual int onProgress(const char* buffer, size_t sentBytes, size_t totalBytes);

private:
    class Transport;

    int exchange(const char* text, size_t length);
    int greet();
    bool startTls(const std::string& host);
    int authenticate();
    int error(int code);
    int fail(SmtpStep step, int code, const std::string& text);
    bool failConnect(SmtpStep step, int code, const std::string& text);
    void resetTransaction();
    std::string refusalText(int code, const std::string& what) const;
    std::string loginFailureText(int code) const;
    void log(const std::string& text) const;
    bool passwordMayBeSent() const;

    SmtpOptions options_;
    std::function<void(const std::string&)> log_;
    std::unique_ptr<Transport> transport_;
    std::mutex transportMutex_; // Abort against the replacement of transport_
    std::string userName_;
    std::string password_;
    std::string lastReply_;
    std::string host_;
    uint32_t peerAddress_ = 0;
    int port_ = 25;
    bool extended_ = false;
    bool open_ = false;
    bool startTlsRefused_ = false;
    std::atomic<bool> aborted_ { false };
    SmtpFailure failure_;
};

} // namespace vantry::station::services
