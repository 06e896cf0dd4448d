/*
 * Keeps an in-memory calendar tree of record files, in which years hold months, months hold days
 * and each day holds its records ordered by start time, with a time range and byte sum on every
 * node. It persists that tree as one little-endian index file in the storage folder. open loads
 * that file, or rebuilds the tree by scanning the day folders. After that the tree changes only
 * through add and the remove methods, each of which keeps the sums and the header range current
 * and sets the modified flag that save clears. Loading checks every node and record and recomputes
 * all sums, and it rebases or drops entries naming files outside the folder. Scanning repairs,
 * sets aside, deletes or indexes the files it finds, counting outcomes in lastScan_.
 */
#include "common/record_index.h"

#include "common/avi_format.h"
#include "common/avi_reader.h"
#include "common/record_files.h"
#include "common/record_repair.h"
#include "platform/atomic_file.h"
#include "record_file_io.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace vantry::common {

namespace {

// Far above any real index (a record every minute for years); bounds what a hostile file costs.
constexpr uint64_t kMaxIndexFileBytes = 512ull << 20;
// No record file comes near a terabyte; larger sizes are damage and would overflow the sums.
constexpr uint64_t kMaxRecordBytes = 1ull << 40;

struct LocalDate {
    int year = 0;
    int month = 0;
    int day = 0;
};

// Converts a time to its local calendar date. Fails when localtime_r fails or the year lies
// outside 0..0xffff, which keeps the year usable as a 16-bit node key.
bool DateOf(int32_t t, LocalDate& out)
{
    const time_t value = t;
    struct tm local {};
    if (localtime_r(&value, &local) == nullptr)
        return false;
    out.year = local.tm_year + 1900;
    out.month = local.tm_mon + 1;
    out.day = local.tm_mday;
    return out.year >= 0 && out.year <= 0xffff;
}

int32_t Now()
{
    // Times are 32-bit throughout the tree and its file, so the clock is narrowed to match.
    return static_cast<int32_t>(std::time(nullptr));
}

// Widens a node's range to cover [start, end). A node start of 0 means empty, so the first real
// start replaces it, and a start of 0 passed in leaves the node's start alone. Example: a node
// {0,0} given [100,200) becomes {100,200}, then [50,150) makes it {50,200}.
void Include(IndexNode& node, int32_t start, int32_t end)
{
    if (start != 0 && (node.start == 0 || start < node.start))
        node.start = start;
    if (end > node.end)
        node.end = end;
}

// Binary search for the first node whose key is not below key. It relies on each level staying
// sorted ascending by key, which add keeps and ReadNodes demands. Callers still compare the key
// found to tell a hit from an insertion point.
template <typename Node> size_t LowerBoundKey(const std::vector<Node>& nodes, uint16_t key)
{
    return static_cast<size_t>(
        std::lower_bound(nodes.begin(), nodes.end(), key, [](const Node& n, uint16_t k) { return n.key < k; }) - nodes.begin());
}

// Start and end of a level from its children with a non-zero start.
template <typename Child> void RecomputeRange(IndexNode& node, const std::vector<Child>& children)
{
    node.start = 0;
    node.end = 0;
    // Days emptied by removals keep their node with start 0 and must not pull the range toward 0.
    for (const auto& child : children)
        if (child.start != 0)
            Include(node, child.start, child.end);
}

// Rederives a day's range and byte sum from its records. The capacity is kept unless no record is
// left.
void RecomputeDay(DayNode& day)
{
    day.start = 0;
    day.end = 0;
    day.bytes = 0;
    for (const auto& r : day.records) {
        Include(day, r.start, r.end);
        day.bytes += r.size;
    }
    if (day.records.empty())
        day.capacity = 0; // the array is freed; the empty day node itself stays
}

// Appends one node in the file's fixed layout: key, start, end, byte sum, child count and
// capacity. Capacity is written as at least the count because ReadNodes rejects any node whose
// count exceeds its capacity.
void PutNode(std::vector<uint8_t>& out, const IndexNode& node, size_t count)
{
    uint8_t b[RecordIndex::kNodeBytes] = {};
    platform::putLe32(b, node.key);
    platform::putLe32(b + 4, static_cast<uint32_t>(node.start));
    platform::putLe32(b + 8, static_cast<uint32_t>(node.end));
    platform::putLe64(b + 16, node.bytes);
    platform::putLe32(b + 24, static_cast<uint32_t>(count));
    platform::putLe32(b + 28, std::max<uint32_t>(node.capacity, static_cast<uint32_t>(count)));
    // offset 32: the in-memory child pointer of the original layout, always written as 0
    out.insert(out.end(), b, b + sizeof b);
}

void PutRecord(std::vector<uint8_t>& out, const IndexRecord& record)
{
    uint8_t b[RecordIndex::kRecordBytes] = {};
    // Copying at most kPathBytes - 1 bytes into the cleared buffer leaves a zero byte that ends
    // the path when loadFromBytes scans for it.
    const size_t n = std::min(record.path.size(), RecordIndex::kPathBytes - 1);
    std::copy_n(record.path.begin(), n, b);
    platform::putLe32(b + 260, record.kind);
    platform::putLe32(b + 264, static_cast<uint32_t>(record.start));
    platform::putLe32(b + 268, static_cast<uint32_t>(record.end));
    platform::putLe64(b + 272, record.size);
    out.insert(out.end(), b, b + sizeof b);
}

// Sequential reader over the index bytes; every read is checked against what is left.
class IndexReader {
public:
    IndexReader(const uint8_t* data, size_t size)
        : data_(data)
        , size_(size)
    {
    }
    // Returns the next n bytes and advances, or returns nullptr without advancing when fewer than
    // n remain. Comparing against size_ - pos_ cannot overflow, since pos_ never passes size_.
    const uint8_t* take(size_t n)
    {
        if (n > size_ - pos_)
            return nullptr;
        const uint8_t* p = data_ + pos_;
        pos_ += n;
        return p;
    }
    size_t left() const { return size_ - pos_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// A node as read from the file, plus the child count that says how many nodes or records follow
// for it.
struct RawNode {
    IndexNode node;
    uint32_t count = 0;
};

// Reads count consecutive nodes of one level. Only key, child count and capacity come from the
// file; start, end and bytes stay zero here and are derived later from the records beneath.
bool ReadNodes(IndexReader& reader, uint32_t count, uint32_t maxKey, std::vector<RawNode>& out)
{
    // Checking the count against the bytes left before reserving keeps a forged count from forcing
    // a huge allocation. It also means take below never returns nullptr inside the loop.
    if (count > reader.left() / RecordIndex::kNodeBytes)
        return false;
    out.clear();
    out.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* p = reader.take(RecordIndex::kNodeBytes);
        RawNode raw;
        // Years keep 16 key bits, months and days 8, and any higher bits are ignored. Example: a
        // stored month key 0x0103 reads as 3.
        const uint32_t key = platform::getLe32(p) & (maxKey > 0xff ? 0xffffu : 0xffu);
        raw.node.key = static_cast<uint16_t>(key);
        raw.count = platform::getLe32(p + 24);
        raw.node.capacity = platform::getLe32(p + 28);
        // Keys ascend strictly and lie in range; counts never exceed capacities.
        if (key == 0 || key > maxKey || (!out.empty() && key <= out.back().node.key) || raw.count > raw.node.capacity)
            return false;
        out.push_back(raw);
    }
    return true;
}

} // namespace

RecordIndex::RecordIndex()
{
    resetTree();
    // resetTree stamped fresh header times, but the flag is cleared so add knows no tree was
    // loaded or built and starts one itself.
    hasTree_ = false;
}

std::string RecordIndex::indexPath() const
{
    return storageFolder_ + "/" + kIndexFileName;
}

void RecordIndex::resetTree()
{
    header_ = IndexHeader {};
    header_.created = header_.saved = Now();
    years_.clear();
    // Cursor positions index into the old tree and must not outlive it.
    cursor_.reset();
    hasTree_ = true;
}

RecordIndex::Tree RecordIndex::takeTree()
{
    // Moves the tree out and leaves this index empty with no cursor. open hands it back through
    // restoreTree when neither loading nor rebuilding works.
    Tree tree { header_, std::move(years_), hasTree_ };
    years_.clear();
    cursor_.reset();
    return tree;
}

void RecordIndex::restoreTree(Tree tree)
{
    header_ = tree.header;
    years_ = std::move(tree.years);
    hasTree_ = tree.hasTree;
    cursor_.reset();
}

void RecordIndex::setStorageFolder(const std::string& storageFolder)
{
    storageFolder_ = storageFolder;
    // Trailing slashes are dropped so indexPath and the paths rebased in confineToFolder join with
    // one slash, while a lone "/" is kept. Example: "/data/rec//" becomes "/data/rec".
    while (storageFolder_.size() > 1 && storageFolder_.back() == '/')
        storageFolder_.pop_back();
}

// Returns 1 when the folder's index was loaded, or was rebuilt and saved. Otherwise it returns 0
// and restores the previous folder and tree, so a failed switch leaves this index as it was.
int RecordIndex::open(const std::string& storageFolder)
{
    const std::string oldFolder = storageFolder_;
    Tree old = takeTree();
    setStorageFolder(storageFolder);
    PrepareRecordFolder(storageFolder_);
    if (load()) {
        // Records finished after the last save, or left unfinished by a crash, are on disk but
        // not in the file; find them now rather than never recycling them.
        scanFolder(true);
        if (isModified())
            save();
        return 1;
    }
    // A missing or unparsable index is replaced by a full scan, saved at once so the next open can
    // load it.
    if (rebuild() && save())
        return 1;
    storageFolder_ = oldFolder;
    restoreTree(std::move(old));
    return 0;
}

// Unlike open, this neither saves nor restores anything, so a rebuilt tree stays unsaved in
// memory.
int RecordIndex::reload()
{
    if (load())
        return 1;
    return rebuild();
}

int RecordIndex::load()
{
    std::vector<uint8_t> bytes;
    if (storageFolder_.empty() || !detail::ReadWholeFile(indexPath(), bytes, kMaxIndexFileBytes))
        return 0;
    if (!loadFromBytes(bytes.data(), bytes.size()))
        return 0;
    // Runs only on a tree that parsed completely, and may itself mark it modified.
    confineToFolder();
    return 1;
}

void RecordIndex::note(const std::string& line) const
{
    if (logSink_)
        logSink_(line);
}

// Both paths go through weakly_canonical, so ".", ".." and symbolic links in existing parts are
// resolved before the prefix test. Any resolution error counts as outside.
bool RecordIndex::liesInsideFolder(const std::string& path) const
{
    if (storageFolder_.empty() || path.empty())
        return false;
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::weakly_canonical(storageFolder_, ec);
    if (ec)
        return false;
    const std::filesystem::path target = std::filesystem::weakly_canonical(path, ec);
    if (ec)
        return false;
    const std::string b = base.string();
    const std::string t = target.string();
    // Strictly below the folder: the folder itself is no record file.
    return t.size() > b.size() + 1 && t.compare(0, b.size(), b) == 0 && (b == "/" || t[b.size()] == '/');
}

// Every file deletion made by add and the remove methods goes through here. The unlink result is
// not checked, so a file already gone passes silently.
void RecordIndex::deleteRecordFile(const std::string& path)
{
    if (liesInsideFolder(path)) {
        ::unlink(path.c_str());
        return;
    }
    note("Record file outside the storage folder " + storageFolder_ + " is not deleted: " + path);
}

void RecordIndex::setAside(const std::string& path, const std::string& why)
{
    // "zt...k.avi" becomes "zt...k.damaged" (a number added when taken): no scan or player
    // takes it for a record again, and nothing is replaced.
    const size_t dot = path.rfind(".avi");
    const std::string base = (dot == std::string::npos ? path : path.substr(0, dot)) + ".damaged";
    // link fails with EEXIST instead of replacing a target, so the loop tries ".damaged",
    // ".damaged1" and so on up to ".damaged99". Any other error ends the attempts and leaves the
    // file where it was.
    for (int n = 0; n < 100; ++n) {
        const std::string target = n == 0 ? base : base + std::to_string(n);
        if (::link(path.c_str(), target.c_str()) == 0) {
            ::unlink(path.c_str());
            note("Record file " + path + " cannot be repaired (" + why + "), kept as " + target);
            return;
        }
        if (errno != EEXIST)
            break;
    }
    note("Record file " + path + " cannot be repaired (" + why + ") nor set aside");
}

// Rederives every day, month and year range and byte sum, bottom up so each level reads children
// already done, then the header.
void RecordIndex::recomputeAll()
{
    for (auto& year : years_) {
        year.bytes = 0;
        for (auto& month : year.months) {
            month.bytes = 0;
            for (auto& day : month.days) {
                RecomputeDay(day);
                month.bytes += day.bytes;
            }
            RecomputeRange(month, month.days);
            year.bytes += month.bytes;
        }
        RecomputeRange(year, year.months);
    }
    cursor_.reset();
    recomputeHeader();
}

// An index names its files by full path. A folder that was copied or moved, or an index that
// came from elsewhere, would make recycling delete files this folder does not own: such
// entries follow the folder when it holds the same file, and are dropped otherwise.
void RecordIndex::confineToFolder()
{
    namespace fs = std::filesystem;
    bool changed = false;
    for (auto& year : years_)
        for (auto& month : year.months)
            for (auto& day : month.days) {
                auto& records = day.records;
                for (auto it = records.begin(); it != records.end();) {
                    if (liesInsideFolder(it->path)) {
                        ++it;
                        continue;
                    }
                    const fs::path named(it->path);
                    const std::string fileName = named.filename().string();
                    const std::string parentName = named.parent_path().filename().string();
                    int y = 0, m = 0, d = 0;
                    RecordName recordName;
                    std::string rebased;
                    if (ParseRecordFileName(fileName, recordName))
                        rebased = ParseDayFolderName(parentName, y, m, d) ? storageFolder_ + "/" + parentName + "/" + fileName
                                                                          : storageFolder_ + "/" + fileName;
                    struct stat st {};
                    // Set for every entry found outside the folder, rebased or dropped, since
                    // either way the tree now differs from the file.
                    changed = true;
                    // lstat rather than stat, so a symbolic link at the rebased path does not
                    // count as the record. The length test keeps the new path storable without
                    // truncation.
                    if (!rebased.empty() && rebased.size() < kPathBytes && ::lstat(rebased.c_str(), &st) == 0
                        && S_ISREG(st.st_mode) && liesInsideFolder(rebased)) {
                        it->path = rebased;
                        ++it;
                        continue;
                    }
                    note("Record index entry outside the storage folder " + storageFolder_ + " is dropped: " + it->path);
                    it = records.erase(it);
                }
            }
    if (!changed)
        return;
    // Dropped entries left the sums stale. The modified flag makes open write the corrected index
    // back.
    recomputeAll();
    header_.modified = 1;
}

// Parses a whole index and returns 1, or returns 0 on the first failed check. The current tree is
// replaced only at the end, so any failure leaves it untouched.
int RecordIndex::loadFromBytes(const uint8_t* data, size_t size)
{
    IndexReader reader(data, size);
    const uint8_t* h = reader.take(kHeaderBytes);
    if (h == nullptr || platform::getLe32(h) != kVersion)
        return 0;
    // The stored earliest start, latest end and total bytes are not read; recomputeHeader derives
    // them after the tree is in place.
    IndexHeader header;
    header.yearCapacity = platform::getLe32(h + 28);
    header.modified = platform::getLe32(h + 32);
    header.created = static_cast<int32_t>(platform::getLe32(h + 44));
    header.saved = static_cast<int32_t>(platform::getLe32(h + 48));
    const uint32_t yearCount = platform::getLe32(h + 24);
    // The same count-within-capacity rule that ReadNodes applies to every lower level.
    if (yearCount > header.yearCapacity)
        return 0;

    // Nodes come in the order serialize writes: all years, then per year its months, each month's
    // day nodes followed directly by the records of those days.
    std::vector<RawNode> rawYears, rawMonths, rawDays;
    if (!ReadNodes(reader, yearCount, 0xffff, rawYears))
        return 0;
    std::vector<YearNode> years(rawYears.size());
    for (size_t y = 0; y < rawYears.size(); ++y) {
        YearNode& year = years[y];
        static_cast<IndexNode&>(year) = rawYears[y].node;
        if (!ReadNodes(reader, rawYears[y].count, kMonthCapacity, rawMonths))
            return 0;
        year.months.resize(rawMonths.size());
        for (size_t m = 0; m < rawMonths.size(); ++m) {
            MonthNode& month = year.months[m];
            static_cast<IndexNode&>(month) = rawMonths[m].node;
            if (!ReadNodes(reader, rawMonths[m].count, kDayCapacity, rawDays))
                return 0;
            month.days.resize(rawDays.size());
            for (size_t d = 0; d < rawDays.size(); ++d) {
                DayNode& day = month.days[d];
                static_cast<IndexNode&>(day) = rawDays[d].node;
                const uint32_t count = rawDays[d].count;
                // Same guard as in ReadNodes: a forged count fails here instead of reserving
                // memory it cannot fill.
                if (count > reader.left() / kRecordBytes)
                    return 0;
                day.records.reserve(count);
                for (uint32_t r = 0; r < count; ++r) {
                    const uint8_t* p = reader.take(kRecordBytes);
                    IndexRecord record;
                    size_t length = 0;
                    // The path ends at the first zero byte, or after kPathBytes - 1 bytes,
                    // mirroring PutRecord.
                    while (length < kPathBytes - 1 && p[length] != 0)
                        ++length;
                    record.path.assign(reinterpret_cast<const char*>(p), length);
                    record.kind = platform::getLe32(p + 260);
                    record.start = static_cast<int32_t>(platform::getLe32(p + 264));
                    record.end = static_cast<int32_t>(platform::getLe32(p + 268));
                    // The size field at offset 272 makes kRecordBytes at least 280, so the file
                    // cap allows under 2 million records. At most 2^40 bytes each, the sums stay
                    // far below 2^64.
                    record.size = platform::getLe64(p + 272);
                    // Records ascend by start and each spans some time, as Add guarantees.
                    if (record.start <= 0 || record.start >= record.end || record.size > kMaxRecordBytes
                        || (!day.records.empty() && record.start < day.records.back().start))
                        return 0;
                    day.records.push_back(std::move(record));
                }
                RecomputeDay(day);
                // RecomputeDay zeroes the capacity of an empty day, so the stored capacity is put
                // back after it.
                day.capacity = std::max(rawDays[d].node.capacity, count);
            }
            RecomputeRange(month, month.days);
            month.bytes = 0;
            for (const auto& day : month.days)
                month.bytes += day.bytes;
        }
        RecomputeRange(year, year.months);
        year.bytes = 0;
        for (const auto& month : year.months)
            year.bytes += month.bytes;
    }
    header_ = header;
    years_ = std::move(years);
    hasTree_ = true;
    cursor_.reset();
    // Sums are derived from the records rather than trusted: a damaged sum must not make
    // recycling loop or skip.
    recomputeHeader();
    return 1;
}

std::vector<uint8_t> RecordIndex::serialize() const
{
    std::vector<uint8_t> out;
    out.reserve(kHeaderBytes + recordCount() * kRecordBytes + 4096);
    uint8_t h[kHeaderBytes] = {};
    platform::putLe32(h, kVersion);
    platform::putLe32(h + 4, static_cast<uint32_t>(header_.earliestStart));
    platform::putLe32(h + 8, static_cast<uint32_t>(header_.latestEnd));
    platform::putLe64(h + 16, header_.totalBytes);
    platform::putLe32(h + 24, static_cast<uint32_t>(years_.size()));
    // Capacity is written as at least the year count, which loadFromBytes requires.
    platform::putLe32(h + 28, std::max<uint32_t>(header_.yearCapacity, static_cast<uint32_t>(years_.size())));
    platform::putLe32(h + 32, header_.modified);
    platform::putLe32(h + 44, static_cast<uint32_t>(header_.created));
    platform::putLe32(h + 48, static_cast<uint32_t>(header_.saved));
    out.insert(out.end(), h, h + sizeof h);
    for (const auto& year : years_)
        PutNode(out, year, year.months.size());
    for (const auto& year : years_) {
        for (const auto& month : year.months)
            PutNode(out, month, month.days.size());
        for (const auto& month : year.months) {
            for (const auto& day : month.days)
                PutNode(out, day, day.records.size());
            for (const auto& day : month.days)
                for (const auto& record : day.records)
                    PutRecord(out, record);
        }
    }
    return out;
}

// Returns 0 without a folder or when the write fails. Only success clears the modified flag, so
// isModified stays true after a failure.
int RecordIndex::save()
{
    if (storageFolder_.empty())
        return 0;
    // Stamped before serializing, so the file carries the time of this save.
    header_.saved = Now();
    const std::vector<uint8_t> bytes = serialize();
    // The rename replaces the old index in one step, so a crash never leaves the folder
    // without one.
    platform::AtomicWriteOptions options;
    // The temporary file sits beside the index, so the final rename stays inside one folder.
    options.temporaryPath = indexPath() + "1";
    if (!platform::writeWholeFile(indexPath(), bytes, options))
        return 0;
    header_.modified = 0;
    return 1;
}

// Returns the position of a record whose [start, end) holds time, or nothing. Year, month and day
// nodes are scanned in order and entered only when their own range covers time, so empty nodes
// with start 0 are never entered.
std::optional<RecordPosition> RecordIndex::find(int32_t time) const
{
    auto covers = [time](const IndexNode& n) { return n.start != 0 && n.start <= time && time < n.end; };
    for (size_t y = 0; y < years_.size(); ++y) {
        if (!covers(years_[y]))
            continue;
        const auto& months = years_[y].months;
        for (size_t m = 0; m < months.size(); ++m) {
            if (!covers(months[m]))
                continue;
            const auto& days = months[m].days;
            for (size_t d = 0; d < days.size(); ++d) {
                if (!covers(days[d]))
                    continue;
                const auto& records = days[d].records;
                // Records ascend by start: only those starting at or before time can cover it.
                size_t r = static_cast<size_t>(std::upper_bound(records.begin(), records.end(), time,
                                                                [](int32_t t, const IndexRecord& rec) { return t < rec.start; })
                                               - records.begin());
                // Walking back from the last record starting at or before time returns the
                // latest-starting one that still covers it. Example: records [10,40) and [15,20)
                // with time 25: upper_bound gives 2, [15,20) ends before 25, so [10,40) at index 0
                // is returned.
                while (r-- > 0)
                    if (time < records[r].end)
                        return RecordPosition { y, m, d, r };
            }
        }
    }
    return std::nullopt;
}

const IndexRecord* RecordIndex::recordAt(const RecordPosition& p) const
{
    // Each level is bounds-checked, so a position out of range for the current tree yields
    // nullptr.
    if (p.year >= years_.size() || p.month >= years_[p.year].months.size() || p.day >= years_[p.year].months[p.month].days.size()
        || p.record >= years_[p.year].months[p.month].days[p.day].records.size())
        return nullptr;
    return &years_[p.year].months[p.month].days[p.day].records[p.record];
}

// Returns 1 when inserted and -1 when refused. A start inside an existing record is refused first,
// and its file is kept. A record with no span or no bytes is refused and its file deleted through
// the folder check. Other invalid records are refused with the file left alone.
int RecordIndex::add(const IndexRecord& record)
{
    if (find(record.start))
        return -1;
    if (record.start >= record.end || record.size == 0) {
        if (!record.path.empty())
            deleteRecordFile(record.path);
        return -1;
    }
    LocalDate date;
    // A start of 0 would read as "none" in the sums and could never be found again.
    if (record.start <= 0 || record.path.size() >= kPathBytes || !DateOf(record.start, date))
        return -1;
    if (!hasTree_)
        resetTree();

    RecordPosition at;
    const auto yearKey = static_cast<uint16_t>(date.year);
    const auto monthKey = static_cast<uint16_t>(date.month);
    const auto dayKey = static_cast<uint16_t>(date.day);
    // The cursor holds the day position used last. When the year, month and day keys still match
    // there, the searches and node insertions below are skipped.
    if (cursor_ && cursor_->year < years_.size() && years_[cursor_->year].key == yearKey
        && cursor_->month < years_[cursor_->year].months.size() && years_[cursor_->year].months[cursor_->month].key == monthKey
        && cursor_->day < years_[cursor_->year].months[cursor_->month].days.size()
        && years_[cursor_->year].months[cursor_->month].days[cursor_->day].key == dayKey) {
        at = *cursor_;
    } else {
        at.year = LowerBoundKey(years_, yearKey);
        if (at.year == years_.size() || years_[at.year].key != yearKey) {
            // yearCapacity only mirrors the file's capacity field. It grows by kYearCapacityStep
            // whenever the years fill it.
            if (years_.size() >= header_.yearCapacity)
                header_.yearCapacity += kYearCapacityStep;
            YearNode year;
            year.key = yearKey;
            year.capacity = kMonthCapacity;
            years_.insert(years_.begin() + static_cast<long>(at.year), std::move(year));
        }
        auto& months = years_[at.year].months;
        at.month = LowerBoundKey(months, monthKey);
        if (at.month == months.size() || months[at.month].key != monthKey) {
            MonthNode month;
            month.key = monthKey;
            month.capacity = kDayCapacity;
            months.insert(months.begin() + static_cast<long>(at.month), std::move(month));
        }
        auto& days = months[at.month].days;
        at.day = LowerBoundKey(days, dayKey);
        if (at.day == days.size() || days[at.day].key != dayKey) {
            DayNode day;
            day.key = dayKey;
            days.insert(days.begin() + static_cast<long>(at.day), std::move(day));
        }
        // Set only after a full lookup. removeDay and recomputeAll reset it because they can shift
        // node positions.
        cursor_ = at;
    }

    YearNode& year = years_[at.year];
    MonthNode& month = year.months[at.month];
    DayNode& day = month.days[at.day];
    // Capacity starts at kRecordCapacityStart for a new or emptied day and grows by
    // kRecordCapacityStep whenever the records fill it, keeping count within capacity as the file
    // requires.
    if (day.capacity == 0)
        day.capacity = kRecordCapacityStart;
    else if (day.records.size() >= day.capacity)
        day.capacity += kRecordCapacityStep;
    // upper_bound places the record after any with an equal start, keeping the ascending order
    // that find and loadFromBytes rely on.
    const auto position = std::upper_bound(day.records.begin(), day.records.end(), record.start,
                                           [](int32_t s, const IndexRecord& r) { return s < r.start; });
    day.records.insert(position, record);
    // An insert can only widen ranges and add bytes, so updating the one day, month and year path
    // plus the header is enough, with no full recompute.
    for (IndexNode* node : { static_cast<IndexNode*>(&day), static_cast<IndexNode*>(&month), static_cast<IndexNode*>(&year) }) {
        node->bytes += record.size;
        Include(*node, record.start, record.end);
    }
    header_.totalBytes += record.size;
    if (record.start != 0 && (header_.earliestStart == 0 || record.start < header_.earliestStart))
        header_.earliestStart = record.start;
    header_.latestEnd = std::max(header_.latestEnd, record.end);
    header_.modified = 1;
    return 1;
}

// Rederives the ranges of one month and its year from their children, then the whole header. Byte
// sums are left alone, since callers subtract the removed size from month and year beforehand.
void RecordIndex::recomputeUpwards(size_t y, size_t m)
{
    MonthNode& month = years_[y].months[m];
    RecomputeRange(month, month.days);
    YearNode& year = years_[y];
    RecomputeRange(year, year.months);
    recomputeHeader();
}

void RecordIndex::recomputeHeader()
{
    header_.earliestStart = 0;
    header_.latestEnd = 0;
    header_.totalBytes = 0;
    // A scratch node lets Include's rule that start 0 means empty apply. Years with start 0 add no
    // range, but their bytes are still summed.
    IndexNode range;
    for (const auto& year : years_) {
        if (year.start != 0)
            Include(range, year.start, year.end);
        header_.totalBytes += year.bytes;
    }
    header_.earliestStart = range.start;
    header_.latestEnd = range.end;
}

// Removes the record that find picks for time and returns 1, or returns 0 when none covers it. An
// emptied day keeps its node, so other day positions and the cursor stay valid.
int RecordIndex::removeRecord(int32_t time, bool deleteFile)
{
    const auto at = find(time);
    if (!at)
        return 0;
    YearNode& year = years_[at->year];
    MonthNode& month = year.months[at->month];
    DayNode& day = month.days[at->day];
    const IndexRecord& record = day.records[at->record];
    if (deleteFile)
        deleteRecordFile(record.path);
    // Month and year sizes are reduced before the erase invalidates record; the day's sum is
    // rederived by RecomputeDay.
    month.bytes -= record.size;
    year.bytes -= record.size;
    day.records.erase(day.records.begin() + static_cast<long>(at->record));
    RecomputeDay(day);
    recomputeUpwards(at->year, at->month);
    header_.modified = 1;
    return 1;
}

// Removes the whole local-calendar day containing time, found by key searches. Returns 0 when the
// date fails or that day has no node.
int RecordIndex::removeDay(int32_t time, bool deleteFiles)
{
    LocalDate date;
    if (!DateOf(time, date))
        return 0;
    const size_t y = LowerBoundKey(years_, static_cast<uint16_t>(date.year));
    if (y == years_.size() || years_[y].key != date.year)
        return 0;
    auto& months = years_[y].months;
    const size_t m = LowerBoundKey(months, static_cast<uint16_t>(date.month));
    if (m == months.size() || months[m].key != date.month)
        return 0;
    auto& days = months[m].days;
    const size_t d = LowerBoundKey(days, static_cast<uint16_t>(date.day));
    if (d == days.size() || days[d].key != date.day)
        return 0;
    if (deleteFiles)
        for (const auto& record : days[d].records)
            deleteRecordFile(record.path);
    months[m].bytes -= days[d].bytes;
    years_[y].bytes -= days[d].bytes;
    days.erase(days.begin() + static_cast<long>(d));
    // Erasing the node shifts the days after it, so the cursor may now name the wrong one.
    cursor_.reset();
    recomputeUpwards(y, m);
    header_.modified = 1;
    return 1;
}

// Always returns 1. The index file is unlinked first, and the empty tree exists only in memory
// until the next save; record files are deleted only through the folder check.
int RecordIndex::removeAll(bool deleteFiles)
{
    if (!storageFolder_.empty())
        ::unlink(indexPath().c_str());
    if (deleteFiles)
        for (const auto& record : records())
            deleteRecordFile(record.path);
    resetTree();
    return 1;
}

// Deletes records and their files one at a time, earliest first, until the earliest start is at or
// past time, and returns how many went. A record is removed whole when it starts before time.
// Example: with time 1000, [900,1100) is removed and [1000,1200) kept.
int RecordIndex::removeOlderThan(int32_t time)
{
    int removed = 0;
    // recomputeHeader refreshes earliestStart after every removal, so the loop ends once the tree
    // is empty and earliestStart is 0.
    while (header_.earliestStart != 0 && header_.earliestStart < time && header_.earliestStart <= header_.latestEnd) {
        // The earliest record is the first one in calendar order; removing it by position (not
        // by time) always makes progress.
        bool found = false;
        for (size_t y = 0; y < years_.size() && !found; ++y)
            for (size_t m = 0; m < years_[y].months.size() && !found; ++m)
                for (size_t d = 0; d < years_[y].months[m].days.size() && !found; ++d) {
                    DayNode& day = years_[y].months[m].days[d];
                    if (day.records.empty())
                        continue;
                    found = true;
                    const IndexRecord& record = day.records.front();
                    deleteRecordFile(record.path);
                    years_[y].months[m].bytes -= record.size;
                    years_[y].bytes -= record.size;
                    day.records.erase(day.records.begin());
                    RecomputeDay(day);
                    recomputeUpwards(y, m);
                }
        // Stops the loop when the header still shows a range but no record is left to remove.
        if (!found)
            break;
        header_.modified = 1;
        ++removed;
    }
    return removed;
}

// Copies all records in calendar order, each day's by ascending start.
std::vector<IndexRecord> RecordIndex::records() const
{
    std::vector<IndexRecord> out;
    out.reserve(recordCount());
    for (const auto& year : years_)
        for (const auto& month : year.months)
            for (const auto& day : month.days)
                out.insert(out.end(), day.records.begin(), day.records.end());
    return out;
}

size_t RecordIndex::recordCount() const
{
    size_t count = 0;
    for (const auto& year : years_)
        for (const auto& month : year.months)
            for (const auto& day : month.days)
                count += day.records.size();
    return count;
}

// Starts a fresh tree and indexes every file found, without saving. Returns scanFolder's result.
int RecordIndex::rebuild()
{
    resetTree();
    const int ok = scanFolder(false);
    header_.saved = Now();
    return ok;
}

// Looks at the storage folder's own files and one level into folders whose names parse as day
// folders. With onlyMissing, paths already indexed are skipped through a sorted list and binary
// search. Returns 0 only when the storage folder cannot be listed; per-entry errors skip that
// entry.
int RecordIndex::scanFolder(bool onlyMissing)
{
    lastScan_ = FolderScanStats {};
    std::vector<std::string> known;
    if (onlyMissing) {
        for (const auto& record : records())
            known.push_back(record.path);
        std::sort(known.begin(), known.end());
    }
    std::error_code ec;
    std::filesystem::directory_iterator folders(storageFolder_, ec);
    if (ec)
        return 0;
    for (const auto& entry : folders) {
        std::error_code entryError;
        // Top-level symbolic links are skipped uncounted, whatever they lead to.
        if (entry.is_symlink(entryError))
            continue;
        if (entry.is_regular_file(entryError)) {
            scanRootFile(entry.path().string(), entry.path().filename().string(), onlyMissing, known);
            continue;
        }
        if (!entry.is_directory(entryError))
            continue;
        int year = 0, month = 0, day = 0;
        const std::string folderName = entry.path().filename().string();
        if (!ParseDayFolderName(folderName, year, month, day))
            continue;
        std::filesystem::directory_iterator files(entry.path(), entryError);
        if (entryError)
            continue;
        for (const auto& file : files) {
            const std::string fileName = file.path().filename().string();
            // is_regular_file follows links, so a link to a regular file passes here and is caught
            // by the next check.
            if (fileName.find(".avi") == std::string::npos || !file.is_regular_file(entryError))
                continue;
            // A link may lead anywhere; recycling must never delete through one.
            if (file.is_symlink(entryError)) {
                note("Record file is a symbolic link and is not indexed: " + file.path().string());
                ++lastScan_.skipped;
                continue;
            }
            scanFile(year, month, day, file.path().string(), fileName, onlyMissing, known);
        }
    }
    return 1;
}

// A record file in the storage folder itself: written there when its day folder could not be
// created. Its name has no date, so its times come from its record information, or from its
// frames when it was left unfinished.
void RecordIndex::scanRootFile(const std::string& path, const std::string& fileName, bool onlyMissing,
                               const std::vector<std::string>& known)
{
    RecordName name;
    if (!ParseRecordFileName(fileName, name) || (onlyMissing && std::binary_search(known.begin(), known.end(), path)))
        return;
    if (detail::IsLockedByWriter(path)) {
        ++lastScan_.skipped;
        return;
    }
    AviFileInfo info;
    // A finished AVI under a finished name needs no repair. It is indexed only with record
    // information, since its name carries no date to derive times from.
    if (ReadAviFile(path, info) == 0 && info.state == AviState::Finished && !name.isWorkingName()) {
        if (info.hasRecordInfo && add({ path, name.kind, info.recordInfo.start, info.recordInfo.end, info.fileSize }) == 1)
            ++lastScan_.added;
        else
            ++lastScan_.skipped;
        return;
    }
    RepairOptions options = repairOptions_;
    // A repair during a scan never deletes a file for lacking frames.
    options.deleteWithoutFrames = false;
    const RepairOutcome outcome = RepairRecord(path, options);
    if (outcome.result == RepairResult::Repaired || outcome.result == RepairResult::AlreadyFinished) {
        lastScan_.repaired += outcome.result == RepairResult::Repaired;
        if (add({ outcome.path, outcome.kind, outcome.start, outcome.end, outcome.fileSize }) == 1)
            ++lastScan_.added;
        return;
    }
    ++lastScan_.skipped;
    // A file held by another process is left alone and not reported.
    if (outcome.result == RepairResult::InUse)
        return;
    // Only working names are set aside; a finished name that failed is reported and left in place.
    if (name.isWorkingName() && (outcome.result == RepairResult::NoFrame || outcome.result == RepairResult::NotRecord))
        setAside(path, RepairResultText(outcome.result));
    else
        note(std::string("Record file not indexed (") + RepairResultText(outcome.result) + "): " + path);
}

// Judges one file in a day folder: empty files are removed, crash leftovers repaired or set aside,
// and finished AVIs indexed. Paths already known, and files stat cannot read, return without
// counting; the other outcomes count in lastScan_.
void RecordIndex::scanFile(int year, int month, int day, const std::string& path, const std::string& fileName, bool onlyMissing,
                           const std::vector<std::string>& known)
{
    if (onlyMissing && std::binary_search(known.begin(), known.end(), path))
        return;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return;
    // A recorder holds its file locked while writing: neither judge nor touch it.
    if (detail::IsLockedByWriter(path)) {
        ++lastScan_.skipped;
        return;
    }
    // Tested only after the lock check, so a file a recorder has just created is not removed.
    if (st.st_size == 0) {
        ::unlink(path.c_str());
        ++lastScan_.deleted;
        return;
    }
    RecordName name;
    if (!ParseRecordFileName(fileName, name)) {
        ++lastScan_.skipped;
        return;
    }
    int32_t start = 0, end = 0;
    // These times serve only a finished AVI below; repaired files use the times the repair
    // reports.
    RecordTimesFromName(year, month, day, name, start, end);

    // A working name or an unfinished AVI is what a crash leaves behind: repair and keep it.
    AviFileInfo info;
    const bool isAvi = ReadAviFile(path, info) == 0;
    // A working name counts as unfinished even when its AVI reads as finished.
    const bool looksUnfinished = name.isWorkingName() || (isAvi && info.state != AviState::Finished);
    if (looksUnfinished) {
        // What cannot be mended is still the only copy of whatever it holds: it goes aside,
        // never away.
        RepairOptions options = repairOptions_;
        options.deleteWithoutFrames = false;
        const RepairOutcome outcome = RepairRecord(path, options);
        switch (outcome.result) {
        case RepairResult::Repaired:
        case RepairResult::AlreadyFinished:
            if (outcome.result == RepairResult::Repaired)
                ++lastScan_.repaired;
            if (add({ outcome.path, outcome.kind, outcome.start, outcome.end, outcome.fileSize }) == 1)
                ++lastScan_.added;
            return;
        case RepairResult::Deleted:
            ++lastScan_.deleted;
            return;
        case RepairResult::InUse:
            ++lastScan_.skipped;
            return;
        case RepairResult::Failed:
            note(std::string("Record file cannot be repaired now, tried again at the next start: ") + path);
            ++lastScan_.skipped;
            return;
        case RepairResult::NoFrame:
        case RepairResult::NotRecord:
            if (name.isWorkingName() || isAvi) {
                setAside(path, RepairResultText(outcome.result));
                ++lastScan_.skipped;
                return;
            }
            break; // a finished name on something else: judged below
        }
    }
    if (!isAvi) {
        // Garbage or a file cut inside its headers: indexed, it would be a record that never
        // plays. It stays where it is for the user to look at.
        note("Not an AVI record file, not indexed: " + path);
        ++lastScan_.skipped;
        return;
    }
    // A finished name whose times give no span is unlinked directly, not through deleteRecordFile.
    if (start < end) {
        // The size comes from stat. add refusing, for example because the start falls inside a
        // record already indexed, counts as skipped.
        if (add({ path, name.kind, start, end, static_cast<uint64_t>(st.st_size) }) == 1)
            ++lastScan_.added;
        else
            ++lastScan_.skipped;
    } else {
        ::unlink(path.c_str());
        ++lastScan_.deleted;
    }
}

} // namespace vantry::common
