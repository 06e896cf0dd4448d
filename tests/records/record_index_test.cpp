/*
 * Exercises record file naming and RecordIndex, the year, month and day tree of record files kept
 * in a storage folder and saved there as rdb.ndx. PlaceFile writes small finished AVI files into
 * day folders. The tests then open or rebuild the index from the folder, add and remove records,
 * check the sums and times on each level, and compare the saved bytes field by field. Other tests
 * check that damaged or cut index files are refused without touching the loaded tree, how a
 * rebuild judges each file it finds, and that deletions stay inside the storage folder. Each test
 * pins TZ first, because names, folders and tree keys all come from local time.
 */
#include "common/avi_format.h"
#include "common/avi_writer.h"
#include "common/record_files.h"
#include "common/record_index.h"
#include "record_fixtures.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

using namespace vantry::common;
using namespace vantry::test;
namespace platform = vantry::platform;

namespace {

// A POSIX TZ rule with summer time, so that day and folder arithmetic is also tried away from a
// zero offset.
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";

// A finished record file with one stand-in frame of about the given size.
std::string PlaceFile(const std::string& storage, int32_t start, int32_t end, uint32_t kind, size_t bytes = 1000)
{
    // Folder and name come from the naming helpers under test. If the writer cannot open, the path
    // is still returned and callers meet a missing file.
    const std::string folder = storage + "/" + DayFolderName(start);
    PrepareRecordFolder(folder);
    const std::string path = folder + "/" + RecordFileName(start, end, kind);
    AviWriter writer;
    const Bytes frame(bytes, 0x55);
    if (writer.open(path, StationAviSetup(352, 288, 10, false)) == 0) {
        writer.writeVideoFrame(frame.data(), frame.size(), true, start);
        writer.finish(start, end);
    }
    return path;
}

uint64_t SizeOf(const std::string& path)
{
    return ReadBytes(path).size();
}

IndexRecord RecordFor(const std::string& path, int32_t start, int32_t end, uint64_t size = 1000, uint32_t kind = 0)
{
    // Field order is path, kind, start, end, size. The size given here is what the index sums,
    // whatever the file holds.
    return IndexRecord { path, kind, start, end, size };
}

} // namespace

TEST(RecordNames, NamesCarryLocalTimesAndKind)
{
    ScopedTimeZone zone("UTC0");
    const int32_t start = MakeLocalTime(2008, 3, 7, 10, 15, 0);
    // A name is zt, the start as HHMMSS, the end as HHMMSS, then a kind digit: 10:15:00, 10:20:00
    // and kind 0 give zt101500102000 followed by 0.
    EXPECT_EQ(RecordFileName(start, start + 300, 0), "zt1015001020000.avi");
    EXPECT_EQ(RecordFileName(start, start + 300, 1), "zt1015001020001.avi");
    EXPECT_EQ(DayFolderName(start), "2008-03-07");
    // The path keeps its folder, and only the file name is made from the new times and kind.
    EXPECT_EQ(RenamedRecordPath("/r/2008-03-07/zt1015001015000.avi", start, start + 300, 1), "/r/2008-03-07/zt1015001020001.avi");
    EXPECT_EQ(RenamedRecordPath("/r/a.avi", start, start, 0), "");

    RecordName name;
    EXPECT_TRUE(ParseRecordFileName("zt1015001020001.avi", name));
    EXPECT_EQ(name.kind, 1u);
    EXPECT_FALSE(name.isWorkingName());
    // Twelve digits, letters among the digits, kind digit 9 and a non-avi extension are each
    // refused.
    for (const char* bad : { "zt10150010200.avi", "zt1015001020009.avi", "ztab15001020000.avi", "zt1015001020000.txt" })
        EXPECT_FALSE(ParseRecordFileName(bad, name)) << bad;
}

// A segment from 23:58:00 to 00:03:00 lives in the folder of its first day and ends on the next.
class MidnightCrossing : public ::testing::TestWithParam<const char*> {};

// From 23:58:00 to 00:03:00 is 300 seconds. The name's end 000300 carries no date, so only the
// start day's folder ties the record to 2024.
TEST_P(MidnightCrossing, RebuildEndsOnTheNextDay)
{
    ScopedTimeZone zone(GetParam());
    TempFolder storage;
    const int32_t start = MakeLocalTime(2024, 12, 31, 23, 58, 0);
    const int32_t end = MakeLocalTime(2025, 1, 1, 0, 3, 0);
    EXPECT_EQ(RecordFileName(start, end, 0), "zt2358000003000.avi");
    // A new segment's path repeats its start as its end.
    const std::string segment = NewSegmentPath(storage.path(), start);
    EXPECT_EQ(segment, storage / "2024-12-31/zt2358002358000.avi");

    const std::string path = PlaceFile(storage.path(), start, end, 0);
    RecordIndex index;
    // No index file exists yet, so open builds the tree by scanning the day folders.
    ASSERT_EQ(index.open(storage.path()), 1);
    ASSERT_EQ(index.recordCount(), 1u);
    const IndexRecord record = index.records().front();
    EXPECT_EQ(record.path, path);
    EXPECT_EQ(record.start, start);
    EXPECT_EQ(record.end, end);
    EXPECT_EQ(end - start, 300);
    ASSERT_EQ(index.years().size(), 1u);
    EXPECT_EQ(index.years()[0].key, 2024); // filed under its start day
}

