// The mail sender: event mails with their pictures, newest first, kept through an outage of
// the server and a restart of the station, the queue limit, and refusals for good.
#include "station/services/mime_composer.h"
#include "station/services/zt_mail.h"

#include "mail_test_peers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace vantry::station::services {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Clock;
using test::MailServerPeer;
using test::jpegSize;
using test::jsonValue;
using test::readText;

// Checks the condition first, so a condition already true returns at once; otherwise it rechecks
// every 20 ms and returns false once the limit has passed, which callers wrap in ASSERT_TRUE or
// EXPECT_TRUE.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s)
{
    const auto until = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > until)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// What a mail's picture report said, in its order.
class PictureReports {
public:
    // The callback captures this, so the PictureReports must outlive the sender using it. Reports
    // arrive from the sender's own thread, hence the lock.
    CZtMail::PictureReport function()
    {
        return [this](int attached, bool complete) {
            std::lock_guard lock(mutex_);
            reports_.emplace_back(attached, complete);
        };
    }
    std::vector<std::pair<int, bool>> all() const
    {
        std::lock_guard lock(mutex_);
        return reports_;
    }
    // False while nothing has been reported; true once the latest report carries the closing flag.
    bool complete() const
    {
        std::lock_guard lock(mutex_);
        return !reports_.empty() && reports_.back().second;
    }

private:
    // Mutable so the const readers can still lock it.
    mutable std::mutex mutex_;
    std::vector<std::pair<int, bool>> reports_;
};

