// The SMTP client against a scripted server on the loopback (the protocol's edge cases) and
// against a real one, aiosmtpd, with AUTH LOGIN, STARTTLS and TLS from the start.
#include "station/services/mime_composer.h"
#include "station/services/smtp_client.h"
#include "station/services/test_mail.h"
#include "test_support/wait.h"

#include "mail_test_peers.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>

namespace vantry::station::services {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Clock;
using test::MailServerPeer;
using test::ScriptedServer;

// An ordinary server: everything accepted; the overrides win.
ScriptedServer::Script serverWith(std::map<std::string, std::string> overrides = {})
{
    // Each line is matched by prefix, since rfind(prefix, 0) == 0 only at the start. Overrides are
    // tried in the map's key order, so if two keys both match, the key that sorts first wins.
    return [overrides](const std::string& line) -> std::string {
        for (const auto& [prefix, answer] : overrides) {
            if (line.rfind(prefix, 0) == 0)
                return answer;
        }
        // The EHLO answer offers AUTH LOGIN but not STARTTLS, so a client with credentials can log
        // in at once.
        if (line.rfind("EHLO", 0) == 0)
            return "250-test.example\r\n250-AUTH LOGIN\r\n250 HELP\r\n";
        if (line.rfind("HELO", 0) == 0 || line.rfind("MAIL", 0) == 0 || line.rfind("RCPT", 0) == 0 || line == ".")
            return "250 OK\r\n";
        if (line == "DATA")
            return "354 go ahead\r\n";
        if (line == "QUIT")
            return "221 bye\r\n";
        // Any command the script does not know gets 502. That includes NOOP and RSET, unless an
        // override or the stateful server answers them.
        return "502 unknown\r\n";
    };
}

// A server that keeps its transaction as real ones do: a second MAIL FROM before the last
// transaction ended (after its mail, or RSET) is out of order (503). The overrides refuse.
ScriptedServer::Script statefulServer(std::map<std::string, std::string> overrides = {})
{
    // The flag is held through a shared pointer, so every copy of the returned function sees the
    // same transaction state.
    auto open = std::make_shared<std::atomic<bool>>(false);
    return [overrides, open, base = serverWith()](const std::string& line) -> std::string {
        // A new connection and RSET both end any open transaction, so the next MAIL FROM is
        // accepted.
        if (line == ScriptedServer::kConnected || line == "RSET") {
            *open = false;
            return "250 OK\r\n";
        }
        // This check comes before the overrides, so even a script that overrides MAIL cannot
        // accept a nested MAIL FROM.
        if (line.rfind("MAIL", 0) == 0 && *open)
            return "503 5.5.1 Error: nested MAIL command\r\n";
        for (const auto& [prefix, answer] : overrides) {
            // An override's answer to the end-of-text line closes the transaction whether it
            // accepts or refuses. A 552 answer, for example, still leaves room for a new MAIL
            // FROM.
            if (line.rfind(prefix, 0) == 0) {
                if (line == ".")
                    *open = false; // a final answer to the mail text ends the transaction
                return answer;
            }
        }
        // Only a MAIL that reaches the ordinary server opens a transaction; a MAIL refused by an
        // override leaves it closed.
        if (line.rfind("MAIL", 0) == 0)
            *open = true;
        if (line == ".")
            *open = false;
        return base(line);
    };
}

// Records what the notifications were told.
class RecordingClient : public SmtpClient {
public:
    // The log hook stores every log text, so tests can check that failures were logged.
    explicit RecordingClient(SmtpOptions options = testOptions())
        : SmtpClient(std::move(options))
    {
        setLog([this](const std::string& text) { logLines.push_back(text); });
    }
    // The 2-second reply timeout keeps the tests that wait for an answer short. The greeting name
    // is what the server sees after EHLO and HELO.
    static SmtpOptions testOptions()
    {
        SmtpOptions options;
        options.greetingName = "station";
        options.replyTimeout = 2s;
        return options;
    }
    std::vector<int> warnings, errors;
    std::vector<size_t> progress;
    std::vector<std::string> logLines;
    // This is returned from every progress report; setting it to 0 makes the client give up the
    // mail after the first chunk.
    int progressAnswer = 1;

protected:
    // Each notification only records its code, so tests can compare the whole list of warnings or
    // errors.
    int onWarning(int code, const std::string&) override
    {
        warnings.push_back(code);
        return 0;
    }
    int onError(int code, const std::string&) override
    {
        errors.push_back(code);
        return 0;
    }
    int onProgress(const char*, size_t sent, size_t) override
    {
        progress.push_back(sent);
        return progressAnswer;
    }
};

// The primary recipient and the To header name the same address, so envelope and header agree.
MailMessage simpleMail()
{
    MailMessage mail;
    mail.setSender({ "Station", "station@example.com" });
    mail.setPrimaryRecipient("owner@example.com");
    mail.addTo({ "", "owner@example.com" });
    mail.setSubject("Motion");
    mail.addBodyPart("Motion on camera 1.\r\n", "text/plain", "iso-8859-1");
    return mail;
}

bool contains(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(SmtpClientScripted, HeloFollowsARefusedEhlo)
{
    // With EHLO refused, the client must fall back to HELO. isExtended then stays false, because
    // the plain greeting lists no extensions.
    ScriptedServer server("220 ready\r\n", serverWith({ { "EHLO", "502 not here\r\n" } }));
    RecordingClient client;
    ASSERT_TRUE(client.connect(server.address()));
    EXPECT_FALSE(client.isExtended());
    EXPECT_EQ(client.send(*std::make_unique<MailMessage>(simpleMail())), 0);
    client.close();
    server.waitForHangUp();
    const auto lines = server.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "EHLO station");
    EXPECT_EQ(lines[1], "HELO station");
    EXPECT_EQ(lines.back(), "QUIT");
}

TEST(SmtpClientScripted, RefusedGreetingsFailTheConnection)
{
    // One case refuses the greeting itself. The other greets but refuses both EHLO and HELO, so no
    // way to introduce the client remains.
    for (const auto& [greeting, script] : std::vector<std::pair<std::string, ScriptedServer::Script>> {
             { "554 go away\r\n", serverWith() },
             { "220 ready\r\n", serverWith({ { "EHLO", "502 no\r\n" }, { "HELO", "501 no\r\n" } }) },
         }) {
        ScriptedServer server(greeting, script);
        RecordingClient client;
        EXPECT_FALSE(client.connect(server.address())) << greeting;
        EXPECT_FALSE(client.isOpen());
        EXPECT_FALSE(client.errors.empty());
        server.waitForHangUp();
        // After a refused greeting the client hangs up without QUIT.
        EXPECT_FALSE(contains(server.lines(), "QUIT"));
    }
}

TEST(SmtpClientScripted, MultiLineRepliesAreOneReply)
{
    // Lines with a dash after the code continue the reply, and the line with a space ends it, both
    // in the greeting and in the EHLO answer.
    ScriptedServer server("220-first\r\n220-second\r\n220 ready\r\n",
                          serverWith({ { "EHLO", "250-test.example\r\n250-SIZE 1000000\r\n250-8BITMIME\r\n250 HELP\r\n" } }));
    RecordingClient client;
    ASSERT_TRUE(client.connect(server.address()));
    EXPECT_TRUE(client.isExtended());
    // lastReply joins the lines of one reply with CRLF and drops the final CRLF.
    EXPECT_EQ(client.lastReply(), "250-test.example\r\n250-SIZE 1000000\r\n250-8BITMIME\r\n250 HELP");
    EXPECT_EQ(client.command("NOOP\r\n"), 502);
    EXPECT_EQ(client.lastReply(), "502 unknown");
}

TEST(SmtpClientScripted, ASilentServerFailsEachStepWithoutQuit)
{
    // MAIL gets an empty answer, so the client has to wait out its reply timeout at MAIL FROM.
    ScriptedServer server("220 ready\r\n", serverWith({ { "MAIL", "" } }));
    SmtpOptions options = RecordingClient::testOptions();
    options.replyTimeout = 300ms;
    RecordingClient client(options);
    ASSERT_TRUE(client.connect(server.address()));
    MailMessage mail = simpleMail();
    const auto start = Clock::now();
    EXPECT_EQ(client.send(mail), -1);
    const auto waited = Clock::now() - start;
    // The wait must last at least the 300 ms timeout, and well under 5 s, so a single timeout ends
    // the send.
    EXPECT_GE(waited, 300ms);
    EXPECT_LT(waited, 5s);
    EXPECT_FALSE(client.isOpen());
    // The timeout is reported once, as error -1, and it closes the connection.
    EXPECT_EQ(client.errors, std::vector<int> { -1 });
    // Later steps fail at once instead of waiting again.
    const auto again = Clock::now();
    EXPECT_EQ(client.send(mail), -1);
    EXPECT_LT(Clock::now() - again, 300ms);
    client.close();
    server.waitForHangUp();
    // A connection given up for silence is dropped without QUIT.
    EXPECT_FALSE(contains(server.lines(), "QUIT"));
    EXPECT_FALSE(client.logLines.empty());
}

TEST(SmtpClientScripted, ASilentServerIsGivenUpAfterThirtySeconds)
{
    // An empty greeting means the server accepts the connection but never speaks. The client built
    // with default options must give up between 30 and 40 seconds later.
    ScriptedServer server("", serverWith());
    SmtpClient client; // the real limits
    const auto start = Clock::now();
    EXPECT_FALSE(client.connect(server.address()));
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, 30s);
    EXPECT_LT(waited, 40s);
}

