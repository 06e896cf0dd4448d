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

// A browser's player seeks with one range; anything odd is answered whole rather than wrongly.
TEST(WebRequest, ByteRangesOfCompleteAndGrowingFiles)
{
    struct Case {
        const char* header;
        std::optional<uint64_t> size;
        RangeVerdict verdict;
        uint64_t first, last;
        bool open;
    };
    const Case cases[] = {
        { "bytes=0-99", 1000, RangeVerdict::Part, 0, 99, false },
        { "bytes=900-", 1000, RangeVerdict::Part, 900, 999, false },
        { "bytes=900-5000", 1000, RangeVerdict::Part, 900, 999, false }, // clipped to the end
        { "bytes=-100", 1000, RangeVerdict::Part, 900, 999, false },
        { "bytes=-5000", 1000, RangeVerdict::Part, 0, 999, false },
        { "bytes=1000-", 1000, RangeVerdict::Unsatisfiable, 0, 0, false },
        { "bytes=-0", 1000, RangeVerdict::Unsatisfiable, 0, 0, false },
        { "bytes=0-", 0, RangeVerdict::Unsatisfiable, 0, 0, false },
        { "bytes=5-4", 1000, RangeVerdict::Whole, 0, 0, false },
        { "bytes=0-1,5-6", 1000, RangeVerdict::Whole, 0, 0, false },
        { "bytes=+1-2", 1000, RangeVerdict::Whole, 0, 0, false },
        { "bytes=1 -2", 1000, RangeVerdict::Whole, 0, 0, false },
        { "bytes=99999999999999999999-", 1000, RangeVerdict::Whole, 0, 0, false }, // no overflow
        { "items=0-1", 1000, RangeVerdict::Whole, 0, 0, false },
        { "bytes=", 1000, RangeVerdict::Whole, 0, 0, false },
        // A file still being made: its end is not known yet.
        { "bytes=100-", std::nullopt, RangeVerdict::Part, 100, 0, true },
        { "bytes=100-199", std::nullopt, RangeVerdict::Part, 100, 199, false },
        { "bytes=-100", std::nullopt, RangeVerdict::Whole, 0, 0, false },
    };
    for (const Case& c : cases) {
        const RangeAnswer answer = parseByteRange(c.header, c.size);
        EXPECT_EQ(answer.verdict, c.verdict) << c.header;
        if (answer.verdict != RangeVerdict::Part || c.verdict != RangeVerdict::Part)
            continue;
        EXPECT_EQ(answer.range.first, c.first) << c.header;
        EXPECT_EQ(answer.range.open, c.open) << c.header;
        if (!c.open) {
            EXPECT_EQ(answer.range.last, c.last) << c.header;
        }
    }
}

} // namespace
} // namespace vantry::weblyn