class MailSender : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/vantry-mailq-XXXXXX";
        root_ = ::mkdtemp(pattern);
        // The peers in these tests are handed this folder and write each mail they take there as
        // JSON.
        fs::create_directories(root_ / "received");
    }
    void TearDown() override { fs::remove_all(root_); }

    CZtMail::Config config()
    {
        CZtMail::Config c;
        c.dataFolder = (root_ / "data").string();
        // The sender calls both logs from its own threads, so every access to the captured lines
        // goes through logMutex_.
        c.textLog = [this](const std::string& text) {
            std::lock_guard lock(logMutex_);
            logLines_.push_back(text);
        };
        c.operationLog = [this](const std::string& text) {
            std::lock_guard lock(logMutex_);
            operationLines_.push_back(text);
        };
        // A single short delay, so a failed try is followed by the next one within a fraction of a
        // second.
        c.retryDelays = { 300ms };
        c.smtp.greetingName = "station";
        c.smtp.replyTimeout = 5s;
        return c;
    }

    static MailJob job(const std::string& subject, int camera = -1, int pictures = 0)
    {
        MailJob j;
        j.senderName = "";
        j.senderMailbox = "station@example.com";
        j.receiverMailbox = "owner@example.com";
        j.receiverName = receiverNameOf(j.receiverMailbox);
        j.subject = subject;
        j.body = subject;
        j.camera = camera;
        j.pictureCount = pictures;
        j.sizeCode = 2;
        return j;
    }

    // The peer numbers the mails it takes in arrival order, so mail-1 is the first one it
    // received.
    fs::path received(int n) const { return root_ / "received" / ("mail-" + std::to_string(n) + ".json"); }
    bool logged(const std::string& part)
    {
        std::lock_guard lock(logMutex_);
        return std::any_of(logLines_.begin(), logLines_.end(),
                           [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }
    // Searches the whole tree, subfolders included; a missing folder gives an empty list rather
    // than an exception.
    std::vector<fs::path> filesUnder(const fs::path& folder, const std::string& extension)
    {
        std::vector<fs::path> found;
        if (fs::exists(folder))
            for (const auto& entry : fs::recursive_directory_iterator(folder))
                if (entry.path().extension() == extension)
                    found.push_back(entry.path());
        return found;
    }

    void clearLogs()
    {
        std::lock_guard lock(logMutex_);
        logLines_.clear();
        operationLines_.clear();
    }
    std::vector<std::string> operationLines()
    {
        std::lock_guard lock(logMutex_);
        return operationLines_;
    }
    size_t countLogged(const std::string& part)
    {
        std::lock_guard lock(logMutex_);
        return static_cast<size_t>(std::count_if(logLines_.begin(), logLines_.end(),
                                                 [&](const std::string& l) { return l.find(part) != std::string::npos; }));
    }

    fs::path root_;
    std::mutex logMutex_;
    std::vector<std::string> logLines_;
    std::vector<std::string> operationLines_;
};

TEST_F(MailSender, AnEventMailCarriesItsPicturesTakenASecondApart)
{
    MailServerPeer peer(root_ / "received", { "--mode", "plain" });
    ASSERT_GT(peer.port(), 0);
    CZtMail::Config c = config();
    std::atomic<int> framesTaken { 0 };
    // The camera gives 640x480 frames and each attachment must decode to 160x120, so the mail
    // carries scaled pictures. The callback checks that camera 0 is asked for.
    c.frames = test::flatCamera(640, 480, 90, [&](int camera) {
        EXPECT_EQ(camera, 0);
        ++framesTaken;
        return true;
    });
    CZtMail mail(c);
    mail.setServer(peer.address(), "", "");
    const auto start = Clock::now();
    ASSERT_TRUE(mail.queueMailJob(job(" event report (Site - Camera 1) - motion event occurred at 2008/12/09 07:05:09.", 0, 3)));
    ASSERT_TRUE(waitFor([&] { return fs::exists(received(1)); }));
    // Three pictures a second apart leave two one-second pauses, so at least 2 s pass before the
    // mail can arrive.
    EXPECT_GE(Clock::now() - start, 2s);
    EXPECT_EQ(framesTaken, 3);
    const std::string json = readText(received(1));
    EXPECT_EQ(jsonValue(json, "mail_from"), "station@example.com");
    const std::string content = base64Decode(jsonValue(json, "content"));
    // Two spaces after the colon: the header's own space plus the subject's leading one.
    EXPECT_NE(content.find("Subject:  event report (Site - Camera 1) - motion event occurred at 2008/12/09 07:05:09.\r\n"),
              std::string::npos);
    EXPECT_NE(content.find("To: \"owner\" <owner@example.com>\r\n"), std::string::npos);
    std::set<std::string> names;
    // Every quoted name starting with C1- is taken as a picture key; camera 0's pictures carry the
    // prefix C1-. The set absorbs a name that appears more than once, so the count at the end is
    // of distinct pictures.
    for (size_t at = 0; (at = json.find("\"C1-", at)) != std::string::npos; ++at) {
        const std::string name = json.substr(at + 1, json.find('"', at + 1) - at - 1);
        names.insert(name);
        EXPECT_EQ(jpegSize(base64Decode(jsonValue(json, name))), std::make_pair(160, 120)) << name;
    }
    EXPECT_EQ(names.size(), 3u) << json;
    // Sent: the pictures and the job's file are gone.
    ASSERT_TRUE(waitFor([&] { return filesUnder(root_ / "data" / "Mail", ".jpg").empty(); }, 5s));
    EXPECT_TRUE(filesUnder(root_ / "data" / "Mail", ".mail").empty());
    EXPECT_EQ(mail.deliveredCount(), 1u);
}

// Whoever reports the event elsewhere learns how many pictures its mail carries: each as it
// is attached, and the last report says no more will come, whatever the reason.
TEST_F(MailSender, ThePictureReportTellsWhatTheMailCarries)
{
    struct Case {
        const char* what;
        int asked;
        bool cameraGivesFrames;
        bool hasReceiver;
        std::vector<std::pair<int, bool>> reports;
    };
    const std::vector<Case> cases {
        { "all pictures taken", 3, true, true, { { 1, false }, { 2, false }, { 3, true } } },
        { "a camera without frames", 3, false, true, { { 0, true } } },
        { "a mail that asks for none", 0, true, true, { { 0, true } } },
        { "a mail dropped for want of a receiver", 3, true, false, { { 0, true } } },
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.what);
        {
            CZtMail::Config c = config();
            // A short interval and two missed tries keep the camera-without-frames case quick: it
            // ends after two empty tries with no picture.
            c.pictureInterval = 20ms;
            c.missedPictureTries = 2;
            c.frames = test::flatCamera(64, 48, 120, [&](int) { return entry.cameraGivesFrames; });
            CZtMail mail(c); // no server: the reports never wait for the mail to be sent
            MailJob asked = job(entry.what, 0, entry.asked);
            if (!entry.hasReceiver)
                asked.receiverMailbox.clear();
            PictureReports reports;
            // A job without a receiver is refused at once, yet its report still closes with zero
            // pictures.
            EXPECT_EQ(mail.queueMailJob(asked, reports.function()), entry.hasReceiver);
            ASSERT_TRUE(waitFor([&] { return reports.complete(); }));
            EXPECT_EQ(reports.all(), entry.reports);
        }
        // The sender of this case is already destroyed here; clearing its data folder keeps its
        // job from being loaded by the next case's sender.
        fs::remove_all(root_ / "data");
    }
}