INSTANTIATE_TEST_SUITE_P(Zones, MidnightCrossing, ::testing::Values("UTC0", kBerlin));

// Spans are half-open. A new start equal to or inside an existing [start, end) is refused and its
// file kept, while a start exactly at t + 300 is accepted. An empty or backwards span, or a zero
// size, is refused and its file deleted.
TEST(RecordIndexAdd, RefusesCoveredStartsAndDeletesEmptyRecords)
{
    ScopedTimeZone zone(kBerlin);
    TempFolder storage;
    const int32_t t = MakeLocalTime(2025, 6, 1, 10, 0, 0);
    RecordIndex index;
    ASSERT_EQ(index.open(storage.path()), 1);
    const std::string first = PlaceFile(storage.path(), t, t + 300, 0);
    ASSERT_EQ(index.add(RecordFor(first, t, t + 300)), 1);

    struct Case {
        const char* what;
        int32_t start;
        int32_t end;
        uint64_t size;
        int result;
        bool fileKept;
    };
    const Case cases[] = {
        { "same start", t, t + 600, 1000, -1, true },
        { "start inside an existing record", t + 299, t + 900, 1000, -1, true },
        { "start where the existing one ends", t + 300, t + 600, 1000, 1, true },
        { "start equal to end", t + 1000, t + 1000, 1000, -1, false },
        { "start after end", t + 2000, t + 1900, 1000, -1, false },
        { "zero size", t + 3000, t + 3300, 0, -1, false },
    };
    for (const Case& c : cases) {
        // Each case file is a 10-byte kind-1 record, but the index sums the sizes passed in: 1000
        // for the first record plus 1000 for the accepted one gives the 2000 checked below.
        const std::string path = PlaceFile(storage.path(), c.start, c.end, 1, 10);
        EXPECT_EQ(index.add(RecordFor(path, c.start, c.end, c.size)), c.result) << c.what;
        EXPECT_EQ(FileExists(path), c.fileKept) << c.what;
    }
    EXPECT_EQ(index.recordCount(), 2u);
    EXPECT_EQ(index.earliestStart(), t);
    // t + 600 is the end of the record accepted at t + 300.
    EXPECT_EQ(index.latestEnd(), t + 600);
    EXPECT_EQ(index.totalBytes(), 2000u);
    EXPECT_TRUE(index.isModified());
}

// Sums roll up: 10 + 20 on 28 February make the day's 30, and adding 30 on 1 March makes the
// year's 60. The year's start and end span both days.
TEST(RecordIndexAdd, FindAndSumsOnEveryLevel)
{
    ScopedTimeZone zone("UTC0");
    TempFolder storage;
    RecordIndex index;
    ASSERT_EQ(index.open(storage.path()), 1);
    EXPECT_TRUE(index.isEmpty());
    const int32_t day1 = MakeLocalTime(2025, 2, 28, 12, 0, 0);
    const int32_t day2 = MakeLocalTime(2025, 3, 1, 12, 0, 0);
    // Inserted out of order: arrays stay sorted.
    ASSERT_EQ(index.add(RecordFor("/x/c", day2, day2 + 60, 30)), 1);
    ASSERT_EQ(index.add(RecordFor("/x/b", day1 + 600, day1 + 660, 20)), 1);
    ASSERT_EQ(index.add(RecordFor("/x/a", day1, day1 + 60, 10)), 1);
    EXPECT_FALSE(index.isEmpty());

    const YearNode& year = index.years().at(0);
    ASSERT_EQ(year.months.size(), 2u);
    EXPECT_EQ(year.months[0].key, 2);
    EXPECT_EQ(year.months[1].key, 3);
    EXPECT_EQ(year.bytes, 60u);
    EXPECT_EQ(year.start, day1);
    EXPECT_EQ(year.end, day2 + 60);
    const DayNode& feb28 = year.months[0].days.at(0);
    EXPECT_EQ(feb28.key, 28);
    ASSERT_EQ(feb28.records.size(), 2u);
    EXPECT_EQ(feb28.records[0].path, "/x/a");
    EXPECT_EQ(feb28.bytes, 30u);

    // day1 + 630 falls within /x/b's span from day1 + 600 to day1 + 660; find returns a position
    // that recordAt turns into the record.
    const auto found = index.find(day1 + 630);
    ASSERT_TRUE(found);
    EXPECT_EQ(index.recordAt(*found)->path, "/x/b");
    EXPECT_FALSE(index.find(day1 + 660)); // the end itself is not covered
    EXPECT_FALSE(index.find(day1 - 1));
}

