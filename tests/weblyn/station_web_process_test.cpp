// The station with remote viewing in a browser switched on, as a user would run it.
#include "test_support/free_port.h"
#include "hub_test_support.h"

#include "common/log_texts.h"
#include "common/station_settings.h"
#include "test_support/child_process.h"
#include "test_support/http_client.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

namespace vantry::station {
namespace {

using test::countEntries;
using test::readLogFile;
using vantry::test::httpRequest;
using vantry::test::HttpOptions;

const std::string kStation = std::string(VANTRY_TEST_BIN_DIR) + "/vantry";
constexpr const char* kLoginPassword = "open sesame";
constexpr const char* kViewerPassword = "viewpw";
constexpr auto kStartLimit = std::chrono::seconds(40);

using vantry::test::freePort;

// Width and height from a baseline JPEG's frame header, {0, 0} when there is none.
std::pair<int, int> jpegSize(const std::string& jpeg)
{
    if (jpeg.size() < 4 || static_cast<uint8_t>(jpeg[0]) != 0xFF || static_cast<uint8_t>(jpeg[1]) != 0xD8)
        return { 0, 0 };
    for (size_t i = 2; i + 9 < jpeg.size(); ++i) {
        if (static_cast<uint8_t>(jpeg[i]) == 0xFF && static_cast<uint8_t>(jpeg[i + 1]) == 0xC0) {
            const auto byte = [&jpeg](size_t at) { return static_cast<int>(static_cast<uint8_t>(jpeg[at])); };
            return { byte(i + 7) * 256 + byte(i + 8), byte(i + 5) * 256 + byte(i + 6) };
        }
    }
    return { 0, 0 };
}

struct Answer {
    int result = -99;
    std::string reply;
};

class WebStation : public ::testing::Test {
protected:
    void SetUp() override { port_ = freePort(); }

    // Settings as the tests need them, then the station; true once it serves.
    bool startStation(const std::function<void(common::StationSettings&)>& adjust = {},
                      std::vector<std::string> environment = {}, const std::string& awaited = "The web server serves")
    {
        folders_.write("vantry.ini", "[Log]\nfCountInRemoteConnections=1\n");
        common::StationSettings settings;
        if (!settings.Load(folders_.file("vantry.ini")))
            return false;
        settings.loginRequired = 1;
        settings.loginPassword = kLoginPassword;
        settings.webServerEnabled = 1;
        settings.webServerPort = port_;
        settings.webPictureWidth = 320;
        settings.webPictureHeight = 240;
        settings.servedCameraMask = 0x3; // cameras 1 and 2
        settings.videoServerPasswordCheck = 1;
        settings.videoServerPassword = kViewerPassword;
        if (adjust)
            adjust(settings);
        if (!settings.Save())
            return false;
        environment.push_back("VANTRY_TEST_FILE_SECONDS=4");
        station_ = std::make_unique<vantry::test::ChildProcess>(std::vector<std::string> { kStation, "--headless", "--demo" },
                                                                environment);
        return test::waitFor([this, &awaited] { return folders_.read("vantry.log").find(awaited) != std::string::npos; },
                             kStartLimit);
    }

    void TearDown() override
    {
        if (station_ && station_->running()) {
            EXPECT_EQ(station_->stop(SIGTERM), 0);
        }
    }

    HttpOptions viewer() const { return vantry::test::withDigest(kViewerPassword); }

    Answer command(int channel, const std::string& name, const std::string& password = kLoginPassword)
    {
        const auto response = httpRequest(port_, "/command",
                                          vantry::test::postForm("channel=" + std::to_string(channel) + "&command=" + name
                                                                     + "&password=" + vantry::test::formEscape(password),
                                                                 kViewerPassword));
        Answer answer;
        std::smatch match;
        static const std::regex json(R"re(^\{"result": (-?[0-9]+), "reply": "(.*)"\}$)re");
        if (response.status == 200 && response.contentType == "application/json" && std::regex_match(response.body, match, json)) {
            answer.result = std::stoi(match[1]);
            answer.reply = match[2];
        }
        return answer;
    }

    std::vector<std::filesystem::path> recordFiles(int camera)
    {
        std::vector<std::filesystem::path> files;
        std::error_code error;
        const std::string folder = folders_.file("records");
        for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
             !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
            const std::string path = it->path().string();
            if (it->path().extension() == ".avi" && path.find("0" + std::to_string(camera + 1)) != std::string::npos)
                files.push_back(it->path());
        }
        return files;
    }

