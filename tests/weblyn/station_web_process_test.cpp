// The station with remote viewing in a browser switched on, as a user would run it.
#include "test_support/free_port.h"
#include "hub_test_support.h"

#include "common/log_texts.h"
#include "common/station_settings.h"
#include "platform/ini_profile.h"
#include "test_support/child_process.h"
#include "test_support/http_client.h"
#include "test_support/temp_folder.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <tuple>

namespace vantry::station {
namespace {

using test::countEntries;
using test::readLogFile;
using vantry::test::httpRequest;
using vantry::test::HttpOptions;

// The station program from the build and the Python TLS probe from the source tree.
const std::string kStation = std::string(VANTRY_TEST_BIN_DIR) + "/vantry";
const std::string kTlsProbe = std::string(VANTRY_SOURCE_DIR) + "/tests/weblyn/tls_probe.py";
// The login password unlocks the remote commands; the viewers' password is the digest password for
// every page and also for the command form.
constexpr const char* kLoginPassword = "open sesame";
constexpr const char* kViewerPassword = "viewpw";
constexpr auto kStartLimit = std::chrono::seconds(40);

using vantry::test::freePort;

// Width and height from a baseline JPEG's frame header, {0, 0} when there is none.
std::pair<int, int> jpegSize(const std::string& jpeg)
{
    // A JPEG must begin with the start-of-image marker 0xFF 0xD8; then the bytes are scanned for
    // the baseline frame header marker 0xFF 0xC0, and progressive or other frame types give {0,
    // 0}.
    if (jpeg.size() < 4 || static_cast<uint8_t>(jpeg[0]) != 0xFF || static_cast<uint8_t>(jpeg[1]) != 0xD8)
        return { 0, 0 };
    // i + 9 < size keeps i + 8, the last byte read, inside the string.
    for (size_t i = 2; i + 9 < jpeg.size(); ++i) {
        if (static_cast<uint8_t>(jpeg[i]) == 0xFF && static_cast<uint8_t>(jpeg[i + 1]) == 0xC0) {
            const auto byte = [&jpeg](size_t at) { return static_cast<int>(static_cast<uint8_t>(jpeg[at])); };
            // After the marker come two length bytes and one precision byte, then height and width
            // as big-endian 16-bit numbers; the pair returned is width first. Bytes 00 F0 01 40 at
            // i + 5 to i + 8 give height 240 and width 320, so {320, 240}.
            return { byte(i + 7) * 256 + byte(i + 8), byte(i + 5) * 256 + byte(i + 6) };
        }
    }
    return { 0, 0 };
}

struct Answer {
    // -99 means no JSON answer was parsed, as when the station refuses with 403 and no body the
    // regex accepts; tests compare against it.
    int result = -99;
    std::string reply;
};

class WebStation : public ::testing::Test {
protected:
    // A fresh free port for each test; the station itself is started by the test through
    // startStation.
    void SetUp() override { port_ = freePort(); }

    // Settings as the tests need them, then the station; true once it serves.
    bool startStation(const std::function<void(common::StationSettings&)>& adjust = {}, std::vector<std::string> environment = {},
                      const std::string& awaited = "The web server serves")
    {
        // The file holds only the [Log] option before loading, so everything else comes from what
        // StationSettings makes of a file without it.
        folders_.write("vantry.ini", "[Log]\nfCountInRemoteConnections=1\n");
        common::StationSettings settings;
        if (!settings.load(folders_.file("vantry.ini")))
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
        // Plain HTTP unless a test asks for HTTPS (a new station would start with it).
        settings.webHttps = 0;
        // adjust runs after the common settings, so a test can override any of them, such as the
        // port or the passwords.
        if (adjust)
            adjust(settings);
        if (!settings.save())
            return false;
        // The raw keys are written after save, so they stand in the file whatever save wrote for
        // the same key; the edit uses the private file mode.
        if (!iniKeys_.empty()) {
            const bool edited = platform::updateProfile(folders_.file("vantry.ini"), platform::kPrivateFileMode,
                                                        [this](platform::IniDocument& document) {
                                                            for (const auto& [section, key, value] : iniKeys_)
                                                                document.writeString(section, key, value);
                                                        });
            if (!edited)
                return false;
        }
        // Appended to every start, after any environment entries the test gave.
        environment.push_back("VANTRY_TEST_FILE_SECONDS=4");
        station_ = std::make_unique<vantry::test::ChildProcess>(std::vector<std::string> { kStation, "--headless", "--demo" },
                                                                environment);
        // awaited is captured by reference and stays valid because waitFor returns before
        // startStation does.
        return test::waitFor([this, &awaited] { return folders_.read("vantry.log").find(awaited) != std::string::npos; },
                             kStartLimit);
    }