TEST(RecordIndexRemove, EmptyDayNodeSurvivesSaveAndLoadUntilRemoveDay)
{
    ScopedTimeZone zone(kBerlin);
    TempFolder storage;
    const int32_t t = MakeLocalTime(2025, 7, 14, 8, 0, 0);
    const std::string path = PlaceFile(storage.path(), t, t + 120, 0);
    RecordIndex index;
    ASSERT_EQ(index.open(storage.path()), 1);
    ASSERT_EQ(index.recordCount(), 1u);

    // With false, removeRecord drops the entry but keeps the file. The day node stays with no
    // records and zeroed times, the year's times are zeroed too, and the index counts as empty.
    ASSERT_EQ(index.removeRecord(t + 10, false), 1);
    EXPECT_TRUE(FileExists(path));
    auto checkEmptyDay = [](const RecordIndex& idx) {
        ASSERT_EQ(idx.years().size(), 1u);
        const DayNode& day = idx.years()[0].months.at(0).days.at(0);
        EXPECT_EQ(day.key, 14);
        EXPECT_TRUE(day.records.empty());
        EXPECT_EQ(day.start, 0);
        EXPECT_EQ(day.end, 0);
        EXPECT_EQ(idx.years()[0].start, 0);
        EXPECT_EQ(idx.earliestStart(), 0);
        EXPECT_TRUE(idx.isEmpty());
    };
    checkEmptyDay(index);
    // save writes rdb.ndx in the storage folder and clears the modified flag.
    ASSERT_EQ(index.save(), 1);
    EXPECT_FALSE(index.isModified());

    RecordIndex loaded;
    const Bytes bytes = ReadBytes(storage / "rdb.ndx");
    // The empty day node is written out and read back unchanged.
    ASSERT_EQ(loaded.loadFromBytes(bytes.data(), bytes.size()), 1);
    checkEmptyDay(loaded);

    // removeDay takes away the empty node itself; a second call finds no day and returns 0.
    ASSERT_EQ(loaded.removeDay(t, false), 1);
    EXPECT_TRUE(loaded.years()[0].months.at(0).days.empty());
    EXPECT_EQ(loaded.removeDay(t, false), 0);
}

TEST(RecordIndexRemove, RemoveDayDeletesFilesAndRemoveAllEmptiesTheTree)
{
    ScopedTimeZone zone("UTC0");
    TempFolder storage;
    const int32_t t = MakeLocalTime(2025, 7, 14, 8, 0, 0);
    const std::string a = PlaceFile(storage.path(), t, t + 60, 0);
    const std::string b = PlaceFile(storage.path(), t + 3600, t + 3660, 1);
    const std::string other = PlaceFile(storage.path(), t + 86400, t + 86460, 0);
    RecordIndex index;
    ASSERT_EQ(index.open(storage.path()), 1);
    ASSERT_EQ(index.recordCount(), 3u);
    // t + 7200 is 10:00 on the same day, so a at 08:00 and b at 09:00 both go, files and all.
    // other, a day later, stays and alone now makes up the total and the earliest start.
    ASSERT_EQ(index.removeDay(t + 7200, true), 1);
    EXPECT_FALSE(FileExists(a));
    EXPECT_FALSE(FileExists(b));
    EXPECT_TRUE(FileExists(other));
    EXPECT_EQ(index.totalBytes(), SizeOf(other));
    EXPECT_EQ(index.earliestStart(), t + 86400);

    // With true, removeAll deletes the remaining files and the index file, and leaves a fresh tree
    // whose header version is 100.
    ASSERT_EQ(index.removeAll(true), 1);
    EXPECT_FALSE(FileExists(other));
    EXPECT_FALSE(FileExists(storage / "rdb.ndx"));
    EXPECT_TRUE(index.isEmpty());
    EXPECT_EQ(index.header().version, 100u);
    EXPECT_EQ(index.recordCount(), 0u);
}

