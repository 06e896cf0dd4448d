/*
 * Exercises the ring-buffer event log file: a 4-byte header holding the newest slot index, -1 when
 * empty, then fixed-size records of time, type, camera and text. The fixture writes a settings
 * file with a Log section and gives the log a counting clock so timestamps are known in advance.
 * Results are read back both from the raw file bytes and through readAll. Tests cover wrapping,
 * resizing, settings, damaged or short files, unusable folders, full disks, and writers and
 * readers running at the same time.
 */
#include "common/event_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <chrono>
#include <set>
#include <thread>

#include "common/log_texts.h"
#include "common/text_log.h"
#include "platform/ini_profile.h"
#include "test_support.h"

namespace vantry::common {
namespace {

using test::TempFolder;

// Decodes a little-endian 32-bit value from the raw bytes, lowest byte first, so the four 0xFF
// header bytes read back as -1.
int32_t le32(const std::string& bytes, std::size_t offset)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[offset + static_cast<std::size_t>(i)])) << (8 * i);
    return static_cast<int32_t>(v);
}

// A slot's text starts 12 bytes into its record, after the time, type and camera fields, and the
// string ends at the first NUL.
std::string slotText(const std::string& bytes, int slot)
{
    const std::size_t at = kLogHeaderBytes + kLogRecordBytes * static_cast<std::size_t>(slot) + 12;
    return std::string(bytes.c_str() + at);
}

class EventLogTest : public ::testing::Test {
protected:
    // Opens a log whose section Log holds the given lines.
    bool open(const std::string& logSection = "")
    {
        test::writeFile(settingsPath(), "[Log]\n" + logSection);
        // Each entry is stamped with the clock plus one, so the first entry after open gets
        // 1700000001.
        log.setClock([this] { return ++clock; });
        return log.open(settingsPath(), dir.path());
    }
    std::string settingsPath() const { return dir.file("vantry.ini"); }
    std::string logPath() const { return dir.file("Log.Dat"); }
    std::string logBytes() const { return test::readFile(logPath()); }
    void addNumbered(int count, int from = 1)
    {
        for (int i = from; i < from + count; ++i)
            ASSERT_EQ(log.addEntry(LogEntryType::Operation, kSystemCamera, "entry " + std::to_string(i)), 1);
    }
    // When readAll cannot finish a pass, the test is marked failed and an empty list comes back.
    std::vector<LogRecord> records()
    {
        std::optional<std::vector<LogRecord>> all = log.readAll();
        if (!all) {
            ADD_FAILURE() << "read pass failed: " << log.lastError();
            return {};
        }
        return std::move(*all);
    }
    std::vector<std::string> texts()
    {
        std::vector<std::string> out;
        for (const LogRecord& record : records())
            out.push_back(record.text);
        return out;
    }
    static std::vector<std::string> numbered(int from, int to)
    {
        std::vector<std::string> out;
        for (int i = from; i <= to; ++i)
            out.push_back("entry " + std::to_string(i));
        return out;
    }

    TempFolder dir;
    EventLog log;
    uint32_t clock = 1700000000u;
};

// A fresh file holds a header of four 0xFF bytes, meaning no newest slot, and zeros after it, at
// the size that the capacity logFileBytes(100) gives. The first entry goes to slot 0 and the
// header becomes 0.
TEST_F(EventLogTest, FreshFileHasExactLayout)
{
    ASSERT_TRUE(open());
    const std::string bytes = logBytes();
    ASSERT_EQ(bytes.size(), 27204u);
    EXPECT_EQ(bytes.substr(0, 4), std::string(4, '\xFF'));
    EXPECT_EQ(bytes.find_first_not_of('\0', 4), std::string::npos);
    EXPECT_EQ(log.countEntries(), 0);

    ASSERT_EQ(log.addEntry(LogEntryType::Option, 2, "Modify the preferences."), 1);
    const std::string after = logBytes();
    EXPECT_EQ(after.size(), 27204u);
    EXPECT_EQ(le32(after, 0), 0);
    EXPECT_EQ(static_cast<uint32_t>(le32(after, 4)), 1700000001u);
    EXPECT_EQ(le32(after, 8), 2) << "type";
    EXPECT_EQ(le32(after, 12), 2) << "camera";
    EXPECT_EQ(slotText(after, 0), "Modify the preferences.");
}

