// The test mail of the mail server dialog: one short mail over a connection of its own, with
// the settings the user is about to store, and what happened as a sentence for the user.
#pragma once

#include "platform/main_thread_relay.h"
#include "station/services/smtp_client.h"

#include <functional>
#include <memory>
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
// client.abort() from another thread ends it at once. The client's options are used as set.
TestMailResult sendTestMail(const TestMailRequest& request, SmtpClient& client);

// The test mail as a dialog sends it: on a worker thread of its own, its outcome told on the
// thread that started it (the window's), one test at a time.
class TestMailSender {
public:
    using Done = std::function<void(const TestMailResult& result)>;

    TestMailSender() = default;
    // A test still talking to the server ends at once and its outcome is never told.
    ~TestMailSender();
    TestMailSender(const TestMailSender&) = delete;
    TestMailSender& operator=(const TestMailSender&) = delete;

    // Sends over a new client with these options; false (nothing sent) while a test runs.
    bool start(const TestMailRequest& request, const SmtpOptions& options, Done done);
    bool running() const { return worker_.busy(); }

private:
    std::shared_ptr<SmtpClient> client_;
    platform::WorkerThread worker_ { "TestMail" };
};

} // namespace vantry::station::services