    uintmax_t recordBytes(int camera)
    {
        uintmax_t total = 0;
        for (const auto& file : recordFiles(camera)) {
            std::error_code error;
            const auto size = std::filesystem::file_size(file, error);
            if (!error)
                total += size;
        }
        return total;
    }

    vantry::test::PrivateFolders folders_;
    int port_ = 0;
    std::unique_ptr<vantry::test::ChildProcess> station_;
};

TEST_F(WebStation, PagesPicturesCommandsAndLiveVideo)
{
    ASSERT_TRUE(startStation()) << folders_.read("vantry.log");
    // The page needs the viewers' password; with it, the station's own page arrives.
    EXPECT_EQ(httpRequest(port_, "/").status, 401);
    EXPECT_EQ(httpRequest(port_, "/", vantry::test::withDigest("wrong")).status, 401);
    const auto page = httpRequest(port_, "/", viewer());
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("Remote commands"), std::string::npos);
    EXPECT_EQ(httpRequest(port_, "/vantry.js", viewer()).status, 200);

    // Loading the page is a browser connection in the log.
    const std::string connection = common::logtext::fill(common::logtext::kBrowserConnection, "127.0.0.1");
    EXPECT_TRUE(test::waitFor([&] { return countEntries(readLogFile(folders_.file("Log.Dat")), connection, -1) == 1; }));

    // Camera 2's picture: a fresh 320 x 240 JPEG of live video once the pictures run (until
    // then the placeholder stands in).
    const std::string logo = httpRequest(port_, "/logo.jpg", viewer()).body;
    ASSERT_FALSE(logo.empty());
    std::string first;
    ASSERT_TRUE(test::waitFor([&] {
        const auto picture = httpRequest(port_, "/Cam02.jpg", viewer());
        first = picture.body;
        return picture.status == 200 && picture.headers.find("Cache-Control: no-store") != std::string::npos
            && first != logo && jpegSize(first) == std::make_pair(320, 240);
    }, std::chrono::seconds(15)));
    EXPECT_TRUE(test::waitFor([&] { return httpRequest(port_, "/Cam02.jpg", viewer()).body != first; }, std::chrono::seconds(5)))
        << "the picture is refreshed";
    // Cameras outside the mask show the placeholder.
    EXPECT_TRUE(test::waitFor([&] {
        return httpRequest(port_, "/Cam03.jpg", viewer()).body == logo && httpRequest(port_, "/Cam04.jpg", viewer()).body == logo
            && std::filesystem::exists(folders_.file("Web/Cam03.jpg"));
    }));

    // Commands: with a login password the station starts logged out, also without a window;
    // a remote login and logout switch it.
    EXPECT_EQ(command(0, "Ask_LogIn_State").reply, "Result: Logged out!");
    Answer answer = command(0, "Cmd_Record_Start");
    EXPECT_EQ(answer.result, -1);
    EXPECT_EQ(answer.reply, "Result: You must log in first!");
    answer = command(0, "Ask_LogIn_State", "not it");
    EXPECT_EQ(answer.reply, "Result: The password is not correct!");
    EXPECT_EQ(command(0, "Cmd_LogIn").result, 1);
    answer = command(0, "Cmd_LogOut");
    EXPECT_EQ(answer.result, 1);
    EXPECT_EQ(answer.reply, "Result: Log out successfully!");
    EXPECT_EQ(command(0, "Ask_LogIn_State").reply, "Result: Logged out!");
    EXPECT_EQ(command(0, "Cmd_LogIn").result, 1);
    EXPECT_EQ(command(0, "Ask_Record_State").result, 0);

    answer = command(0, "Cmd_Record_Start");
    EXPECT_EQ(answer.result, 1);
    EXPECT_EQ(answer.reply, "Result: Start the video recording successfully!");
    EXPECT_EQ(command(0, "Ask_Record_State").reply, "Result: The video recording is on!");
    EXPECT_TRUE(test::waitFor([&] { return recordBytes(0) > 0; }, std::chrono::seconds(15))) << "the record file appears";
    EXPECT_EQ(command(0, "Cmd_Detection_Start").result, 1);
    EXPECT_TRUE(test::waitFor([&] { return command(0, "Ask_Detection_State").result == 1; }));

    // Live video of camera 1: at least five pictures a second.
    const auto live = httpRequest(port_, "/live/1.mjpg", [&] {
        auto options = viewer();
        options.timeoutMs = 3000;
        return options;
    }());
    size_t parts = 0;
    for (size_t at = live.body.find("Content-Type: image/jpeg"); at != std::string::npos;
         at = live.body.find("Content-Type: image/jpeg", at + 1))
        ++parts;
    EXPECT_GE(parts, 15u) << "three seconds of live video";
    EXPECT_EQ(httpRequest(port_, "/live/3.mjpg", viewer()).status, 404) << "camera 3 is not served";

