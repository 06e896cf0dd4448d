#include "weblyn/web_request.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vantry::weblyn {
namespace {

TEST(WebRequest, PathFormsThatAreRefusedOrAccepted)
{
    struct Case {
        const char* path;
        std::optional<std::string> name;
    };
    const Case cases[] = {
        { "/", "Index.html" },
        { "/Index.html", "Index.html" },
        { "/Cam02.jpg", "Cam02.jpg" },
        { "/css/page.css", "css/page.css" },
        { "/../secret", std::nullopt },
        { "/a/../../secret", std::nullopt },
        { "/./Index.html", std::nullopt },
        { "//etc/passwd", std::nullopt },
        { "/..\\secret", std::nullopt },
        { "/a\\..\\..\\secret", std::nullopt },
        { "/.hidden", std::nullopt },
        { "/C:/Windows", std::nullopt },
        { "/a/", std::nullopt },
        { "", std::nullopt },
        { "Index.html", std::nullopt },
        { "/name\twith-tab", std::nullopt },
        { "/x\x7f", std::nullopt },
    };
    for (const Case& c : cases)
        EXPECT_EQ(checkRequestPath(c.path, "Index.html"), c.name) << c.path;
    EXPECT_FALSE(checkRequestPath(std::string("/a\0b", 4), "Index.html"));
    EXPECT_FALSE(checkRequestPath("/" + std::string(2000, 'a'), "Index.html"));
}

TEST(WebRequest, FormBodiesDecodeAndBrokenOnesAreRefused)
{
    const auto fields = parseFormBody("channel=1&command=Cmd_LogIn&password=p%26ss+word%3D&empty=&flag\r\n");
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->at("channel"), "1");
    EXPECT_EQ(fields->at("command"), "Cmd_LogIn");
    EXPECT_EQ(fields->at("password"), "p&ss word=");
    EXPECT_EQ(fields->at("empty"), "");
    EXPECT_EQ(fields->at("flag"), "");
    // The first of a repeated field counts.
    EXPECT_EQ(parseFormBody("command=a&command=b")->at("command"), "a");
    for (const char* broken : { "a=%", "a=%4", "a=%zz", "a=%00", "%=1" })
        EXPECT_FALSE(parseFormBody(broken)) << broken;
    EXPECT_FALSE(parseFormBody(std::string("a=b\0c", 5)));
    EXPECT_FALSE(parseFormBody(std::string(kMaxBodyBytes + 1, 'a')));
}

TEST(WebRequest, CameraPathsAndChannels)
{
    EXPECT_EQ(pictureCameraOf("/Cam01.jpg"), 0);
    EXPECT_EQ(pictureCameraOf("/Cam04.jpg"), 3);
    for (const char* other : { "/Cam00.jpg", "/Cam05.jpg", "/Cam16.jpg", "/Cam99.jpg", "/Cam1.jpg", "/cam01.jpg", "/Cam01.jpeg",
                               "/CamAB.jpg", "/x/Cam01.jpg" })
        EXPECT_FALSE(pictureCameraOf(other)) << other;
    EXPECT_EQ(liveCameraOf("/live/1.mjpg"), 0);
    EXPECT_EQ(liveCameraOf("/live/4.mjpg"), 3);
    for (const char* other : { "/live/0.mjpg", "/live/5.mjpg", "/live/10.mjpg", "/live/1.jpg" })
        EXPECT_FALSE(liveCameraOf(other)) << other;
    EXPECT_EQ(parseChannel("0"), 0);
    EXPECT_EQ(parseChannel("3"), 3);
    for (const char* other : { "", "4", "-1", "01", "1x", " 1" })
        EXPECT_EQ(parseChannel(other), -1) << other;
}

TEST(WebRequest, AnswerIsJsonWithTheTextEscaped)
{
    EXPECT_EQ(commandAnswerJson(1, "Result: OK!"), "{\"result\": 1, \"reply\": \"Result: OK!\"}");
    EXPECT_EQ(commandAnswerJson(-1, "a\"b\\c\nd\x01"), "{\"result\": -1, \"reply\": \"a\\\"b\\\\c\\nd\\u0001\"}");
}

} // namespace
} // namespace vantry::weblyn