// After 100 entries the header is 99. The 101st entry reuses slot 0, and reading starts at slot 1,
// so entries 2 to 101 come back oldest first.
TEST_F(EventLogTest, RingWrapsAtCapacity)
{
    ASSERT_TRUE(open());
    addNumbered(100);
    EXPECT_EQ(le32(logBytes(), 0), 99);
    addNumbered(1, 101);
    const std::string bytes = logBytes();
    EXPECT_EQ(bytes.size(), 27204u);
    EXPECT_EQ(le32(bytes, 0), 0);
    EXPECT_EQ(slotText(bytes, 0), "entry 101");
    EXPECT_EQ(texts(), numbered(2, 101)) << "oldest first, starting after the newest slot";
}

// Motion events and remote connections are written only when their settings are on. Otherwise
// addEntry still returns 1, so callers see no failure.
TEST_F(EventLogTest, UncountedKindsReportSuccessAndWriteNothing)
{
    ASSERT_TRUE(open());
    const std::string before = logBytes();
    EXPECT_EQ(log.addEntry(LogEntryType::Event, 0, logtext::kMotionEvent), 1);
    EXPECT_EQ(log.addEntry(LogEntryType::Connection, kSystemCamera, "x"), 1);
    EXPECT_EQ(logBytes(), before);

    EventLog counting;
    test::writeFile(settingsPath(), "[Log]\nfCountInMotionEvents=1\nfCountInRemoteConnections=1\n");
    ASSERT_TRUE(counting.open(settingsPath(), dir.path()));
    EXPECT_EQ(counting.addEntry(LogEntryType::Event, 0, logtext::kMotionEvent), 1);
    EXPECT_EQ(counting.addEntry(LogEntryType::Connection, kSystemCamera, "x"), 1);
    EXPECT_EQ(counting.countEntries(), 2);
}

// The first text is cut to 259 bytes. The second would be cut inside its two-byte character, so it
// is cut back to 258 bytes instead of keeping half of it. The byte after the 259 stored bytes is a
// NUL.
TEST_F(EventLogTest, LongTextsAreCutTo259Bytes)
{
    ASSERT_TRUE(open());
    ASSERT_EQ(log.addEntry(LogEntryType::Operation, 0, std::string(300, 'a')), 1);
    // 258 ASCII bytes then a two-byte character that would end half way.
    ASSERT_EQ(log.addEntry(LogEntryType::Operation, 0, std::string(258, 'b') + "\xc3\xa9" + "tail"), 1);
    const auto stored = records();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].text, std::string(259, 'a'));
    EXPECT_EQ(stored[1].text, std::string(258, 'b'));
    EXPECT_EQ(logBytes()[kLogHeaderBytes + 12 + 259], '\0');
}

// With 230 entries in 200 slots, entries 201 to 230 sit in slots 0 to 29. Shrinking to 100 keeps
// the newest 100, entries 131 to 230, written again from slot 0, so the header is 99. Growing to
// 150 keeps the header, and the next entry lands in slot 100.
TEST_F(EventLogTest, ResizeKeepsTheNewestEntries)
{
    ASSERT_TRUE(open("nMaxOfLogs=200\n"));
    ASSERT_EQ(log.capacity(), 200);
    addNumbered(230);

    ASSERT_TRUE(log.resize(200, 100));
    EXPECT_EQ(log.capacity(), 100);
    std::string bytes = logBytes();
    EXPECT_EQ(bytes.size(), logFileBytes(100));
    EXPECT_EQ(le32(bytes, 0), 99);
    EXPECT_EQ(slotText(bytes, 0), "entry 131");
    EXPECT_EQ(slotText(bytes, 99), "entry 230");
    EXPECT_EQ(texts(), numbered(131, 230));

    ASSERT_TRUE(log.resize(100, 150));
    bytes = logBytes();
    EXPECT_EQ(bytes.size(), logFileBytes(150));
    EXPECT_EQ(le32(bytes, 0), 99);
    addNumbered(1, 231);
    EXPECT_EQ(slotText(logBytes(), 100), "entry 231");
    EXPECT_EQ(texts(), numbered(131, 231));
    // The two entries are the settings file and Log.Dat.
    EXPECT_EQ(test::folderEntries(dir.path()).size(), 2u) << "no work file left behind";
}

// An empty log keeps header -1 through a resize. A new capacity of 0 is refused and the old
// capacity stays.
TEST_F(EventLogTest, ResizingAnEmptyLog)
{
    ASSERT_TRUE(open());
    ASSERT_TRUE(log.resize(100, 300));
    const std::string bytes = logBytes();
    EXPECT_EQ(bytes.size(), logFileBytes(300));
    EXPECT_EQ(le32(bytes, 0), -1);
    EXPECT_FALSE(log.resize(300, 0));
    EXPECT_EQ(log.capacity(), 300);
}