TEST(SmtpClientScripted, ARefusedPrimaryRecipientLeavesTheCcAddress)
{
    // Only the primary recipient is refused. The Cc and Bcc addresses are accepted, so the mail
    // still goes out and the refusal becomes a warning rather than a failure.
    ScriptedServer server("220 ready\r\n", serverWith({ { "RCPT TO: <owner@", "550 no such user\r\n" } }));
    RecordingClient client;
    ASSERT_TRUE(client.connect(server.address()));
    MailMessage mail = simpleMail();
    mail.addCc({ "", "deputy@example.com" });
    mail.addBcc({ "", "archive@example.com" });
    EXPECT_EQ(client.send(mail), 0);
    EXPECT_EQ(client.warnings, std::vector<int> { 550 });
    const auto lines = server.lines();
    // Entries 1 to 5 follow EHLO: the sender, one RCPT per recipient in the order primary, Cc,
    // Bcc, and then DATA.
    const std::vector<std::string> envelope(lines.begin() + 1, lines.begin() + 6);
    EXPECT_EQ(envelope,
              (std::vector<std::string> { "MAIL FROM: <station@example.com>", "RCPT TO: <owner@example.com>",
                                          "RCPT TO: <deputy@example.com>", "RCPT TO: <archive@example.com>", "DATA" }));
    // Bcc stays in the envelope only.
    EXPECT_EQ(server.mailText().find("archive@"), std::string::npos);
    EXPECT_NE(server.mailText().find("Cc:<deputy@example.com>\r\n"), std::string::npos);
}

