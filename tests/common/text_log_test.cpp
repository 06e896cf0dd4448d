/*
 * Exercises TextLog. Each written line looks like "YYYY-MM-DD HH:MM:SS - message" in local time
 * and ends in CRLF. Every control character in a message becomes a space, so one message is one
 * line. Writes fail before open and after close. At 100 lines the file moves to path + "1" and an
 * empty file takes its place. A write that fails leaves the file exactly as it was. With echo on,
 * lines also go to stderr ending in a bare LF.
 */
#include "common/text_log.h"

#include <gtest/gtest.h>

#include <regex>

#include "test_support.h"

namespace vantry::common {
namespace {

using test::TempFolder;

// Counts only CRLF pairs; a lone "\n" or "\r" is not counted, so "a\r\nb\n" gives 1.
int crlfLines(const std::string& text)
{
    int count = 0;
    for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2))
        ++count;
    return count;
}

TEST(TextLog, LinesCarryLocalTimeAndCrLf)
{
    TempFolder dir;
    TextLog log;
    EXPECT_FALSE(log.write("before open")) << "disabled until opened";
    ASSERT_TRUE(log.open(dir.file("vantry.log")));
    ASSERT_TRUE(log.write("Fail on pFrame->InitCaptureManager() in CVantoWatchApp::InitInstance()"));
    ASSERT_TRUE(log.write("two\r\nlines\tand\x01"
                          "control"));
    const std::string text = test::readFile(dir.file("vantry.log"));
    // regex_match needs the whole file to match, so exactly two stamped lines and no stray bytes
    // pass.
    EXPECT_TRUE(std::regex_match(text, std::regex(R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d - [^\r\n]*\r\n){2})"))) << text;
    EXPECT_NE(text.find(" - Fail on pFrame->InitCaptureManager() in CVantoWatchApp::InitInstance()\r\n"), std::string::npos);
    EXPECT_NE(text.find(" - two  lines and control\r\n"), std::string::npos) << "one message is one line";
    log.close();
    EXPECT_FALSE(log.write("after close"));
    // The refused write after close added nothing: still 2 lines.
    EXPECT_EQ(crlfLines(test::readFile(dir.file("vantry.log"))), 2);

    // tm_mon is 0-based (11 is December), and tm_isdst = -1 lets mktime pick the offset, so the
    // clock fields come back unchanged in any zone.
    std::tm when {};
    when.tm_year = 2026 - 1900;
    when.tm_mon = 11;
    when.tm_mday = 11;
    when.tm_hour = 9;
    when.tm_min = 5;
    when.tm_sec = 7;
    when.tm_isdst = -1;
    EXPECT_EQ(TextLog::formatLine("x", std::mktime(&when)), "2026-12-11 09:05:07 - x");
}

TEST(TextLog, RotatesAtOneHundredLines)
{
    TempFolder dir;
    const std::string path = dir.file("vantry.log");
    TextLog log;
    ASSERT_TRUE(log.open(path));
    for (int i = 1; i <= 99; ++i)
        ASSERT_TRUE(log.write("message " + std::to_string(i)));
    // 99 lines stay in one file.
    EXPECT_FALSE(std::filesystem::exists(path + "1"));
    // The 100th line moves all 100 to path + "1", and the count starts again at 0.
    ASSERT_TRUE(log.write("message 100"));
    EXPECT_EQ(crlfLines(test::readFile(path + "1")), 100);
    EXPECT_EQ(test::readFile(path), "");
    EXPECT_EQ(log.lineCount(), 0);
    for (int i = 101; i <= 150; ++i)
        ASSERT_TRUE(log.write("message " + std::to_string(i)));
    EXPECT_EQ(crlfLines(test::readFile(path)), 50);
    // The 150th write has not reached a second rotation, so message 100 is still in the older
    // file.
    EXPECT_NE(test::readFile(path + "1").find("message 100\r\n"), std::string::npos);
}

TEST(TextLog, OpenCountsExistingLinesAndRotatesAFullFile)
{
    TempFolder dir;
    const std::string path = dir.file("vantry.log");
    std::string lines;
    for (int i = 0; i < 120; ++i)
        lines += "old\r\n";
    // 120 lines are already at least 100, so open rotates the file whole before any write.
    test::writeFile(path, lines);
    TextLog log;
    ASSERT_TRUE(log.open(path));
    EXPECT_EQ(test::readFile(path + "1"), lines);
    EXPECT_EQ(test::readFile(path), "");

    // The trailing "no end" has no CRLF and is not counted, giving 2.
    test::writeFile(path, "a\r\nb\r\nno end");
    TextLog again;
    ASSERT_TRUE(again.open(path));
    EXPECT_EQ(again.lineCount(), 2);
}

TEST(TextLog, FailuresLoseTheMessageButNeverHalfALine)
{
    TempFolder dir;
    test::writeFile(dir.file("plain"), "x");
    TextLog broken;
    // Its parent is a regular file, so the system refuses the path with ENOTDIR.
    EXPECT_FALSE(broken.open(dir.file("plain") + "/vantry.log"));
    EXPECT_NE(broken.lastError().find("Not a directory"), std::string::npos);
    EXPECT_FALSE(broken.write("lost"));

    const std::string path = dir.file("vantry.log");
    TextLog log;
    ASSERT_TRUE(log.open(path));
    ASSERT_TRUE(log.write("first"));
    const std::string before = test::readFile(path);
    // The disk fills up part way through the next line.
    const int result = test::runWithFileSizeLimit(static_cast<rlim_t>(before.size() + 10), [&] {
        return !log.write("a message much longer than ten bytes") && !log.lastError().empty() ? 0 : 1;
    });
    EXPECT_EQ(result, 0);
    // The parent reads the shared file: nothing of the cut-off line remains.
    EXPECT_EQ(test::readFile(path), before);
}

TEST(TextLog, EchoesToStandardError)
{
    TempFolder dir;
    TextLog log;
    log.setEchoToStderr(true);
    testing::internal::CaptureStderr();
    // Echoed even before open, although the file write itself fails.
    log.write("headless before open");
    ASSERT_TRUE(log.open(dir.file("vantry.log")));
    log.write("headless line");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(" - headless before open\n"), std::string::npos) << err;
    EXPECT_NE(err.find(" - headless line\n"), std::string::npos) << err;
}

} // namespace
} // namespace vantry::common