    answer = command(0, "Cmd_Record_Stop");
    EXPECT_EQ(answer.reply, "Result: Stop the video recording successfully!");
    EXPECT_EQ(command(0, "Cmd_Detection_Stop").result, 1);
    EXPECT_TRUE(test::waitFor([&] { return command(0, "Ask_Detection_State").result == 0; }));
    EXPECT_EQ(command(0, "Ask_Record_State").result, 0);

    // The stream server switch, then the web server switching itself off: the answer still
    // arrives, then the port closes and the switch is saved.
    EXPECT_EQ(command(0, "Ask_VideoServer_State").result, 0);
    EXPECT_EQ(command(0, "Cmd_VideoServer_Start").reply, "Result: Video server is started successfully!");
    EXPECT_EQ(command(0, "Ask_VideoServer_State").result, 1);
    EXPECT_EQ(command(0, "Ask_WebServer_State").reply, "Result: The web server is on!");
    EXPECT_EQ(command(0, "Cmd_WebServer_Stop").reply, "Result: Web server is stopped successfully!");
    EXPECT_TRUE(test::waitFor([&] { return httpRequest(port_, "/", viewer()).status == 0; }));
    EXPECT_NE(folders_.read("vantry.ini").find("[WebServer]\nfEnable=0"), std::string::npos);
    EXPECT_TRUE(station_->running());

    const auto entries = readLogFile(folders_.file("Log.Dat"));
    EXPECT_GE(countEntries(entries, std::string(common::logtext::kStartRoundTheClock), 0), 1);
    EXPECT_GE(countEntries(entries, std::string(common::logtext::kStopRoundTheClock), 0), 1);
    EXPECT_EQ(countEntries(entries, std::string(common::logtext::kLogin), -1), 2);
    EXPECT_EQ(countEntries(entries, std::string(common::logtext::kLogout), -1), 1);
}

TEST_F(WebStation, HostileClientsLeaveTheStationServingAndRecording)
{
    ASSERT_TRUE(startStation()) << folders_.read("vantry.log");
    ASSERT_EQ(command(0, "Cmd_LogIn").result, 1);
    ASSERT_EQ(command(0, "Cmd_Record_Start").result, 1);
    ASSERT_TRUE(test::waitFor([&] { return recordBytes(0) > 0; }, std::chrono::seconds(15)));
    const auto normalClientServed = [this] {
        const auto start = std::chrono::steady_clock::now();
        const auto page = httpRequest(port_, "/Index.html", viewer());
        return page.status == 200 && std::chrono::steady_clock::now() - start < std::chrono::seconds(1);
    };

    // Traversal, with the right password even: nothing outside the web folder.
    folders_.write("outside.txt", "OUTSIDE-SECRET");
    for (const char* path : { "/../outside.txt", "/%2e%2e/outside.txt", "/..%2foutside.txt", "/..%5coutside.txt",
                              "//etc/passwd", "/../vantry.ini", "/%2e%2e%2fvantry.ini", "/.%2e/Log.Dat" }) {
        const auto answer = httpRequest(port_, path, viewer());
        EXPECT_NE(answer.status, 200) << path;
        EXPECT_EQ(answer.body.find("OUTSIDE-SECRET"), std::string::npos) << path;
        EXPECT_EQ(answer.body.find("[Preference]"), std::string::npos) << path;
    }

    // 200 connections at once.
    std::vector<int> flood;
    for (int i = 0; i < 200; ++i)
        if (const int fd = vantry::test::connectLoopback(port_, "127.0.0.9"); fd >= 0)
            flood.push_back(fd);
    // Slow-drip headers from another address.
    std::vector<int> drips;
    for (int i = 0; i < 4; ++i)
        if (const int fd = vantry::test::connectLoopback(port_, "127.0.0.10"); fd >= 0) {
            ::send(fd, "GET /Ind", 8, MSG_NOSIGNAL);
            drips.push_back(fd);
        }
    EXPECT_TRUE(normalClientServed());
    for (const int fd : flood)
        ::close(fd);

    // Ten megabytes of body, and garbage.
    const int body = vantry::test::connectLoopback(port_, "127.0.0.11");
    const std::string head = "POST /command HTTP/1.1\r\nHost: x\r\nContent-Length: 10485760\r\n\r\n";
    ::send(body, head.data(), head.size(), MSG_NOSIGNAL);
    const std::string chunk(64 * 1024, 'x');
    for (int i = 0; i < 160; ++i)
        if (::send(body, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) <= 0)
            break;
    ::close(body);
    for (const char* garbage : { "\x16\x03\x01\x00\x05hello\r\n\r\n", "GARBAGE\r\n\r\n", "GET / HTTP/7.0\r\n\r\n" })
        vantry::test::rawRequest(port_, garbage, "127.0.0.12", std::chrono::milliseconds(300));
    EXPECT_TRUE(normalClientServed());
    for (const int fd : drips)
        ::close(fd);

    // Recording went on throughout.
    const uintmax_t before = recordBytes(0);
    EXPECT_TRUE(test::waitFor([&] { return recordBytes(0) > before; }, std::chrono::seconds(10)));
    EXPECT_EQ(command(0, "Ask_Record_State").result, 1);
    EXPECT_TRUE(station_->running());
    EXPECT_NE(folders_.read("vantry.log").find("Web server: "), std::string::npos) << "the refusals are logged";
}