TEST(SmtpClientScripted, NoAcceptedRecipientEndsTheMailBeforeData)
{
    // Every RCPT is refused, so send returns the last refusal code and never issues DATA.
    ScriptedServer server("220 ready\r\n", serverWith({ { "RCPT", "550 no\r\n" } }));
    RecordingClient client;
    ASSERT_TRUE(client.connect(server.address()));
    MailMessage mail = simpleMail();
    EXPECT_EQ(client.send(mail), 550);
    EXPECT_FALSE(contains(server.lines(), "DATA"));
}

TEST(SmtpClientScripted, MailsWithoutSenderOrRecipientSendNothing)
{
    ScriptedServer server("220 ready\r\n", serverWith());
    RecordingClient client;
    ASSERT_TRUE(client.connect(server.address()));
    MailMessage noSender = simpleMail();
    // An empty sender address, a mail with only a Bcc and no primary recipient, and a recipient
    // with a CR LF are each refused before any command is sent. The CR LF case would otherwise put
    // a second RCPT TO line on the wire.
    noSender.setSender({ "Station", "" });
    MailMessage onlyBcc = simpleMail();
    onlyBcc.setPrimaryRecipient("");
    onlyBcc.addBcc({ "", "archive@example.com" });
    MailMessage injected = simpleMail();
    injected.setPrimaryRecipient("a@example.com>\r\nRCPT TO: <b@example.com");
    for (MailMessage* mail : { &noSender, &onlyBcc, &injected })
        EXPECT_EQ(client.send(*mail), -1);
    client.close();
    server.waitForHangUp();
    // The server sees only the greeting name and the final QUIT, so none of the three mails
    // produced any SMTP command.
    EXPECT_EQ(server.lines(), (std::vector<std::string> { "EHLO station", "QUIT" }));
}

TEST(SmtpClientScripted, NoUserNameNoAuthentication)
{
    ScriptedServer server("220 ready\r\n", serverWith());
    RecordingClient client;
    ASSERT_TRUE(client.connect(server.address()));
    MailMessage mail = simpleMail();
    EXPECT_EQ(client.send(mail), 0);
    // Without credentials the client skips AUTH, even though EHLO offered AUTH LOGIN.
    for (const std::string& line : server.lines())
        EXPECT_NE(line.rfind("AUTH", 0), 0u) << line;
}

TEST(SmtpClientScripted, AuthLoginAnswersThePromptsAndMailFromRetriesAreBounded)
{
    int mailFrom = 0;
    // The script answers the login prompts in turn, but refuses every MAIL FROM with 530, so each
    // retry of the mail runs into the same refusal.
    ScriptedServer server("220 ready\r\n", [&, base = serverWith()](const std::string& line) -> std::string {
        if (line == "AUTH LOGIN")
            return "334 VXNlcm5hbWU6\r\n";
        if (line == base64Encode("station"))
            return "334 UGFzc3dvcmQ6\r\n";
        if (line == base64Encode("s3cret"))
            return "235 ok\r\n";
        if (line.rfind("MAIL", 0) == 0) {
            ++mailFrom;
            return "530 authentication required\r\n";
        }
        return base(line);
    });
    RecordingClient client;
    client.setCredentials("station", "s3cret");
    ASSERT_TRUE(client.connect(server.address()));
    MailMessage mail = simpleMail();
    EXPECT_EQ(client.send(mail), 530);
    // The mail is tried once and then retried mailFromRetries times, and the last 530 becomes the
    // result of send.
    EXPECT_EQ(mailFrom, 1 + client.options().mailFromRetries);
    const auto lines = server.lines();
    // The login happens during connect, just after EHLO: AUTH LOGIN and then the client's two
    // answers to the prompts.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 4),
              (std::vector<std::string> { "AUTH LOGIN", "c3RhdGlvbg==", "czNjcmV0" }));
    // AUTH LOGIN appears once per MAIL attempt, so every retry after a 530 logs in again first.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "AUTH LOGIN"), 1 + client.options().mailFromRetries);
}

