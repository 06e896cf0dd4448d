/*
 * Sends one test mail through an SmtpClient and reports the outcome as a sentence for the user.
 * TestMailSender runs that send on a background worker. sendTestMail checks the request before any
 * network step: a missing server or an address without '@' is refused at once. It then connects,
 * composes a plain-text message and sends it. TestMailSender keeps the client it creates, so its
 * destructor can abort a send that is still running.
 */
#include "station/services/test_mail.h"

#include "station/services/mime_composer.h"

namespace vantry::station::services {

TestMailResult sendTestMail(const TestMailRequest& request, SmtpClient& client)
{
    // An empty receiver sends the mail back to the sender, so a test needs only one address.
    const std::string receiver = request.receiver.empty() ? request.sender : request.receiver;
    if (request.server.empty())
        return { false, "The test mail was not sent: no outgoing mail server (SMTP) is given." };
    if (request.sender.find('@') == std::string::npos || receiver.find('@') == std::string::npos)
        return { false, "The test mail was not sent: the sender or the receiver address is not correct." };

    client.setCredentials(request.userName, request.password);
    if (!client.connect(request.server))
        return { false, "The test mail was not sent: " + client.failure().text + "." };
    MailMessage message;
    const std::string place = request.siteName.empty() ? std::string() : " (" + request.siteName + ")";
    message.setSender({ "", request.sender });
    message.setPrimaryRecipient(receiver);
    message.addTo({ "", receiver });
    message.setSubject(encodeHeaderText("Vantry test mail" + place, false));
    message.addBodyPart("This test mail shows that the station" + place + " can send its event reports through " + request.server
                            + ".\r\n",
                        "text/plain");
    const int result = client.send(message);
    // The failure and the encryption state are read before close(), so the result reflects what
    // the send left behind.
    const SmtpFailure failure = client.failure();
    const bool secure = client.isSecure();
    client.close();
    if (result != 0)
        return { false, "The test mail was not sent: " + failure.text + "." };
    return { true,
             "The test mail was sent to " + receiver + "."
                 + (secure ? " The connection was encrypted." : " The connection was not encrypted.") };
}

// Only aborts; the worker itself is not waited for here.
TestMailSender::~TestMailSender()
{
    if (client_)
        client_->abort();
}

bool TestMailSender::start(const TestMailRequest& request, const SmtpOptions& options, Done done)
{
    // Only one test runs at a time: a start while busy returns false and never calls done.
    if (worker_.busy())
        return false;
    // The client is shared between client_ and the worker's closure, so the destructor can abort
    // it while the worker still holds it.
    client_ = std::make_shared<SmtpClient>(options);
    return worker_.run([request, client = client_] { return sendTestMail(request, *client); },
                       [done = std::move(done)](const TestMailResult& result) {
                           if (done)
                               done(result);
                       });
}

} // namespace vantry::station::services