TEST_F(WebStation, PicturesStopWhenBrowsersLeaveAndStartAgainWhenAsked)
{
    ASSERT_TRUE(startStation({}, { "VANTRY_TEST_WEB_CHECK_MS=1000" })) << folders_.read("vantry.log");
    const std::string picture = folders_.file("Web/Cam01.jpg");
    const auto modified = [&picture] {
        std::error_code error;
        return std::filesystem::last_write_time(picture, error);
    };
    ASSERT_TRUE(test::waitFor([&] {
        httpRequest(port_, "/Cam01.jpg", viewer());
        return std::filesystem::exists(picture);
    }, std::chrono::seconds(10)));
    // Kept fresh while asked for (each request may be the one that starts the pictures
    // again after a check found nobody connected)...
    auto seen = modified();
    EXPECT_TRUE(test::waitFor([&] {
        httpRequest(port_, "/Cam01.jpg", viewer());
        return modified() != seen;
    }, std::chrono::seconds(10)));
    // ...and left alone once no browser is connected at the check.
    const auto stable = [&] {
        const auto before = modified();
        vantry::test::pumpEvents(std::chrono::milliseconds(2500));
        return modified() == before;
    };
    EXPECT_TRUE(test::waitFor(stable, std::chrono::seconds(15)));
    // The next request starts the pictures again.
    seen = modified();
    EXPECT_TRUE(test::waitFor([&] {
        httpRequest(port_, "/Cam01.jpg", viewer());
        return modified() != seen;
    }, std::chrono::seconds(10)));
}

TEST_F(WebStation, AnEditedPageIsKeptAndATakenPortIsLoggedWithItsReason)
{
    std::filesystem::create_directories(folders_.file("Web"));
    folders_.write("Web/Index.html", "<html>our own page</html>");
    // Somebody else listens on the port.
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port_));
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 5), 0);
    const std::string reason = "cannot listen on TCP port " + std::to_string(port_) + ": Address already in use";
    EXPECT_TRUE(startStation({}, {}, reason)) << folders_.read("vantry.log");
    const std::string entry = "The web server cannot listen on TCP port " + std::to_string(port_) + ".";
    EXPECT_TRUE(test::waitFor([&] { return countEntries(readLogFile(folders_.file("Log.Dat")), entry, -1) == 1; }));
    ::close(holder);
    EXPECT_EQ(folders_.read("Web/Index.html"), "<html>our own page</html>");
    for (const char* name : { "logo.jpg", "vantry.js", "vantry.css" })
        EXPECT_TRUE(std::filesystem::exists(folders_.file(std::string("Web/") + name))) << name;
}

TEST_F(WebStation, PortEightyTakenFallsBackToEightyTwoAndKeepsIt)
{
    const auto bindable = [](int port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(static_cast<uint16_t>(port));
        const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 5) == 0;
        return ok ? fd : (::close(fd), -1);
    };
    const int holder = bindable(80);
    const int probe = bindable(82);
    if (holder < 0 || probe < 0) {
        if (holder >= 0)
            ::close(holder);
        if (probe >= 0)
            ::close(probe);
        GTEST_SKIP() << "ports 80 and 82 are not both available to this test";
    }
    ::close(probe);
    port_ = 82;
    EXPECT_TRUE(startStation([](common::StationSettings& s) { s.webServerPort = 80; }, {},
                             "The web server uses TCP port 82 in place of 80."))
        << folders_.read("vantry.log");
    EXPECT_EQ(httpRequest(82, "/", viewer()).status, 200);
    EXPECT_EQ(station_->stop(SIGTERM), 0);
    ::close(holder);
    EXPECT_NE(folders_.read("vantry.ini").find("nTCPPort=82"), std::string::npos);
}

} // namespace
} // namespace vantry::station