    // A station still running is stopped with SIGTERM and must exit with 0, so every test also
    // checks a clean shutdown; tests that stopped it and reset station_ themselves skip this.
    void TearDown() override
    {
        if (station_ && station_->running()) {
            EXPECT_EQ(station_->stop(SIGTERM), 0);
        }
    }

    HttpOptions viewer() const { return vantry::test::withDigest(kViewerPassword); }

    // POSTs the command form with the viewers' digest password. source picks the local address the
    // request comes from, which the per-address limits count. Only a JSON body of exactly the
    // expected shape fills the answer; otherwise result stays -99 and reply empty. A body
    // {"result": -1, "reply": "Result: You must log in first!"} gives -1 and that reply text.
    Answer command(int channel, const std::string& name, const std::string& password = kLoginPassword,
                   const std::string& source = {}, long* status = nullptr)
    {
        auto options = vantry::test::postForm("channel=" + std::to_string(channel) + "&command=" + name
                                                  + "&password=" + vantry::test::formEscape(password),
                                              kViewerPassword);
        options.source = source;
        const auto response = httpRequest(port_, "/command", options);
        if (status)
            *status = response.status;
        Answer answer;
        std::smatch match;
        // Built once for all calls; the reply is captured as it stands, without undoing any
        // escapes.
        static const std::regex json(R"re(^\{"result": (-?[0-9]+), "reply": "(.*)"\}$)re");
        if (response.contentType == "application/json" && std::regex_match(response.body, match, json)) {
            answer.result = std::stoi(match[1]);
            answer.reply = match[2];
        }
        return answer;
    }

    // camera is zero-based: camera 0 matches .avi files whose path contains "01".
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

    // A file that vanishes between listing and sizing is skipped through the error code instead of
    // throwing.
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

    // Keys written into vantry.ini as they stand, after the settings (section, key, value).
    std::vector<std::tuple<std::string, std::string, std::string>> iniKeys_;
    vantry::test::PrivateFolders folders_;
    int port_ = 0;
    // Null until startStation runs; tests that restart the station reset it in between.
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
    ASSERT_TRUE(test::waitFor(
        [&] {
            const auto picture = httpRequest(port_, "/Cam02.jpg", viewer());
            first = picture.body;
            // A live picture must come with status 200, the no-store header, a body unlike the
            // placeholder and the 320 x 240 size set in startStation.
            return picture.status == 200 && picture.headers.find("Cache-Control: no-store") != std::string::npos && first != logo
                && jpegSize(first) == std::make_pair(320, 240);
        },
        std::chrono::seconds(15)));
    EXPECT_TRUE(test::waitFor([&] { return httpRequest(port_, "/Cam02.jpg", viewer()).body != first; }, std::chrono::seconds(5)))
        << "the picture is refreshed";
    // Cameras outside the mask show the placeholder.
    EXPECT_TRUE(test::waitFor([&] {
        // Cameras 3 and 4 lie outside the mask 0x3, so they get the placeholder, and their picture
        // file is still written in the web folder.
        return httpRequest(port_, "/Cam03.jpg", viewer()).body == logo && httpRequest(port_, "/Cam04.jpg", viewer()).body == logo
            && std::filesystem::exists(folders_.file("Web/Cam03.jpg"));
    }));

    // Commands: with a login password the station starts logged out, also without a window;
    // a remote login and logout switch it.
    EXPECT_EQ(command(0, "Ask_LogIn_State").reply, "Result: Logged out!");
    // Before a login, a switching command is refused with -1.
    Answer answer = command(0, "Cmd_Record_Start");
    EXPECT_EQ(answer.result, -1);
    EXPECT_EQ(answer.reply, "Result: You must log in first!");
    // A wrong password is reported even for a query.
    answer = command(0, "Ask_LogIn_State", "not it");
    EXPECT_EQ(answer.reply, "Result: The password is not correct!");
    EXPECT_EQ(command(0, "Cmd_LogIn").result, 1);
    answer = command(0, "Cmd_LogOut");
    EXPECT_EQ(answer.result, 1);
    EXPECT_EQ(answer.reply, "Result: Log out successfully!");
    EXPECT_EQ(command(0, "Ask_LogIn_State").reply, "Result: Logged out!");
    EXPECT_EQ(command(0, "Cmd_LogIn").result, 1);
    // 0 means recording is off.
    EXPECT_EQ(command(0, "Ask_Record_State").result, 0);