// A file of 0 to 3 bytes cannot hold the header. open deletes it, reports kErrorReadCount and
// leaves logging off: addEntry returns 0 without making the file again, and no read pass can
// begin.
TEST_F(EventLogTest, ShortFileIsDeletedAndLoggingStaysOff)
{
    for (const std::size_t size : { 0u, 1u, 2u, 3u }) {
        test::writeFile(logPath(), std::string(size, '\x01'));
        EventLog shortLog;
        test::writeFile(settingsPath(), "");
        EXPECT_FALSE(shortLog.open(settingsPath(), dir.path())) << size;
        EXPECT_EQ(shortLog.lastError(), logtext::kErrorReadCount);
        EXPECT_FALSE(std::filesystem::exists(logPath()));
        EXPECT_EQ(shortLog.addEntry(LogEntryType::Operation, kSystemCamera, "x"), 0);
        EXPECT_FALSE(std::filesystem::exists(logPath())) << "nothing written during that run";
        EXPECT_FALSE(shortLog.beginRead());
    }
}

// Each round writes a header of 500, -7, 99, INT32_MAX or INT32_MIN into the bytes left by the
// round before. After one more entry the header is 0 and the file keeps its size. 99 is the last
// slot, so there the entry wraps to slot 0 as well.
TEST_F(EventLogTest, DamagedHeaderNeverGrowsTheFile)
{
    ASSERT_TRUE(open());
    std::string bytes = logBytes();
    for (const int32_t header : { 500, -7, 99, INT32_MAX, INT32_MIN }) {
        for (int i = 0; i < 4; ++i)
            bytes[static_cast<std::size_t>(i)] = static_cast<char>(static_cast<uint32_t>(header) >> (8 * i));
        test::writeFile(logPath(), bytes);
        ASSERT_EQ(log.addEntry(LogEntryType::Operation, 0, "after damage"), 1) << header;
        bytes = logBytes();
        EXPECT_EQ(bytes.size(), 27204u) << header;
        EXPECT_EQ(le32(bytes, 0), 0) << header;
        EXPECT_EQ(records().back().text, "after damage");
    }
}

// A negative nMaxOfLogs is clamped to 100. The saved section lists its three keys in this order,
// with the capacity set by the resize.
TEST_F(EventLogTest, SettingsAreReadClampedAndSaved)
{
    ASSERT_TRUE(open("nMaxOfLogs=-5\nfCountInMotionEvents=1\n"));
    EXPECT_EQ(log.capacity(), 100);
    EXPECT_TRUE(log.countMotionEvents());
    EXPECT_FALSE(log.countRemoteConnections());
    log.setCountRemoteConnections(true);
    ASSERT_TRUE(log.resize(100, 250));
    ASSERT_TRUE(log.saveSettings(settingsPath()));
    platform::IniDocument doc;
    ASSERT_TRUE(doc.loadFile(settingsPath()));
    EXPECT_EQ(doc.keyNames("Log"),
              (std::vector<std::string> { "nMaxOfLogs", "fCountInMotionEvents", "fCountInRemoteConnections" }));
    EXPECT_EQ(doc.readInt("Log", "nMaxOfLogs", 0), 250);
    EXPECT_EQ(doc.readInt("Log", "fCountInRemoteConnections", 0), 1);
}

