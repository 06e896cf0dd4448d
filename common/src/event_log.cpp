/*
 * Keeps a fixed-size ring of log records in one file under the data folder: a little-endian header
 * naming the slot of the newest record (all ones for none), then capacity slots of kLogRecordBytes
 * each. open takes the capacity and counting switches from the settings and makes an empty file
 * when none exists. addEntry writes one record into the slot after the newest and only then moves
 * the header on to it. Reading is a pass of beginRead, nextRecord and endRead on one thread,
 * holding mutex_ from beginRead to endRead so writers wait, and readAll, countEntries, collectRaw
 * and resize are built on that pass.
 */
#include "common/event_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "common/log_texts.h"
#include "common/service_settings.h"
#include "common/settings_schema.h"
#include "platform/atomic_file.h"
#include "platform/byte_order.h"
#include "platform/unique_fd.h"
#include "platform/ini_profile.h"

namespace vantry::common {

namespace {

// The log file is readable and writable by its owner only.
constexpr mode_t kLogFileMode = 0600;

// Loops until size bytes are read, retrying on EINTR; a read of zero bytes (end of file) counts as
// failure, so a file shorter than asked fails.
bool preadAll(int fd, uint8_t* buffer, std::size_t size, off_t offset)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, buffer + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// A write that makes no progress sets errno to ENOSPC, so the caller's strerror text gives a
// reason instead of a stale errno.
bool pwriteAll(int fd, const uint8_t* buffer, std::size_t size, off_t offset)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(fd, buffer + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Slot 0 starts right after the header; slot 3, for example, starts at kLogHeaderBytes + 3 *
// kLogRecordBytes.
off_t slotOffset(int slot)
{
    return static_cast<off_t>(kLogHeaderBytes + kLogRecordBytes * static_cast<std::size_t>(slot));
}

// Longest prefix of at most max bytes that does not end inside a UTF-8 sequence.
std::size_t utf8Prefix(std::string_view text, std::size_t max)
{
    if (text.size() <= max)
        return text.size();
    std::size_t cut = max;
    // Step back over continuation bytes to the lead byte of the sequence the cut splits.
    std::size_t lead = cut;
    // The bound of four steps keeps a run of stray continuation bytes from walking back far.
    // Example: "a" followed by a two-byte character, max 2: byte 2 is a continuation, byte 1 is
    // the lead, so the cut moves to 1 and only "a" is kept.
    while (lead > 0 && (static_cast<uint8_t>(text[lead]) & 0xC0) == 0x80 && cut - lead < 4)
        --lead;
    if (lead != cut)
        cut = lead;
    return cut;
}

// The header value -1 means no record yet, and every zero slot reads as empty because its time is
// 0.
std::vector<uint8_t> emptyLogFile(int capacity)
{
    std::vector<uint8_t> bytes(logFileBytes(capacity), 0);
    platform::putLe32(bytes.data(), 0xFFFFFFFFu);
    return bytes;
}

std::string systemError(const std::string& what, const std::string& path, int error)
{
    return what + " " + path + ": " + std::strerror(error);
}

} // namespace

EventLog::~EventLog() = default;

void EventLog::setDiagnosticSink(DiagnosticSink sink)
{
    std::lock_guard lock(mutex_);
    diagnostics_ = std::move(sink);
}

void EventLog::setClock(std::function<uint32_t()> clock)
{
    std::lock_guard lock(mutex_);
    clock_ = std::move(clock);
}

uint32_t EventLog::now() const
{
    // The time is truncated to 32 bits; records whose time is 0 are skipped when read, so a clock
    // that returns 0 makes its records invisible.
    return clock_ ? clock_() : static_cast<uint32_t>(std::time(nullptr));
}

// Callers hold mutex_, so the diagnostic sink runs under the lock.
void EventLog::fail(std::string text)
{
    lastError_ = std::move(text);
    if (diagnostics_)
        diagnostics_("Log: " + lastError_);
}

std::string EventLog::lastError() const
{
    std::lock_guard lock(mutex_);
    return lastError_;
}

std::string EventLog::path() const
{
    std::lock_guard lock(mutex_);
    return path_;
}

bool EventLog::open(const std::string& settingsPath, const std::string& dataFolder)
{
    std::lock_guard lock(mutex_);
    platform::IniDocument settings;
    settings.loadFile(settingsPath);
    LogSettings values;
    // Read with fresh LogSettings, so keys absent from the file take the values readSettings gives
    // them.
    readSettings(settings, values, 0, SettingsContext {});
    capacity_ = values.maxOfLogs;
    countMotionEvents_ = values.countMotionEvents != 0;
    countRemoteConnections_ = values.countRemoteConnections != 0;
    path_ = dataFolder + "/Log.Dat";
    disabled_ = false;

    // An existing file is only checked for a readable header; its size is not compared with the
    // capacity.
    platform::UniqueFd existing(::open(path_.c_str(), O_RDWR | O_CLOEXEC));
    if (existing) {
        uint8_t header[kLogHeaderBytes];
        const bool readable = preadAll(existing.get(), header, sizeof header, 0);
        existing.reset();
        if (!readable) {
            // The next start makes a fresh file.
            ::unlink(path_.c_str());
            disabled_ = true;
            fail(std::string(logtext::kErrorReadCount));
            return false;
        }
        return true;
    }
    // Only a missing file leads to creating one; any other open error disables the log.
    if (errno != ENOENT) {
        disabled_ = true;
        fail(systemError("cannot open", path_, errno));
        return false;
    }
    const std::vector<uint8_t> fresh = emptyLogFile(capacity_);
    std::string error;
    if (!platform::writeWholeFile(path_, std::string_view(reinterpret_cast<const char*>(fresh.data()), fresh.size()),
                                  kLogFileMode, &error)) {
        disabled_ = true;
        fail(error);
        return false;
    }
    return true;
}

bool EventLog::isCounted(LogEntryType type, LogCounting counting) const
{
    // Always records the entry whatever the switches say; otherwise only motion events and remote
    // connections can be switched off.
    if (counting == LogCounting::Always)
        return true;
    return !((type == LogEntryType::Event && !countMotionEvents_)
             || (type == LogEntryType::Connection && !countRemoteConnections_));
}

int EventLog::addEntry(LogEntryType type, int32_t camera, std::string_view text, LogCounting counting)
{
    // Returns 0 on failure or when disabled, 1 when written or when the switches leave the entry
    // out.
    if (disabled_)
        return 0;
    if (!isCounted(type, counting))
        return 1;

    std::lock_guard lock(mutex_);
    // The file is opened anew for each entry, so nothing stays open between calls.
    platform::UniqueFd file(::open(path_.c_str(), O_RDWR | O_CLOEXEC));
    if (!file) {
        fail(systemError("cannot open", path_, errno));
        return 0;
    }
    const int fd = file.get();
    uint8_t header[kLogHeaderBytes];
    if (!preadAll(fd, header, sizeof header, 0)) {
        fail(std::string(logtext::kErrorReadCount));
        return 0;
    }
    const int capacity = capacity_;
    // With capacity 100: a header of -1 gives slot 0, 41 gives 42, and 99 wraps to 0, overwriting
    // the oldest record.
    const auto stored = static_cast<int32_t>(platform::getLe32(header));
    // A header outside the ring (a file made for a larger capacity, or damaged) restarts at
    // slot 0 instead of writing past the end of the ring forever.
    const int slot = (stored < 0 || stored >= capacity - 1) ? 0 : stored + 1;

    // Zeroed so the text is always followed by a NUL and unused bytes stay zero.
    uint8_t record[kLogRecordBytes] = {};
    platform::putLe32(record, now());
    platform::putLe32(record + 4, static_cast<uint32_t>(type));
    platform::putLe32(record + 8, static_cast<uint32_t>(camera));
    // Anything after an embedded NUL is dropped; with no NUL, find gives npos and the whole text
    // is kept.
    const std::string_view body = text.substr(0, std::min(text.find('\0'), text.size()));
    // One byte is left for the terminating NUL.
    const std::size_t length = utf8Prefix(body, kLogTextBytes - 1);
    std::memcpy(record + 12, body.data(), length);

    // What the slot held, so that a failed write (a full disk) can be taken back whole.
    struct stat info {};
    const off_t offset = slotOffset(slot);
    // If fstat fails oldSize is -1, so neither the old slot is saved nor the file truncated
    // afterwards.
    const off_t oldSize = ::fstat(fd, &info) == 0 ? info.st_size : -1;
    uint8_t previous[kLogRecordBytes] = {};
    // A slot at or beyond the end of the file has nothing to save; one that reaches partly past
    // the end saves only the bytes that exist.
    const std::size_t previousBytes =
        oldSize > offset ? std::min(kLogRecordBytes, static_cast<std::size_t>(oldSize - offset)) : 0;
    if (previousBytes > 0 && !preadAll(fd, previous, previousBytes, offset)) {
        fail(systemError("cannot read", path_, errno));
        return 0;
    }

    // The record goes first: until the header names it, readers still see the old ring.
    if (!pwriteAll(fd, record, sizeof record, offset)) {
        // errno is taken before the rollback calls can change it.
        const int error = errno;
        if (previousBytes > 0)
            (void)pwriteAll(fd, previous, previousBytes, offset);
        // Truncating back undoes any growth of the file when the slot lay beyond its old end.
        if (oldSize >= 0)
            (void)::ftruncate(fd, oldSize);
        fail(systemError("cannot write", path_, error));
        return 0;
    }
    platform::putLe32(header, static_cast<uint32_t>(slot));
    if (!pwriteAll(fd, header, sizeof header, 0)) {
        fail(systemError("cannot write", path_, errno));
        return 0;
    }
    // A nonzero result from closing is reported as a write failure.
    if (file.reset() != 0) {
        fail(systemError("cannot write", path_, errno));
        return 0;
    }
    return 1;
}

// Returns with mutex_ held on success; the same thread must end the pass with endRead. nextRecord
// and endRead lock mutex_ again on that thread, so it relies on mutex_ letting one thread lock it
// more than once.
bool EventLog::beginRead()
{
    if (disabled_)
        return false;
    mutex_.lock();
    // A second beginRead on the same thread drops the earlier file and one level of the lock, so
    // the hold is counted once.
    if (readFd_ && reader_ == std::this_thread::get_id()) {
        // A pass of this thread is still open: start over.
        readFd_.reset();
        mutex_.unlock();
    }
    readFd_.reset(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!readFd_) {
        fail(systemError("cannot open", path_, errno));
        mutex_.unlock();
        return false;
    }
    uint8_t header[kLogHeaderBytes];
    if (!preadAll(readFd_.get(), header, sizeof header, 0)) {
        readFd_.reset();
        fail(std::string(logtext::kErrorReadCount));
        mutex_.unlock();
        return false;
    }
    const auto newest = static_cast<int32_t>(platform::getLe32(header));
    // Starting after the newest slot makes a full ring read oldest first; a header of -1 or out of
    // range starts at slot 0.
    nextSlot_ = (newest < -1 || newest >= capacity_ - 1) ? 0 : newest + 1;
    readCount_ = 0;
    reader_ = std::this_thread::get_id();
    return true; // the lock stays held until EndRead
}

bool EventLog::nextRecord(LogRecord& record)
{
    std::lock_guard lock(mutex_);
    // Only the thread that began the pass may read; others return false at once.
    if (!readFd_ || reader_ != std::this_thread::get_id())
        return false;
    const int capacity = capacity_;
    // One pass reads at most capacity slots, whatever wrapping takes place.
    while (readCount_ < capacity) {
        if (nextSlot_ >= capacity)
            nextSlot_ = 0;
        uint8_t raw[kLogRecordBytes];
        if (!preadAll(readFd_.get(), raw, sizeof raw, slotOffset(nextSlot_)))
            return false;
        ++nextSlot_;
        ++readCount_;
        const uint32_t time = platform::getLe32(raw);
        if (time == 0)
            continue;
        record.time = time;
        record.type = static_cast<int32_t>(platform::getLe32(raw + 4));
        record.camera = static_cast<int32_t>(platform::getLe32(raw + 8));
        const char* text = reinterpret_cast<const char*>(raw + 12);
        // strnlen stops at the reserved last byte even if the stored text has no NUL.
        record.text.assign(text, ::strnlen(text, kLogTextBytes - 1));
        return true;
    }
    return false;
}

void EventLog::endRead()
{
    // The guard's own level and the explicit unlock together release the hold that beginRead kept.
    std::unique_lock lock(mutex_);
    if (!readFd_ || reader_ != std::this_thread::get_id())
        return;
    readFd_.reset();
    nextSlot_ = -1;
    readCount_ = 0;
    reader_ = std::thread::id();
    mutex_.unlock(); // the hold taken by BeginRead
}

std::optional<std::vector<LogRecord>> EventLog::readAll()
{
    // nullopt marks a failed pass, distinct from an empty log, which gives an empty vector.
    if (!beginRead())
        return std::nullopt;
    std::vector<LogRecord> records;
    LogRecord record;
    while (nextRecord(record))
        records.push_back(record);
    endRead();
    return records;
}

int EventLog::countEntries()
{
    const auto records = readAll();
    // -1 when the log cannot be read.
    return records ? static_cast<int>(records->size()) : -1;
}

// Collects whole raw records, time stamps included, in reading order and without the header; a
// read error ends the pass early and still returns true.
bool EventLog::collectRaw(std::vector<std::vector<uint8_t>>& records)
{
    if (!beginRead())
        return false;
    const int capacity = capacity_;
    while (readCount_ < capacity) {
        if (nextSlot_ >= capacity)
            nextSlot_ = 0;
        std::vector<uint8_t> raw(kLogRecordBytes);
        if (!preadAll(readFd_.get(), raw.data(), raw.size(), slotOffset(nextSlot_)))
            break;
        ++nextSlot_;
        ++readCount_;
        if (platform::getLe32(raw.data()) != 0)
            records.push_back(std::move(raw));
    }
    endRead();
    return true;
}

// oldCapacity, when positive, names the layout of the file as it is now; capacity_ is set to it
// for the read and restored on failure.
bool EventLog::resize(int oldCapacity, int newCapacity)
{
    std::lock_guard lock(mutex_);
    if (disabled_) {
        fail("the log is disabled");
        return false;
    }
    if (newCapacity <= 0) {
        fail("invalid log size " + std::to_string(newCapacity));
        return false;
    }
    // Nothing to do only when both sizes match the current one.
    if (oldCapacity == newCapacity && oldCapacity == capacity_)
        return true;
    const int previousCapacity = capacity_;
    if (oldCapacity > 0)
        capacity_ = oldCapacity;

    // The lock is held from the read to the replacement, so no entry added meanwhile is lost.
    std::vector<std::vector<uint8_t>> records;
    if (!collectRaw(records)) {
        capacity_ = previousCapacity;
        return false;
    }
    std::vector<uint8_t> bytes = emptyLogFile(newCapacity);
    // Only the newest records are kept. Example: 150 records into 100 slots skips the first 50,
    // puts the rest in slots 0 to 99 and sets the header to 99, so the next entry wraps to slot 0.
    const std::size_t keep = std::min(records.size(), static_cast<std::size_t>(newCapacity));
    const std::size_t skip = records.size() - keep;
    for (std::size_t i = 0; i < keep; ++i)
        std::memcpy(bytes.data() + slotOffset(static_cast<int>(i)), records[skip + i].data(), kLogRecordBytes);
    platform::putLe32(bytes.data(), keep == 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(keep - 1));

    std::string error;
    if (!platform::writeWholeFile(path_, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                  kLogFileMode, &error)) {
        capacity_ = previousCapacity;
        fail(error);
        return false;
    }
    // capacity_ changes only once the new file is written.
    capacity_ = newCapacity;
    return true;
}

bool EventLog::saveSettings(const std::string& settingsPath)
{
    // Writes the current capacity and switches through updateProfile; the members are read without
    // taking mutex_.
    LogSettings values;
    values.maxOfLogs = capacity_;
    values.countMotionEvents = countMotionEvents_ ? 1 : 0;
    values.countRemoteConnections = countRemoteConnections_ ? 1 : 0;
    std::string error;
    const bool saved = platform::updateProfile(
        settingsPath, platform::kPrivateFileMode,
        [&](platform::IniDocument& document) { writeSettings(document, values, 0, SettingsContext {}); }, &error);
    if (!saved) {
        std::lock_guard lock(mutex_);
        fail(error);
    }
    return saved;
}

} // namespace vantry::common
