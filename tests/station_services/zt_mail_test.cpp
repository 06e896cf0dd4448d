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

namespace vantry::station::services {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Clock;
using test::MailServerPeer;
using test::jpegSize;
using test::jsonValue;
using test::readText;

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


class MailSender : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/vantry-mailq-XXXXXX";
        root_ = ::mkdtemp(pattern);
        fs::create_directories(root_ / "received");
    }
    void TearDown() override { fs::remove_all(root_); }

    CZtMail::Config config()
    {
        CZtMail::Config c;
        c.dataFolder = (root_ / "data").string();
        c.textLog = [this](const std::string& text) {
            std::lock_guard lock(logMutex_);
            logLines_.push_back(text);
        };
        c.operationLog = [this](const std::string& text) {
            std::lock_guard lock(logMutex_);
            operationLines_.push_back(text);
        };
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

    fs::path received(int n) const { return root_ / "received" / ("mail-" + std::to_string(n) + ".json"); }
    bool logged(const std::string& part)
    {
        std::lock_guard lock(logMutex_);
        return std::any_of(logLines_.begin(), logLines_.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }
    std::vector<fs::path> filesUnder(const fs::path& folder, const std::string& extension)
    {
        std::vector<fs::path> found;
        if (fs::exists(folder))
            for (const auto& entry : fs::recursive_directory_iterator(folder))
                if (entry.path().extension() == extension)
                    found.push_back(entry.path());
        return found;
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
    c.frames = [&](int camera) -> std::optional<SnapshotFrame> {
        EXPECT_EQ(camera, 0);
        ++framesTaken;
        std::vector<uint8_t> bgr(640 * 480 * 3, 90);
        return makeFrame24(640, 480, bgr.data(), 640 * 3, std::time(nullptr));
    };
    CZtMail mail(c);
    mail.SetServer(peer.address(), "", "");
    const auto start = Clock::now();
    ASSERT_TRUE(mail.QueueMailJob(job(" event report (Site - Camera 1) - motion event occurred at 2008/12/09 07:05:09.", 0, 3)));
    ASSERT_TRUE(waitFor([&] { return fs::exists(received(1)); }));
    EXPECT_GE(Clock::now() - start, 2s);
    EXPECT_EQ(framesTaken, 3);
    const std::string json = readText(received(1));
    EXPECT_EQ(jsonValue(json, "mail_from"), "station@example.com");
    const std::string content = base64Decode(jsonValue(json, "content"));
    EXPECT_NE(content.find("Subject:  event report (Site - Camera 1) - motion event occurred at 2008/12/09 07:05:09.\r\n"),
              std::string::npos);
    EXPECT_NE(content.find("To: \"owner\" <owner@example.com>\r\n"), std::string::npos);
    std::set<std::string> names;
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

TEST_F(MailSender, MailsWaitThroughAnOutageAndARestartAndGoNewestFirst)
{
    const int port = test::freeLoopbackPort();
    const std::string server = "127.0.0.1:" + std::to_string(port);
    {
        CZtMail mail(config());
        mail.SetServer(server, "", "");
        ASSERT_TRUE(mail.QueueMailJob(job("first")));
        ASSERT_TRUE(mail.QueueMailJob(job("second")));
        ASSERT_TRUE(waitFor([&] { return logged("next try"); }));
        EXPECT_EQ(mail.queuedCount(), 2u);
    }
    EXPECT_EQ(filesUnder(root_ / "data" / "Mail", ".mail").size(), 2u);

    CZtMail restarted(config());
    EXPECT_EQ(restarted.queuedCount(), 2u);
    const auto retries = [&] {
        std::lock_guard lock(logMutex_);
        return std::count_if(logLines_.begin(), logLines_.end(), [](const std::string& l) { return l.find("next try") != std::string::npos; });
    };
    const auto before = retries();
    restarted.SetServer(server, "", "");
    ASSERT_TRUE(waitFor([&] { return retries() > before; }));
    // The server comes back; nothing new is queued: the worker's own retry delivers.
    MailServerPeer peer(root_ / "received", { "--mode", "plain", "--port", std::to_string(port) });
    ASSERT_EQ(peer.port(), port);
    ASSERT_TRUE(waitFor([&] { return fs::exists(received(2)); }));
    EXPECT_EQ(base64Decode(jsonValue(readText(received(1)), "content")).find("Subject: second\r\n") != std::string::npos, true);
    EXPECT_EQ(base64Decode(jsonValue(readText(received(2)), "content")).find("Subject: first\r\n") != std::string::npos, true);
    ASSERT_TRUE(waitFor([&] { return restarted.queuedCount() == 0; }));
    EXPECT_TRUE(filesUnder(root_ / "data" / "Mail", ".mail").empty());
}

TEST_F(MailSender, AFortyNinthWaitingMailIsDropped)
{
    CZtMail mail(config()); // no server: nothing leaves
    for (int n = 1; n <= 48; ++n)
        ASSERT_TRUE(mail.QueueMailJob(job("mail " + std::to_string(n))));
    EXPECT_EQ(mail.queuedCount(), 48u);
    mail.QueueMailJob(job("mail 49"));
    EXPECT_EQ(mail.queuedCount(), 48u);
    EXPECT_TRUE(logged("Mail dropped"));
    EXPECT_EQ(filesUnder(root_ / "data" / "Mail", ".mail").size(), 48u);
    // Jobs without sender or receiver never wait.
    MailJob noReceiver = job("x");
    noReceiver.receiverMailbox.clear();
    EXPECT_FALSE(mail.QueueMailJob(noReceiver));
}

TEST_F(MailSender, ARefusalForGoodIsLoggedAndATemporaryOneWaits)
{
    struct Case {
        const char* reply;
        bool waits;
    };
    for (const Case& c : { Case { "554 5.7.1 Message rejected as spam", false }, Case { "451 4.3.0 Try again later", true } }) {
        const fs::path data = root_ / ("data-" + std::string(c.reply, 3));
        MailServerPeer peer(root_ / "received", { "--mode", "plain", "--refuse", c.reply });
        CZtMail::Config cfg = config();
        cfg.dataFolder = data.string();
        cfg.frames = [](int) -> std::optional<SnapshotFrame> {
            std::vector<uint8_t> bgr(32 * 24 * 3, 50);
            return makeFrame24(32, 24, bgr.data(), 32 * 3, std::time(nullptr));
        };
        cfg.pictureInterval = 10ms;
        CZtMail mail(cfg);
        mail.SetServer(peer.address(), "", "");
        ASSERT_TRUE(mail.QueueMailJob(job("refused", 1, 1)));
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
    c.overdueAfter = 0s;
    CZtMail mail(c);
    mail.SetServer("127.0.0.1:" + std::to_string(test::freeLoopbackPort()), "", "");
    ASSERT_TRUE(mail.QueueMailJob(job("stuck")));
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(logMutex_);
        return std::count_if(logLines_.begin(), logLines_.end(), [](const std::string& l) { return l.find("next try") != std::string::npos; }) >= 3;
    }));
    std::lock_guard lock(logMutex_);
    EXPECT_EQ(operationLines_, std::vector<std::string> { "Mail not delivered for an hour: stuck" });
}

TEST_F(MailSender, StoppingEndsAWaitForASilentServerAtOnce)
{
    test::ScriptedServer silent("", [](const std::string&) { return std::string(); });
    CZtMail::Config c = config();
    c.smtp.replyTimeout = 30s;
    CZtMail mail(c);
    mail.SetServer(silent.address(), "", "");
    ASSERT_TRUE(mail.QueueMailJob(job("waiting")));
    std::this_thread::sleep_for(200ms);
    const auto start = Clock::now();
    mail.Stop();
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_EQ(filesUnder(root_ / "data" / "Mail", ".mail").size(), 1u);
}

} // namespace
} // namespace vantry::station::services