// 360 entries fit in 1000 slots, so none is overwritten and all 360 distinct texts must be
// readable. Each thread passes its index as the camera and writes a text whose length grows with
// that index, so a record mixed from two writes fails to match textOf.
TEST_F(EventLogTest, ConcurrentWritersLoseNoRecord)
{
    ASSERT_TRUE(open("nMaxOfLogs=1000\n"));
    constexpr int kThreads = 6;
    constexpr int kPerThread = 60;
    auto textOf = [](int t, int i) {
        return "thread " + std::to_string(t) + " entry " + std::to_string(i) + " "
            + std::string(static_cast<std::size_t>(t * 40), static_cast<char>('a' + t));
    };
    std::atomic<int> failures { 0 };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i)
                if (log.addEntry(LogEntryType::Operation, t, textOf(t, i)) != 1)
                    ++failures;
        });
    // Readers in the middle of it all, and after it, see only whole records.
    auto checkWhole = [&](const LogRecord& record) {
        const std::size_t at = record.text.find(" entry ");
        ASSERT_NE(at, std::string::npos) << record.text;
        EXPECT_EQ(record.text, textOf(record.camera, std::stoi(record.text.substr(at + 7))));
    };
    // Five read passes run while the writers are still busy, and every record they see must
    // already be whole.
    for (int pass = 0; pass < 5; ++pass)
        for (const LogRecord& record : records())
            checkWhole(record);
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures, 0);
    std::set<std::string> seen;
    for (const LogRecord& record : records()) {
        checkWhole(record);
        seen.insert(record.text);
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

// During a read pass, an entry from the same thread goes through at once, while another thread's
// entry waits until endRead. The pass sees at least the three earlier entries, and the count of 5
// afterwards includes both later ones.
TEST_F(EventLogTest, ReadPassHoldsWritersOfOtherThreadsButNotItsOwn)
{
    ASSERT_TRUE(open());
    addNumbered(3);
    ASSERT_TRUE(log.beginRead());
    EXPECT_EQ(log.addEntry(LogEntryType::Operation, 0, "same thread"), 1) << "the lock is re-entrant";
    std::atomic<bool> written { false };
    std::thread other([&] {
        log.addEntry(LogEntryType::Operation, 0, "other thread");
        written = true;
    });
    // Gives the other thread time to reach addEntry and block before the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(written) << "a writer waits for the read pass";
    LogRecord record;
    int count = 0;
    while (log.nextRecord(record))
        ++count;
    log.endRead();
    other.join();
    EXPECT_TRUE(written);
    EXPECT_GE(count, 3);
    EXPECT_EQ(log.countEntries(), 5);
}

// A regular file given as the folder makes open fail, turns the log off and sends exactly one line
// to the diagnostic sink. countEntries returns -1 while the log is off.
TEST_F(EventLogTest, UnusableFolderDisablesTheLogWithAReason)
{
    test::writeFile(dir.file("plain"), "x");
    EventLog broken;
    std::vector<std::string> lines;
    broken.setDiagnosticSink([&](std::string_view text) { lines.emplace_back(text); });
    EXPECT_FALSE(broken.open(settingsPath(), dir.file("plain")));
    EXPECT_TRUE(broken.isDisabled());
    EXPECT_NE(broken.lastError().find("Not a directory"), std::string::npos) << broken.lastError();
    EXPECT_EQ(lines.size(), 1u);
    EXPECT_EQ(broken.addEntry(LogEntryType::Operation, 0, "x"), 0);
    EXPECT_EQ(broken.countEntries(), -1);
}

TEST_F(EventLogTest, FullDiskLeavesNoHalfWrittenLog)
{
    // Creating the log on a full disk: no partial Log.Dat appears.
    test::writeFile(settingsPath(), "");
    // Runs under a 4096-byte file size limit and reports 0 only when open failed with the "File
    // too large" reason and turned the log off. The caller then checks that no Log.Dat exists.
    const int created = test::runWithFileSizeLimit(4096, [&] {
        EventLog fresh;
        return !fresh.open(settingsPath(), dir.path()) && fresh.isDisabled()
                && fresh.lastError().find("File too large") != std::string::npos
            ? 0
            : 1;
    });
    EXPECT_EQ(created, 0);
    EXPECT_FALSE(std::filesystem::exists(logPath()));

    // Adding to a log that the disk cannot hold (a sparse file cut short) fails cleanly, with the
    // reason in the text log, and leaves the file as it was.
    ASSERT_TRUE(open());
    addNumbered(3);
    // The file is cut to 1000 bytes, and the entry below is written under a 1000-byte limit. It
    // must fail, and the file must stay byte for byte as it was before.
    ASSERT_EQ(::truncate(logPath().c_str(), 1000), 0);
    const std::string before = logBytes();
    TextLog textLog;
    ASSERT_TRUE(textLog.open(dir.file("vantry.log")));
    const int added = test::runWithFileSizeLimit(1000, [&] {
        log.setDiagnosticSink([&](std::string_view text) { textLog.write(text); });
        return log.addEntry(LogEntryType::Operation, 0, "lost") == 0 && !log.lastError().empty() ? 0 : 1;
    });
    EXPECT_EQ(added, 0);
    EXPECT_EQ(logBytes(), before);
    // The sink forwards the reason to the text log, where a "Log: cannot write" line must appear.
    EXPECT_NE(test::readFile(dir.file("vantry.log")).find("Log: cannot write"), std::string::npos);
}

} // namespace
} // namespace vantry::common
