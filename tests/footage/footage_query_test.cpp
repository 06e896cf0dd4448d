// What a footage request may name: one canonical form for each field, everything else refused.
#include "footage/footage_query.h"
#include "record_fixtures.h"

#include <gtest/gtest.h>

namespace vantry::footage {
namespace {

TEST(FootageQuery, RecordIdsHaveOneFormOnly)
{
    // An id is "camera-start" in plain decimal.
    const auto id = ParseRecordId("3-1765620000");
    ASSERT_TRUE(id);
    EXPECT_EQ(id->camera, 3);
    EXPECT_EQ(id->start, 1765620000);
    EXPECT_EQ(FormatRecordId(*id), "3-1765620000");
    // The largest camera and start accepted are 16 and INT32_MAX.
    EXPECT_TRUE(ParseRecordId("16-2147483647"));

    // Paths, escapes, second spellings of one id, numbers beyond the index's times.
    for (const char* text : { "",
                              "-",
                              "1-",
                              "-1765620000",
                              "0-1765620000",
                              "17-1765620000",
                              "01-1765620000",
                              "1-01765620000",
                              "1-0",
                              "+1-1765620000",
                              "1-+1765620000",
                              "1--1765620000",
                              "1-1765620000 ",
                              " 1-1765620000",
                              "1-1765620000\n",
                              "1-2147483648",
                              "1-99999999999",
                              "1-0x10",
                              "1-1e9",
                              "1-1765620000.mp4",
                              "1-1765620000/..",
                              "../1-1765620000",
                              "..",
                              "../../etc/passwd",
                              "/etc/passwd",
                              "1-1765620000/../../../etc/passwd",
                              "%2e%2e%2f",
                              "1-%31",
                              "1-17656%00",
                              "1\\1765620000",
                              "1_1765620000",
                              "1-1765620000-2",
                              "1-１７",
                              "C1-1765620000" }) {
        // This refuses cameras 0 and 17 and a start of 0. It also refuses leading zeros, signs,
        // spaces, newlines and hex or exponent forms. Starts past INT32_MAX, suffixes, path
        // pieces, percent escapes, backslashes, underscores, full-width digits and a letter prefix
        // are refused as well.
        EXPECT_FALSE(ParseRecordId(text)) << text;
    }
    // "1-17656" is 7 characters; the NUL is appended separately because a string literal would end
    // at it.
    std::string withNul("1-17656", 7);
    withNul += '\0';
    withNul += "0";
    EXPECT_FALSE(ParseRecordId(withNul));
}

TEST(FootageQuery, DaysMomentsAndOffsets)
{
    test::ScopedTimeZone zone("Europe/Berlin");
    const auto day = ParseDay("2026-03-29"); // the clocks go forward: 23 hours
    ASSERT_TRUE(day);
    // 23 × 3600 = 82800 seconds.
    EXPECT_EQ(day->end - day->begin, 23 * 3600);
    EXPECT_EQ(DayText(day->begin), "2026-03-29");
    EXPECT_TRUE(ParseDay("2024-02-29"));
    // Refused cases: a day missing in a non-leap year, month 13 or 0, day 32, unpadded or
    // two-digit fields, slashes, a trailing space, and days before 1970 or on 2038-01-20.
    for (const char* text : { "2025-02-29", "2026-13-01", "2026-00-10", "2026-12-32", "2026-1-01", "26-12-13", "2026/12/13",
                              "2026-12-13 ", "1969-12-31", "2038-01-20", "" })
        EXPECT_FALSE(ParseDay(text)) << text;

    EXPECT_EQ(ParseMoment("1765620000"), 1765620000);
    EXPECT_EQ(ParseMoment("0"), 0);
    // Day of year 347 minus 88 gives 259 days. Both midnights are +01:00, so the gap is an exact
    // multiple of 86400.
    EXPECT_EQ(ParseMoment("2026-12-13"), day->begin + 259 * 86400); // both in winter time
    EXPECT_EQ(*ParseMoment("2026-12-13T10:15:30") - *ParseMoment("2026-12-13"), 10 * 3600 + 15 * 60 + 30);
    EXPECT_EQ(*ParseMoment("2026-12-13T10:15") - *ParseMoment("2026-12-13"), 10 * 3600 + 15 * 60);
    // Refused: negative or zero-led numbers, 2147483648, hour 24, minute or second 60, a space for
    // "T", an hour without minutes, one-digit seconds, and words.
    for (const char* text : { "-5", "01765620000", "2147483648", "2026-12-13T24:00", "2026-12-13T10:60", "2026-12-13T10:15:60",
                              "2026-12-13 10:15", "2026-12-13T10", "2026-12-13T10:15:3", "now" })
        EXPECT_FALSE(ParseMoment(text)) << text;

    EXPECT_EQ(ParseOffsetMs("0"), 0);
    EXPECT_EQ(ParseOffsetMs("12"), 12000);
    EXPECT_EQ(ParseOffsetMs("12.5"), 12500);
    EXPECT_EQ(ParseOffsetMs("12.345"), 12345);
    // Offsets are seconds with up to three decimals, turned into milliseconds: "0.05" gives 50.
    EXPECT_EQ(ParseOffsetMs("0.05"), 50);
    // "172801" is one second over two days and is refused, as are bare dots, four decimals, "012",
    // exponents and commas.
    for (const char* text : { "", ".", "12.", ".5", "-1", "12.3456", "1e3", "012", "172801", "12,5", "nan" })
        EXPECT_FALSE(ParseOffsetMs(text)) << text;

    EXPECT_EQ(ParseByteCount("1048576"), 1048576u);
    EXPECT_FALSE(ParseByteCount("-1"));
    // 16 digits are refused.
    EXPECT_FALSE(ParseByteCount("1234567890123456"));
}

TEST(FootageQuery, SpansAreOpenAtMissingEndsAndNeverBackwards)
{
    // With no fields, the span runs from 0 to INT32_MAX.
    const auto open = ParseSpan({});
    ASSERT_TRUE(open);
    EXPECT_EQ(open->from, 0);
    EXPECT_EQ(open->to, INT32_MAX);
    const auto span = ParseSpan({ { "from", "100" }, { "to", "200" } });
    ASSERT_TRUE(span);
    EXPECT_EQ(span->from, 100);
    EXPECT_EQ(span->to, 200);
    // A span whose from is after its to is refused.
    EXPECT_FALSE(ParseSpan({ { "from", "200" }, { "to", "100" } }));
    EXPECT_FALSE(ParseSpan({ { "from", "yesterday" } }));
}

} // namespace
} // namespace vantry::footage