// After a login that failed, or a password held back, nothing is sent but QUIT: the server's
// answer to a mail would only be a refusal that costs the mail.
TEST(SmtpClientScripted, NothingFollowsALoginThatFailed)
{
    // Each case names what goes wrong, the overrides that cause it, the password the client uses,
    // and the verdict the failure must lead to.
    const struct {
        const char* what;
        std::map<std::string, std::string> overrides;
        std::string password;
        SmtpVerdict verdict;
    } cases[] = {
        { "wrong password",
          { { base64Encode("wrong"), "535 5.7.8 authentication failed\r\n" } },
          "wrong",
          SmtpVerdict::Configuration },
        { "temporary refusal",
          { { "AUTH LOGIN", "454 4.7.0 Temporary authentication failure\r\n" } },
          "s3cret",
          SmtpVerdict::TryLater },
        { "unknown prompt",
          { { "AUTH LOGIN", "334 " + base64Encode("Token:") + "\r\n" }, { "*", "501 cancelled\r\n" } },
          "s3cret",
          SmtpVerdict::Configuration },
        { "STARTTLS refused",
          { { "EHLO", "250-test.example\r\n250-STARTTLS\r\n250 AUTH LOGIN\r\n" },
            { "STARTTLS", "454 4.7.0 TLS not available due to local problem\r\n" } },
          "s3cret",
          SmtpVerdict::Configuration },
    };
    for (const auto& c : cases) {
        auto overrides = c.overrides;
        // emplace does not replace existing keys, so a case's own answer for AUTH LOGIN, such as
        // 454 or the unexpected prompt, beats these default login answers.
        overrides.emplace("AUTH LOGIN", "334 VXNlcm5hbWU6\r\n");
        overrides.emplace(base64Encode("station"), "334 UGFzc3dvcmQ6\r\n");
        overrides.emplace(base64Encode("s3cret"), "235 ok\r\n");
        ScriptedServer server("220 ready\r\n", serverWith(overrides));
        RecordingClient client;
        client.setCredentials("station", c.password);
        EXPECT_FALSE(client.connect(server.address())) << c.what;
        EXPECT_FALSE(client.isOpen());
        // All four failures belong to the authentication step, even the refused STARTTLS, because
        // it ends the login before it starts.
        EXPECT_EQ(client.failure().step, SmtpStep::Authentication) << c.what;
        EXPECT_EQ(smtpVerdictOf(client.failure()), c.verdict) << c.what << ": " << client.failure().text;
        server.waitForHangUp();
        const auto lines = server.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "QUIT") << c.what;
        for (const std::string& line : lines) {
            EXPECT_NE(line.rfind("MAIL", 0), 0u) << c.what;
            // Only the STARTTLS case checks this: once the upgrade is refused, the password must
            // not be sent unencrypted by default.
            if (std::string(c.what) == "STARTTLS refused") {
                EXPECT_NE(line, base64Encode(c.password)) << "the password went out in clear";
            }
        }
        // A prompt the client cannot answer is cancelled, so that the server reads commands again.
        EXPECT_EQ(contains(lines, "*"), std::string(c.what) == "unknown prompt") << c.what;
    }
}

// The same server as above, refusing STARTTLS: with the user's consent the password goes
// without encryption and the mail follows.
TEST(SmtpClientScripted, APasswordAfterARefusedStartTlsNeedsTheSetting)
{
    ScriptedServer server("220 ready\r\n",
                          serverWith({ { "EHLO", "250-test.example\r\n250-STARTTLS\r\n250 AUTH LOGIN\r\n" },
                                       { "STARTTLS", "454 4.7.0 TLS not available\r\n" },
                                       { "AUTH LOGIN", "334 VXNlcm5hbWU6\r\n" },
                                       { base64Encode("station"), "334 UGFzc3dvcmQ6\r\n" },
                                       { base64Encode("s3cret"), "235 ok\r\n" } }));
    SmtpOptions options = RecordingClient::testOptions();
    // allowPlainPassword lets the login go ahead after the server refused STARTTLS, and the
    // encoded password then appears in the server's lines.
    options.allowPlainPassword = true;
    RecordingClient client(options);
    client.setCredentials("station", "s3cret");
    ASSERT_TRUE(client.connect(server.address())) << client.failure().text;
    MailMessage mail = simpleMail();
    EXPECT_EQ(client.send(mail), 0);
    EXPECT_TRUE(contains(server.lines(), base64Encode("s3cret")));
}