TEST_F(MailSender, MailsWaitThroughAnOutageAndARestartAndGoNewestFirst)
{
    // Nothing listens on this port yet, so every try fails and logs a next try.
    const int port = test::freeLoopbackPort();
    const std::string server = "127.0.0.1:" + std::to_string(port);
    {
        CZtMail mail(config());
        mail.setServer(server, "", "");
        ASSERT_TRUE(mail.queueMailJob(job("first")));
        ASSERT_TRUE(mail.queueMailJob(job("second")));
        ASSERT_TRUE(waitFor([&] { return logged("next try"); }));
        EXPECT_EQ(mail.queuedCount(), 2u);
    }
    EXPECT_EQ(filesUnder(root_ / "data" / "Mail", ".mail").size(), 2u);

    // The same data folder, so the new sender reads both jobs back from disk.
    CZtMail restarted(config());
    EXPECT_EQ(restarted.queuedCount(), 2u);
    // The first sender's lines are still captured, so the count taken before setServer makes the
    // wait below need a failed try by the restarted sender.
    const auto retries = [&] {
        std::lock_guard lock(logMutex_);
        return std::count_if(logLines_.begin(), logLines_.end(),
                             [](const std::string& l) { return l.find("next try") != std::string::npos; });
    };
    const auto before = retries();
    restarted.setServer(server, "", "");
    ASSERT_TRUE(waitFor([&] { return retries() > before; }));
    // The server comes back; nothing new is queued: the worker's own retry delivers.
    MailServerPeer peer(root_ / "received", { "--mode", "plain", "--port", std::to_string(port) });
    ASSERT_EQ(peer.port(), port);
    ASSERT_TRUE(waitFor([&] { return fs::exists(received(2)); }));
    // "second" was queued last and arrives first: newest first.
    EXPECT_EQ(base64Decode(jsonValue(readText(received(1)), "content")).find("Subject: second\r\n") != std::string::npos, true);
    EXPECT_EQ(base64Decode(jsonValue(readText(received(2)), "content")).find("Subject: first\r\n") != std::string::npos, true);
    ASSERT_TRUE(waitFor([&] { return restarted.queuedCount() == 0; }));
    EXPECT_TRUE(filesUnder(root_ / "data" / "Mail", ".mail").empty());
}

TEST_F(MailSender, AFortyNinthWaitingMailIsDropped)
{
    CZtMail mail(config()); // no server: nothing leaves
    for (int n = 1; n <= 48; ++n)
        ASSERT_TRUE(mail.queueMailJob(job("mail " + std::to_string(n))));
    EXPECT_EQ(mail.queuedCount(), 48u);
    // The result is not checked; what counts is that the queue stays at 48 and the drop is logged.
    mail.queueMailJob(job("mail 49"));
    EXPECT_EQ(mail.queuedCount(), 48u);
    EXPECT_TRUE(logged("Mail dropped"));
    EXPECT_EQ(filesUnder(root_ / "data" / "Mail", ".mail").size(), 48u);
    // Jobs without sender or receiver never wait.
    MailJob noReceiver = job("x");
    noReceiver.receiverMailbox.clear();
    EXPECT_FALSE(mail.queueMailJob(noReceiver));
}

