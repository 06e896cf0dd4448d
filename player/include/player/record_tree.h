// The record index of one camera as the browser shows it: one item per day ("%04d-%02d-%02d")
// with one child per record ("%H:%M:%S" of its start), and the rule that turns a selected
// item back into a time.
#pragma once

#include "common/record_index.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantry::player {

struct RecordItem {
    std::string text; // "%H:%M:%S" of start, local time
    int32_t start = 0;
    int32_t end = 0;
    uint32_t kind = 0; // 1 = event record (event icon)
    std::string path;
    uint64_t size = 0;
};

struct DayItem {
    std::string text; // "%04d-%02d-%02d"
    int year = 0, month = 0, day = 0;
    std::vector<RecordItem> records;
};

// Days without records (a day node whose last record was removed) are left out.
std::vector<DayItem> BuildRecordTree(const common::RecordIndex& index);

enum class SelectionKind { Day, Record };

struct Selection {
    SelectionKind kind = SelectionKind::Record;
    int32_t time = 0;
};

// A day item (it has children): its date with the first child's time; a record item: the
// parent's date with its own time. Nothing when the texts are not of the tree's forms.
std::optional<Selection> SelectDayItem(const std::string& dayText, const std::string& firstChildText);
std::optional<Selection> SelectRecordItem(const std::string& parentDayText, const std::string& itemText);

// The records a selection covers (one record, or every record of the day), from the tree.
std::vector<RecordItem> RecordsOfSelection(const std::vector<DayItem>& tree, const Selection& selection);

// The records of the tree that overlap [from, to), in time order.
std::vector<RecordItem> RecordsInSpan(const std::vector<DayItem>& tree, int32_t from, int32_t to);

} // namespace vantry::player