// A mail the server turned down leaves no transaction behind: RSET follows, and the next mail
// on the same connection is not refused as out of order.
TEST(SmtpClientScripted, AFailedMailIsResetBeforeTheNextOne)
{
    const struct {
        const char* what;
        std::map<std::string, std::string> overrides;
        int code;
        SmtpStep step;
    } cases[] = {
        { "no receiver accepted", { { "RCPT TO: <nobody@", "550 5.1.1 no such user\r\n" } }, 550, SmtpStep::Recipient },
        { "DATA refused", { { "DATA", "554 5.5.1 no valid recipients\r\n" } }, 554, SmtpStep::Data },
        { "text refused", { { ".", "552 5.3.4 message too big\r\n" } }, 552, SmtpStep::Content },
        { "text put off", { { ".", "451 4.3.0 try again later\r\n" } }, 451, SmtpStep::Content },
    };
    // Each case refuses the first mail at a different step. The second mail on the same connection
    // must then succeed, and the stateful server turns down any MAIL FROM sent while a transaction
    // is still open.
    for (const auto& c : cases) {
        std::atomic<int> datas { 0 };
        auto overrides = c.overrides;
        // DATA calls are counted, so only the first DATA and its text reach the refusing script.
        // When no receiver is accepted, the first mail never reaches DATA, so the second mail's
        // DATA is counted as 1, reaches the inner script and gets 354.
        ScriptedServer server("220 ready\r\n", [&, inner = statefulServer(overrides)](const std::string& line) {
            // Only the first mail meets the refusal.
            if (line == "DATA" && ++datas > 1)
                return std::string("354 go ahead\r\n");
            if (line == "." && datas > 1)
                return std::string("250 OK\r\n");
            return inner(line);
        });
        RecordingClient client;
        ASSERT_TRUE(client.connect(server.address()));
        MailMessage refused = simpleMail();
        refused.setPrimaryRecipient("nobody@example.com");
        EXPECT_EQ(client.send(refused), c.code) << c.what;
        EXPECT_EQ(client.failure().step, c.step) << c.what;
        MailMessage next = simpleMail();
        EXPECT_EQ(client.send(next), 0) << c.what << ": " << client.failure().text;
        const auto lines = server.lines();
        // Exactly one RSET must be sent after the failed mail. In the two cases where the text was
        // refused, the transaction is already closed, but the RSET is still expected.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "RSET"), 1) << c.what;
    }
}

TEST(SmtpClientScripted, AnOutOfOrderReplyIsNoRefusalOfTheMail)
{
    // A 503 on MAIL FROM is returned as the result, but its verdict is Protocol, so it is not
    // treated as a refusal of the mail's content or recipients.
    ScriptedServer server("220 ready\r\n", serverWith({ { "MAIL", "503 5.5.1 bad sequence of commands\r\n" } }));
    RecordingClient client;
    ASSERT_TRUE(client.connect(server.address()));
    MailMessage mail = simpleMail();
    EXPECT_EQ(client.send(mail), 503);
    EXPECT_EQ(smtpVerdictOf(client.failure()), SmtpVerdict::Protocol);
}

TEST(SmtpClientScripted, RepliesThatAreNotSmtpNeverCountAsSuccess)
{
    // An answer to the end of the text with no reply code must count as a failure (-1), never as
    // acceptance.
    ScriptedServer server("220 ready\r\n", serverWith({ { ".", "hello there\r\n" } }));
    RecordingClient client;
    ASSERT_TRUE(client.connect(server.address()));
    MailMessage mail = simpleMail();
    EXPECT_EQ(client.send(mail), -1);
}

TEST(SmtpClientScripted, LongTextsGoInChunksWithProgress)
{
    ScriptedServer server("220 ready\r\n", serverWith());
    RecordingClient client;
    ASSERT_TRUE(client.connect(server.address()));
    MailMessage mail = simpleMail();
    mail.bodyParts()[0].content = std::string(3000, 'x');
    EXPECT_EQ(client.send(mail), 0);
    // 3000 bytes lead to at least three reports. Every report but the last is a whole number of
    // chunks sent so far; the last one may be partial, so the loop skips it.
    ASSERT_GE(client.progress.size(), 3u);
    for (size_t i = 0; i + 1 < client.progress.size(); ++i)
        EXPECT_EQ(client.progress[i], (i + 1) * kSmtpChunkBytes);
    // The body is sent as quoted-printable: 75 characters then "=" and CRLF, a soft line break,
    // right after the blank line that ends the headers.
    EXPECT_NE(server.mailText().find("\r\n\r\n" + std::string(75, 'x') + "=\r\n"), std::string::npos);

    client.progress.clear();
    client.progressAnswer = 0;
    MailMessage aborted = simpleMail();
    aborted.bodyParts()[0].content = std::string(3000, 'y');
    // Answering 0 to the first progress report stops the mail: send returns -1 and no further
    // report arrives.
    EXPECT_EQ(client.send(aborted), -1);
    EXPECT_EQ(client.progress, std::vector<size_t> { kSmtpChunkBytes });
}