TEST_F(MailSender, ARefusalForGoodIsLoggedAndATemporaryOneWaits)
{
    struct Case {
        const char* reply;
        bool waits;
    };
    for (const Case& c : { Case { "554 5.7.1 Message rejected as spam", false }, Case { "451 4.3.0 Try again later", true } }) {
        // Each case has its own data folder, named from the reply code, for example data-554, so
        // the second case never sees the first one's files.
        const fs::path data = root_ / ("data-" + std::string(c.reply, 3));
        MailServerPeer peer(root_ / "received", { "--mode", "plain", "--refuse", c.reply });
        CZtMail::Config cfg = config();
        cfg.dataFolder = data.string();
        // One camera frame and a short interval give the job a single picture, which stays on disk
        // while the mail waits and is deleted with a refusal for good.
        cfg.frames = test::flatCamera(32, 24, 50);
        cfg.pictureInterval = 10ms;
        CZtMail mail(cfg);
        mail.setServer(peer.address(), "", "");
        ASSERT_TRUE(mail.queueMailJob(job("refused", 1, 1)));
        if (c.waits) {
            ASSERT_TRUE(waitFor([&] { return logged("tried again"); }));
            EXPECT_EQ(mail.queuedCount(), 1u);
            EXPECT_EQ(filesUnder(data, ".jpg").size(), 1u);
        } else {
            ASSERT_TRUE(waitFor([&] { return logged("Message rejected as spam"); }));
            ASSERT_TRUE(waitFor([&] { return mail.queuedCount() == 0; }));
            EXPECT_TRUE(filesUnder(data, ".jpg").empty());
            EXPECT_TRUE(filesUnder(data, ".mail").empty());
        }
    }
}

TEST_F(MailSender, AMailLongOverdueIsReportedOnceInTheOperationLog)
{
    CZtMail::Config c = config();
    // An overdue limit of zero makes the mail overdue at its first failed try; three tries then
    // show that neither line is repeated per try.
    c.overdueAfter = 0s;
    CZtMail mail(c);
    mail.setServer("127.0.0.1:" + std::to_string(test::freeLoopbackPort()), "", "");
    ASSERT_TRUE(mail.queueMailJob(job("stuck")));
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(logMutex_);
        return std::count_if(logLines_.begin(), logLines_.end(),
                             [](const std::string& l) { return l.find("next try") != std::string::npos; })
            >= 3;
    }));
    // The overdue mail once, and the cause once however often it is tried.
    std::lock_guard lock(logMutex_);
    ASSERT_EQ(operationLines_.size(), 2u);
    EXPECT_EQ(operationLines_[0], "Mail not delivered for an hour: stuck");
    // A prefix test: rfind from position 0 returns 0 only when the line starts with that text.
    EXPECT_EQ(operationLines_[1].rfind("Mail: cannot connect to 127.0.0.1:", 0), 0u) << operationLines_[1];
}

TEST_F(MailSender, StoppingEndsAWaitForASilentServerAtOnce)
{
    // An empty greeting and empty answers: the server accepts the connection and never replies.
    test::ScriptedServer silent("", [](const std::string&) { return std::string(); });
    CZtMail::Config c = config();
    c.smtp.replyTimeout = 30s;
    CZtMail mail(c);
    mail.setServer(silent.address(), "", "");
    ASSERT_TRUE(mail.queueMailJob(job("waiting")));
    // Gives the sender time to connect and start waiting for the greeting, so stop has a 30 s wait
    // to cut short.
    std::this_thread::sleep_for(200ms);
    const auto start = Clock::now();
    mail.stop();
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_EQ(filesUnder(root_ / "data" / "Mail", ".mail").size(), 1u);
}