TEST(RecordIndexRemove, RemoveOlderThanTakesTheOldestHour)
{
    ScopedTimeZone zone("UTC0");
    TempFolder storage;
    const int32_t t = MakeLocalTime(2025, 1, 10, 22, 30, 0);
    std::vector<std::string> paths;
    // Starts run 22:30, 23:00, 23:30, 00:00, 00:30 and 01:00, and each record is 1700 seconds
    // long.
    for (int i = 0; i < 6; ++i) // every 30 minutes, across midnight
        paths.push_back(PlaceFile(storage.path(), t + i * 1800, t + i * 1800 + 1700, 0));
    RecordIndex index;
    ASSERT_EQ(index.open(storage.path()), 1);
    // The cutoff is 23:30: the records starting at 22:30 and 23:00 are removed and counted, and
    // the one starting at 23:30 is kept.
    EXPECT_EQ(index.removeOlderThan(index.earliestStart() + 3600), 2);
    EXPECT_FALSE(FileExists(paths[0]));
    EXPECT_FALSE(FileExists(paths[1]));
    EXPECT_TRUE(FileExists(paths[2]));
    EXPECT_EQ(index.earliestStart(), t + 3600);
    // Every file PlaceFile writes here has the same size, so the four left sum to four times one.
    EXPECT_EQ(index.totalBytes(), 4 * SizeOf(paths[2]));
    // A cutoff at the earliest start removes nothing, a cutoff past all records removes the
    // remaining four, and a further call finds nothing.
    EXPECT_EQ(index.removeOlderThan(t), 0);
    EXPECT_EQ(index.removeOlderThan(t + 100000), 4);
    EXPECT_TRUE(index.isEmpty());
    EXPECT_EQ(index.removeOlderThan(t + 100000), 0);
}

TEST(RecordIndexFile, LayoutOfHeaderNodesAndRecords)
{
    ScopedTimeZone zone("UTC0");
    RecordIndex index;
    // Three years (inserted newest first) and 17 records on one day.
    const int32_t y2024 = MakeLocalTime(2024, 5, 1, 0, 0, 0);
    const int32_t y2025 = MakeLocalTime(2025, 5, 1, 0, 0, 0);
    const int32_t y2026 = MakeLocalTime(2026, 5, 1, 0, 0, 0);
    ASSERT_EQ(index.add(RecordFor("/r/2026", y2026, y2026 + 10, 7)), 1);
    ASSERT_EQ(index.add(RecordFor("/r/2025", y2025, y2025 + 10, 7)), 1);
    for (int i = 0; i < 17; ++i)
        ASSERT_EQ(index.add(RecordFor("/r/2024-" + std::to_string(i), y2024 + i * 100, y2024 + i * 100 + 50, 3, i % 2)), 1);

    const Bytes b = index.serialize();
    // With one month and one day per year, three years give nine nodes. The 19 records are the 17
    // of 2024 plus one each in 2025 and 2026.
    const size_t nodes = 3 * 3; // a year, a month and a day each
    ASSERT_EQ(b.size(), RecordIndex::kHeaderBytes + nodes * RecordIndex::kNodeBytes + 19 * RecordIndex::kRecordBytes);
    // Header fields: version at 0, earliest start at 4, latest end at 8, total bytes as 64 bits at
    // 16, year count at 24 and year capacity at 28.
    EXPECT_EQ(platform::getLe32(&b[0]), 100u);
    EXPECT_EQ(static_cast<int32_t>(platform::getLe32(&b[4])), y2024);
    EXPECT_EQ(static_cast<int32_t>(platform::getLe32(&b[8])), y2026 + 10);
    // 7 + 7 + 17 * 3 = 65 bytes in all.
    EXPECT_EQ(platform::getLe64(&b[16]), 7u + 7u + 17u * 3u);
    EXPECT_EQ(platform::getLe32(&b[24]), 3u); // year nodes
    EXPECT_EQ(platform::getLe32(&b[28]), 4u); // capacity 2, grown by 2

    // All three year nodes come before any month node.
    const size_t years = RecordIndex::kHeaderBytes;
    // Nodes are 40 bytes: key at 0, bytes at 16, child count at 24, capacity at 28, and at 32 a
    // child pointer that the file stores as 0.
    EXPECT_EQ(platform::getLe32(&b[years]), 2024u);
    EXPECT_EQ(platform::getLe32(&b[years + 40]), 2025u);
    EXPECT_EQ(platform::getLe32(&b[years + 80]), 2026u);
    EXPECT_EQ(platform::getLe32(&b[years + 24]), 1u); // months of 2024
    EXPECT_EQ(platform::getLe32(&b[years + 28]), 12u);
    EXPECT_EQ(platform::getLe32(&b[years + 32]), 0u); // child pointer
    // After the three year nodes, 120 bytes in all, come 2024's month node, then its day node,
    // then that day's records.
    const size_t month2024 = years + 120;
    EXPECT_EQ(platform::getLe32(&b[month2024]), 5u);
    EXPECT_EQ(platform::getLe32(&b[month2024 + 28]), 31u);
    const size_t day2024 = month2024 + 40;
    EXPECT_EQ(platform::getLe32(&b[day2024]), 1u);
    EXPECT_EQ(platform::getLe32(&b[day2024 + 24]), 17u);
    EXPECT_EQ(platform::getLe32(&b[day2024 + 28]), 16u + 31u);
    // 17 records of 3 bytes make 51.
    EXPECT_EQ(platform::getLe64(&b[day2024 + 16]), 51u);
    // Records are 288 bytes: a NUL-terminated path at 0, kind at 260, start at 264, end at 268 and
    // size as 64 bits at 272.
    const size_t record0 = day2024 + 40;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[record0])), "/r/2024-0");
    EXPECT_EQ(platform::getLe32(&b[record0 + 260]), 0u);
    EXPECT_EQ(static_cast<int32_t>(platform::getLe32(&b[record0 + 264])), y2024);
    EXPECT_EQ(static_cast<int32_t>(platform::getLe32(&b[record0 + 268])), y2024 + 50);
    EXPECT_EQ(platform::getLe64(&b[record0 + 272]), 3u);
    // The second record has kind 1, because kinds alternate with i % 2.
    EXPECT_EQ(platform::getLe32(&b[record0 + 288 + 260]), 1u);
    // Then the month of 2025, after all 17 records of 2024.
    EXPECT_EQ(platform::getLe32(&b[record0 + 17 * 288]), 5u);

    RecordIndex loaded;
    ASSERT_EQ(loaded.loadFromBytes(b.data(), b.size()), 1);
    // Loading and serializing again reproduces the same bytes.
    EXPECT_EQ(loaded.serialize(), b);
}