TEST(SmtpClientScripted, ServersThatCannotBeReached)
{
    RecordingClient client;
    // A port nobody listens on, a reserved .invalid name, a port above 65535 and an empty address
    // must each fail. Each failure writes exactly one log line, four in all.
    EXPECT_FALSE(client.connect("127.0.0.1:" + std::to_string(test::freeLoopbackPort())));
    EXPECT_FALSE(client.connect("no-such-host.invalid"));
    EXPECT_FALSE(client.connect("127.0.0.1:99999"));
    EXPECT_FALSE(client.connect(""));
    EXPECT_EQ(client.logLines.size(), 4u);
}

QCoreApplication& application()
{
    // argc and argv are static because QCoreApplication keeps referring to them. The application
    // is made once, on first call, and never deleted, so every test shares it.
    static int argc = 1;
    static char name[] = "station_services_network_test";
    static char* argv[] = { name, nullptr };
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    return *app;
}

TestMailRequest testMailTo(const std::string& server)
{
    TestMailRequest request;
    request.server = server;
    request.sender = "station@example.com";
    request.siteName = "Shop";
    return request;
}

// The dialog's test mail: the mail goes out on a worker and its outcome comes back on the
// thread that started it; one test at a time.
TEST(TestMailSender, TellsTheOutcomeOnTheStartingThread)
{
    application();
    ScriptedServer server("220 ready\r\n", serverWith());
    TestMailSender sender;
    std::optional<TestMailResult> outcome;
    std::thread::id toldOn;
    // start takes a callback that is told the outcome once.
    ASSERT_TRUE(sender.start(testMailTo(server.address()), RecordingClient::testOptions(), [&](const TestMailResult& result) {
        outcome = result;
        toldOn = std::this_thread::get_id();
    }));
    // A second start while the first is still running is refused.
    EXPECT_FALSE(sender.start(testMailTo(server.address()), RecordingClient::testOptions(), nullptr));
    ASSERT_TRUE(vantry::test::waitFor([&] { return outcome.has_value(); }, 10s));
    EXPECT_TRUE(outcome->sent) << outcome->text;
    // The text says the connection was not encrypted because the scripted server offers no
    // STARTTLS.
    EXPECT_EQ(outcome->text, "The test mail was sent to station@example.com. The connection was not encrypted.");
    EXPECT_EQ(toldOn, std::this_thread::get_id());
    EXPECT_FALSE(sender.running());
}

// A dialog closed while the server keeps silent closes at once, and is never called back.
TEST(TestMailSender, ClosingDuringASilentServerNeitherWaitsNorCallsBack)
{
    application();
    // The server never sends a greeting, and the default options keep the long greeting wait, so
    // closing the sender at once can only come from the close itself, not from a timeout.
    ScriptedServer server("", serverWith());
    bool told = false;
    const auto start = Clock::now();
    {
        TestMailSender sender;
        ASSERT_TRUE(sender.start(testMailTo(server.address()), SmtpOptions {}, [&](const TestMailResult&) { told = true; }));
        std::this_thread::sleep_for(200ms); // the client is waiting for the greeting by now
    }
    EXPECT_LT(Clock::now() - start, 5s);
    // Events are pumped after the sender is gone, so that an outcome sent late would show up here;
    // told must still be false.
    vantry::test::pumpEvents(200ms);
    EXPECT_FALSE(told);
}

TEST(SmtpServerText, HostAndPort)
{
    struct Case {
        const char* text;
        bool valid;
        const char* host;
        int port;
    };
    // A missing port takes the default 25 and surrounding spaces are trimmed. An empty port, 0,
    // 65536, a port with letters, an empty host and an empty text are all invalid, and host and
    // port are checked only for valid text.
    for (const Case& c :
         { Case { "mail.example.com", true, "mail.example.com", 25 },
           Case { " mail.example.com:587 ", true, "mail.example.com", 587 }, Case { "10.0.0.1:465", true, "10.0.0.1", 465 },
           Case { "host:", false, "", 0 }, Case { "host:0", false, "", 0 }, Case { "host:65536", false, "", 0 },
           Case { "host:2x", false, "", 0 }, Case { ":25", false, "", 0 }, Case { "", false, "", 0 } }) {
        const SmtpServerAddress parsed = parseSmtpServer(c.text, 25);
        EXPECT_EQ(parsed.valid, c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(parsed.host, c.host);
            EXPECT_EQ(parsed.port, c.port);
        }
    }
}