// The server refuses one receiver for good, and takes a MAIL FROM only after the last
// transaction ended, as real servers do: the refused mail is dropped and the one after it
// still goes out.
TEST_F(MailSender, ARefusedReceiverCostsOnlyItsOwnMail)
{
    // Whether a transaction is open. A new connection, RSET or the end of the mail data closes it,
    // and a MAIL while it is open gets 503, so the mail after the refused one only goes out if the
    // sender closed the failed transaction.
    auto open = std::make_shared<std::atomic<bool>>(false);
    test::ScriptedServer server("220 ready\r\n", [open](const std::string& line) -> std::string {
        if (line == test::ScriptedServer::kConnected || line == "RSET" || line == ".") {
            *open = false;
            return "250 OK\r\n";
        }
        if (line.rfind("EHLO", 0) == 0)
            return "250 test.example\r\n";
        if (line.rfind("MAIL", 0) == 0)
            return open->exchange(true) ? "503 5.5.1 nested MAIL command\r\n" : "250 OK\r\n";
        if (line.rfind("RCPT TO: <nobody@", 0) == 0)
            return "550 5.1.1 <nobody@example.com>: Recipient address rejected\r\n";
        if (line.rfind("RCPT", 0) == 0)
            return "250 OK\r\n";
        if (line == "DATA")
            return "354 go ahead\r\n";
        if (line == "QUIT")
            return "221 bye\r\n";
        return "502 unknown\r\n";
    });
    CZtMail::Config c = config();
    // Any failed try would wait an hour, so delivery within the wait proves both jobs were handled
    // in one session, as the single connection below confirms.
    c.retryDelays = { std::chrono::hours(1) };
    CZtMail mail(c);
    mail.queueMailJob(job("for the owner"));
    MailJob wrong = job("for nobody");
    wrong.receiverMailbox = "nobody@example.com";
    mail.queueMailJob(wrong); // the newest: it goes first
    mail.setServer(server.address(), "", "");
    ASSERT_TRUE(waitFor([&] { return mail.deliveredCount() == 1 && mail.queuedCount() == 0; }))
        << "delivered " << mail.deliveredCount() << ", waiting " << mail.queuedCount();
    EXPECT_EQ(server.connections(), 1);
    EXPECT_NE(server.mailText().find("Subject: for the owner\r\n"), std::string::npos);
    // The refused receiver is told in the Operation log too.
    const auto entries = operationLines();
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                            [](const std::string& e) {
                                return e.find("refused the receiver nobody@example.com: 550 5.1.1") != std::string::npos;
                            }),
              1);
}

// What is not the mail's fault never deletes it: a login the server refuses now (454), a
// server that wants a login the station does not give (530), a reply out of order (503).
TEST_F(MailSender, MailsStayWhenTheFaultIsNotTheMail)
{
    const struct {
        const char* what;
        // mailFroms counts MAIL lines including the current one, so 1 means the first MAIL FROM of
        // the case.
        std::function<std::string(const std::string&, int mailFroms)> answer;
        std::string userName;
        bool deliveredInTheEnd;
    } cases[] = {
        { "454 to AUTH",
          [](const std::string& line, int) -> std::string {
              if (line.rfind("EHLO", 0) == 0)
                  return "250-test.example\r\n250 AUTH LOGIN\r\n";
              if (line == "AUTH LOGIN")
                  return "454 4.7.0 Temporary authentication failure\r\n";
              return {};
          },
          "station", false },
        { "530 to MAIL FROM without a login",
          [](const std::string& line, int) -> std::string {
              if (line.rfind("MAIL", 0) == 0)
                  return "530 5.7.0 Authentication required\r\n";
              return {};
          },
          "", false },
        { "503 to the first MAIL FROM",
          [](const std::string& line, int mailFroms) -> std::string {
              if (line.rfind("MAIL", 0) == 0 && mailFroms == 1)
                  return "503 5.5.1 Error: send HELO/EHLO first\r\n";
              return {};
          },
          "", true },
    };
    for (const auto& c : cases) {
        clearLogs();
        std::atomic<int> mailFroms { 0 };
        // The case's answer wins when it is not empty; otherwise a server that accepts everything.
        test::ScriptedServer server("220 ready\r\n", [&](const std::string& line) -> std::string {
            if (line.rfind("MAIL", 0) == 0)
                ++mailFroms;
            const std::string special = c.answer(line, mailFroms);
            if (!special.empty())
                return special;
            if (line.rfind("EHLO", 0) == 0)
                return "250 test.example\r\n";
            if (line == "DATA")
                return "354 go ahead\r\n";
            if (line == "QUIT")
                return "221 bye\r\n";
            return "250 OK\r\n";
        });
        // The index of the case, 0 to 2, gives each case its own data folder.
        const fs::path data = root_ / ("data-" + std::to_string(&c - cases));
        CZtMail::Config cfg = config();
        cfg.dataFolder = data.string();
        CZtMail mail(cfg);
        // Only the first case gives a user name, so only there does the sender try AUTH LOGIN.
        mail.setServer(server.address(), c.userName, "s3cret");
        ASSERT_TRUE(mail.queueMailJob(job(c.what)));
        if (c.deliveredInTheEnd) {
            ASSERT_TRUE(waitFor([&] { return mail.deliveredCount() == 1; })) << c.what;
            EXPECT_EQ(server.connections(), 2) << c.what << ": a new connection after the reply out of order";
        } else {
            // Three tries: the mail is still there, and after a refused login no MAIL FROM.
            ASSERT_TRUE(waitFor([&] { return countLogged("next try") >= 3; })) << c.what;
            EXPECT_EQ(mail.queuedCount(), 1u) << c.what;
            EXPECT_EQ(filesUnder(data, ".mail").size(), 1u) << c.what;
            EXPECT_EQ(mail.deliveredCount(), 0u);
            if (!c.userName.empty()) {
                // With the login refused, the sender must not go on to MAIL FROM.
                EXPECT_EQ(mailFroms, 0) << c.what;
            }
        }
        mail.stop();
    }
}

