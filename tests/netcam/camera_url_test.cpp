#include "netcam/camera_url.h"

#include <gtest/gtest.h>

using namespace vantry::netcam;

namespace {

struct GoodCase {
    const char* text;
    UrlScheme scheme;
    const char* user;
    const char* password;
    const char* host;
    int port;
    const char* path;
    const char* shown; // redacted
};

TEST(CameraUrl, ParsesWhatCamerasAreGivenAs)
{
    const GoodCase cases[] = {
        { "rtsp://192.168.1.20/stream1", UrlScheme::Rtsp, "", "", "192.168.1.20", 554, "/stream1",
          "rtsp://192.168.1.20/stream1" },
        { "rtsp://admin:secret@cam.local:8554/live/main?channel=1&subtype=0", UrlScheme::Rtsp, "admin", "secret", "cam.local",
          8554, "/live/main?channel=1&subtype=0", "rtsp://admin:***@cam.local:8554/live/main?channel=1&subtype=0" },
        // Escaped characters in the password are the user's to write; we decode them.
        { "RTSP://ad%40min:p%2Fa%3As%40s@10.0.0.2/h264", UrlScheme::Rtsp, "ad@min", "p/a:s@s", "10.0.0.2", 554, "/h264",
          "rtsp://ad%40min:***@10.0.0.2/h264" },
        { "  http://user:pw@[fe80::1]:8080/video.cgi  ", UrlScheme::Http, "user", "pw", "fe80::1", 8080, "/video.cgi",
          "http://user:***@[fe80::1]:8080/video.cgi" },
        { "https://cam", UrlScheme::Https, "", "", "cam", 443, "/", "https://cam/" },
        { "rtsp://onlyuser@cam/x", UrlScheme::Rtsp, "onlyuser", "", "cam", 554, "/x", "rtsp://onlyuser@cam/x" },
        { "file:///var/clips/yard%20at%20night.mp4", UrlScheme::File, "", "", "", 0, "/var/clips/yard%20at%20night.mp4",
          "file:///var/clips/yard%20at%20night.mp4" },
    };
    for (const GoodCase& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        const auto url = parseCameraUrl(c.text, &error);
        ASSERT_TRUE(url) << error;
        EXPECT_EQ(url->scheme, c.scheme);
        EXPECT_EQ(url->user, c.user);
        EXPECT_EQ(url->password, c.password);
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->port, c.port);
        EXPECT_EQ(url->path, c.path);
        EXPECT_EQ(url->redacted(), c.shown);
        if (*c.password) {
            EXPECT_EQ(url->withoutCredentials().find(c.password), std::string::npos);
        }
    }
    EXPECT_EQ(parseCameraUrl("file:///var/clips/yard%20at%20night.mp4")->filePath, "/var/clips/yard at night.mp4");
}

TEST(CameraUrl, RefusesWhatIsNoCameraAddressWithoutQuotingThePassword)
{
    const char* bad[] = {
        "",
        "/dev/video0",
        "ftp://cam/x",
        "rtsp://",
        "rtsp://:pw@/x",
        "rtsp://cam:0/x",
        "rtsp://cam:65536/x",
        "rtsp://cam:http/x",
        "rtsp://ca m/x",
        "rtsp://cam/x\ny",
        "rtsp://u:bad%zzpass@cam/",
        "rtsp://[fe80::1/x",
        "file://otherhost/share/clip.mp4",
        "file://relative.mp4",
        "file:///clip%00.mp4",
        // A '/' in the password that was not written as %2F: taking it for the path would send
        // the rest of the password to the camera as part of the address.
        "rtsp://admin:se/cret@cam/stream",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        std::string error;
        EXPECT_FALSE(parseCameraUrl(text, &error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(error.find("cret"), std::string::npos);
    }
}

TEST(CameraUrl, RedactionHidesPasswordsInAnyText)
{
    const struct {
        const char* text;
        const char* password;
        const char* expected;
    } cases[] = {
        { "Could not open rtsp://admin:hunter22@10.0.0.5:554/s1 for reading", "",
          "Could not open rtsp://admin:***@10.0.0.5:554/s1 for reading" },
        { "two: http://a:b1@h/x and 'rtsp://c:d2@k/y'", "", "two: http://a:***@h/x and 'rtsp://c:***@k/y'" },
        // Unescaped '/' and '@' in the password: still nothing of it shows.
        { "url rtsp://admin:p/a@ss@cam/live end", "", "url rtsp://admin:***@cam/live end" },
        { "no credentials rtsp://cam/x@y here", "", "no credentials rtsp://cam/x@y here" },
        // The literal password wherever a library repeats it, also %-encoded.
        { "auth failed for user admin with s3cr3t!", "s3cr3t!", "auth failed for user admin with ***" },
        { "GET /?pw=s3cr3t%21", "s3cr3t!", "GET /?pw=***" },
        { "a short pw stays", "pw", "a short pw stays" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(redactText(c.text, c.password), c.expected);
    }
    EXPECT_EQ(redactUrl("rtsp://u:p@h/"), "rtsp://u:***@h/");
}

TEST(CameraUrl, CredentialsArePutInEncoded)
{
    EXPECT_EQ(withCredentials("rtsp://old:old@cam:554/a?b=1", "ad min", "p@ss/w:rd"),
              "rtsp://ad%20min:p%40ss%2Fw%3Ard@cam:554/a?b=1");
    const auto back = parseCameraUrl(withCredentials("rtsp://cam/a", "u", "p@ss/w:rd"));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->password, "p@ss/w:rd");
    EXPECT_EQ(withCredentials("rtsp://u:p@cam/a", "", ""), "rtsp://cam/a");
    EXPECT_EQ(withCredentials("file:///x.mp4", "u", "p"), "file:///x.mp4");
    EXPECT_TRUE(isCameraUrl("rtsp://cam/x"));
    EXPECT_TRUE(isCameraUrl("File:///x.mp4"));
    EXPECT_FALSE(isCameraUrl("/dev/v4l/by-id/usb-cam-video-index0"));
    EXPECT_FALSE(isCameraUrl("Demo Camera 1"));
}

} // namespace