TEST(SmtpServerText, LocalNetworkAddresses)
{
    for (const auto& [text, local] : std::vector<std::pair<const char*, bool>> { { "127.0.0.1", true },
                                                                                 { "10.1.2.3", true },
                                                                                 { "172.16.0.1", true },
                                                                                 { "172.31.255.255", true },
                                                                                 { "172.32.0.1", false },
                                                                                 { "192.168.1.10", true },
                                                                                 { "192.169.0.1", false },
                                                                                 { "169.254.3.4", true },
                                                                                 { "8.8.8.8", false },
                                                                                 { "11.0.0.1", false } }) {
        in_addr parsed {};
        ASSERT_EQ(::inet_pton(AF_INET, text, &parsed), 1);
        // inet_pton leaves the address in network byte order, and ntohl turns it into the
        // host-order number the function takes.
        EXPECT_EQ(isLocalNetworkAddress(ntohl(parsed.s_addr)), local) << text;
    }
}

// ----- the real server ----------------------------------------------------------------------

std::string readText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    // If the file is missing, the stream fails and the range is empty, so the result is an empty
    // string; expectDelivered checks for that.
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

// The JSON the peer writes is flat enough to pick single values out by key.
std::string jsonValue(const std::string& json, const std::string& key)
{
    // This needs exactly one space after the colon. For `"login": "station"` the key is found at
    // 0, and 0 + 5 + 4 = 9 points at the opening quote of the value.
    const size_t at = json.find("\"" + key + "\": ");
    if (at == std::string::npos)
        return {};
    size_t start = at + key.size() + 4;
    // String values are read up to the next quote character. Other values, such as true or false,
    // run to the next comma or closing brace.
    if (json[start] == '"') {
        const size_t end = json.find('"', start + 1);
        return json.substr(start + 1, end - start - 1);
    }
    const size_t end = json.find_first_of(",}", start);
    return json.substr(start, end - start);
}

class RealServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp fills in the X characters in place and makes the folder, so each test gets a
        // folder of its own.
        char pattern[] = "/tmp/vantry-smtp-XXXXXX";
        folder_ = ::mkdtemp(pattern);
        picture_ = folder_ / "C1-20081209-070509.jpg";
        std::string bytes;
        // Because 7 is odd, i * 7 passes through all 256 byte values, zero included, so the
        // attachment checks that binary data survives encoding.
        for (int i = 0; i < 5000; ++i)
            bytes += static_cast<char>(i * 7);
        std::ofstream(picture_, std::ios::binary) << bytes;
        pictureBytes_ = bytes;
    }
    void TearDown() override { fs::remove_all(folder_); }

    // A certificate for 127.0.0.1 that signs itself.
    void makeCertificate()
    {
        const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1"
                                    " -addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout "
            + (folder_ / "key.pem").string() + " -out " + (folder_ / "cert.pem").string() + " 2>/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }

    // The first mail the peer stores is number 1; expectDelivered and the wrong-password test both
    // look for it.
    fs::path mailFile(int n) const { return folder_ / "mails" / ("mail-" + std::to_string(n) + ".json"); }

    MailMessage eventMail()
    {
        MailMessage mail = simpleMail();
        // A line that is a lone period must arrive as one, not end the mail.
        mail.bodyParts()[0].content = "Motion on camera 1.\r\n.\r\n.hidden\r\n";
        mail.addAttachment(picture_.string());
        return mail;
    }

    void expectDelivered(bool secure)
    {
        const std::string json = readText(mailFile(1));
        ASSERT_FALSE(json.empty());
        EXPECT_EQ(jsonValue(json, "mail_from"), "station@example.com");
        // The recipient list must hold only the owner, so no other address reached the envelope.
        EXPECT_NE(json.find("\"rcpt_tos\": [\"owner@example.com\"]"), std::string::npos);
        EXPECT_EQ(jsonValue(json, "login"), "station");
        EXPECT_EQ(jsonValue(json, "secure"), secure ? "true" : "false");
        const std::string content = base64Decode(jsonValue(json, "content"));
        // The body is searched right after the blank line that ends the headers, so it must arrive
        // unchanged, with both period lines intact.
        EXPECT_NE(content.find("\r\n\r\nMotion on camera 1.\r\n.\r\n.hidden\r\n"), std::string::npos);
        // The peer stores each attachment under its file name, encoded; decoding it must give back
        // the exact bytes written in SetUp.
        EXPECT_EQ(base64Decode(jsonValue(json, "C1-20081209-070509.jpg")), pictureBytes_);
    }

    fs::path folder_;
    fs::path picture_;
    std::string pictureBytes_;
};

TEST_F(RealServer, AuthLoginOverThePlainLoopback)
{
    fs::create_directories(folder_ / "mails");
    // In plain mode the peer offers no STARTTLS, so the client logs in and sends without
    // encryption under the default options.
    MailServerPeer peer(folder_ / "mails", { "--mode", "plain", "--auth-required" });
    ASSERT_GT(peer.port(), 0);
    RecordingClient client;
    client.setCredentials("station", "s3cret");
    ASSERT_TRUE(client.connect(peer.address()));
    EXPECT_FALSE(client.isSecure());
    MailMessage mail = eventMail();
    EXPECT_EQ(client.send(mail), 0) << client.lastReply();
    client.close();
    expectDelivered(false);
}