// A wrong password is the station's setting, not the mail's: every mail waits, the fault is
// told once however often it is tried, and the corrected settings send them at once.
TEST_F(MailSender, AWrongPasswordKeepsTheMailsUntilTheSettingsChange)
{
    MailServerPeer peer(root_ / "received", { "--mode", "plain", "--auth-required" });
    ASSERT_GT(peer.port(), 0);
    CZtMail::Config c = config();
    // Three quick tries, then an hour: what comes after that is the settings' doing.
    c.retryDelays = { 200ms, 200ms, std::chrono::hours(1) };
    CZtMail mail(c);
    mail.setServer(peer.address(), "station", "wrong");
    ASSERT_TRUE(mail.queueMailJob(job("first")));
    ASSERT_TRUE(mail.queueMailJob(job("second")));
    ASSERT_TRUE(waitFor([&] { return countLogged("next try in 3600 s") == 1; }));
    EXPECT_EQ(mail.queuedCount(), 2u);
    EXPECT_EQ(filesUnder(root_ / "data" / "Mail", ".mail").size(), 2u);
    // Two lines: one from the client and one from the sender, each written once although the login
    // failed three times.
    EXPECT_EQ(countLogged("refused the user name or password"), 2u) << "the client's line and the sender's, once";
    const auto entries = operationLines();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_NE(entries[0].find("refused the user name or password: 535"), std::string::npos) << entries[0];

    const auto corrected = Clock::now();
    // New settings send at once despite the hour's wait, well within 30 s.
    mail.setServer(peer.address(), "station", "s3cret");
    ASSERT_TRUE(waitFor([&] { return fs::exists(received(2)); }));
    EXPECT_LT(Clock::now() - corrected, 30s);
    EXPECT_EQ(jsonValue(readText(received(1)), "login"), "station");
    EXPECT_TRUE(waitFor([&] { return filesUnder(root_ / "data" / "Mail", ".mail").empty(); }));
}

// A camera that misses a frame or two still gives the pictures asked for: a try without a
// frame waits its second like any other.
TEST_F(MailSender, AShortCameraOutageStillGivesThePicturesAskedFor)
{
    MailServerPeer peer(root_ / "received", { "--mode", "plain" });
    ASSERT_GT(peer.port(), 0);
    CZtMail::Config c = config();
    c.pictureInterval = 100ms;
    std::atomic<int> tries { 0 };
    // The camera is gone for the first two tries.
    c.frames = test::flatCamera(64, 48, 120, [&](int) { return ++tries > 2; });
    CZtMail mail(c);
    mail.setServer(peer.address(), "", "");
    const auto start = Clock::now();
    ASSERT_TRUE(mail.queueMailJob(job("outage", 0, 3)));
    ASSERT_TRUE(waitFor([&] { return fs::exists(received(1)); }));
    EXPECT_GE(Clock::now() - start, 400ms) << "a pause after each try but the last";
    const std::string json = readText(received(1));
    size_t pictures = 0;
    for (size_t at = 0; (at = json.find("\"C1-", at)) != std::string::npos; ++at)
        ++pictures;
    EXPECT_EQ(pictures, 3u) << json.substr(0, 400);
    EXPECT_EQ(tries, 5);
}

