// The FTP uploader against pyftpdlib on the loopback: pictures arrive in the address's folder
// by either way of writing the address, anonymously and with a user, in active and passive
// mode; the local files go; one upload at a time per camera.
#include "station/services/ftp_uploader.h"

#include "mail_test_peers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace vantry::station::services {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Clock;
using ServerPeer = test::MailServerPeer;

// Polls every 20 ms and returns false once the limit passes, so that a failed wait ends in a
// failed ASSERT instead of a hang.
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

// A folder that does not exist gives an empty list rather than the exception directory_iterator
// would throw, and the list is sorted so that its order is the same on every run.
std::vector<fs::path> jpegsIn(const fs::path& folder)
{
    std::vector<fs::path> found;
    if (fs::exists(folder))
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path().extension() == ".jpg")
                found.push_back(entry.path());
    std::sort(found.begin(), found.end());
    return found;
}

// In the rows: the scheme may be left out or written in any case, the port defaults to 21, the
// path defaults to "/", and spaces around the text are trimmed. Another scheme, an empty host, a
// port above 65535 and a user part are all refused.
TEST(FtpAddress, SchemeHostPortAndPath)
{
    struct Case {
        const char* text;
        bool valid;
        const char* host;
        int port;
        const char* path;
    };
    for (const Case& c : {
             Case { "ftp.example.com/cams", true, "ftp.example.com", 21, "/cams" },
             Case { "ftp://ftp.example.com:2121/a/b", true, "ftp.example.com", 2121, "/a/b" },
             Case { "FTP://host", true, "host", 21, "/" },
             Case { " host:21/x ", true, "host", 21, "/x" },
             Case { "http://host/x", false, "", 0, "" },
             Case { "ftp:///x", false, "", 0, "" },
             Case { "host:99999/x", false, "", 0, "" },
             Case { "user@host/x", false, "", 0, "" },
             Case { "", false, "", 0, "" },
         }) {
        const FtpTarget target = parseFtpAddress(c.text);
        EXPECT_EQ(target.valid, c.valid) << c.text;
        // An invalid target's fields are not checked, because the rows leave them empty.
        if (c.valid) {
            EXPECT_EQ(target.host, c.host) << c.text;
            EXPECT_EQ(target.port, c.port) << c.text;
            EXPECT_EQ(target.path, c.path) << c.text;
        }
    }
}

class FtpUpload : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/vantry-ftp-XXXXXX";
        // mkdtemp rewrites the trailing Xs inside the writable array and returns it, which gives
        // each run a folder of its own.
        root_ = ::mkdtemp(pattern);
        // Only "incoming" exists on the server, so an address pointing at another folder fails on
        // purpose.
        fs::create_directories(root_ / "server" / "incoming");
    }
    void TearDown() override { fs::remove_all(root_); }

    // The camera is 0, and every picture is a flat grey 320 x 240. The availability callback
    // counts the frames taken, which lets a test prove that no extra pictures were made.
    FtpUploader::Config config(std::chrono::milliseconds interval = 1000ms)
    {
        FtpUploader::Config c;
        c.dataFolder = (root_ / "data").string();
        c.camera = 0;
        c.pictureInterval = interval;
        c.frames = test::flatCamera(320, 240, 120, [this](int) {
            ++frames_;
            return true;
        });
        // log_ is guarded by mutex_, because the test reads it while the uploader may still be
        // writing lines.
        c.textLog = [this](const std::string& text) {
            std::lock_guard lock(mutex_);
            log_.push_back(text);
        };
        return c;
    }

    fs::path root_;
    std::atomic<int> frames_ { 0 };
    std::mutex mutex_;
    std::vector<std::string> log_;
};