TEST(RecordIndexFile, DamagedFilesAreRefusedWithoutChangingTheTree)
{
    ScopedTimeZone zone("UTC0");
    RecordIndex source;
    const int32_t t = MakeLocalTime(2025, 5, 1, 0, 0, 0);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(source.add(RecordFor("/r/" + std::to_string(i), t + i * 40 * 86400, t + i * 40 * 86400 + 5, 1)), 1);
    const Bytes good = source.serialize();

    RecordIndex index;
    ASSERT_EQ(index.loadFromBytes(good.data(), good.size()), 1);
    // Every cut of the file is a short read.
    for (size_t cut = 0; cut < good.size(); ++cut)
        ASSERT_EQ(index.loadFromBytes(good.data(), cut), 0) << cut;
    EXPECT_EQ(index.recordCount(), 3u);

    struct Damage {
        const char* what;
        size_t offset;
        uint32_t value;
    };
    // The single year node sits right after the 56-byte header, so month nodes start at 96.
    const size_t months = 56 + 40;
    // A single year leaves capacity 2, so a count of 3 exceeds it. Month keys must lie in 1..12.
    // The day-count offset points into the first day node, which follows the three month nodes.
    const Damage damages[] = {
        { "version 99", 0, 99 },
        { "year count above capacity", 24, 3 },
        { "huge year count", 24, 0xffffffffu },
        { "huge month count", 56 + 24, 0x7fffffffu },
        { "month count above 12", 56 + 24, 13 },
        { "month key 13", months, 13 },
        { "month key 0", months, 0 },
        { "day count above its capacity", months + 3 * 40 + 24, 40 },
    };
    for (const Damage& d : damages) {
        Bytes bad = good;
        // Raising the capacity to 20 keeps the capacity check from refusing first, so only the
        // limit of 12 months can reject 13.
        if (std::string(d.what) == "month count above 12")
            platform::putLe32(&bad[56 + 28], 20); // capacity too, so only the month limit refuses it
        platform::putLe32(&bad[d.offset], d.value);
        EXPECT_EQ(index.loadFromBytes(bad.data(), bad.size()), 0) << d.what;
    }
    // Each refused load left the three-record tree in place.
    EXPECT_EQ(index.recordCount(), 3u);
}

TEST(RecordIndexOpen, WrongVersionIsRebuiltFromTheFolder)
{
    ScopedTimeZone zone("UTC0");
    TempFolder storage;
    const int32_t t = MakeLocalTime(2025, 3, 3, 3, 3, 3);
    PlaceFile(storage.path(), t, t + 60, 1);
    // A 56-byte header whose version field reads 99 is refused on open. The index is then rebuilt
    // from the day folder and saved with version 100, and the record's kind 1 is read from its
    // file name.
    Bytes stale(56, 0);
    platform::putLe32(stale.data(), 99);
    WriteBytes(storage / "rdb.ndx", stale);

    RecordIndex index;
    ASSERT_EQ(index.open(storage.path()), 1);
    ASSERT_EQ(index.recordCount(), 1u);
    EXPECT_EQ(index.records()[0].kind, 1u);
    const Bytes saved = ReadBytes(storage / "rdb.ndx");
    ASSERT_GE(saved.size(), 56u);
    EXPECT_EQ(platform::getLe32(saved.data()), 100u);
    EXPECT_FALSE(FileExists(storage / "rdb.ndx1"));
}

