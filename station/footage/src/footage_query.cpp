/*
 * Parses and formats the values of footage queries: record ids "camera-start", camera numbers,
 * calendar days, moments, offsets in seconds with up to millisecond precision, byte counts and
 * from/to spans. Each parser accepts one strict spelling and returns nullopt for anything else,
 * including signs, spaces and leading zeros. Range checks keep every time inside the int32 seconds
 * that the record index holds.
 */
#include "footage/footage_query.h"

#include "common/record_files.h"

#include <ctime>

namespace vantry::footage {

namespace {

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Plain decimal digits without a leading zero (or "0" alone when allowZero), at most maxDigits.
std::optional<int64_t> ParseCanonical(std::string_view text, size_t maxDigits, bool allowZero)
{
    // maxDigits also bounds the value: 15 digits stay far below the int64 maximum. "" and "007"
    // are refused, and "0" passes only with allowZero.
    if (text.empty() || text.size() > maxDigits)
        return std::nullopt;
    if (text[0] == '0' && (text.size() > 1 || !allowZero))
        return std::nullopt;
    int64_t value = 0;
    for (char c : text) {
        if (!IsDigit(c))
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// Exactly `count` digits.
std::optional<int> FixedDigits(std::string_view text, size_t position, size_t count)
{
    // No leading-zero rule here: "05" gives 5; a field running past the text's end is refused.
    if (position + count > text.size())
        return std::nullopt;
    int value = 0;
    for (size_t i = position; i < position + count; ++i) {
        if (!IsDigit(text[i]))
            return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

bool IsLeapYear(int year)
{
    // Gregorian rule: 1900 is not a leap year, 2000 is.
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DaysInMonth(int year, int month)
{
    static constexpr int kDays[12] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
    // month must be 1..12; ParseDay checks that before calling.
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// 1970..2037: what the 32-bit times of the record index can hold.
constexpr int kFirstYear = 1970;
constexpr int kLastYear = 2037;

} // namespace

// "3-1700000000" gives camera 3, start 1700000000. The split is at the first dash, so a second
// dash makes the start fail. A start of 0, a leading zero or a value over INT32_MAX is refused.
std::optional<RecordId> ParseRecordId(std::string_view text)
{
    const size_t dash = text.find('-');
    if (dash == std::string_view::npos)
        return std::nullopt;
    const auto camera = ParseCameraNumber(text.substr(0, dash));
    const auto start = ParseCanonical(text.substr(dash + 1), 10, false);
    if (!camera || !start || *start > INT32_MAX)
        return std::nullopt;
    return RecordId { *camera, static_cast<int32_t>(*start) };
}

// The inverse of ParseRecordId for ids it accepts.
std::string FormatRecordId(const RecordId& id)
{
    return std::to_string(id.camera) + "-" + std::to_string(id.start);
}

// One or two digits, not "0" and not "05", and at most kMaxCameraNumber.
std::optional<int> ParseCameraNumber(std::string_view text)
{
    const auto value = ParseCanonical(text, 2, false);
    if (!value || *value > kMaxCameraNumber)
        return std::nullopt;
    return static_cast<int>(*value);
}

// Strict YYYY-MM-DD with the day checked against the month: 2024-02-29 passes, 2023-02-29 does
// not.
std::optional<DaySpan> ParseDay(std::string_view text)
{
    if (text.size() != 10 || text[4] != '-' || text[7] != '-')
        return std::nullopt;
    const auto year = FixedDigits(text, 0, 4);
    const auto month = FixedDigits(text, 5, 2);
    const auto day = FixedDigits(text, 8, 2);
    if (!year || !month || !day || *year < kFirstYear || *year > kLastYear || *month < 1 || *month > 12 || *day < 1
        || *day > DaysInMonth(*year, *month))
        return std::nullopt;
    DaySpan span;
    span.year = *year;
    span.month = *month;
    span.day = *day;
    span.begin = common::MakeLocalTime(*year, *month, *day, 0, 0, 0);
    // The end is built from day + 1 even on a month's last day; a negative begin or an end not
    // after begin is refused.
    span.end = common::MakeLocalTime(*year, *month, *day + 1, 0, 0, 0);
    if (span.begin < 0 || span.end <= span.begin)
        return std::nullopt;
    return span;
}

std::string DayText(int32_t t)
{
    return common::DayFolderName(t);
}

// A dash at index 4 selects the date forms; anything else must be plain seconds since 1970.
// "2024-05-01" gives local midnight, "2024-05-01T08:30" gives second 0, and "1700000000" is taken
// as is.
std::optional<int32_t> ParseMoment(std::string_view text)
{
    if (text.size() >= 10 && text[4] == '-') {
        const auto day = ParseDay(text.substr(0, 10));
        if (!day)
            return std::nullopt;
        if (text.size() == 10)
            return day->begin;
        // "THH:MM" or "THH:MM:SS"
        if ((text.size() != 16 && text.size() != 19) || text[10] != 'T' || text[13] != ':')
            return std::nullopt;
        const auto hour = FixedDigits(text, 11, 2);
        const auto minute = FixedDigits(text, 14, 2);
        // The 16-character form has no seconds, so they default to 0.
        std::optional<int> second = 0;
        if (text.size() == 19)
            second = text[16] == ':' ? FixedDigits(text, 17, 2) : std::nullopt;
        if (!hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 59)
            return std::nullopt;
        const int32_t t = common::MakeLocalTime(day->year, day->month, day->day, *hour, *minute, *second);
        if (t < 0)
            return std::nullopt;
        return t;
    }
    // Plain seconds allow "0" and are capped at INT32_MAX.
    const auto seconds = ParseCanonical(text, 10, true);
    if (!seconds || *seconds > INT32_MAX)
        return std::nullopt;
    return static_cast<int32_t>(*seconds);
}

// "12.5" gives 12000 + 5×100 = 12500 ms, and "12.05" gives 12050. The whole part must be present,
// at most 172800 (two days). A fraction must have 1 to 3 digits, so "12." and ".5" are refused.
std::optional<int64_t> ParseOffsetMs(std::string_view text)
{
    const size_t point = text.find('.');
    const std::string_view whole = text.substr(0, point);
    const auto seconds = ParseCanonical(whole, 6, true);
    if (!seconds || *seconds > 2 * 86400)
        return std::nullopt;
    int64_t milliseconds = *seconds * 1000;
    if (point != std::string_view::npos) {
        const std::string_view fraction = text.substr(point + 1);
        if (fraction.empty() || fraction.size() > 3)
            return std::nullopt;
        int64_t scale = 100;
        for (char c : fraction) {
            if (!IsDigit(c))
                return std::nullopt;
            milliseconds += (c - '0') * scale;
            scale /= 10;
        }
    }
    return milliseconds;
}

std::optional<uint64_t> ParseByteCount(std::string_view text)
{
    // Zero passes here; callers decide whether it is allowed.
    const auto value = ParseCanonical(text, 15, true);
    if (!value)
        return std::nullopt;
    return static_cast<uint64_t>(*value);
}

// Either bound may be absent and keeps TimeSpan's own value; one bad bound, or from after to,
// refuses the whole span, while from equal to to passes.
std::optional<TimeSpan> ParseSpan(const QueryArgs& args)
{
    TimeSpan span;
    if (const auto from = args.find("from"); from != args.end()) {
        const auto moment = ParseMoment(from->second);
        if (!moment)
            return std::nullopt;
        span.from = *moment;
    }
    if (const auto to = args.find("to"); to != args.end()) {
        const auto moment = ParseMoment(to->second);
        if (!moment)
            return std::nullopt;
        span.to = *moment;
    }
    if (span.from > span.to)
        return std::nullopt;
    return span;
}

} // namespace vantry::footage