TEST_F(FtpUpload, TwoPicturesArriveEitherWayOfWritingTheAddress)
{
    ServerPeer server(root_ / "server", { "--user", "station", "--password", "s3cret" }, "ftp_peer.py");
    ASSERT_GT(server.port(), 0);
    const std::string port = std::to_string(server.port());
    struct Case {
        std::string address, user, password;
        bool passive;
    };
    // The first case is an address without a scheme, logging in anonymously, in active mode. The
    // second uses the ftp scheme with the server's user and passive mode.
    for (const Case& c : { Case { "127.0.0.1:" + port + "/incoming", "", "", false },
                           Case { "ftp://127.0.0.1:" + port + "/incoming", "station", "s3cret", true } }) {
        // The previous case's pictures are removed so that the count that follows belongs to this
        // case alone.
        for (const fs::path& old : jpegsIn(root_ / "server" / "incoming"))
            fs::remove(old);
        // The fields are, in order: address, user, password, two pictures, size code 2, and the
        // passive flag.
        FtpSettings settings { c.address, c.user, c.password, 2, 2, c.passive };
        FtpUploader uploader(config(), settings);
        ASSERT_TRUE(uploader.onEvent());
        ASSERT_TRUE(waitFor([&] { return !uploader.isUploading(); }));
        EXPECT_EQ(uploader.uploadedCount(), 2u) << c.address;
        const auto arrived = jpegsIn(root_ / "server" / "incoming");
        ASSERT_EQ(arrived.size(), 2u) << c.address;
        for (const fs::path& file : arrived) {
            // The names begin with "C1-" for camera 0, which is one higher as in the other texts.
            EXPECT_EQ(file.filename().string().rfind("C1-", 0), 0u);
            std::ifstream in(file, std::ios::binary);
            const std::string bytes { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
            ASSERT_GE(bytes.size(), 4u);
            EXPECT_EQ(static_cast<uint8_t>(bytes[0]), 0xFF); // whole, in image mode
            EXPECT_EQ(static_cast<uint8_t>(bytes[bytes.size() - 1]), 0xD9);
        }
        // After an upload the local copies are gone and the upload folder is left empty.
        EXPECT_TRUE(jpegsIn(uploader.uploadFolder()).empty());
        EXPECT_TRUE(fs::is_empty(uploader.uploadFolder()));
    }
}

TEST_F(FtpUpload, AnEventDuringAnUploadAddsNoPictures)
{
    ServerPeer server(root_ / "server", {}, "ftp_peer.py");
    ASSERT_GT(server.port(), 0);
    FtpSettings settings { "127.0.0.1:" + std::to_string(server.port()) + "/incoming", "", "", 3, 0, true };
    // The 300 ms picture interval keeps the upload running long enough for the second event to
    // arrive while it is still in progress.
    FtpUploader uploader(config(300ms), settings);
    ASSERT_TRUE(uploader.onEvent());
    EXPECT_FALSE(uploader.onEvent());
    ASSERT_TRUE(waitFor([&] { return !uploader.isUploading(); }));
    EXPECT_EQ(uploader.eventsDuringUpload(), 1u);
    // Three frames for three pictures proves that the refused event took none.
    EXPECT_EQ(frames_, 3);
    // Three pictures within a second or so share names; what arrived is the count uploaded.
    EXPECT_EQ(uploader.uploadedCount(), 3u);
    // The next event uploads again.
    ASSERT_TRUE(uploader.onEvent());
    ASSERT_TRUE(waitFor([&] { return !uploader.isUploading(); }));
    // The count adds up over uploads: 3 plus 3 makes 6.
    EXPECT_EQ(uploader.uploadedCount(), 6u);
}

TEST_F(FtpUpload, FailuresEndTheUploadWithALineAndNoLeftoverFile)
{
    ServerPeer server(root_ / "server", { "--user", "station", "--password", "s3cret" }, "ftp_peer.py");
    ASSERT_GT(server.port(), 0);
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    // Four ways to fail: a server folder that is missing, a wrong password, a port nobody listens
    // on, and an address with a scheme other than FTP.
    for (const FtpSettings& settings :
         { FtpSettings { host + "/missing/folder", "", "", 2, 0, true },
           FtpSettings { host + "/incoming", "station", "wrong", 2, 0, true },
           FtpSettings { "127.0.0.1:" + std::to_string(test::freeLoopbackPort()) + "/x", "", "", 2, 0, true },
           FtpSettings { "http://example.com/x", "", "", 2, 0, true } }) {
        {
            // The braces release the lock before the uploader starts, so that the uploader's log
            // callback can take it.
            std::lock_guard lock(mutex_);
            log_.clear();
        }
        FtpUploader uploader(config(10ms), settings);
        ASSERT_TRUE(uploader.onEvent());
        ASSERT_TRUE(waitFor([&] { return !uploader.isUploading(); }));
        EXPECT_EQ(uploader.uploadedCount(), 0u) << settings.address;
        EXPECT_TRUE(fs::is_empty(uploader.uploadFolder())) << settings.address;
        std::lock_guard lock(mutex_);
        // Each failure writes exactly one line, and no picture stays behind locally.
        EXPECT_EQ(log_.size(), 1u) << settings.address;
    }
    // Not even the case with a wrong password left a file on the server.
    EXPECT_TRUE(jpegsIn(root_ / "server" / "incoming").empty());
}

} // namespace
} // namespace vantry::station::services