    answer = command(0, "Cmd_Record_Start");
    EXPECT_EQ(answer.result, 1);
    EXPECT_EQ(answer.reply, "Result: Start the video recording successfully!");
    EXPECT_EQ(command(0, "Ask_Record_State").reply, "Result: The video recording is on!");
    // Recording on is proved by a record file of camera 1 with bytes in it.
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
    // Camera 3 is outside the mask, so its stream is 404.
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
    // After the web server stops itself, no connection is made and the status reads 0.
    EXPECT_TRUE(test::waitFor([&] { return httpRequest(port_, "/", viewer()).status == 0; }));
    // The switch-off is saved to the settings file, and the station keeps running.
    EXPECT_NE(folders_.read("vantry.ini").find("[WebServer]\nfEnable=0"), std::string::npos);
    EXPECT_TRUE(station_->running());

    const auto entries = readLogFile(folders_.file("Log.Dat"));
    // Two logins and one logout were sent above, hence the exact counts.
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
    // A page answered with 200 in under a second shows the server still serves ordinary clients
    // promptly.
    const auto normalClientServed = [this] {
        const auto start = std::chrono::steady_clock::now();
        const auto page = httpRequest(port_, "/Index.html", viewer());
        return page.status == 200 && std::chrono::steady_clock::now() - start < std::chrono::seconds(1);
    };

    // Traversal, with the right password even: nothing outside the web folder.
    folders_.write("outside.txt", "OUTSIDE-SECRET");
    // Plain, percent-encoded and backslash forms of "..", a doubled slash, and the station's own
    // settings and log; none may answer 200 or let the marker text or the settings section
    // through.
    for (const char* path : { "/../outside.txt", "/%2e%2e/outside.txt", "/..%2foutside.txt", "/..%5coutside.txt", "//etc/passwd",
                              "/../vantry.ini", "/%2e%2e%2fvantry.ini", "/.%2e/Log.Dat" }) {
        const auto answer = httpRequest(port_, path, viewer());
        EXPECT_NE(answer.status, 200) << path;
        EXPECT_EQ(answer.body.find("OUTSIDE-SECRET"), std::string::npos) << path;
        EXPECT_EQ(answer.body.find("[Preference]"), std::string::npos) << path;
    }

    // 200 connections at once.
    std::vector<int> flood;
    // 200 connections held open from one source address without sending anything.
    for (int i = 0; i < 200; ++i)
        if (const int fd = vantry::test::connectLoopback(port_, "127.0.0.9"); fd >= 0)
            flood.push_back(fd);
    // Slow-drip headers from another address.
    std::vector<int> drips;
    // Four connections each send the first eight bytes of a request line and then nothing more.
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
    // Three malformed requests, each given 300 ms for an answer.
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
    // The refused connections leave lines beginning with "Web server: " in the log.
    EXPECT_NE(folders_.read("vantry.log").find("Web server: "), std::string::npos) << "the refusals are logged";
}

TEST_F(WebStation, CommandPasswordGuessesAreLimitedPerAddressAndInTotal)
{
    // No viewers' password: the command password is all that stands between a stranger and
    // the station's switches.
    ASSERT_TRUE(startStation([](common::StationSettings& s) { s.videoServerPasswordCheck = 0; })) << folders_.read("vantry.log");
    long status = 0;
    // Five wrong passwords from one address are still answered with the normal refusal.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(command(0, "Ask_LogIn_State", "guess" + std::to_string(i), "127.0.0.1").reply,
                  "Result: The password is not correct!");
    // The sixth try from that address is refused whatever it holds, for a minute.
    EXPECT_EQ(command(0, "Ask_LogIn_State", kLoginPassword, "127.0.0.1", &status).result, -99);
    EXPECT_EQ(status, 403);
    // A request with no source set comes from the same locked address, as its 403 shows, so pages
    // are shut for it too.
    EXPECT_EQ(httpRequest(port_, "/Index.html").status, 403) << "the address is closed, not only its commands";
    // Others are not held up by it (and their login makes the refusals below the lock-out's,
    // not the login's)...
    EXPECT_EQ(command(0, "Cmd_LogIn", kLoginPassword, "127.0.0.2").result, 1);
    // ...until too many wrong passwords come from everywhere together: then every command
    // waits a minute, also with the right password, and pages are still served.
    for (int a = 0; a < 4; ++a)
        for (int i = 0; i < 4; ++i)
            command(0, "Ask_LogIn_State", "spread" + std::to_string(i), "127.0.0." + std::to_string(20 + a));
    // Sixteen more wrong passwords came from four addresses, four each, below the per-address
    // limit, yet together over a total limit; a command from an unused address with the right
    // password now gets 429 and a JSON result of -1.
    const Answer refused = command(0, "Ask_LogIn_State", kLoginPassword, "127.0.0.3", &status);
    EXPECT_EQ(refused.result, -1) << refused.reply;
    EXPECT_EQ(status, 429);
    EXPECT_EQ(command(0, "Cmd_Record_Start", kLoginPassword, "127.0.0.2", &status).result, -1);
    EXPECT_EQ(status, 429);
    vantry::test::HttpOptions page;
    page.source = "127.0.0.3";
    // Pages are still served while commands are held.
    EXPECT_EQ(httpRequest(port_, "/Index.html", page).status, 200);
    EXPECT_EQ(command(0, "Ask_Record_State", kLoginPassword, "127.0.0.4").result, -1);
    // The log names the address with its five wrong passwords and the commands being refused.
    EXPECT_TRUE(test::waitFor([&] {
        const std::string log = folders_.read("vantry.log");
        return log.find("127.0.0.1 gave a wrong password 5 times") != std::string::npos
            && log.find("commands are refused for") != std::string::npos;
    })) << folders_.read("vantry.log");
}

TEST_F(WebStation, TheBindAddressNarrowsWhereTheServerListens)
{
    iniKeys_.emplace_back("WebServer", "sBindAddress", "127.0.0.1");
    ASSERT_TRUE(startStation()) << folders_.read("vantry.log");
    EXPECT_EQ(httpRequest(port_, "/", viewer()).status, 200);
    // The same port on another address of this machine is not served.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in other {};
    other.sin_family = AF_INET;
    other.sin_port = htons(static_cast<uint16_t>(port_));
    other.sin_addr.s_addr = htonl(0x7F000002); // 127.0.0.2
    EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&other), sizeof other), 0);
    ::close(fd);
}