TEST(RecordIndexRebuild, JudgesEveryFileOfTheDayFolders)
{
    ScopedTimeZone zone("UTC0");
    TempFolder storage;
    const int32_t t = MakeLocalTime(2025, 9, 9, 9, 0, 0);
    const std::string kept = PlaceFile(storage.path(), t, t + 60, 0);
    // A real record whose name says it ends before it starts.
    const std::string backwards = PlaceFile(storage.path(), t + 1200, t + 1140, 0);
    const std::string day = storage / "2025-09-09";
    Bytes truncated = ReadBytes(kept);
    truncated.resize(40); // cut inside its headers
    struct FileCase {
        const char* name;
        Bytes content;
        bool survives;
        const char* asideAs; // the name it is kept under, "" when it keeps its own
    };
    // A name whose start equals its end, like a segment's path, separates the files set aside as
    // .damaged from those left where they are; zero-length records are deleted.
    const FileCase files[] = {
        { "zt0910000911000.avi", {}, false, "" },                                   // zero length
        { "notes.txt", {}, true, "" },                                              // not a record: left alone
        { "ztxx10000911000.avi", Bytes(100, 1), true, "" },                         // bad digits: skipped
        { "clip.avi", Bytes(100, 1), true, "" },                                    // no record name: skipped
        { "zt0930000931000.avi", Bytes(100, 1), true, "" },                         // garbage: not indexed, left
        { "zt0932000933000.avi", truncated, true, "" },                             // headers cut: not indexed, left
        { "zt0940000940000.avi", Bytes(100, 1), false, "zt0940000940000.damaged" }, // unrepairable leftover
        { "zt0950000950000.avi", truncated, false, "zt0950000950000.damaged" },     // leftover cut in its headers
    };
    for (const FileCase& f : files)
        WriteBytes(day + "/" + f.name, f.content);
    PrepareRecordFolder(storage / "not-a-day");
    // A record in a folder not named as a day is not indexed.
    WriteBytes(storage / "not-a-day/zt0900000901000.avi", Bytes(10, 1));
    // The storage folder itself holds the records whose day folder could not be made.
    WriteBytes(storage / "zt0955000956000.avi", truncated);
    WriteBytes(storage / "zt0957000957000.avi", Bytes(100, 1));

    std::vector<std::string> lines;
    RecordIndex index;
    // Every log line is captured so the test can count how often each file is named.
    index.setLogSink([&](std::string_view line) { lines.emplace_back(line); });
    ASSERT_EQ(index.open(storage.path()), 1);
    ASSERT_EQ(index.recordCount(), 1u);
    EXPECT_EQ(index.records()[0].path, kept);
    EXPECT_FALSE(FileExists(backwards));
    for (const FileCase& f : files) {
        EXPECT_EQ(FileExists(day + "/" + f.name), f.survives) << f.name;
        if (*f.asideAs) {
            EXPECT_EQ(ReadBytes(day + "/" + f.asideAs), f.content) << f.name << " is kept aside as it was";
        }
    }
    EXPECT_EQ(ReadBytes(storage / "zt0955000956000.avi"), truncated);
    EXPECT_EQ(ReadBytes(storage / "zt0957000957000.damaged"), Bytes(100, 1));
    // Every file that is neither indexed nor deleted is told, with its path.
    for (const char* name : { "zt0930000931000.avi", "zt0932000933000.avi", "zt0940000940000.avi", "zt0950000950000.avi",
                              "zt0955000956000.avi", "zt0957000957000.avi" })
        EXPECT_EQ(
            std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(name) != std::string::npos; }), 1)
            << name;

    // The next start finds the same files and judges them alike: nothing new is set aside.
    lines.clear();
    RecordIndex again;
    // rebuild can run straight after setStorageFolder, without open.
    again.setStorageFolder(storage.path());
    again.setLogSink([&](std::string_view line) { lines.emplace_back(line); });
    ASSERT_EQ(again.rebuild(), 1);
    EXPECT_EQ(again.recordCount(), 1u);
    // The earlier .damaged file is not set aside a second time under a numbered name.
    EXPECT_FALSE(FileExists(day + "/zt0940000940000.damaged1"));
}