TEST_F(RealServer, AWrongPasswordEndsTheConnectionBeforeAnyMail)
{
    fs::create_directories(folder_ / "mails");
    MailServerPeer peer(folder_ / "mails", { "--mode", "plain", "--auth-required" });
    ASSERT_GT(peer.port(), 0);
    RecordingClient client;
    client.setCredentials("station", "wrong");
    // The wrong password ends connect with the server's 535. The verdict blames the configuration,
    // and the failure text tells the user the name or password was refused.
    EXPECT_FALSE(client.connect(peer.address()));
    EXPECT_EQ(client.failure().code, 535);
    EXPECT_EQ(smtpVerdictOf(client.failure()), SmtpVerdict::Configuration);
    EXPECT_NE(client.failure().text.find("refused the user name or password"), std::string::npos) << client.failure().text;
    MailMessage mail = eventMail();
    // A later send on the failed connection returns -1 at once, and the peer stores no mail.
    EXPECT_EQ(client.send(mail), -1);
    EXPECT_FALSE(fs::exists(mailFile(1)));
}

TEST_F(RealServer, StartTlsUpgradesBeforeTheLogin)
{
    makeCertificate();
    fs::create_directories(folder_ / "mails");
    MailServerPeer peer(folder_ / "mails",
                        { "--mode", "starttls", "--auth-required", "--cert", (folder_ / "cert.pem").string(), "--key",
                          (folder_ / "key.pem").string() });
    ASSERT_GT(peer.port(), 0);
    SmtpOptions options = RecordingClient::testOptions();
    // Naming the certificate as trusted lets the STARTTLS upgrade verify the server, so the login
    // and the mail both travel encrypted.
    options.trustedCertificateFile = (folder_ / "cert.pem").string();
    RecordingClient client(options);
    client.setCredentials("station", "s3cret");
    ASSERT_TRUE(client.connect(peer.address()));
    EXPECT_TRUE(client.isSecure());
    MailMessage mail = eventMail();
    EXPECT_EQ(client.send(mail), 0) << client.lastReply();
    client.close();
    expectDelivered(true);
}

TEST_F(RealServer, ASelfSignedCertificateNeedsTheSetting)
{
    makeCertificate();
    fs::create_directories(folder_ / "mails");
    MailServerPeer peer(
        folder_ / "mails",
        { "--mode", "starttls", "--cert", (folder_ / "cert.pem").string(), "--key", (folder_ / "key.pem").string() });
    ASSERT_GT(peer.port(), 0);
    // Without a trusted certificate file or the self-signed setting, the upgrade fails to verify
    // the server, and the last log line says the certificate is not trusted.
    RecordingClient refusing;
    EXPECT_FALSE(refusing.connect(peer.address()));
    ASSERT_FALSE(refusing.logLines.empty());
    EXPECT_NE(refusing.logLines.back().find("not trusted"), std::string::npos) << refusing.logLines.back();

    SmtpOptions options = RecordingClient::testOptions();
    // acceptSelfSignedCertificate lets the same certificate pass without naming it as trusted.
    options.acceptSelfSignedCertificate = true;
    RecordingClient accepting(options);
    accepting.setCredentials("station", "s3cret");
    ASSERT_TRUE(accepting.connect(peer.address()));
    EXPECT_TRUE(accepting.isSecure());
    MailMessage mail = eventMail();
    EXPECT_EQ(accepting.send(mail), 0) << accepting.lastReply();
    accepting.close();
    expectDelivered(true);
}

TEST_F(RealServer, TlsFromTheFirstByteOnTheTlsPort)
{
    makeCertificate();
    fs::create_directories(folder_ / "mails");
    MailServerPeer peer(folder_ / "mails",
                        { "--mode", "tls", "--auth-required", "--cert", (folder_ / "cert.pem").string(), "--key",
                          (folder_ / "key.pem").string() });
    ASSERT_GT(peer.port(), 0);
    SmtpOptions options = RecordingClient::testOptions();
    options.trustedCertificateFile = (folder_ / "cert.pem").string();
    // implicitTlsPort matches the peer's port, so the client starts TLS as soon as it connects,
    // before the greeting, instead of asking for STARTTLS.
    options.implicitTlsPort = peer.port();
    RecordingClient client(options);
    client.setCredentials("station", "s3cret");
    ASSERT_TRUE(client.connect(peer.address()));
    EXPECT_TRUE(client.isSecure());
    MailMessage mail = eventMail();
    EXPECT_EQ(client.send(mail), 0) << client.lastReply();
    client.close();
    expectDelivered(true);
}

} // namespace
} // namespace vantry::station::services