TEST_F(WebStation, ABindAddressThatIsNoAddressFailsTheStartWithItsReason)
{
    iniKeys_.emplace_back("WebServer", "sBindAddress", "not-an-address");
    // The start is awaited by the log line naming the bad value, since the server never serves.
    EXPECT_TRUE(startStation({}, {}, "not-an-address")) << folders_.read("vantry.log");
    // Log.Dat must hold this entry exactly once, and the port must stay closed.
    const std::string entry = "The web server cannot listen on TCP port " + std::to_string(port_) + ".";
    EXPECT_TRUE(test::waitFor([&] { return countEntries(readLogFile(folders_.file("Log.Dat")), entry, -1) == 1; }));
    EXPECT_EQ(httpRequest(port_, "/", viewer()).status, 0);
}

TEST_F(WebStation, StatusFollowsTheStationWithoutAnyPictureRequest)
{
    ASSERT_TRUE(startStation()) << folders_.read("vantry.log");
    // Nobody asks for a picture: the page's badges still follow what the station does.
    static const std::regex recordingOn(
        R"re("number": 1, "served": true, "video": (true|false), "substream": false, "recording": true)re");
    const auto status = [&] { return httpRequest(port_, "/status.json", viewer()).body; };
    // The status must first list camera 1 at all, so the negative check below is not met by an
    // empty status.
    ASSERT_TRUE(test::waitFor([&] { return status().find("\"number\": 1") != std::string::npos; })) << status();
    EXPECT_FALSE(std::regex_search(status(), recordingOn)) << status();
    ASSERT_EQ(command(0, "Cmd_LogIn").result, 1);
    ASSERT_EQ(command(0, "Cmd_Record_Start").result, 1);
    // The recording flag follows within three seconds with no picture request made.
    EXPECT_TRUE(test::waitFor([&] { return std::regex_search(status(), recordingOn); }, std::chrono::seconds(3))) << status();
    ASSERT_EQ(command(0, "Cmd_Record_Stop").result, 1);
    EXPECT_TRUE(test::waitFor([&] { return !std::regex_search(status(), recordingOn); }, std::chrono::seconds(3))) << status();
    // A login password is set, so the status reports commands as available.
    EXPECT_NE(status().find("\"commands\": true"), std::string::npos) << status();
}

