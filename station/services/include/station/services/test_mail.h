// The test mail of the mail server dialog: one short mail over a connection of its own, with
// the settings the user is about to store, and what happened as a sentence for the user.
#pragma once

#include "station/services/smtp_client.h"

#include <string>

namespace vantry::station::services {

struct TestMailRequest {
    std::string server; // "host" or "host:port"
    std::string userName;
    std::string password;
    std::string sender;   // From
    std::string receiver; // empty: the sender
    std::string siteName; // names the station in the mail; may be empty
};

struct TestMailResult {
    bool sent = false;
    std::string text;
};

// Blocks until the server answered or a time-out passed: call it off the window's thread;
// client.Abort() from another thread ends it at once. The client's options are used as set.
TestMailResult sendTestMail(const TestMailRequest& request, SmtpClient& client);

} // namespace vantry::station::services
