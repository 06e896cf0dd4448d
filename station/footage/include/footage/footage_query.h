// What a browser's footage request asks for, read from its query fields and its path: a record
// id, a camera, a day, a span of time, an offset into a record. Pure functions, so that hostile
// input can be thrown at them directly; each refuses anything but the one plain form it takes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vantry::footage {

// The query fields of a request, already percent-decoded (the first of repeated names).
using QueryArgs = std::map<std::string, std::string>;

inline constexpr int kMaxCameraNumber = 16;

// A record is named by its camera (1-based) and its start time, which the record index holds
// once per camera: "<camera>-<start>", for example "1-1765620000". The start names the same
// record from its first picture on, also while it is still being written.
struct RecordId {
    int camera = 0;
    int32_t start = 0;
    friend bool operator==(const RecordId&, const RecordId&) = default;
};

// Only the canonical form: a camera 1..kMaxCameraNumber and a start 1..2^31-1, decimal digits
// without sign, spaces or leading zeros. Anything else (a path, an escape, a second form of
// the same id) is no id.
std::optional<RecordId> ParseRecordId(std::string_view text);
std::string FormatRecordId(const RecordId& id);

// A camera number 1..kMaxCameraNumber.
std::optional<int> ParseCameraNumber(std::string_view text);

// "YYYY-MM-DD" of a real calendar day; the local times of its first and its next day's
// midnight.
struct DaySpan {
    int year = 0, month = 0, day = 0;
    int32_t begin = 0;
    int32_t end = 0;
};
std::optional<DaySpan> ParseDay(std::string_view text);
// "YYYY-MM-DD" of t in local time.
std::string DayText(int32_t t);

// A moment: seconds since 1970 ("1765620000"), a local day ("2026-12-13", its midnight) or a
// local time ("2026-12-13T10:15" or "2026-12-13T10:15:30").
std::optional<int32_t> ParseMoment(std::string_view text);

// An offset into a record in milliseconds: "12", "12.5", "12.345" (at most three decimals, at
// most two days).
std::optional<int64_t> ParseOffsetMs(std::string_view text);

// A byte count: plain decimal digits, no sign, no leading zero, at most 15 digits.
std::optional<uint64_t> ParseByteCount(std::string_view text);

// The span [from, to) of an events or download request. Missing bounds are open; from after
// to is refused.
struct TimeSpan {
    int32_t from = 0;
    int32_t to = INT32_MAX;
};
std::optional<TimeSpan> ParseSpan(const QueryArgs& args);

} // namespace vantry::footage