TEST_F(WebStation, WithoutALoginPasswordThePageSaysWhereToSetOne)
{
    // No passwords at all, as a first try at home often is.
    ASSERT_TRUE(startStation([](common::StationSettings& s) {
        s.loginRequired = 0;
        s.loginPassword.clear();
        s.videoServerPasswordCheck = 0;
    })) << folders_.read("vantry.log");
    // The reply stays what scripts know...
    EXPECT_EQ(command(0, "Cmd_LogIn", "anything").reply, "Result: Vantry doesn't support Web commands!");
    // ...and the page tells the person in front of it what to do.
    EXPECT_TRUE(test::waitFor([&] {
        return httpRequest(port_, "/status.json").body.find("\"commands\": false") != std::string::npos;
    })) << httpRequest(port_, "/status.json").body;
    const char* browser = nullptr;
    // When both browsers exist, the later candidate is used.
    for (const char* candidate : { "/usr/bin/chromium", "/usr/bin/chromium-browser" })
        if (std::filesystem::exists(candidate))
            browser = candidate;
    if (!browser)
        GTEST_SKIP() << "no Chromium to show the page in";
    vantry::test::TempFolder profile;
    std::string dom;
    const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/";
    // A headless browser loads the page, its virtual time budget lets the page's scripts run, and
    // the resulting DOM is printed; timeout limits the whole run to 60 seconds and browser errors
    // are discarded.
    vantry::test::runCommand("timeout 60 " + std::string(browser)
                                 + " --headless=new --no-sandbox --disable-gpu --no-first-run "
                                   "--user-data-dir="
                                 + vantry::test::shellQuote(profile.path())
                                 + " --virtual-time-budget=5000 "
                                   "--dump-dom "
                                 + vantry::test::shellQuote(url) + " 2>/dev/null",
                             &dom);
    // The page's script must show where to set a login password and must not offer the login
    // prompt.
    EXPECT_NE(dom.find("Commands need a login password: set one in Preferences"), std::string::npos) << dom.substr(0, 3000);
    EXPECT_EQ(dom.find("Log in with the station's password"), std::string::npos);
}