// A job is on disk before its first picture: a sender stopped while it takes them (the
// station closing) leaves the job, which goes out with the pictures it has at the next start.
TEST_F(MailSender, AJobWaitsOnDiskWhileItsPicturesAreTaken)
{
    CZtMail::Config c = config();
    // A long interval lets the test stop the sender between the second and third of five pictures.
    c.pictureInterval = 1500ms;
    c.frames = test::flatCamera(64, 48, 120);
    {
        CZtMail mail(c); // no server yet
        PictureReports reports;
        ASSERT_TRUE(mail.queueMailJob(job("half done", 1, 5), reports.function()));
        const auto files = filesUnder(root_ / "data" / "Mail", ".mail");
        ASSERT_EQ(files.size(), 1u) << "kept before its first picture";
        ASSERT_TRUE(waitFor([&] { return filesUnder(root_ / "data" / "Mail", ".jpg").size() == 2; }));
        // The job file still records pictures pending while they are being taken.
        EXPECT_NE(readText(files[0]).find("picturesPending=1"), std::string::npos);
        mail.stop();
        // The stop ends the pictures: the mail carries the two it has.
        EXPECT_EQ(reports.all(), (std::vector<std::pair<int, bool>> { { 1, false }, { 2, false }, { 2, true } }));
    }
    ASSERT_EQ(filesUnder(root_ / "data" / "Mail", ".jpg").size(), 2u);
    MailServerPeer peer(root_ / "received", { "--mode", "plain" });
    ASSERT_GT(peer.port(), 0);
    // No camera here: the job is sent with the two pictures already on disk.
    CZtMail restarted(config());
    restarted.setServer(peer.address(), "", "");
    ASSERT_TRUE(waitFor([&] { return fs::exists(received(1)); }));
    const std::string json = readText(received(1));
    size_t pictures = 0;
    // Camera 1's pictures carry the prefix C2-.
    for (size_t at = 0; (at = json.find("\"C2-", at)) != std::string::npos; ++at)
        ++pictures;
    EXPECT_EQ(pictures, 2u) << json.substr(0, 400);
    EXPECT_TRUE(waitFor([&] { return filesUnder(root_ / "data" / "Mail", ".jpg").empty(); }));
}

// Pictures a station killed while it took them left without a job: they go out with an event
// mail made for them when their camera mails, else they are removed; so are temporary bitmaps.
TEST_F(MailSender, LeftoverPicturesGoOutWithAMailMadeForThemOrAreRemoved)
{
    const fs::path mailFolder = root_ / "data" / "Mail";
    // Folders CH01 and CH02 hold camera 0's and camera 1's pictures, named C1- and C2- as the
    // sender would.
    fs::create_directories(mailFolder / "CH01");
    fs::create_directories(mailFolder / "CH02");
    for (const char* name : { "CH01/C1-20240101-101010.jpg", "CH01/C1-20240101-101011.jpg", "CH02/C2-20240101-101010.jpg" })
        std::ofstream(mailFolder / name, std::ios::binary) << "\xFF\xD8 not much of a picture";
    std::ofstream(mailFolder / "CH01" / "C1-20240101-101012.bmp") << "BM";
    MailServerPeer peer(root_ / "received", { "--mode", "plain" });
    ASSERT_GT(peer.port(), 0);
    CZtMail::Config c = config();
    std::vector<int> asked;
    // Called while the sender is built, once for each camera folder with pictures, in camera
    // order, as the check right after construction shows.
    c.jobForPictures = [&](int camera, std::time_t) -> std::optional<MailJob> {
        asked.push_back(camera);
        if (camera != 0)
            return std::nullopt; // camera 2 sends no mail
        return job("made for camera 1", 0);
    };
    CZtMail mail(c);
    EXPECT_EQ(asked, (std::vector<int> { 0, 1 }));
    // Camera 1's picture got no job, so it was removed, as was the bitmap, before any server was
    // set.
    EXPECT_FALSE(fs::exists(mailFolder / "CH02" / "C2-20240101-101010.jpg"));
    EXPECT_FALSE(fs::exists(mailFolder / "CH01" / "C1-20240101-101012.bmp"));
    mail.setServer(peer.address(), "", "");
    ASSERT_TRUE(waitFor([&] { return fs::exists(received(1)); }));
    const std::string json = readText(received(1));
    EXPECT_EQ(jsonValue(json, "subject"), "made for camera 1");
    EXPECT_NE(json.find("\"C1-20240101-101010.jpg\""), std::string::npos);
    EXPECT_NE(json.find("\"C1-20240101-101011.jpg\""), std::string::npos);
    EXPECT_TRUE(waitFor([&] { return filesUnder(mailFolder, ".jpg").empty(); }));
}