TEST(RecordIndexOpen, FindsRecordsWrittenAfterTheLastSave)
{
    ScopedTimeZone zone("UTC0");
    TempFolder storage;
    const int32_t t = MakeLocalTime(2025, 4, 4, 4, 0, 0);
    PlaceFile(storage.path(), t, t + 60, 0);
    {
        RecordIndex index;
        ASSERT_EQ(index.open(storage.path()), 1);
        ASSERT_EQ(index.recordCount(), 1u);
    }
    // Written after the save; the program then died before saving again.
    const std::string later = PlaceFile(storage.path(), t + 600, t + 660, 1);
    RecordIndex index;
    ASSERT_EQ(index.open(storage.path()), 1);
    // open finds the file that the saved index lacks and adds it in start order, after the first
    // record.
    ASSERT_EQ(index.recordCount(), 2u);
    EXPECT_EQ(index.records()[1].path, later);
    EXPECT_FALSE(index.isModified()); // saved at once

    RecordIndex again;
    const Bytes bytes = ReadBytes(storage / "rdb.ndx");
    // The file on disk already holds both records.
    ASSERT_EQ(again.loadFromBytes(bytes.data(), bytes.size()), 1);
    EXPECT_EQ(again.recordCount(), 2u);
}

TEST(RecordIndexOpen, FailureKeepsThePreviousTreeAndFolder)
{
    ScopedTimeZone zone("UTC0");
    TempFolder storage;
    const int32_t t = MakeLocalTime(2025, 4, 4, 4, 0, 0);
    PlaceFile(storage.path(), t, t + 60, 0);
    RecordIndex index;
    ASSERT_EQ(index.open(storage.path()), 1);
    // A regular file named blocker makes blocker/sub impossible to create, so open fails and
    // returns 0.
    WriteBytes(storage / "blocker", Bytes(1, 0));
    EXPECT_EQ(index.open(storage / "blocker/sub"), 0);
    // The failed open leaves the earlier storage folder and tree in place.
    EXPECT_EQ(index.storageFolder(), storage.path());
    EXPECT_EQ(index.recordCount(), 1u);
}

TEST(RecordFilesRename, ClashKeepsTheOldNameWhichIsThenIndexed)
{
    ScopedTimeZone zone("UTC0");
    TempFolder storage;
    const int32_t t = MakeLocalTime(2025, 8, 8, 8, 0, 0);
    // A working file whose start equals its end, and a finished file already holding the target
    // name; their frame sizes differ so that an overwrite would show.
    const std::string working = PlaceFile(storage.path(), t, t, 0, 10);
    const std::string existing = PlaceFile(storage.path(), t, t + 60, 0, 20);
    const uint64_t workingSize = SizeOf(working);
    const uint64_t existingSize = SizeOf(existing);
    ASSERT_NE(workingSize, existingSize);

    std::string finalPath;
    // The target name exists, so the rename returns -1, finalPath stays the working path, and
    // neither file's size changes.
    EXPECT_EQ(RenameRecordFile(working, t, t + 60, 0, finalPath), -1);
    EXPECT_EQ(finalPath, working);
    EXPECT_EQ(SizeOf(working), workingSize);
    EXPECT_EQ(SizeOf(existing), existingSize); // never replaced

    RecordIndex index;
    // The record is then indexed under the old name it kept.
    ASSERT_EQ(index.add(RecordFor(finalPath, t, t + 60, 10)), 1);
    EXPECT_EQ(index.records()[0].path, working);

    // 08:00:00 to 08:01:01 with kind 1 gives zt080000080101 followed by 1.
    EXPECT_EQ(RenameRecordFile(working, t, t + 61, 1, finalPath), 0);
    EXPECT_EQ(finalPath, storage / "2025-08-08/zt0800000801011.avi");
    EXPECT_FALSE(FileExists(working));
    // A source in a folder that does not exist also returns -1.
    EXPECT_EQ(RenameRecordFile(storage / "missing/zt0800000800000.avi", t, t + 5, 0, finalPath), -1);
}