TEST_F(WebStation, AnUntouchedPageOfAnEarlierVersionIsBroughtUpToDate)
{
    std::filesystem::create_directories(folders_.file("Web"));
    std::ifstream old(std::string(VANTRY_SOURCE_DIR) + "/tests/weblyn/fixtures/vantry-js-earlier.js", std::ios::binary);
    const std::string earlier((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
    // Guards against comparing with an empty file when the fixture could not be read.
    ASSERT_GT(earlier.size(), 1000u);
    folders_.write("Web/vantry.js", earlier);
    // The same page with one line of the user's own is the user's page.
    folders_.write("Web/Index.html", "<!-- ours -->\n<html>our own page</html>");
    ASSERT_TRUE(startStation()) << folders_.read("vantry.log");
    // The script file left as an earlier version shipped it is replaced by the current one, while
    // the page with a line of its own stays as it was.
    EXPECT_NE(folders_.read("Web/vantry.js").find("Commands need a login password"), std::string::npos);
    EXPECT_EQ(folders_.read("Web/Index.html"), "<!-- ours -->\n<html>our own page</html>");
}

TEST_F(WebStation, TheWatchOnlyPasswordSeesEverythingAndSwitchesNothing)
{
    constexpr const char* kWatch = "lookonly";
    // A separate watch-only password, alongside the viewers' one.
    ASSERT_TRUE(startStation([](common::StationSettings& s) { s.webViewerPassword = kWatch; })) << folders_.read("vantry.log");
    // 10 seconds by default; the live stream is given 2 seconds so its endless response ends.
    const auto watcher = [](long timeoutMs = 10000) {
        auto options = vantry::test::withDigest(kWatch);
        options.timeoutMs = timeoutMs;
        return options;
    };
    EXPECT_EQ(httpRequest(port_, "/", watcher()).status, 200);
    EXPECT_TRUE(test::waitFor(
        [&] {
            const auto picture = httpRequest(port_, "/Cam01.jpg", watcher());
            return picture.status == 200 && jpegSize(picture.body) == std::make_pair(320, 240);
        },
        std::chrono::seconds(15)));
    const auto live = httpRequest(port_, "/live/1.mjpg", watcher(2000));
    EXPECT_NE(live.body.find("Content-Type: image/jpeg"), std::string::npos);

    const auto asWatcher = [&](const std::string& name, const std::string& password) {
        const auto response = httpRequest(
            port_, "/command",
            vantry::test::postForm("channel=0&command=" + name + "&password=" + vantry::test::formEscape(password), kWatch));
        return response.body;
    };
    const std::string refusal = "{\"result\": -1, \"reply\": \"Result: This password may only watch!\"}";
    for (const char* name :
         { "Cmd_LogIn", "Cmd_LogOut", "Cmd_Record_Start", "Cmd_Record_Stop", "Cmd_Detection_Start", "Cmd_Detection_Stop",
           "Cmd_VideoServer_Start", "Cmd_VideoServer_Stop", "Cmd_WebServer_Start", "Cmd_WebServer_Stop", "Cmd_Close" }) {
        // Every switching command is refused with the same JSON, whether it carries the right
        // login password or none.
        EXPECT_EQ(asWatcher(name, kLoginPassword), refusal) << name;
        EXPECT_EQ(asWatcher(name, ""), refusal) << name << " with no password";
    }
    // Queries are answered normally, and a wrong password is still reported as such.
    EXPECT_EQ(asWatcher("Ask_Record_State", kLoginPassword),
              "{\"result\": 0, \"reply\": \"Result: The video recording is off!\"}");
    EXPECT_EQ(asWatcher("Ask_WebServer_State", kLoginPassword), "{\"result\": 1, \"reply\": \"Result: The web server is on!\"}");
    EXPECT_EQ(asWatcher("Ask_LogIn_State", "wrong"), "{\"result\": -1, \"reply\": \"Result: The password is not correct!\"}");
    // Nothing changed, and the remote password still does everything.
    EXPECT_TRUE(station_->running());
    // The stream server is still off and the login password still switches things.
    EXPECT_EQ(command(0, "Ask_VideoServer_State").result, 0);
    ASSERT_EQ(command(0, "Cmd_LogIn").result, 1);
    EXPECT_EQ(command(0, "Cmd_Record_Start").result, 1);
}

TEST_F(WebStation, ANewStationServesHttpsWithItsOwnCertificateAndThePlainPortRedirects)
{
    const int httpsPort = freePort();
    ASSERT_TRUE(startStation([httpsPort](common::StationSettings& s) {
        s.webHttps = 1;
        s.webHttpsPort = httpsPort;
    })) << folders_.read("vantry.log");
    const std::string certificate = folders_.file("web-cert.pem");
    const std::string key = folders_.file("web-key.pem");
    for (const std::string& file : { certificate, key }) {
        struct stat info {};
        ASSERT_EQ(::stat(file.c_str(), &info), 0) << file;
        // Both generated files are readable and writable by their owner only.
        EXPECT_EQ(info.st_mode & 0777, 0600u) << file;
    }
    std::string text;
    ASSERT_EQ(vantry::test::runCommand(
                  "openssl x509 -noout -text -fingerprint -sha256 -in " + vantry::test::shellQuote(certificate), &text),
              0);
    EXPECT_NE(text.find("ASN1 OID: prime256v1"), std::string::npos) << "ECDSA P-256";
    EXPECT_NE(text.find("IP Address:127.0.0.1"), std::string::npos) << text;
    EXPECT_NE(text.find("CA:FALSE"), std::string::npos);
    const size_t fingerprintAt = text.find("sha256 Fingerprint=");
    ASSERT_NE(fingerprintAt, std::string::npos);
    // The SHA-256 fingerprint printed after the 19-character label is 32 bytes in two-digit hex
    // joined by colons: 32 × 2 + 31 = 95 characters.
    const std::string fingerprint = text.substr(fingerprintAt + 19, 95);
    EXPECT_NE(folders_.read("vantry.log").find("fingerprint " + fingerprint), std::string::npos) << "the log names it";

    // Python's ssl: trusted by the certificate itself, 127.0.0.1 in its names, and only TLS 1.2
    // and 1.3 spoken.
    std::string probe;
    // The probe's output is one line per check; only TLS 1.2 and 1.3 may be accepted.
    vantry::test::runCommand("/usr/bin/python3 " + vantry::test::shellQuote(kTlsProbe) + " " + std::to_string(httpsPort) + " "
                                 + vantry::test::shellQuote(certificate),
                             &probe);
    EXPECT_NE(probe.find("verified=yes\n"), std::string::npos) << probe;
    EXPECT_NE(probe.find("127.0.0.1"), std::string::npos) << probe;
    EXPECT_NE(probe.find("TLSv1=refused"), std::string::npos) << probe;
    EXPECT_NE(probe.find("TLSv1_1=refused"), std::string::npos) << probe;
    EXPECT_NE(probe.find("TLSv1_2=ok"), std::string::npos) << probe;
    EXPECT_NE(probe.find("TLSv1_3=ok"), std::string::npos) << probe;

    // curl: the page over HTTPS with HSTS...
    HttpOptions secure = viewer();
    secure.scheme = "https";
    // The station's own certificate is the only trust anchor given, so the request succeeds only
    // if that certificate serves.
    secure.caFile = certificate;
    const auto page = httpRequest(httpsPort, "/", secure);
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("Remote commands"), std::string::npos);
    EXPECT_NE(page.headers.find("Strict-Transport-Security: max-age="), std::string::npos) << page.headers;
    // A copy of the secure options with the form added, so secure stays a plain page request for
    // later use.
    auto commandOverHttps = secure;
    commandOverHttps.postFields = "channel=0&command=Ask_WebServer_State&password=" + vantry::test::formEscape(kLoginPassword);
    EXPECT_NE(httpRequest(httpsPort, "/command", commandOverHttps).body.find("The web server is on!"), std::string::npos);
    // ...and the plain port leads there for every path, a command included, serving nothing.
    for (const std::string path : { "/", "/Cam01.jpg", "/status.json", "/live/1.mjpg" }) {
        const auto answer = httpRequest(port_, path, viewer());
        EXPECT_EQ(answer.status, 301) << path;
        EXPECT_NE(answer.headers.find("Location: https://127.0.0.1:" + std::to_string(httpsPort) + path), std::string::npos)
            << answer.headers;
    }
    // A POST gets 308, which keeps method and body, and the body holds no command result, so
    // nothing is carried out on the plain port.
    const auto redirected = httpRequest(port_, "/command", vantry::test::postForm("channel=0&command=Cmd_Close&password=x"));
    EXPECT_EQ(redirected.status, 308);
    EXPECT_EQ(redirected.body.find("result"), std::string::npos);

    // The next start keeps the certificate a browser was told to trust.
    ASSERT_EQ(station_->stop(SIGTERM), 0);
    // The log is emptied so the fingerprint below can come only from the second start.
    station_.reset();
    folders_.write("vantry.log", "");
    ASSERT_TRUE(startStation([httpsPort](common::StationSettings& s) {
        s.webHttps = 1;
        s.webHttpsPort = httpsPort;
    })) << folders_.read("vantry.log");
    // The same fingerprint after a restart shows the certificate and key were reused, not made
    // anew.
    EXPECT_NE(folders_.read("vantry.log").find("fingerprint " + fingerprint), std::string::npos);
    EXPECT_EQ(httpRequest(httpsPort, "/", secure).status, 200);
}

TEST_F(WebStation, AnOldSettingsFileKeepsPlainHttp)
{
    // Written by a station from before HTTPS: its [WebServer] section has no fHttps.
    folders_.write("vantry.ini", "[WebServer]\nfEnable=1\nnTCPPort=" + std::to_string(port_) + "\n");
    station_ = std::make_unique<vantry::test::ChildProcess>(std::vector<std::string> { kStation, "--headless", "--demo" });
    ASSERT_TRUE(test::waitFor([this] { return folders_.read("vantry.log").find("The web server serves") != std::string::npos; },
                              kStartLimit));
    // Served over plain HTTP with no credentials, and no certificate of its own is made.
    EXPECT_EQ(httpRequest(port_, "/").status, 200);
    EXPECT_FALSE(std::filesystem::exists(folders_.file("web-cert.pem")));
    ASSERT_EQ(station_->stop(SIGTERM), 0);
    station_.reset();
    // After the stop, the settings file holds fHttps=0.
    EXPECT_NE(folders_.read("vantry.ini").find("fHttps=0"), std::string::npos) << "and stays so";
}

TEST_F(WebStation, AUserCertificateIsUsedAndAKeyThatIsNotItsFailsTheStart)
{
    const std::string certificate = folders_.file("mine-cert.pem");
    const std::string key = folders_.file("mine-key.pem");
    const std::string otherKey = folders_.file("other-key.pem");
    ASSERT_EQ(vantry::test::runCommand(
                  "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=cam.example "
                  "-addext subjectAltName=DNS:cam.example,IP:127.0.0.1 -keyout "
                  + vantry::test::shellQuote(key) + " -out " + vantry::test::shellQuote(certificate)
                  + " 2>/dev/null && openssl genpkey -algorithm EC "
                    "-pkeyopt ec_paramgen_curve:prime256v1 -out "
                  + vantry::test::shellQuote(otherKey) + " 2>/dev/null"),
              0);
    const int httpsPort = freePort();
    ASSERT_TRUE(startStation([&](common::StationSettings& s) {
        s.webHttps = 1;
        s.webHttpsPort = httpsPort;
        s.webCertFile = certificate;
        s.webKeyFile = key;
    })) << folders_.read("vantry.log");
    HttpOptions secure = viewer();
    secure.scheme = "https";
    secure.caFile = certificate;
    // The Host names cam.example, so curl checks the certificate against that name.
    secure.host = "cam.example:" + std::to_string(httpsPort); // a name the certificate holds
    EXPECT_EQ(httpRequest(httpsPort, "/", secure).status, 200);
    EXPECT_FALSE(std::filesystem::exists(folders_.file("web-cert.pem"))) << "no certificate of its own is made";
    ASSERT_EQ(station_->stop(SIGTERM), 0);
    station_.reset();

    // The wrong key: said plainly, and nothing served, over HTTPS or plain HTTP.
    folders_.write("vantry.log", "");
    // With the unrelated key the start is awaited by the log line saying the key does not belong
    // to the certificate.
    EXPECT_TRUE(startStation(
        [&](common::StationSettings& s) {
            s.webHttps = 1;
            s.webHttpsPort = httpsPort;
            s.webCertFile = certificate;
            s.webKeyFile = otherKey;
        },
        {}, "does not belong to the certificate"))
        << folders_.read("vantry.log");
    EXPECT_TRUE(test::waitFor([&] {
        return countEntries(readLogFile(folders_.file("Log.Dat")),
                            "The web server cannot start HTTPS: its certificate cannot be used.", -1)
            == 1;
    }));
    EXPECT_TRUE(test::waitFor(
        [&] { return folders_.read("vantry.log").find("The web server cannot be launched") != std::string::npos; }));
    // Neither the HTTPS port nor the plain one serves after the failed start.
    EXPECT_EQ(httpRequest(httpsPort, "/", secure).status, 0);
    EXPECT_EQ(httpRequest(port_, "/", viewer()).status, 0);
}

TEST_F(WebStation, PicturesStopWhenBrowsersLeaveAndStartAgainWhenAsked)
{
    // The check for connected browsers runs every 1000 ms in this test.
    ASSERT_TRUE(startStation({}, { "VANTRY_TEST_WEB_CHECK_MS=1000" })) << folders_.read("vantry.log");
    const std::string picture = folders_.file("Web/Cam01.jpg");
    const auto modified = [&picture] {
        std::error_code error;
        // The error_code form returns the minimum file time instead of throwing while the file
        // does not yet exist.
        return std::filesystem::last_write_time(picture, error);
    };
    ASSERT_TRUE(test::waitFor(
        [&] {
            httpRequest(port_, "/Cam01.jpg", viewer());
            return std::filesystem::exists(picture);
        },
        std::chrono::seconds(10)));
    // Kept fresh while asked for (each request may be the one that starts the pictures
    // again after a check found nobody connected)...
    auto seen = modified();
    // Each request may be the one that restarts the pictures after a check found nobody connected,
    // so the loop keeps asking until the file changes.
    EXPECT_TRUE(test::waitFor(
        [&] {
            httpRequest(port_, "/Cam01.jpg", viewer());
            return modified() != seen;
        },
        std::chrono::seconds(10)));
    // ...and left alone once no browser is connected at the check.
    const auto stable = [&] {
        const auto before = modified();
        // 2.5 seconds without a request, longer than the one-second check, with no change to the
        // file.
        vantry::test::pumpEvents(std::chrono::milliseconds(2500));
        return modified() == before;
    };
    // Requests may still arrive just before the first check, so stability is retried for up to 15
    // seconds.
    EXPECT_TRUE(test::waitFor(stable, std::chrono::seconds(15)));
    // The next request starts the pictures again.
    seen = modified();
    EXPECT_TRUE(test::waitFor(
        [&] {
            httpRequest(port_, "/Cam01.jpg", viewer());
            return modified() != seen;
        },
        std::chrono::seconds(10)));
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
    // The log must give the reason with the system's error text.
    const std::string reason = "cannot listen on TCP port " + std::to_string(port_) + ": Address already in use";
    EXPECT_TRUE(startStation({}, {}, reason)) << folders_.read("vantry.log");
    const std::string entry = "The web server cannot listen on TCP port " + std::to_string(port_) + ".";
    EXPECT_TRUE(test::waitFor([&] { return countEntries(readLogFile(folders_.file("Log.Dat")), entry, -1) == 1; }));
    ::close(holder);
    // The page the user edited is kept while the web server fails, and the other web files are
    // still written.
    EXPECT_EQ(folders_.read("Web/Index.html"), "<html>our own page</html>");
    for (const char* name : { "logo.jpg", "vantry.js", "vantry.css" })
        EXPECT_TRUE(std::filesystem::exists(folders_.file(std::string("Web/") + name))) << name;
}

TEST_F(WebStation, PortEightyTakenFallsBackToEightyTwoAndKeepsIt)
{
    // Returns a listening socket on every address for the port, or -1 when bind or listen fails,
    // as binding port 80 usually does without privileges.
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
    // 80 is held for the whole test; 82 is only checked to be free and released at once.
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
    // startStation writes port_ into the settings before adjust sets 80, and the later requests go
    // to port 82.
    port_ = 82;
    EXPECT_TRUE(startStation([](common::StationSettings& s) { s.webServerPort = 80; }, {},
                             "The web server uses TCP port 82 in place of 80."))
        << folders_.read("vantry.log");
    EXPECT_EQ(httpRequest(82, "/", viewer()).status, 200);
    EXPECT_EQ(station_->stop(SIGTERM), 0);
    ::close(holder);
    // The port actually used, 82, is saved in place of 80.
    EXPECT_NE(folders_.read("vantry.ini").find("nTCPPort=82"), std::string::npos);
}

} // namespace
} // namespace vantry::station