// Texts beyond ASCII arrive as written: the headers as encoded-words a mail reader decodes
// (ISO-2022-JP under a Japanese interface), the body labelled UTF-8 also without a locale, as
// when the station runs as a service.
TEST_F(MailSender, TextsBeyondAsciiArriveAsWritten)
{
    // No locale, as for a service.
    std::vector<std::pair<std::string, std::string>> saved;
    // Each variable that is set is saved before being removed, so Restore can put it back.
    for (const char* variable : { "LC_ALL", "LC_CTYPE", "LANG" }) {
        if (const char* value = std::getenv(variable))
            saved.emplace_back(variable, value);
        ::unsetenv(variable);
    }
    // Restores in its destructor, so the locale comes back even when an ASSERT leaves the test
    // early.
    struct Restore {
        std::vector<std::pair<std::string, std::string>>& saved;
        ~Restore()
        {
            for (const auto& [name, value] : saved)
                ::setenv(name.c_str(), value.c_str(), 1);
        }
    } restore { saved };
    const std::string subject = "\xE7\x8E\x84\xE9\x96\xA2\xE3\x82\xAB\xE3\x83\xA1\xE3\x83\xA9 event report "
                                "(\xE5\xBA\x97) - motion event occurred at 2024/01/01 10:10:10.";
    // Once with UTF-8 headers and once with ISO-2022-JP ones, each with its own received and data
    // folders, so both runs read mail-1.json.
    for (const bool japanese : { false, true }) {
        const fs::path received = root_ / ("received-" + std::to_string(japanese));
        fs::create_directories(received);
        MailServerPeer peer(received, { "--mode", "plain" });
        ASSERT_GT(peer.port(), 0);
        CZtMail::Config c = config();
        c.dataFolder = (root_ / ("data-" + std::to_string(japanese))).string();
        c.japaneseHeaders = japanese;
        CZtMail mail(c);
        mail.setServer(peer.address(), "", "");
        MailJob j = job(subject);
        j.senderName = "\xE7\x8E\x84\xE9\x96\xA2"; // 玄関
        ASSERT_TRUE(mail.queueMailJob(j));
        ASSERT_TRUE(waitFor([&] { return fs::exists(received / "mail-1.json"); }));
        const std::string json = readText(received / "mail-1.json");
        EXPECT_EQ(jsonValue(json, "subject"), subject) << "japanese " << japanese;
        EXPECT_EQ(jsonValue(json, "from_name"), j.senderName) << "japanese " << japanese;
        EXPECT_EQ(jsonValue(json, "body_charset"), "utf-8");
        const std::string content = base64Decode(jsonValue(json, "content"));
        EXPECT_NE(content.find(japanese ? "Subject: =?ISO-2022-JP?B?" : "Subject: =?UTF-8?B?"), std::string::npos)
            << content.substr(0, 400);
        // The headers are ASCII all through.
        const std::string headers = content.substr(0, content.find("\r\n\r\n"));
        EXPECT_TRUE(std::all_of(headers.begin(), headers.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; }));
    }
}

} // namespace
} // namespace vantry::station::services