// An index decides which files get deleted: it must never reach outside its own folder,
// whatever its entries say.
TEST(RecordIndexConfinement, EntriesOutsideTheFolderAreNeverDeleted)
{
    ScopedTimeZone zone("UTC0");
    TempFolder root;
    const std::string storage = root / "storage";
    PrepareRecordFolder(storage);
    const int32_t t = MakeLocalTime(2025, 5, 5, 5, 0, 0);
    const std::string own = PlaceFile(storage, t + 7200, t + 7260, 0);
    // Files elsewhere, named by a hostile or stale index in every way a path can leave.
    const std::string elsewhere = PlaceFile(root / "elsewhere", t, t + 60, 0);
    // Climbs out of storage with .. and back down into elsewhere.
    const std::string dotted = storage + "/../elsewhere/" + DayFolderName(t) + "/" + RecordFileName(t, t + 60, 0);
    const std::string linkTarget = PlaceFile(root / "linked", t + 600, t + 660, 0);
    // A symbolic link inside storage's day folder that points at a record outside.
    const std::string link = storage + "/" + DayFolderName(t) + "/" + RecordFileName(t + 600, t + 660, 0);
    PrepareRecordFolder(storage + "/" + DayFolderName(t));
    ASSERT_EQ(::symlink(linkTarget.c_str(), link.c_str()), 0);

    RecordIndex crafted;
    crafted.setStorageFolder(storage);
    // add accepts these entries here; the checks come when the index is opened and when files are
    // deleted.
    ASSERT_EQ(crafted.add(RecordFor(dotted, t, t + 60)), 1);
    ASSERT_EQ(crafted.add(RecordFor(link, t + 600, t + 660)), 1);
    ASSERT_EQ(crafted.add(RecordFor("/etc/hostname", t + 1200, t + 1260)), 1);
    ASSERT_EQ(crafted.add(RecordFor(own, t + 7200, t + 7260)), 1);
    ASSERT_EQ(crafted.save(), 1);

    std::vector<std::string> lines;
    RecordIndex index;
    index.setLogSink([&](std::string_view line) { lines.emplace_back(line); });
    // open checks every saved entry against the folder, and it also scans the folder, where it
    // meets the link and skips it.
    ASSERT_EQ(index.open(storage), 1);
    ASSERT_EQ(index.recordCount(), 1u) << "only the folder's own record stays; a link is no record file";
    EXPECT_EQ(index.records()[0].path, own);
    EXPECT_EQ(lines.size(), 4u) << "three dropped entries and the skipped link";
    EXPECT_NE(lines[0].find("is dropped"), std::string::npos);
    EXPECT_NE(lines[0].find(dotted), std::string::npos) << "the line names the entry";
    EXPECT_TRUE(FileExists("/etc/hostname"));

    // The dropped entries are gone from the saved index as well; recycling everything and
    // removing all records deletes only what lies inside.
    RecordIndex reopened;
    // The index saved by that open no longer holds the dropped entries, so only own is removed and
    // counted.
    ASSERT_EQ(reopened.open(storage), 1);
    EXPECT_EQ(reopened.recordCount(), 1u);
    EXPECT_EQ(reopened.removeOlderThan(t + 100000), 1);
    EXPECT_FALSE(FileExists(own));
    EXPECT_TRUE(FileExists(elsewhere));
    EXPECT_TRUE(FileExists(linkTarget));

    // Deletion checks again on its own, for records added at run time.
    lines.clear();
    // A runtime add of the linked target is accepted, but the deletion below still leaves that
    // file alone.
    ASSERT_EQ(index.add(RecordFor(linkTarget, t + 600, t + 660)), 1);
    // In the covered-start test, a refused empty span deleted its file; here the file lies outside
    // the folder and survives.
    ASSERT_EQ(index.add(RecordFor(elsewhere, t + 3000, t + 3000)), -1) << "an empty span is refused";
    ASSERT_EQ(index.removeAll(true), 1);
    EXPECT_TRUE(FileExists(linkTarget));
    EXPECT_TRUE(FileExists(elsewhere));
    EXPECT_EQ(lines.size(), 2u);
}

TEST(RecordIndexConfinement, ACopiedFolderTakesItsEntriesAlong)
{
    ScopedTimeZone zone("UTC0");
    TempFolder root;
    const std::string original = root / "original";
    const std::string copy = root / "copy";
    const int32_t t = MakeLocalTime(2025, 6, 6, 6, 0, 0);
    // Both records are placed in the original folder, and the first open saves an index there.
    PlaceFile(original, t, t + 60, 0);
    PlaceFile(original, t + 3600, t + 3660, 1);
    {
        RecordIndex index;
        ASSERT_EQ(index.open(original), 1);
        ASSERT_EQ(index.recordCount(), 2u);
    }
    // The recursive copy brings rdb.ndx along with the day folders.
    std::filesystem::copy(original, copy, std::filesystem::copy_options::recursive);
    // A file missing from the copy has nothing to follow.
    std::filesystem::remove(copy + "/" + DayFolderName(t) + "/" + RecordFileName(t + 3600, t + 3660, 1));

    RecordIndex index;
    // Opening the copy keeps only the entry whose file exists under the copy, and that entry's
    // path now names the copy.
    ASSERT_EQ(index.open(copy), 1);
    ASSERT_EQ(index.recordCount(), 1u);
    EXPECT_EQ(index.records()[0].path, copy + "/" + DayFolderName(t) + "/" + RecordFileName(t, t + 60, 0));
    // Removing it deletes the copy's file only, and both original files stay.
    EXPECT_EQ(index.removeOlderThan(t + 100000), 1);
    EXPECT_FALSE(FileExists(index.storageFolder() + "/" + DayFolderName(t) + "/" + RecordFileName(t, t + 60, 0)));
    EXPECT_TRUE(FileExists(original + "/" + DayFolderName(t) + "/" + RecordFileName(t, t + 60, 0)))
        << "the original folder keeps its records";
    EXPECT_TRUE(FileExists(original + "/" + DayFolderName(t) + "/" + RecordFileName(t + 3600, t + 3660, 1)));
}
