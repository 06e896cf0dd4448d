/*
 * Builds a flat list of days with their records out of the record index, and maps the texts shown
 * for days and start times back to local times. BuildRecordTree writes day texts as "YYYY-MM-DD"
 * and record texts as "HH:MM:SS". SelectDayItem and SelectRecordItem read those texts back through
 * TimeOf, which only works while the two formats stay in step. RecordsOfSelection and
 * RecordsInSpan then look up records in the built tree by time.
 */
#include "player/record_tree.h"

#include "common/record_files.h"

#include <cctype>
#include <cstdio>
#include <ctime>

namespace vantry::player {

namespace {

// The local clock time of a record's start. If localtime_r fails, the text stays "00:00:00".
std::string TimeText(int32_t t)
{
    const time_t value = t;
    struct tm local {};
    char text[16] = "00:00:00";
    if (localtime_r(&value, &local) != nullptr)
        std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

// Digits at [at, at + count) of text, or -1.
int Digits(const std::string& text, size_t at, size_t count)
{
    // A text too short for the span gives -1. For example, "2024-5-01" has 9 characters, so
    // reading the day at 8..9 fails.
    if (text.size() < at + count)
        return -1;
    int value = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i])))
            return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

std::optional<int32_t> TimeOf(const std::string& dayText, const std::string& timeText)
{
    // The offsets match the texts BuildRecordTree writes: year at 0, month at 5, day at 8, then
    // hour at 0, minute at 3, second at 6. The separator characters are never checked.
    const int year = Digits(dayText, 0, 4), month = Digits(dayText, 5, 2), day = Digits(dayText, 8, 2);
    const int hour = Digits(timeText, 0, 2), minute = Digits(timeText, 3, 2), second = Digits(timeText, 6, 2);
    // Any -1 from Digits fails these bounds. A second of 60 is let through, and a day up to 31 is
    // accepted for every month.
    if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 || minute > 59
        || second < 0 || second > 60)
        return std::nullopt;
    return common::MakeLocalTime(year, month, day, hour, minute, second);
}

} // namespace

std::vector<DayItem> BuildRecordTree(const common::RecordIndex& index)
{
    std::vector<DayItem> tree;
    for (const common::YearNode& year : index.years()) {
        for (const common::MonthNode& month : year.months) {
            for (const common::DayNode& day : month.days) {
                // Days without records get no item.
                if (day.records.empty())
                    continue;
                DayItem item;
                item.year = year.key;
                item.month = month.key;
                item.day = day.key;
                char text[32];
                std::snprintf(text, sizeof text, "%04d-%02d-%02d", item.year, item.month, item.day);
                item.text = text;
                for (const common::IndexRecord& record : day.records)
                    item.records.push_back(
                        { TimeText(record.start), record.start, record.end, record.kind, record.path, record.size });
                tree.push_back(std::move(item));
            }
        }
    }
    return tree;
}

std::optional<Selection> SelectDayItem(const std::string& dayText, const std::string& firstChildText)
{
    const std::optional<int32_t> time = TimeOf(dayText, firstChildText);
    if (!time)
        return std::nullopt;
    return Selection { SelectionKind::Day, *time };
}

std::optional<Selection> SelectRecordItem(const std::string& parentDayText, const std::string& itemText)
{
    const std::optional<int32_t> time = TimeOf(parentDayText, itemText);
    if (!time)
        return std::nullopt;
    return Selection { SelectionKind::Record, *time };
}

std::vector<RecordItem> RecordsOfSelection(const std::vector<DayItem>& tree, const Selection& selection)
{
    for (const DayItem& day : tree) {
        for (const RecordItem& record : day.records) {
            // A record matches when the time lies in [start, end) or equals its start, so a record
            // whose end is not after its start is still found. The first match in tree order wins.
            const bool inside = record.start <= selection.time && selection.time < record.end;
            if (!inside && record.start != selection.time)
                continue;
            // A record selection gives just that record. A day selection gives every record of the
            // day that holds the time.
            if (selection.kind == SelectionKind::Record)
                return { record };
            return day.records;
        }
    }
    // No record holds the time.
    return {};
}

std::vector<RecordItem> RecordsInSpan(const std::vector<DayItem>& tree, int32_t from, int32_t to)
{
    std::vector<RecordItem> found;
    for (const DayItem& day : tree)
        for (const RecordItem& record : day.records)
            if (record.start < to && record.end > from)
                found.push_back(record);
    return found;
}

} // namespace vantry::player
